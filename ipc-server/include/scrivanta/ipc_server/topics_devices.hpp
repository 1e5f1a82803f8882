#pragma once
// devices.subscribe: the attached devices, then every change the device manager announces.
//
//   register_devices_topic(router, DevicesTopic{.manager = manager, .registry = family_registry});
//
// A state topic: the snapshot is one "attached" item per registered device (device id order).
// After a resync the subscriber is also told "detached" for every device it had been told about
// that has gone meanwhile, so a client that treats the events as insert/replace/remove ends with
// the true list.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/relay_snapshot.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"

namespace scrivanta::ipc_server::subscription {

// The API form of a device snapshot (the `device` member of the events).
using DeviceSnapshotEncoder = std::function<Encoded(const device_driver::DeviceSnapshot&)>;
Encoded device_snapshot_value(const device_driver::DeviceSnapshot& snapshot);

// {"device": ..., "kind": "attached"|"updated"} or {"device_id": ..., "kind": "detached"}.
Encoded encode_device_event(const device_driver::DeviceEvent& event, const DeviceSnapshotEncoder& encode_snapshot);

struct DevicesTopic {
  std::shared_ptr<device_driver::DeviceManager> manager;
  RegistryHandle registry = std::make_shared<SubscriptionRegistry>();  // shared with the device streams
  runtime::Clock* clock = &runtime::steady_clock();
  DeviceSnapshotEncoder encode_snapshot = device_snapshot_value;
};

asio::awaitable<HandlerResult> subscribe_devices(const DevicesTopic& topic, const ConnectionInfo& connection);

// devices.subscribe and devices.unsubscribe, both Public.
void register_devices_topic(dispatcher::MethodRouter& router, DevicesTopic topic);

}  // namespace scrivanta::ipc_server::subscription
