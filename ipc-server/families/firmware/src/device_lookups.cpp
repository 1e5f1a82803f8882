#include "scrivanta/ipc_server/firmware/device_lookups.hpp"

#include <fmt/format.h>

#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"

namespace scrivanta::ipc_server::firmware {

namespace asio = boost::asio;

asio::awaitable<std::expected<device_driver::DeviceSnapshot, protocol::JsonRpcError>> find_device_summary(
    std::shared_ptr<device_driver::DeviceManager> manager, std::string device_id) {
  auto devices = co_await manager->list_devices();
  for (auto& snapshot : devices) {
    if (snapshot.device_id == device_id) co_return std::move(snapshot);
  }
  co_return std::unexpected(
      dispatcher::rpc_error(dispatcher::kInvalidParams, fmt::format("device `{}` not registered", device_id)));
}

asio::awaitable<std::expected<device_driver::DeviceSnapshot, protocol::JsonRpcError>> fresh_device_summary(
    std::shared_ptr<device_driver::DeviceManager> manager, std::string device_id) {
  (void)co_await manager->refresh_snapshot(device_id);
  co_return co_await find_device_summary(std::move(manager), std::move(device_id));
}

std::string device_key(const device_driver::DeviceSnapshot& snapshot) {
  if (snapshot.serial) return *snapshot.serial;
  return platform::device_storage::device_dir_name(snapshot.device_id);
}

}  // namespace scrivanta::ipc_server::firmware
