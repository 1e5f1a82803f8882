#pragma once
// The per-device event hubs: per kind, a map from device id to the sending side of that
// device's hub (a broadcast of 256), each map behind its own asynchronous mutex.

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/mutex.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace scrivanta::device_driver {

namespace detail {
void refresh_transports_of(RegisteredDevice& device);

template <typename T>
struct HubEntry {
  std::uint64_t id = 0;
  runtime::BroadcastSender<T> sender;
};

template <typename T>
struct HubMap {
  runtime::AsyncMutex lock;
  std::map<std::string, HubEntry<T>> hubs;  // under lock
  std::uint64_t next_id = 0;                // under lock
};
}  // namespace detail

struct DeviceManager::Hubs {
  detail::HubMap<KeyPressEvent> key_presses;
  detail::HubMap<KeyswitchEvent> keyswitch;
  detail::HubMap<KeycodeEvent> keycodes;
};

}  // namespace scrivanta::device_driver
