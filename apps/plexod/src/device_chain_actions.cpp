#include "scrivanta/plexod/device_chain_actions.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/enums.hpp"

namespace scrivanta::plexod::device_chain_actions {

namespace {

namespace asio = boost::asio;
namespace dd = device_driver;
using input_router::router::DeviceAction;
using input_router::router::DeviceActionKind;
using platform::LogLevel;

// The TallyglassAction codes the chain steps queue.
constexpr std::uint8_t kTallyglassReset = static_cast<std::uint8_t>(protocol::TallyglassAction::reset);
constexpr std::uint8_t kTallyglassSetTarget = static_cast<std::uint8_t>(protocol::TallyglassAction::set_target);
constexpr std::uint8_t kTallyglassToggleDisplay = static_cast<std::uint8_t>(protocol::TallyglassAction::toggle_display);

std::string timer_name(std::uint8_t op) {
  if (op <= static_cast<std::uint8_t>(protocol::TimerAction::cycle_mode)) {
    return std::string(protocol::name_of(static_cast<protocol::TimerAction>(op)));
  }
  return fmt::format("unknown-{}", op);
}

std::string tallyglass_name(std::uint8_t op) {
  if (op <= kTallyglassToggleDisplay)
    return std::string(protocol::name_of(static_cast<protocol::TallyglassAction>(op)));
  return fmt::format("unknown-{}", op);
}

asio::awaitable<void> run_timer(dd::DeviceManager& manager, const std::string& device_id, std::uint8_t op) {
  // The chain's timer codes are the keyboard's own timer commands (start, pause, reset, next mode).
  dd::OpResult<std::optional<dd::TimerState>> state = co_await manager.timer_control(device_id, op);
  if (!state) {
    platform::log_event(LogLevel::Warn, kTarget, "timer chain action failed",
                        {{"id", timer_name(op)}, {"device_id", device_id}, {"error", state.error().display()}});
  } else if (!*state) {
    platform::log_event(LogLevel::Warn, kTarget, "timer chain action: the keyboard isn't attached",
                        {{"id", timer_name(op)}, {"device_id", device_id}});
  }
}

asio::awaitable<void> toggle_display(dd::DeviceManager& manager, const std::string& device_id) {
  // Unreadable or unknown: the display goes on.
  dd::OpResult<std::optional<dd::TallyglassState>> current = co_await manager.tallyglass_get(device_id);
  const bool enable = current && *current ? !(*current)->enabled : true;
  std::optional<dd::SessionHandle> session = co_await manager.primary_session(device_id);
  if (!session) co_return;
  dd::SessionHandle held = std::move(*session);
  std::shared_ptr<dd::FamilySurface> surface = held->as_family_surface();
  std::optional<std::string> error;
  if (!surface) {
    error = dd::missing_surface("Korrin family").display();
  } else {
    dd::OpResult<dd::TallyglassState> set = co_await surface->tallyglass_set_enabled(enable);
    if (!set) error = set.error().display();
  }
  if (error) {
    platform::log_event(LogLevel::Warn, kTarget, "tallyglass.toggleDisplay chain action failed",
                        {{"device_id", device_id}, {"error", *error}});
  }
}

asio::awaitable<void> run_tallyglass(dd::DeviceManager& manager, const std::string& device_id, std::uint8_t op,
                                     const LegacyBindingNotifier& notify) {
  switch (op) {
    case kTallyglassReset: {
      dd::OpResult<std::optional<dd::TallyglassState>> reset = co_await manager.tallyglass_reset(device_id);
      // A device without a session is skipped silently.
      if (!reset) {
        platform::log_event(LogLevel::Warn, kTarget, "tallyglass.reset chain action failed",
                            {{"device_id", device_id}, {"error", reset.error().display()}});
      }
      co_return;
    }
    case kTallyglassSetTarget:
      // Only legacy bindings carry it, and without a target: nothing goes to the keyboard.
      platform::log_event(LogLevel::Warn, kTarget, "legacy tallyglass.setTarget binding invoked",
                          {{"device_id", device_id}});
      if (notify) notify();
      co_return;
    case kTallyglassToggleDisplay: co_await toggle_display(manager, device_id); co_return;
    default:
      platform::log_event(LogLevel::Warn, kTarget, "unknown tallyglass chain action",
                          {{"device_id", device_id}, platform::log_unsigned("op", op)});
      co_return;
  }
}

}  // namespace

LegacyBindingNotifier legacy_binding_notice(ipc_server::event_bus::EventBus toasts) {
  return [toasts = std::move(toasts)] {
    toasts.publish(ipc_server::event_bus::Toast{
        .title = "Tallyglass target",
        .body = "This legacy key binding has no target value. Edit the key in Plexo to choose a supported Tallyglass "
                "action.",
        .severity = protocol::ToastLevel::warning,
        .action_url = std::nullopt});
  };
}

std::string describe(const DeviceAction& action) {
  if (action.kind == DeviceActionKind::Timer) return "timer " + timer_name(action.op);
  return "tallyglass " + tallyglass_name(action.op);
}

asio::awaitable<void> perform(const DeviceAction& action, dd::DeviceManager& manager,
                              const ipc_server::active_keyboard::ActiveKeyboardContext& active,
                              const LegacyBindingNotifier& notify) {
  std::optional<std::string> target = action.device_id;
  if (!target) {
    std::optional<dd::DeviceSnapshot> picked = co_await ipc_server::active_keyboard::current_active_keyboard(active);
    if (picked) target = std::move(picked->device_id);
  }
  if (!target) {
    platform::log_event(LogLevel::Warn, kTarget, "chain step for the keyboard: no Korrin attached",
                        {{"action", describe(action)}});
    co_return;
  }
  if (action.kind == DeviceActionKind::Timer) {
    co_await run_timer(manager, *target, action.op);
  } else {
    co_await run_tallyglass(manager, *target, action.op, notify);
  }
}

asio::awaitable<void> run_device_action(runtime::Receiver<DeviceAction> actions,
                                        std::shared_ptr<dd::DeviceManager> manager,
                                        std::shared_ptr<ipc_server::active_keyboard::ActiveKeyboardContext> active,
                                        LegacyBindingNotifier notify) {
  for (;;) {
    std::optional<DeviceAction> action = co_await actions.receive();
    if (!action) co_return;
    co_await perform(*action, *manager, *active, notify);
  }
}

}  // namespace scrivanta::plexod::device_chain_actions
