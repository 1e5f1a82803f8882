#pragma once
// The serial of a device by its id, for the methods that act on a keyboard by serial (forgetting
// it in the Bluetooth registry, opening a pairing window) also when the keyboard is away.
//
//   auto serial = co_await serial_for_device(*manager, "korrin:ble:SN-7");   // "SN-7" when detached

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"

namespace scrivanta::ipc_server::devices {

// The serial in the snapshot of the registered device with this id, when present and not empty;
// otherwise the text after the id's last ':' when that is not empty (a serial never holds ':',
// so "korrin:ble:<serial>" gives the serial); otherwise none.
boost::asio::awaitable<std::optional<std::string>> serial_for_device(device_driver::DeviceManager& manager,
                                                                     std::string device_id);

// The id part of that rule alone: the text after the last ':', or none.
std::optional<std::string> serial_from_device_id(std::string_view device_id);

}  // namespace scrivanta::ipc_server::devices
