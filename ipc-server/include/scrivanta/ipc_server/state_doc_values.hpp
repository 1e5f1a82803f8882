#pragma once
// The values of the state documents that families outside the server core own, with the
// snapshot writers their get methods and relays use, and the layer-rules change broadcast
// (a plain broadcast: no current value, no version).
//
//   auto known = StateDoc<api::KnownDevicesValue>::create({.korrin = stored});
//   register_state_doc_topic(router, StateDocMethods<api::KnownDevicesValue>{
//       known, std::make_shared<SubscriptionRegistry>(), kKnownDevicesTopic, known_devices_snapshot});

#include <cstdint>
#include <expected>
#include <string>

#include "scrivanta/api/device_state.hpp"
#include "scrivanta/api/preferences.hpp"
#include "scrivanta/api/slots_state.hpp"
#include "scrivanta/ipc_server/state_doc.hpp"
#include "scrivanta/protocol/keymap/layer_rules.hpp"
#include "scrivanta/runtime/broadcast.hpp"

namespace scrivanta::ipc_server::state_doc {

// {"value":{"korrin":bool},"version":n}
std::expected<json::Value, std::string> known_devices_snapshot(const StateSnapshot<api::KnownDevicesValue>& s);
// {"value":{"active":..,"chosen":..},"version":n}
std::expected<json::Value, std::string> active_keyboard_snapshot(const StateSnapshot<api::ActiveKeyboardValue>& s);
// {"value":{preferences},"version":n}
std::expected<json::Value, std::string> preferences_snapshot(const StateSnapshot<api::Preferences>& s);
// {"device_id","removal_failed","shown","version":n}
std::expected<json::Value, std::string> usb_drive_snapshot(const StateSnapshot<api::UsbDriveStatus>& s);

}  // namespace scrivanta::ipc_server::state_doc

namespace scrivanta::ipc_server::layer_rules {

struct LayerRulesChange {
  std::string device_id;
  protocol::LayerRulesDocument document;
};

// Offers the change to every receiver of the channel at this moment; with none it is discarded.
void publish_change(runtime::BroadcastSender<LayerRulesChange>& channel, LayerRulesChange change);

}  // namespace scrivanta::ipc_server::layer_rules
