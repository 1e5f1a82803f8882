#include <memory>
#include <utility>

#include "scrivanta/ipc_server/device_methods.hpp"
#include "scrivanta/ipc_server/device_streams.hpp"
#include "scrivanta/ipc_server/stream_draft_progress.hpp"
#include "scrivanta/ipc_server/topics_devices.hpp"

namespace scrivanta::ipc_server::devices {

namespace {

using dispatcher::ConnectionInfo;
using dispatcher::HandlerResult;
using protocol::json::Value;
namespace asio = boost::asio;

template <class F>
std::shared_ptr<dispatcher::MethodHandler> handler_of(F function) {
  return std::make_shared<dispatcher::FunctionHandler<F>>(std::move(function));
}

std::shared_ptr<dispatcher::MethodHandler> shared_unsubscribe(const DeviceMethods& methods, std::string_view name) {
  return std::make_shared<subscription::UnsubscribeHandler>(methods.registry, std::string(name));
}

}  // namespace

DeviceHandlers stream_handlers(const DeviceMethods& methods) {
  // What every handler holds: the manager and the family's one registry (any of the family's
  // unsubscribe methods ends any of its subscriptions), and for draft progress the broadcast.
  auto streams = std::make_shared<subscription::DeviceStreamsTopic>(
      subscription::DeviceStreamsTopic{.manager = methods.manager, .registry = methods.registry});
  auto devices = std::make_shared<subscription::DevicesTopic>(
      subscription::DevicesTopic{.manager = methods.manager, .registry = methods.registry});
  auto context = std::make_shared<DeviceMethods>(methods);
  DeviceHandlers out;
  out.push_back({"devices.subscribe",
                 handler_of([devices](Value, const ConnectionInfo& connection) -> asio::awaitable<HandlerResult> {
                   if (!devices->manager) {
                     co_return std::unexpected(dispatcher::rpc_error(dispatcher::kInternalError,
                                                                     "devices.subscribe: device manager not wired"));
                   }
                   co_return co_await subscription::subscribe_devices(*devices, connection);
                 })});
  out.push_back({"devices.unsubscribe", shared_unsubscribe(methods, "devices.unsubscribe")});
  out.push_back(
      {"device.drafts.progress.subscribe", handler_of([context](Value params, const ConnectionInfo& connection) {
         return subscribe_draft_progress(*context, std::move(params), connection);
       })});
  out.push_back(
      {"device.drafts.progress.unsubscribe", shared_unsubscribe(methods, "device.drafts.progress.unsubscribe")});
  out.push_back({"device.keyswitch.subscribe", handler_of([streams](Value params, const ConnectionInfo& connection) {
                   return subscription::subscribe_keyswitch(*streams, std::move(params), connection);
                 })});
  // Its own handler, not the shared one: it logs that the keyboard is to leave matrix-test mode.
  out.push_back({"device.keyswitch.unsubscribe", handler_of([streams](Value params, const ConnectionInfo& connection) {
                   return subscription::unsubscribe_keyswitch(streams->registry, std::move(params), connection);
                 })});
  out.push_back({"device.auxButton.subscribe", handler_of([streams](Value params, const ConnectionInfo& connection) {
                   return subscription::subscribe_aux_buttons(*streams, std::move(params), connection);
                 })});
  out.push_back({"device.auxButton.unsubscribe", shared_unsubscribe(methods, "device.auxButton.unsubscribe")});
  out.push_back({"device.keyPresses.subscribe", handler_of([streams](Value params, const ConnectionInfo& connection) {
                   return subscription::subscribe_key_presses(*streams, std::move(params), connection);
                 })});
  out.push_back({"device.keyPresses.unsubscribe", shared_unsubscribe(methods, "device.keyPresses.unsubscribe")});
  out.push_back({"device.keycodes.subscribe", handler_of([streams](Value params, const ConnectionInfo& connection) {
                   return subscription::subscribe_keycodes(*streams, std::move(params), connection);
                 })});
  out.push_back({"device.keycodes.unsubscribe", shared_unsubscribe(methods, "device.keycodes.unsubscribe")});
  return out;
}

}  // namespace scrivanta::ipc_server::devices
