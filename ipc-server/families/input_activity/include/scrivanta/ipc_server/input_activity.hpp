#pragma once
// Whether the user is typing: the service-wide clock of the last key press, fed by the device
// layer's activity hook and read by system.inputActivity.get and the firmware install check.
//
//   auto activity = std::make_shared<input_activity::InputActivityClock>();
//   device_manager.set_activity_hook(activity->activity_hook());   // every key going down
//   dispatcher::register_input_activity(router, activity);

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::ipc_server::input_activity {

inline constexpr std::uint64_t kTypingThresholdMs = 300000;
inline constexpr std::uint64_t kNoActivity = std::numeric_limits<std::uint64_t>::max();

class InputActivityClock {
 public:
  // The start instant is taken now, from `clock` (the monotonic clock; tests give a manual one).
  explicit InputActivityClock(runtime::Clock& clock = runtime::steady_clock());

  // Stores now, in whole milliseconds since the start instant.
  void mark_activity();
  // None before the first key press; otherwise the milliseconds since it (0 if negative).
  std::optional<std::uint64_t> idle_for_ms() const;
  // A key press less than the threshold ago.
  bool actively_typing() const;

  // A callable for the device manager's activity hook.
  std::function<void()> activity_hook();

  std::uint64_t threshold_ms() const { return kTypingThresholdMs; }

 private:
  std::uint64_t elapsed_ms() const;

  runtime::Clock& clock_;
  runtime::Clock::time_point start_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_ = std::make_shared<std::atomic<std::uint64_t>>(kNoActivity);
};

}  // namespace scrivanta::ipc_server::input_activity

namespace scrivanta::ipc_server::dispatcher {

// system.inputActivity.get (Public, no bound): {"activelyTyping": bool, "idleForMs": number|null}.
void register_input_activity(MethodRouter& router, std::shared_ptr<input_activity::InputActivityClock> clock);

}  // namespace scrivanta::ipc_server::dispatcher
