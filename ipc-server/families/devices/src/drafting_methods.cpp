#include <fmt/format.h>

#include "drafting_frame.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"

namespace scrivanta::ipc_server::devices {

namespace drafting {

asio::awaitable<std::expected<std::shared_ptr<dd::DraftingClassSurface>, JsonRpcError>> drafting_surface(
    dd::DeviceManager& manager, std::string_view method, const std::string& device_id) {
  auto session = co_await manager.primary_session(device_id);
  if (!session) co_return std::unexpected(no_such_device(device_id));
  auto surface = dd::drafting_class(**session);
  if (!surface) co_return std::unexpected(operation_failed(method, device_id, surface.error()));
  co_return std::move(*surface);
}

}  // namespace drafting

DeviceHandlers drafting_handlers(const DeviceMethods& methods) {
  auto handles = std::make_shared<const drafting::Handles>(drafting::Handles{methods.manager, methods.ble_registry});
  DeviceHandlers handlers = drafting::status_handlers(handles);
  for (auto& handler : drafting::trust_handlers(handles)) handlers.push_back(std::move(handler));
  return handlers;
}

}  // namespace scrivanta::ipc_server::devices
