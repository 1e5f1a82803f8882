#pragma once
// The keyboards' aux controls on the host side. One relay per keyboard forwards the keyboard's
// aux events to the device manager's service-wide aux broadcast (stamping the input time for
// every one); one task for the whole service runs the host steps (the pre and post steps of the
// binding at position 95 + n on layer 0) of device buttons 0 to 2 pressed on keyboards that do
// not report those presses as key signals themselves ("aux-action").
//
//   spawn(executor, relay_aux_buttons(device_id, std::move(aux_rx), manager, activity));  // per keyboard
//   spawn(executor, on_aux_button(manager->subscribe_aux_events(), parts));               // once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/input_router/key_actions.hpp"
#include "scrivanta/input_router/router.hpp"
#include "scrivanta/ipc_server/input_activity.hpp"
#include "scrivanta/ipc_server/keymap_transaction.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/queue.hpp"

namespace scrivanta::plexod::device_tasks {

// Keyboards that name it report their device-button presses as key signals.
inline constexpr std::string_view kAuxActionCapability = "aux-action";

// Publishes every event of `events` with the device id on the manager's aux broadcast, without
// waiting, in arrival order. Ends when `events` closes.
boost::asio::awaitable<void> relay_aux_buttons(
    std::string device_id, runtime::Receiver<device_driver::AuxButtonEvent> events,
    std::shared_ptr<device_driver::DeviceManager> manager,
    std::shared_ptr<ipc_server::input_activity::InputActivityClock> activity);

struct AuxButtonParts {
  ipc_server::keymap::KeymapContext keymap;  // the manager and this computer's documents
  boost::asio::any_io_executor executor;     // where the keymap transactions run
  std::shared_ptr<input_router::router::Router> router;
  input_router::key_actions::FocusSource focused_app;
};

// Takes the broadcast's items one at a time and runs each button's host chain to its end before
// the next; lost items are skipped, ignored ones leave no trace. Ends when the broadcast closes.
boost::asio::awaitable<void> on_aux_button(runtime::BroadcastReceiver<device_driver::AuxEvent> events,
                                           AuxButtonParts parts);

}  // namespace scrivanta::plexod::device_tasks
