#pragma once
// What the drafting-device handlers share: the handles they hold, one handler type over a plain
// coroutine function, the drafting-class surface of a device's preferred session with the
// frame's two answers when there is none, and the mapping of a failed operation.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/device_methods.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/platform/stores/ble_registry.hpp"

namespace scrivanta::ipc_server::devices::drafting {

namespace asio = boost::asio;
namespace dd = device_driver;
namespace json = protocol::json;
using dispatcher::ConnectionInfo;
using dispatcher::HandlerResult;
using protocol::JsonRpcError;

// Shared by every handler of the group and only read.
struct Handles {
  std::shared_ptr<dd::DeviceManager> manager;
  std::shared_ptr<platform::ble_devices::BleRegistry> ble_registry;  // none: device.forget refuses
};

using Body = asio::awaitable<HandlerResult> (*)(std::shared_ptr<const Handles>, json::Value);

class Handler final : public dispatcher::MethodHandler {
 public:
  Handler(std::shared_ptr<const Handles> handles, Body body) : handles_(std::move(handles)), body_(body) {}
  asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo&) override {
    return body_(handles_, std::move(params));
  }

 private:
  std::shared_ptr<const Handles> handles_;
  Body body_;
};

using dispatcher::no_such_device;
inline constexpr auto& operation_failed = dispatcher::device_operation_failed;

// The drafting-class surface of the device's preferred session. It holds the session, so the
// session outlives a detach while the caller still uses it.
asio::awaitable<std::expected<std::shared_ptr<dd::DraftingClassSurface>, JsonRpcError>> drafting_surface(
    dd::DeviceManager& manager, std::string_view method, const std::string& device_id);

// The status, configuration and backlight methods; the forget, pairing, bond and account methods.
DeviceHandlers status_handlers(const std::shared_ptr<const Handles>& handles);
DeviceHandlers trust_handlers(const std::shared_ptr<const Handles>& handles);

}  // namespace scrivanta::ipc_server::devices::drafting
