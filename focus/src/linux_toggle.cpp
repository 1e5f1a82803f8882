/*
 * Silences desktop notifications through the D-Bus session bus by holding one cookie: enabling
 * asks the notification server for it and disabling hands it back. The desktop kind is worked out
 * from environment variables when the toggle is created, and it decides in both directions whether
 * the bus is used at all. Where the desktop has no notification server, the user gets a single
 * toast instead. The state mutex guards the cookie and the toast flag, while a second mutex inside
 * the bus client keeps calls on the connection apart.
 */
#include "scrivanta/focus/linux_toggle.hpp"

#include <cstdlib>
#include <utility>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/os/dbus_connection.hpp"
#include "scrivanta/platform/os/dbus_message.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/protocol/utf8_debug.hpp"

namespace scrivanta::focus {

namespace {

using platform::LogLevel;

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kNotificationsInterface = "org.freedesktop.Notifications";

// Unset and rejected text both come back as nullopt, while a variable set to an empty string
// counts as present. A truthy result from validate_utf8 is the rejecting case. The value is copied
// at once because a later change to the environment may invalidate the pointer getenv returned.
std::optional<std::string> utf8_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (protocol::validate_utf8(text)) return std::nullopt;
  return text;
}

// The desktop a lower-cased XDG_CURRENT_DESKTOP piece names, if it is one the toggle knows.
std::optional<DesktopKind> known_desktop(std::string_view piece) {
  // Only the comparison uses lower case. A tiling compositor keeps its own spelling, so "Hyprland"
  // matches "hyprland" and gives Other("Hyprland").
  const std::string lower = protocol::ascii_lower(piece);
  if (lower == "gnome" || lower == "unity") return DesktopKind::gnome();
  if (lower == "kde" || lower == "plasma") return DesktopKind::kde();
  for (std::string_view tiling : {"i3", "sway", "niri", "river", "wayfire", "hyprland"})
    if (lower == tiling) return DesktopKind::other(std::string(piece));
  return std::nullopt;
}

// Failures leave this class as plain text that starts with the name of the bus method, so the
// toggle needs no D-Bus error types.
class SessionBusInhibitor final : public NotificationsInhibitor {
 public:
  SessionBusInhibitor(platform::DbusConnection connection, std::chrono::milliseconds timeout)
      : connection_(std::move(connection)), timeout_(timeout) {}

  std::expected<std::uint32_t, std::string> inhibit(std::string_view application, std::string_view reason) override {
    auto message =
        platform::DbusMessage::method_call(kNotificationsName, kNotificationsPath, kNotificationsInterface, "Inhibit");
    {
      auto writer = message.writer();
      // The arguments are two strings and an empty dictionary of hints. Errors from anywhere in
      // the chain of writes show up at finish, which is why it is checked before the message is
      // sent.
      writer.string(application).string(reason).open_array("{sv}").close();
      if (auto built = writer.finish(); !built) return std::unexpected("Inhibit: " + built.error().display());
    }
    auto reply = call(message);
    if (!reply) return std::unexpected("Inhibit: " + reply.error().display());
    // The signature is checked before reading because this number is the only handle UnInhibit can
    // later use to end the inhibition.
    if (reply->signature() != "u") {
      return std::unexpected("Inhibit: the reply carries \"" + reply->signature() +
                             "\" where one cookie (\"u\") belongs");
    }
    auto cookie = reply->reader().read_uint32();
    if (!cookie) return std::unexpected("Inhibit: " + cookie.error().display());
    return *cookie;
  }

  std::expected<void, std::string> uninhibit(std::uint32_t cookie) override {
    auto message = platform::DbusMessage::method_call(kNotificationsName, kNotificationsPath, kNotificationsInterface,
                                                      "UnInhibit");
    {
      auto writer = message.writer();
      writer.uint32(cookie);
      if (auto built = writer.finish(); !built) return std::unexpected("UnInhibit: " + built.error().display());
    }
    // Only the success of the call counts; the body of the reply is not read.
    auto reply = call(message);
    if (!reply) return std::unexpected("UnInhibit: " + reply.error().display());
    return {};
  }

 private:
  // One caller on the connection at a time: the toggle sends UnInhibit outside its own lock, so
  // an enable may be using the connection at the same moment.
  std::expected<platform::DbusMessage, platform::DbusError> call(const platform::DbusMessage& message) {
    // Held for the whole round trip, so a second caller first waits for the running call to return
    // and only then starts its own timeout.
    std::lock_guard lock(connection_mutex_);
    return connection_.call(message, timeout_);
  }

  std::mutex connection_mutex_;
  platform::DbusConnection connection_;
  const std::chrono::milliseconds timeout_;
};

OsToggleError dbus_call_failed(const std::string& failure) {
  return OsToggleError::backend("dbus call failed: " + failure);
}

}  // namespace

std::string DesktopKind::debug() const {
  switch (kind) {
    case Kind::Gnome: return "Gnome";
    case Kind::Kde: return "Kde";
    case Kind::Other: return "Other(" + protocol::debug_quoted(name) + ")";
    case Kind::Unknown: return "Unknown";
  }
  return "Unknown";
}

DesktopVariables DesktopVariables::from_environment() {
  return {utf8_variable("XDG_CURRENT_DESKTOP"), utf8_variable("KDE_FULL_SESSION"),
          utf8_variable("GNOME_DESKTOP_SESSION_ID")};
}

// Walks the colon-separated list and returns the first piece it knows, wherever it stands:
// "ubuntu:GNOME" gives Gnome although "ubuntu" comes first. If no piece is known, the first
// non-blank one becomes Other, so "Foo:Bar" gives Other("Foo"). The two session variables matter
// only when the list is absent or holds nothing but blanks, and then their presence decides, not
// their value.
DesktopKind detect_desktop(const DesktopVariables& variables) {
  if (variables.xdg_current_desktop) {
    std::optional<std::string_view> first_named;
    std::string_view rest = *variables.xdg_current_desktop;
    while (true) {
      const auto colon = rest.find(':');
      // For the last piece colon is npos, and substr then takes everything that is left.
      const std::string_view piece = protocol::trim_unicode_white_space(rest.substr(0, colon));
      if (!piece.empty()) {
        if (auto known = known_desktop(piece)) return *std::move(known);
        if (!first_named) first_named = piece;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (first_named) return DesktopKind::other(std::string(*first_named));
  }
  if (variables.kde_full_session) return DesktopKind::kde();
  if (variables.gnome_desktop_session_id) return DesktopKind::gnome();
  return DesktopKind::unknown();
}

DesktopKind detect_desktop() { return detect_desktop(DesktopVariables::from_environment()); }

std::expected<std::unique_ptr<NotificationsInhibitor>, std::string> session_bus_inhibitor(
    std::chrono::milliseconds call_timeout) {
  auto connection = platform::DbusConnection::open(platform::DbusBus::Session);
  if (!connection) return std::unexpected(connection.error().display());
  return std::make_unique<SessionBusInhibitor>(*std::move(connection), call_timeout);
}

std::expected<std::shared_ptr<LinuxFocusToggle>, std::string> LinuxFocusToggle::create(
    SharedToastSink toasts, std::chrono::milliseconds call_timeout) {
  DesktopKind desktop = detect_desktop();
  // The bus is opened whatever desktop was detected, so without a reachable session bus the caller
  // gets an error and no toggle.
  auto inhibitor = session_bus_inhibitor(call_timeout);
  if (!inhibitor) return std::unexpected(std::move(inhibitor.error()));
  return std::make_shared<LinuxFocusToggle>(std::move(desktop), *std::move(inhibitor), std::move(toasts));
}

LinuxFocusToggle::LinuxFocusToggle(DesktopKind desktop, std::unique_ptr<NotificationsInhibitor> inhibitor,
                                   SharedToastSink toasts)
    : desktop_(std::move(desktop)), inhibitor_(std::move(inhibitor)), toasts_(std::move(toasts)) {}

std::optional<std::uint32_t> LinuxFocusToggle::cookie() const {
  std::lock_guard lock(state_mutex_);
  return cookie_;
}

OsToggleResult LinuxFocusToggle::enable() {
  // Held across the round trip and the toast: concurrent enables send one Inhibit and show one
  // toast between them.
  std::lock_guard lock(state_mutex_);
  // This path reports success without holding a cookie. The flag is set before the toast is shown
  // and is not cleared in enable or disable, so repeated enables stay silent.
  if (!desktop_.has_notification_server()) {
    if (limited_toast_shown_) return {};
    limited_toast_shown_ = true;
    platform::log_event(LogLevel::Warn, kLinuxToggleTarget,
                        "compositor does not expose freedesktop notifications inhibit; toasting user",
                        {{"desktop", desktop_.debug()}});
    if (toasts_) toasts_->show(kLimitedToastTitle, kLimitedToastBody);
    return {};
  }
  // A second Inhibit would overwrite the stored cookie, and the first inhibition could then no
  // longer be handed back.
  if (cookie_) {
    platform::log_event(LogLevel::Debug, kLinuxToggleTarget,
                        "LinuxFocusToggle::enable — already active, idempotent no-op");
    return {};
  }
  auto cookie = inhibitor_->inhibit(kInhibitApplication, kInhibitReason);
  // cookie_ is still empty here, so a later enable sends a new request.
  if (!cookie) return std::unexpected(dbus_call_failed(cookie.error()));
  platform::log_event(LogLevel::Info, kLinuxToggleTarget, "freedesktop notifications inhibit issued",
                      {{"cookie", *cookie}, {"desktop", desktop_.debug()}});
  cookie_ = *cookie;
  return {};
}

// Of two concurrent calls only one gets the cookie; the other finds it empty and returns success.
// The bus call runs after the state lock is released, so cookie() and a new enable need not wait
// on that lock for the server's answer.
OsToggleResult LinuxFocusToggle::disable() {
  if (!desktop_.has_notification_server()) return {};
  std::optional<std::uint32_t> cookie;
  {
    // Taken out before the call: whatever the server answers, the toggle is off afterwards.
    std::lock_guard lock(state_mutex_);
    cookie = std::exchange(cookie_, std::nullopt);
  }
  if (!cookie) {
    platform::log_event(LogLevel::Debug, kLinuxToggleTarget,
                        "LinuxFocusToggle::disable — no active cookie; already off (no-op)");
    return {};
  }
  auto sent = inhibitor_->uninhibit(*cookie);
  if (!sent) return std::unexpected(dbus_call_failed(sent.error()));
  platform::log_event(LogLevel::Info, kLinuxToggleTarget, "freedesktop notifications uninhibit sent",
                      {{"cookie", *cookie}});
  return {};
}

}  // namespace scrivanta::focus
