#pragma once
// The device-action task: the timer and Tallyglass steps of the keyboards' host-side chains. The
// chain runner only queues them (input_router::router::Router::send_device_action) and goes on;
// this task performs them one at a time, in queue order, on the keyboard the chain came from or
// else on the active keyboard. Every failure is a warning; nothing stops the task but the end of
// the queue.
//
//   auto [sink, actions] = input_router::router::make_device_action_queue();
//   router->set_device_action_sink(std::move(sink));
//   spawn(run_device_action(std::move(actions), manager, active_keyboard,
//                           legacy_binding_notice(toasts)));

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/input_router/router.hpp"
#include "scrivanta/ipc_server/active_keyboard.hpp"
#include "scrivanta/ipc_server/event_bus.hpp"
#include "scrivanta/runtime/queue.hpp"

namespace scrivanta::plexod::device_chain_actions {

inline constexpr std::string_view kTarget = "scrivanta_plexod::device_chain_actions";

// Shows the user that a legacy key binding asked for a Tallyglass target it does not carry.
using LegacyBindingNotifier = std::function<void()>;

// The notice as a warning toast "Tallyglass target" on the service's bus.
LegacyBindingNotifier legacy_binding_notice(ipc_server::event_bus::EventBus toasts);

// A readable name of the action for the log: "timer start", "tallyglass toggle-display", ...
std::string describe(const input_router::router::DeviceAction& action);

// Performs one action.
boost::asio::awaitable<void> perform(const input_router::router::DeviceAction& action,
                                     device_driver::DeviceManager& manager,
                                     const ipc_server::active_keyboard::ActiveKeyboardContext& active,
                                     const LegacyBindingNotifier& notify);

// The task: every queued action in order, until the queue ends.
boost::asio::awaitable<void> run_device_action(
    runtime::Receiver<input_router::router::DeviceAction> actions,
    std::shared_ptr<device_driver::DeviceManager> manager,
    std::shared_ptr<ipc_server::active_keyboard::ActiveKeyboardContext> active, LegacyBindingNotifier notify);

}  // namespace scrivanta::plexod::device_chain_actions
