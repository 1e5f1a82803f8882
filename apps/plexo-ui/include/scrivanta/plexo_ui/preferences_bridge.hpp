#pragma once
// The follower of the service's preferences and known devices: it connects as the desktop
// application, subscribes to both documents, applies every event (the typing-speed widget, the
// tray's reading, the tray menu and the hotkeys when a keyboard becomes known or forgotten) and
// reconnects with a back-off from 0.5 s doubling to 15 s.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "scrivanta/plexo_ui/managed_state.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::plexo_ui {

// The two members of the preferences the application acts on, and the document they came in.
struct PreferencesDocument {
  std::uint64_t version = 0;
  bool widget = false;   // typing_speed.widget
  bool menu_bar = true;  // typing_speed.menu_bar
  protocol::json::Value value;
};

// {"version", "value"} or [version, value]; a missing member is an error naming it.
std::expected<PreferencesDocument, std::string> read_preferences_event(const protocol::json::Value& params);
// The known-devices document's `korrin` flag.
std::expected<bool, std::string> read_known_devices_event(const protocol::json::Value& params);

// What applying the documents does to the application; the shell's windows and tray.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  virtual void show_widget(bool on) = 0;
  virtual void clear_tray_title() = 0;
  // The keyboard flag changed: rebuild the tray menu and run the hotkey pass again.
  virtual void keyboard_known_changed(bool known) = 0;
};

// The back-off after `current`: doubled, at most 15 s.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds current);

class PreferencesFollower {
 public:
  PreferencesFollower(BridgeHost& host, std::shared_ptr<KeyboardKnownFlag> flag, runtime::Clock& clock);

  // Never returns: attempts, each followed by the back-off sleep.
  boost::asio::awaitable<void> follow();
  // One attempt: success after a clean close of a connection that was following.
  boost::asio::awaitable<std::expected<void, std::string>> session();

  // preferences.set with only typing_speed.widget, over its own connection; the new state arrives
  // with the event that follows.
  boost::asio::awaitable<std::expected<void, std::string>> set_widget(bool on);

  void apply_preferences(PreferencesDocument document);
  void apply_known_devices(bool korrin);

  // The widget flag of the last document received, if any.
  std::optional<bool> current_widget() const;

 private:
  BridgeHost& host_;
  std::shared_ptr<KeyboardKnownFlag> flag_;
  runtime::Clock& clock_;
  mutable std::mutex mutex_;
  std::optional<PreferencesDocument> current_;
};

}  // namespace scrivanta::plexo_ui
