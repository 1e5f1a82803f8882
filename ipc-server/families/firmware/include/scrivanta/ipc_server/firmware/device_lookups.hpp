#pragma once
// The device lookups the firmware methods and the install task share.
//
//   auto snapshot = co_await fresh_device_summary(manager, device_id);   // -32602 when unknown
//   auto alive = co_await ping_device(manager, device_id);               // off the runtime threads

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/protocol/jsonrpc.hpp"

namespace scrivanta::ipc_server::firmware {

// The stored snapshot of exactly this id; -32602 "device `<id>` not registered".
boost::asio::awaitable<std::expected<device_driver::DeviceSnapshot, protocol::JsonRpcError>> find_device_summary(
    std::shared_ptr<device_driver::DeviceManager> manager, std::string device_id);
// The same after the device manager refreshed the snapshot (at most 10 s; the refresh itself
// never fails: a device that does not answer keeps its previous snapshot).
boost::asio::awaitable<std::expected<device_driver::DeviceSnapshot, protocol::JsonRpcError>> fresh_device_summary(
    std::shared_ptr<device_driver::DeviceManager> manager, std::string device_id);
// The name of the device's folder under the data root: the snapshot's serial, else the folder
// name of the id.
std::string device_key(const device_driver::DeviceSnapshot& snapshot);
// The device's primary session pinged on a blocking worker: "device not registered
// (rebooting?)" without one, "ping join: <error>" when the worker failed, else the ping's result.
boost::asio::awaitable<std::expected<void, std::string>> ping_device(
    std::shared_ptr<device_driver::DeviceManager> manager, std::string device_id);

}  // namespace scrivanta::ipc_server::firmware
