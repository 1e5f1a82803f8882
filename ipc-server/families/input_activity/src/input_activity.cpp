#include "scrivanta/ipc_server/input_activity.hpp"

#include <algorithm>
#include <chrono>

namespace scrivanta::ipc_server::input_activity {

InputActivityClock::InputActivityClock(runtime::Clock& clock) : clock_(clock), start_(clock.now()) {}

namespace {
std::uint64_t elapsed_since(const runtime::Clock& clock, runtime::Clock::time_point start) {
  const auto now = clock.now();
  if (now < start) return 0;
  const auto elapsed = now - start;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds).count();
  const auto whole_seconds = static_cast<std::uint64_t>(seconds.count());
  // Saturates rather than wraps (the last value is kept for "no key press").
  if (whole_seconds > (kNoActivity - 1) / 1000) return kNoActivity - 1;
  return whole_seconds * 1000 + static_cast<std::uint64_t>(nanos) / 1000000;
}
}  // namespace

std::uint64_t InputActivityClock::elapsed_ms() const { return elapsed_since(clock_, start_); }

void InputActivityClock::mark_activity() { last_->store(elapsed_ms(), std::memory_order_relaxed); }

std::optional<std::uint64_t> InputActivityClock::idle_for_ms() const {
  const std::uint64_t last = last_->load(std::memory_order_relaxed);
  if (last == kNoActivity) return std::nullopt;
  const std::uint64_t now = elapsed_ms();
  return now > last ? now - last : 0;
}

bool InputActivityClock::actively_typing() const {
  const auto idle = idle_for_ms();
  return idle && *idle < kTypingThresholdMs;
}

std::function<void()> InputActivityClock::activity_hook() {
  // Holds the cell itself, so the hook stays valid whoever lets go first; the monotonic clock
  // it reads lives as long as the process.
  return [clock = &clock_, start = start_, last = last_] {
    last->store(elapsed_since(*clock, start), std::memory_order_relaxed);
  };
}

}  // namespace scrivanta::ipc_server::input_activity

namespace scrivanta::ipc_server::dispatcher {

void register_input_activity(MethodRouter& router, std::shared_ptr<input_activity::InputActivityClock> clock) {
  router.register_public(
      "system.inputActivity.get",
      make_handler([clock](json::Value, const ConnectionInfo&) -> boost::asio::awaitable<HandlerResult> {
        const bool typing = clock->actively_typing();
        const auto idle = clock->idle_for_ms();
        json::Value idle_value;
        if (idle) idle_value = json::Value(std::min<std::uint64_t>(*idle, 4294967295u));
        co_return json::Value::object({{"activelyTyping", typing}, {"idleForMs", std::move(idle_value)}});
      }));
}

}  // namespace scrivanta::ipc_server::dispatcher
