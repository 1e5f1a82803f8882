/*
 * Keeps the desktop application in step with the daemon's preferences and known devices. The
 * follow loop runs one session after another; each connects, shakes hands, subscribes to both
 * documents and applies their events until the connection closes. An event's JSON is first read
 * into checked values, and only a readable one reaches the host. The latest document sits behind a
 * mutex for readers on other threads, while the keyboard flag is atomic. Changing the widget
 * setting uses a connection of its own and leaves that state to the events.
 */
#include "scrivanta/plexo_ui/preferences_bridge.hpp"

#include "scrivanta/ipc_client/client.hpp"
#include "scrivanta/ipc_client/endpoints.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/plexo_ui/app_config.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::plexo_ui {

namespace json = protocol::json;
using platform::LogLevel;

namespace {
constexpr std::string_view kTarget = "plexo_ui_lib::preferences";

struct Versioned {
  std::uint64_t version = 0;
  json::Value value;
};

// Accepts two shapes of the same document: an array such as [7, {...}], or an object with
// `version` and `value`. Extra array items are an error, while extra object members are ignored.
std::expected<Versioned, std::string> read_versioned(const json::Value& params) {
  if (const auto* items = params.as_array()) {
    if (items->size() != 2) return std::unexpected("invalid length " + std::to_string(items->size()) + ", expected 2");
    auto version = (*items)[0].as_u64();
    if (!version) return std::unexpected(std::string("invalid type for `version`, expected u64"));
    return Versioned{*version, (*items)[1]};
  }
  const auto* object = params.as_object();
  if (!object) return std::unexpected(std::string("invalid type, expected a versioned document"));
  const auto* version = object->find("version");
  if (!version) return std::unexpected(std::string("missing field `version`"));
  const auto* value = object->find("value");
  if (!value) return std::unexpected(std::string("missing field `value`"));
  auto number = version->as_u64();
  if (!number) return std::unexpected(std::string("invalid type for `version`, expected u64"));
  return Versioned{*number, *value};
}

// The fallback is for a null member only; a value of the wrong type is an error and is not quietly
// replaced.
std::expected<bool, std::string> optional_bool(const json::Value& object, std::string_view key, bool fallback) {
  const auto& v = object[key];
  if (v.is_null()) return fallback;
  if (auto b = v.as_bool()) return *b;
  return std::unexpected("invalid type for `" + std::string(key) + "`, expected a boolean");
}
}  // namespace

std::expected<PreferencesDocument, std::string> read_preferences_event(const json::Value& params) {
  auto versioned = read_versioned(params);
  if (!versioned) return std::unexpected(versioned.error());
  if (!versioned->value.is_object()) return std::unexpected(std::string("invalid type for `value`, expected a map"));
  PreferencesDocument doc;
  doc.version = versioned->version;
  const auto& speed = versioned->value["typing_speed"];
  // Without `typing_speed`, the document's own initial values stay. With it, an unset `widget`
  // means off and an unset `menu_bar` means on.
  if (!speed.is_null()) {
    if (!speed.is_object()) return std::unexpected(std::string("invalid type for `typing_speed`, expected a map"));
    auto widget = optional_bool(speed, "widget", false);
    if (!widget) return std::unexpected(widget.error());
    auto menu_bar = optional_bool(speed, "menu_bar", true);
    if (!menu_bar) return std::unexpected(menu_bar.error());
    doc.widget = *widget;
    doc.menu_bar = *menu_bar;
  }
  // Moved last, because `speed` refers into this value.
  doc.value = std::move(versioned->value);
  return doc;
}

std::expected<bool, std::string> read_known_devices_event(const json::Value& params) {
  auto versioned = read_versioned(params);
  if (!versioned) return std::unexpected(versioned.error());
  // Unlike the preferences, this member has no default: leaving it out is an error. The version is
  // read but not passed on.
  const auto& korrin = versioned->value["korrin"];
  if (korrin.is_null()) return std::unexpected(std::string("missing field `korrin`"));
  if (auto b = korrin.as_bool()) return *b;
  return std::unexpected(std::string("invalid type for `korrin`, expected a boolean"));
}

std::chrono::milliseconds next_backoff(std::chrono::milliseconds current) {
  // From 500 ms the waits grow to 1, 2, 4 and 8 seconds; 16 is then cut to 15, where they stay.
  return std::min(current * 2, std::chrono::milliseconds(15000));
}

PreferencesFollower::PreferencesFollower(BridgeHost& host, std::shared_ptr<KeyboardKnownFlag> flag,
                                         runtime::Clock& clock)
    : host_(host), flag_(std::move(flag)), clock_(clock) {}

// Empty until the first readable document has been applied, which is different from a widget that
// is off.
std::optional<bool> PreferencesFollower::current_widget() const {
  std::lock_guard lock(mutex_);
  if (!current_) return std::nullopt;
  return current_->widget;
}

// The host is called before the mutex is taken, so a host that asks for current_widget in the
// meantime does not deadlock; it still sees the previous value.
void PreferencesFollower::apply_preferences(PreferencesDocument document) {
  host_.show_widget(document.widget);
  if (!document.menu_bar) host_.clear_tray_title();
  std::lock_guard lock(mutex_);
  current_ = std::move(document);
}

void PreferencesFollower::apply_known_devices(bool korrin) {
  if (!flag_) return;
  // exchange stores the new value and returns the old one in a single atomic step, so the host
  // hears of real changes and not of repeated events.
  if (flag_->value.exchange(korrin) == korrin) return;
  host_.keyboard_known_changed(korrin);
}

namespace {
// Discovery, connection and system.handshake as the desktop application.
boost::asio::awaitable<std::expected<ipc_client::Client, std::string>> connect_and_handshake(runtime::Clock& clock) {
  auto endpoints = ipc_client::discover_endpoints();
  if (!endpoints) co_return std::unexpected(std::string("the daemon has not written its discovery file"));
  ipc_client::ClientOptions options;
  options.clock = &clock;
  auto client = co_await ipc_client::connect(std::move(*endpoints), options);
  if (!client) co_return std::unexpected(client.error().display());
  // The client is handed out only after the handshake has succeeded, so callers can send their
  // methods straight away.
  auto hello = co_await client->handshake(protocol::ClientKind::plexo_ui, std::string(kVersion), std::nullopt);
  if (!hello) co_return std::unexpected(hello.error().display());
  co_return std::move(*client);
}
}  // namespace

// An error means that following never began. Once it has, the closing of the connection counts as
// success, and follow uses this difference to choose its backoff.
boost::asio::awaitable<std::expected<void, std::string>> PreferencesFollower::session() {
  SCRIVANTA_CO_TRY(auto client, co_await connect_and_handshake(clock_));
  for (std::string_view name : {"preferences.subscribe", "devices.known.subscribe"}) {
    std::string method(name);
    auto answer = co_await client.call_value(method, json::Value());
    if (!answer) co_return std::unexpected(method + ": " + answer.error().display());
    // An answer without a subscription id is treated as a failed subscription, which ends the
    // session and leads to a retry.
    if (!(*answer)["subscription_id"].is_string())
      co_return std::unexpected(method + ": json: missing field `subscription_id`");
  }
  platform::log_event(LogLevel::Info, kTarget, "following the daemon's preferences and known devices");
  // Ends when the client has no further notification to give. Methods other than the two below are
  // passed over.
  while (auto notification = co_await client.next_notification()) {
    if (notification->method == "preferences.event") {
      // An unreadable event costs only itself: the connection stays, and so do the values applied
      // last.
      auto doc = read_preferences_event(notification->params);
      if (!doc) {
        platform::log_event(LogLevel::Warn, kTarget, "ignoring an unreadable document event",
                            {{"error", doc.error()}, {"doc", "preferences"}});
        continue;
      }
      apply_preferences(std::move(*doc));
    } else if (notification->method == "devices.known.event") {
      auto known = read_known_devices_event(notification->params);
      if (!known) {
        platform::log_event(LogLevel::Warn, kTarget, "ignoring an unreadable document event",
                            {{"error", known.error()}, {"doc", "known-devices"}});
        continue;
      }
      apply_known_devices(*known);
    }
  }
  platform::log_event(LogLevel::Info, kTarget, "daemon connection closed; reconnecting",
                      {{"error", "unexpected: " + client.close_reason().value_or("daemon closed")}});
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> PreferencesFollower::set_widget(bool on) {
  SCRIVANTA_CO_TRY(auto client, co_await connect_and_handshake(clock_));
  // Names just the member to change.
  auto patch = json::Value::object({{"typing_speed", json::Value::object({{"widget", on}})}});
  auto answer = co_await client.call_value("preferences.set", std::move(patch));
  if (!answer) co_return std::unexpected(answer.error().display());
  // The answer has to read as a preferences document, but it is not applied here.
  if (auto doc = read_preferences_event(*answer); !doc) co_return std::unexpected("json: " + doc.error());
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> PreferencesFollower::follow() {
  using namespace std::chrono_literals;
  std::chrono::milliseconds backoff = 500ms;
  for (;;) {
    auto ended = co_await session();
    if (ended) {
      // Reset after a session that had been following, so the next attempt comes 500 ms later
      // however long earlier failures had made the wait.
      backoff = 500ms;
    } else {
      platform::log_event(LogLevel::Debug, kTarget, "preferences subscription unavailable", {{"error", ended.error()}});
    }
    co_await runtime::sleep_for(clock_, backoff);
    backoff = next_backoff(backoff);
  }
}

}  // namespace scrivanta::plexo_ui
