#pragma once
// The device actions of the keyboards: the drum timer (timer.*) and the Tallyglass word counter
// (tallyglass.reset, .toggle, .setEnabled). Each names its keyboard in its params or, naming none,
// goes to the active keyboard as the selection rule picks it at the moment of the call.
//
//   actions::register_methods(router, manager, active_keyboard, hub, std::chrono::seconds(5));
//
// Every action answers with what the keyboard reports after its command; a Tallyglass action also
// publishes that record to the word-count hub before it answers. Nothing is retried or stored.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/active_keyboard.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/tallyglass_hub.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::ipc_server::actions {

namespace asio = boost::asio;
namespace json = protocol::json;

inline constexpr std::string_view kTarget = "scrivanta_ipc_server::actions";
inline constexpr std::string_view kTimerCapability = "timer";
inline constexpr std::string_view kTallyglassCapability = "tallyglass";

// The command a keyboard's timer takes (its family surface's timer_control).
enum class TimerControl : std::uint8_t { Start = 0, Pause = 1, Reset = 2, CycleMode = 3, Rehome = 4 };

// The timer methods that send one command, in registration order, each with its own command.
// CycleMode has no method of its own: only the chain steps send it.
struct TimerAction {
  std::string_view method;
  TimerControl control;
};
inline constexpr std::array<TimerAction, 4> kTimerActions = {{
    {"timer.start", TimerControl::Start},
    {"timer.pause", TimerControl::Pause},
    {"timer.reset", TimerControl::Reset},
    {"timer.rehome", TimerControl::Rehome},
}};

// timer.configure: the mode and its three durations, as the keyboard takes them (no range check
// here: the keyboard judges). Positional form in this order.
struct TimerConfigureParams {
  std::optional<std::string> device_id;
  protocol::TimerMode mode = protocol::TimerMode::pomodoro_work;
  std::uint16_t work_minutes = 0;
  std::uint16_t break_minutes = 0;
  std::uint16_t countdown_minutes = 0;
};
const json::Type& json_type(json::TypeTag<TimerConfigureParams>);

// tallyglass.setEnabled: positional form in this order.
struct TallyglassSetEnabledParams {
  std::optional<std::string> device_id;
  bool enabled = false;
};
const json::Type& json_type(json::TypeTag<TallyglassSetEnabledParams>);

// What the timer and Tallyglass handlers share.
struct ActionContext {
  std::shared_ptr<device_driver::DeviceManager> manager;
  std::shared_ptr<active_keyboard::ActiveKeyboardContext> active_keyboard;
  std::shared_ptr<tallyglass::TallyglassHub> hub;
};

// The keyboard an action addresses: the named id unchanged (registered or not), else the active
// keyboard when it lists `capability`. -32602 "no Korrin is attached" when no keyboard is picked;
// -32602 "the active keyboard <id> doesn't advertise the `<capability>` capability" when the
// picked one lacks it (no other keyboard is tried).
asio::awaitable<std::expected<std::string, protocol::JsonRpcError>> resolve_action_target(
    const active_keyboard::ActiveKeyboardContext& active, std::optional<std::string> device_id,
    std::string_view capability);

// The handlers, one per method family row.
asio::awaitable<dispatcher::HandlerResult> timer_action(const ActionContext& ctx, TimerAction action,
                                                        json::Value params);
asio::awaitable<dispatcher::HandlerResult> timer_toggle(const ActionContext& ctx, json::Value params);
asio::awaitable<dispatcher::HandlerResult> timer_configure(const ActionContext& ctx, json::Value params);
asio::awaitable<dispatcher::HandlerResult> tallyglass_reset(const ActionContext& ctx, json::Value params);
asio::awaitable<dispatcher::HandlerResult> tallyglass_toggle(const ActionContext& ctx, json::Value params);
asio::awaitable<dispatcher::HandlerResult> tallyglass_set_enabled(const ActionContext& ctx, json::Value params);

// The bound of the two toggles: twice the base device-call time. Zero stops the start.
std::chrono::milliseconds toggle_bound(std::chrono::milliseconds base_call_time);

// Registers timer.start, .pause, .reset, .rehome, .toggle, .configure, tallyglass.setEnabled,
// .toggle and .reset, in this order, all Requires(DeviceWrite); the two toggles are bound by
// toggle_bound(base_call_time).
void register_methods(dispatcher::MethodRouter& router, std::shared_ptr<device_driver::DeviceManager> manager,
                      std::shared_ptr<active_keyboard::ActiveKeyboardContext> active_keyboard,
                      std::shared_ptr<tallyglass::TallyglassHub> hub, std::chrono::milliseconds base_call_time);

}  // namespace scrivanta::ipc_server::actions
