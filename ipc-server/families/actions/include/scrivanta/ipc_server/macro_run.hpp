#pragma once
// macros.run: plays one macro of a keyboard's keymap on this computer as if a key bound to it had
// been pressed. The macro's steps queue as a chain behind what the keyboard's presses queued
// already, and the call answers {"outcome":"started"} once the keyboard's worker takes the chain,
// before its last step has run.
//
//   auto playback = actions::macro_playback({manager, registry});
//   dispatcher::register_macros(dispatcher::MacroMethodsState{playback}, router, limits);
//
// A macro whose turn has not come 10 s after it was queued is answered as still waiting behind
// earlier key actions; the worker then drops it unplayed when its turn comes, so a macro never
// plays after its caller was told it did not.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/key_action_registry.hpp"
#include "scrivanta/ipc_server/macro_methods.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::ipc_server::actions {

// The keyboard's key actions are busy, or its earlier ones were still running.
inline constexpr std::int32_t kMacroRunBusy = -32014;
// How long macros.run waits for the macro's turn.
inline constexpr std::chrono::seconds kMacroStartWait{10};

namespace macros {
// The params: by member name, or an array of exactly these two in this order.
struct Req {
  std::string device_id;
  std::string macro_id;
};
const protocol::json::Type& json_type(protocol::json::TypeTag<Req>);
}  // namespace macros

struct MacroRunParts {
  std::shared_ptr<device_driver::DeviceManager> manager;
  std::shared_ptr<KeyActionRegistry> registry;
  runtime::Clock* clock = &runtime::steady_clock();  // the 10 s wait
};

// The handler of macros.run.
boost::asio::awaitable<dispatcher::HandlerResult> run_macro(MacroRunParts parts, protocol::json::Value params);

// macros.run's body for its registration.
std::shared_ptr<dispatcher::MacroPlayback> macro_playback(MacroRunParts parts);

}  // namespace scrivanta::ipc_server::actions
