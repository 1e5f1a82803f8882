/*
 * Answers the notification operations and shows messages through the desktop's D-Bus notification
 * service. Permission questions are answered as granted without touching the bus. For notify and
 * show, the JSON arguments are checked and cut to size first, then sent as one Notify call on a
 * fresh session-bus connection. Callers can ask beforehand which operations wait on the bus, and
 * any other name is an error.
 */
#include "scrivanta/plexo_ui/notifications.hpp"

#include <fmt/format.h>

#include <chrono>

#include "scrivanta/platform/os/dbus_connection.hpp"
#include "scrivanta/plexo_ui/app_config.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::plexo_ui {

namespace json = protocol::json;

namespace {

// Texts longer than this are cut: servers show a line or two, and the bus has a message limit.
constexpr std::size_t kMaxTitle = 256;
constexpr std::size_t kMaxBody = 4096;
constexpr std::int32_t kDefaultExpiry = -1;  // the server's own
constexpr auto kNotifyTimeout = std::chrono::seconds(5);

// A null member gives an empty text and leaves it to the caller whether that will do; a value of
// another type is an error. The limit counts bytes, not characters.
std::expected<std::string, std::string> text_member(const json::Value& options, std::string_view key,
                                                    std::size_t limit) {
  const auto& value = options[key];
  if (value.is_null()) return std::string();
  const auto* text = value.as_string();
  if (!text) return std::unexpected(fmt::format("notification:notify {} must be a text", key));
  // validate_utf8 answers with something when it finds a fault. This goes before the cut, which
  // relies on well-formed sequences, and D-Bus strings must be UTF-8 anyway.
  if (protocol::validate_utf8(*text)) return std::unexpected(fmt::format("notification:notify {} is not UTF-8", key));
  std::string cut = *text;
  if (cut.size() > limit) {
    // Steps back while the first byte to be dropped is a continuation byte. With a limit of 256
    // and a two-byte character at 255 and 256, `end` moves to 255 and the character goes as a
    // whole.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(cut[end]) & 0xC0) == 0x80) --end;  // a whole character
    cut.resize(end);
  }
  return cut;
}

}  // namespace

std::expected<DesktopNotification, std::string> read_notification(const json::Value& args) {
  // Takes the members either from a nested "options" object or from the arguments themselves.
  const json::Value& options = args["options"].is_object() ? args["options"] : args;
  auto title = text_member(options, "title", kMaxTitle);
  if (!title) return std::unexpected(title.error());
  // The title is the one text that must not be empty; body and icon may be.
  if (title->empty()) return std::unexpected(std::string("notification:notify needs a title"));
  auto body = text_member(options, "body", kMaxBody);
  if (!body) return std::unexpected(body.error());
  auto icon = text_member(options, "icon", kMaxTitle);
  if (!icon) return std::unexpected(icon.error());
  return DesktopNotification{std::move(*title), std::move(*body), std::move(*icon)};
}

std::expected<std::uint32_t, std::string> send_notification(const DesktopNotification& notification) {
  auto bus = platform::DbusConnection::open(platform::DbusBus::Session);
  if (!bus) return std::unexpected("no session bus for notifications: " + bus.error().display());
  auto call = platform::DbusMessage::method_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                 "org.freedesktop.Notifications", "Notify");
  {
    auto w = call.writer();
    // The order is fixed by the Notify signature: application name, id to replace, icon, summary,
    // body. Id 0 asks for a new notification.
    w.string(kProductName).uint32(0).string(notification.icon).string(notification.title).string(notification.body);
    // No actions and no hints, but both arrays must still be written to match the signature.
    w.open_array("s").close();
    w.open_array("{sv}").close();
    w.int32(kDefaultExpiry);
    if (auto done = w.finish(); !done) return std::unexpected("notification: " + done.error().display());
  }
  auto reply = bus->call(call, kNotifyTimeout);
  if (!reply) return std::unexpected("the notification server refused: " + reply.error().display());
  auto id = reply->reader().read_uint32();
  if (!id) return std::unexpected("the notification server answered oddly: " + id.error().display());
  return *id;
}

bool notification_operation_blocks(std::string_view operation) {
  return operation == "notification:notify" || operation == "notification:show";
}

CommandAnswer run_notification_operation(std::string_view operation, const json::Value& args) {
  if (operation == "notification:is_permission_granted") return json::Value(true);
  if (operation == "notification:permission_state" || operation == "notification:check_permissions" ||
      operation == "notification:request_permission")
    return json::Value("granted");
  if (notification_operation_blocks(operation)) {
    auto notification = read_notification(args);
    if (!notification) return std::unexpected(notification.error());
    // The id the server returns is not passed on; success is answered as null.
    auto sent = send_notification(*notification);
    if (!sent) return std::unexpected(sent.error());
    return json::Value(nullptr);
  }
  return std::unexpected(fmt::format("{} is not available on this platform", operation));
}

}  // namespace scrivanta::plexo_ui
