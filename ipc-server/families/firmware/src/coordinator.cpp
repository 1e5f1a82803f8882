#include "scrivanta/ipc_server/firmware/coordinator.hpp"

namespace scrivanta::ipc_server::firmware {

namespace asio = boost::asio;

std::shared_ptr<FirmwareUpdateCoordinator> FirmwareUpdateCoordinator::create(asio::any_io_executor executor) {
  return std::shared_ptr<FirmwareUpdateCoordinator>(new FirmwareUpdateCoordinator(std::move(executor)));
}

asio::awaitable<FirmwareUpdateCoordinator::LockedClaims> FirmwareUpdateCoordinator::lock_claims() {
  runtime::MutexGuard guard = co_await install_guard_.lock();
  co_return LockedClaims(std::move(guard), this);
}

asio::awaitable<std::uint64_t> FirmwareUpdateCoordinator::count_active_and_close_if_idle() {
  LockedClaims locked = co_await lock_claims();
  const std::uint64_t count = locked.claims().size();
  locked.set_accepting(count != 0);
  co_return count;
}

asio::awaitable<void> FirmwareUpdateCoordinator::reopen() {
  LockedClaims locked = co_await lock_claims();
  locked.set_accepting(true);
}

namespace {

asio::awaitable<void> remove_claim(std::shared_ptr<FirmwareUpdateCoordinator> coordinator, std::string device_id) {
  runtime::Task<void> dropped;
  {
    auto locked = co_await coordinator->lock_claims();
    auto found = locked.claims().find(device_id);
    if (found != locked.claims().end()) {
      dropped = std::move(found->second);
      locked.claims().erase(found);
      locked.publish_count();
    }
  }
  std::move(dropped).detach();
}

}  // namespace

void release_install_claim(std::shared_ptr<FirmwareUpdateCoordinator> coordinator, std::string device_id) {
  auto executor = coordinator->executor();
  runtime::spawn(executor, remove_claim(std::move(coordinator), std::move(device_id))).detach();
}

}  // namespace scrivanta::ipc_server::firmware
