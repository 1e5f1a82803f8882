/*
 * Turns versioned snapshots into the JSON that clients receive, and forwards layer rule changes to
 * a broadcast channel. Three of the conversions pass version and value, in that order, to an API
 * type that does the writing; the USB drive one builds its object by hand.
 */
#include "scrivanta/ipc_server/state_doc_values.hpp"

namespace scrivanta::ipc_server::state_doc {

std::expected<json::Value, std::string> known_devices_snapshot(const StateSnapshot<api::KnownDevicesValue>& s) {
  return api::KnownDevicesState{s.version, s.value}.to_value();
}

std::expected<json::Value, std::string> active_keyboard_snapshot(const StateSnapshot<api::ActiveKeyboardValue>& s) {
  return api::ActiveKeyboardState{s.version, s.value}.to_value();
}

std::expected<json::Value, std::string> preferences_snapshot(const StateSnapshot<api::Preferences>& s) {
  return api::PreferencesSnapshot{s.version, s.value}.to_value();
}

std::expected<json::Value, std::string> usb_drive_snapshot(const StateSnapshot<api::UsbDriveStatus>& s) {
  // The status members stand beside the version, not inside a "value" member.
  return json::Value::object({{"device_id", s.value.device_id},
                              {"removal_failed", s.value.removal_failed},
                              {"shown", s.value.shown},
                              {"version", s.version}});
}

}  // namespace scrivanta::ipc_server::state_doc

namespace scrivanta::ipc_server::layer_rules {

// The result of the send is dropped, so a caller cannot learn from this function whether the
// change reached a receiver.
void publish_change(runtime::BroadcastSender<LayerRulesChange>& channel, LayerRulesChange change) {
  (void)channel.send(std::move(change));
}

}  // namespace scrivanta::ipc_server::layer_rules
