#include "scrivanta/ipc_server/firmware/device_lookups.hpp"

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "scrivanta/ipc_server/firmware/install_task.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/protocol/echo.hpp"
#include "scrivanta/runtime/runtime.hpp"

namespace scrivanta::ipc_server::firmware {

namespace asio = boost::asio;

asio::awaitable<std::expected<device_driver::DeviceSnapshot, protocol::JsonRpcError>> find_device_summary(
    std::shared_ptr<device_driver::DeviceManager> manager, std::string device_id) {
  auto devices = co_await manager->list_devices();
  for (auto& snapshot : devices) {
    if (snapshot.device_id == device_id) co_return std::move(snapshot);
  }
  co_return std::unexpected(dispatcher::rpc_error(
      dispatcher::kInvalidParams, fmt::format("device `{}` not registered", protocol::echoed(device_id))));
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

asio::awaitable<std::expected<void, std::string>> ping_device(std::shared_ptr<device_driver::DeviceManager> manager,
                                                              std::string device_id) {
  auto session = co_await manager->primary_session(std::move(device_id));
  if (!session) co_return std::unexpected(std::string("device not registered (rebooting?)"));
  auto work = [session = std::move(*session)] { return ping_session_blocking(session); };
  std::string join_error;
  try {
    auto pinged = co_await runtime::spawn_blocking(std::move(work));
    co_return pinged;
  } catch (const boost::system::system_error& e) {
    // An abort of the waiter (the ping's time limit) is not a failure of the worker.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    join_error = e.what();
  } catch (const std::exception& e) {
    join_error = e.what();
  }
  co_return std::unexpected("ping join: " + join_error);
}

}  // namespace scrivanta::ipc_server::firmware
