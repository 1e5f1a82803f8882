#include "scrivanta/ipc_server/state_doc_values.hpp"

namespace scrivanta::ipc_server::state_doc {

std::expected<json::Value, std::string> known_devices_snapshot(
    const StateSnapshot<ipc_messages::KnownDevicesValue>& s) {
  return ipc_messages::KnownDevicesState{s.version, s.value}.to_value();
}

std::expected<json::Value, std::string> active_keyboard_snapshot(
    const StateSnapshot<ipc_messages::ActiveKeyboardValue>& s) {
  return ipc_messages::ActiveKeyboardState{s.version, s.value}.to_value();
}

std::expected<json::Value, std::string> preferences_snapshot(const StateSnapshot<ipc_messages::Preferences>& s) {
  return ipc_messages::PreferencesSnapshot{s.version, s.value}.to_value();
}

std::expected<json::Value, std::string> usb_drive_snapshot(const StateSnapshot<ipc_messages::UsbDriveStatus>& s) {
  return json::Value::object({{"value", s.value.to_value()}, {"version", s.version}});
}

}  // namespace scrivanta::ipc_server::state_doc

namespace scrivanta::ipc_server::layer_rules {

void publish_change(runtime::BroadcastSender<LayerRulesChange>& channel, LayerRulesChange change) {
  (void)channel.send(std::move(change));
}

}  // namespace scrivanta::ipc_server::layer_rules
