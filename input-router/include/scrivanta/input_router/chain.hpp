#pragma once
// Running an action chain: its pre steps, its primary action, its post steps, one after another.
// A step's delay is waited before the step. A failing step is logged and the chain goes on; only
// the stop flag ends a chain early. Log target scrivanta_input_router::chain.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/input_router/router.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::input_router::chain {

namespace asio = boost::asio;

// Set by whoever started the chain; only read here.
using StopFlag = std::shared_ptr<std::atomic<bool>>;
inline StopFlag new_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

inline constexpr std::uint32_t kMaxDelayMs = 30000;
inline constexpr std::chrono::milliseconds kDelaySlice{5};

enum class ChainResult { Completed, Cancelled, Empty };

// Waits min(delay_ms, 30 000) ms in slices of at most 5 ms, reading the flag between slices: true
// when the delay ran out with the flag clear, false when the flag was seen set.
asio::awaitable<bool> step_delay(runtime::Clock& clock, std::uint32_t delay_ms, const StopFlag& stop);

// Runs one action through the executor and logs it; a step error is logged and swallowed.
asio::awaitable<void> execute_step(router::StepExecutor& executor, const protocol::Action& action);

// The whole chain with the executor; delays on `clock`.
asio::awaitable<ChainResult> run_chain(router::StepExecutor& executor, const protocol::ActionChain& chain,
                                       StopFlag stop, runtime::Clock& clock);

}  // namespace scrivanta::input_router::chain
