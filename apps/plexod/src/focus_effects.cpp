#include "scrivanta/plexod/focus_effects.hpp"

#include <algorithm>
#include <utility>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/enums.hpp"

namespace scrivanta::plexod::focus_effects {

namespace {

namespace asio = boost::asio;
namespace dd = device_driver;
using platform::LogLevel;

constexpr std::string_view kTimer = "timer";
constexpr std::string_view kTallyglass = "tallyglass";
constexpr std::uint16_t kPomodoroWork = 25;
constexpr std::uint16_t kPomodoroBreak = 5;
constexpr std::uint8_t kStart = 0;

// The keyboard's family surface through its first session; none when it has no session.
asio::awaitable<std::optional<dd::OpResult<std::shared_ptr<dd::FamilySurface>>>> surface_of(
    dd::DeviceManager& manager, const std::string& device_id) {
  std::optional<dd::SessionHandle> session = co_await manager.primary_session(device_id);
  if (!session) co_return std::nullopt;
  std::shared_ptr<dd::FamilySurface> surface = (*session)->as_family_surface();
  if (!surface)
    co_return dd::OpResult<std::shared_ptr<dd::FamilySurface>>(std::unexpected(dd::missing_surface("Korrin family")));
  co_return dd::OpResult<std::shared_ptr<dd::FamilySurface>>(std::move(surface));
}

// Whether the keyboard reports its timer running now; false for anything that is not a report.
asio::awaitable<bool> reports_running(dd::DeviceManager& manager, const std::string& device_id) {
  auto surface = co_await surface_of(manager, device_id);
  if (!surface || !*surface) co_return false;
  dd::OpResult<dd::TimerState> state = co_await (**surface)->timer_get_state();
  co_return state && state->running;
}

class ServiceFocusEffects final : public FocusDeviceEffects {
 public:
  explicit ServiceFocusEffects(EffectParts parts) : parts_(std::move(parts)) {}
  asio::awaitable<EffectResult> start_timer(std::uint32_t duration_seconds,
                                            std::optional<std::string> device_id) override {
    co_return co_await run_timer_effect(parts_, duration_seconds, std::move(device_id));
  }
  asio::awaitable<EffectResult> reset_tallyglass(std::optional<std::string> device_id) override {
    co_return co_await reset_tallyglass_effect(parts_, std::move(device_id));
  }

 private:
  EffectParts parts_;
};

}  // namespace

asio::awaitable<std::optional<std::string>> active_keyboard_with_capability(EffectParts parts,
                                                                            std::string_view capability) {
  std::optional<dd::DeviceSnapshot> active =
      co_await ipc_server::active_keyboard::current_active_keyboard(*parts.active);
  if (!active) co_return std::nullopt;
  if (std::ranges::find(active->capabilities, capability) == active->capabilities.end()) co_return std::nullopt;
  co_return std::move(active->device_id);
}

asio::awaitable<std::optional<std::string>> target_keyboard_with_capability(EffectParts parts,
                                                                            std::optional<std::string> device_id,
                                                                            std::string_view capability) {
  if (!device_id) co_return co_await active_keyboard_with_capability(std::move(parts), capability);
  std::vector<dd::DeviceSnapshot> devices = co_await parts.manager->list_devices();
  for (const dd::DeviceSnapshot& device : devices) {
    if (device.device_id != *device_id) continue;
    if (std::ranges::find(device.capabilities, capability) == device.capabilities.end()) co_return std::nullopt;
    co_return device.device_id;
  }
  co_return std::nullopt;
}

std::uint16_t countdown_minutes_for(std::uint32_t seconds) {
  const std::uint64_t minutes = (std::uint64_t{seconds} + 59) / 60;
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(minutes, 65535));
}

asio::awaitable<EffectResult> run_timer_effect(EffectParts parts, std::uint32_t seconds,
                                               std::optional<std::string> named) {
  std::optional<std::string> keyboard = co_await target_keyboard_with_capability(parts, std::move(named), kTimer);
  if (!keyboard) co_return std::unexpected(FocusEffectError::no_device(kTimer));
  const std::string device_id = std::move(*keyboard);
  dd::DeviceManager& manager = *parts.manager;
  if (seconds != 0) {
    auto surface = co_await surface_of(manager, device_id);
    if (!surface) co_return std::unexpected(FocusEffectError::no_device(kTimer));
    if (!*surface) co_return std::unexpected(FocusEffectError::message(surface->error().display()));
    dd::OpResult<dd::KeyboardTimerState> configured = co_await (**surface)->timer_configure(
        protocol::TimerMode::count_down, kPomodoroWork, kPomodoroBreak, countdown_minutes_for(seconds));
    if (!configured) co_return std::unexpected(FocusEffectError::message(configured.error().display()));
  }
  dd::OpResult<std::optional<dd::TimerState>> started = co_await manager.timer_control(device_id, kStart);
  if (started && !*started) co_return std::unexpected(FocusEffectError::no_device(kTimer));
  if (started) co_return EffectResult();
  // The start may have reached the keyboard with its answer lost: look before giving up.
  const std::string error = started.error().display();
  for (int check = 0; check < kStartChecks; ++check) {
    const bool running = co_await reports_running(manager, device_id);
    if (running) {
      platform::log_event(LogLevel::Debug, kTarget, "focus timer: Start unanswered, but the timer is running",
                          {{"error", error}});
      co_return EffectResult();
    }
    co_await runtime::sleep_for(*parts.clock, kStartCheckPause);
  }
  co_return std::unexpected(FocusEffectError::message(error));
}

asio::awaitable<EffectResult> reset_tallyglass_effect(EffectParts parts, std::optional<std::string> device_id) {
  std::optional<std::string> keyboard =
      co_await target_keyboard_with_capability(parts, std::move(device_id), kTallyglass);
  if (!keyboard) co_return std::unexpected(FocusEffectError::no_device(kTallyglass));
  dd::OpResult<std::optional<dd::TallyglassState>> reset = co_await parts.manager->tallyglass_reset(*keyboard);
  if (!reset) co_return std::unexpected(FocusEffectError::message(reset.error().display()));
  if (!*reset) co_return std::unexpected(FocusEffectError::no_device(kTallyglass));
  co_return EffectResult();
}

std::shared_ptr<FocusDeviceEffects> make_focus_device_effects(EffectParts parts) {
  return std::make_shared<ServiceFocusEffects>(std::move(parts));
}

}  // namespace scrivanta::plexod::focus_effects
