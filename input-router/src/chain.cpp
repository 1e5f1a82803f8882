#include "scrivanta/input_router/chain.hpp"

#include <algorithm>

#include "scrivanta/platform/log/log_event.hpp"

namespace scrivanta::input_router::chain {
namespace {

using platform::log_event;
using platform::LogLevel;
constexpr std::string_view kTarget = "scrivanta_input_router::chain";

bool stopped(const StopFlag& stop) { return stop && stop->load(std::memory_order_acquire); }

}  // namespace

asio::awaitable<bool> step_delay(runtime::Clock& clock, std::uint32_t delay_ms, const StopFlag& stop) {
  if (delay_ms == 0) co_return !stopped(stop);
  const auto wait = std::chrono::milliseconds(std::min(delay_ms, kMaxDelayMs));
  // The time slept is read off the clock, so a slice that overslept shortens the rest.
  const auto start = clock.now();
  for (;;) {
    if (stopped(stop)) co_return false;
    const auto slept = clock.now() - start;
    if (slept >= wait) co_return true;
    const auto remaining = wait - slept;
    co_await runtime::sleep_for(clock, std::min<runtime::Clock::duration>(kDelaySlice, remaining));
  }
}

asio::awaitable<void> execute_step(router::StepExecutor& executor, const protocol::Action& action) {
  log_event(LogLevel::Debug, kTarget, "chain: executing step", {{"action", action.diagnostic()}});
  auto result = co_await executor.execute(action);
  if (!result) {
    log_event(LogLevel::Warn, kTarget, "chain: step errored — continuing",
              {{"error", result.error().display()}, {"action", action.diagnostic()}});
  }
}

asio::awaitable<ChainResult> run_chain(router::StepExecutor& executor, const protocol::ActionChain& chain,
                                       StopFlag stop, runtime::Clock& clock) {
  if (chain.pre.empty() && chain.post.empty() && !chain.primary) co_return ChainResult::Empty;
  for (const protocol::ChainStep& step : chain.pre) {
    if (stopped(stop)) co_return ChainResult::Cancelled;
    if (!co_await step_delay(clock, step.delay_ms, stop)) co_return ChainResult::Cancelled;
    co_await execute_step(executor, step.action);
  }
  if (chain.primary) {
    if (stopped(stop)) co_return ChainResult::Cancelled;
    co_await execute_step(executor, *chain.primary);
  }
  for (const protocol::ChainStep& step : chain.post) {
    if (stopped(stop)) co_return ChainResult::Cancelled;
    if (!co_await step_delay(clock, step.delay_ms, stop)) co_return ChainResult::Cancelled;
    co_await execute_step(executor, step.action);
  }
  co_return ChainResult::Completed;
}

}  // namespace scrivanta::input_router::chain
