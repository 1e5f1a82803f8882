#include "scrivanta/ipc_server/device_serial.hpp"

namespace scrivanta::ipc_server::devices {

std::optional<std::string> serial_from_device_id(std::string_view device_id) {
  const auto colon = device_id.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == device_id.size()) return std::nullopt;
  return std::string(device_id.substr(colon + 1));
}

boost::asio::awaitable<std::optional<std::string>> serial_for_device(device_driver::DeviceManager& manager,
                                                                     std::string device_id) {
  for (const auto& snapshot : co_await manager.list_devices()) {
    if (snapshot.device_id == device_id && snapshot.serial && !snapshot.serial->empty()) co_return snapshot.serial;
  }
  co_return serial_from_device_id(device_id);
}

}  // namespace scrivanta::ipc_server::devices
