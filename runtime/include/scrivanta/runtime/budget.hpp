#pragma once
// Cooperative budget: a task whose waits keep completing at once would never let its strand run
// anything else (not even its own abort). A loop that may go on for long without suspending
// starts each round with
//   if (runtime::out_of_budget()) co_await runtime::yield_now();
// which gives way once every so many rounds, before anything is taken. Every waiting operation
// of this library does the same.
#include <boost/asio/awaitable.hpp>

namespace scrivanta::runtime {

// True once every so many calls on this thread.
bool out_of_budget() noexcept;
// Lets the strand run what else is queued, then resumes.
boost::asio::awaitable<void> yield_now();

}  // namespace scrivanta::runtime
