#pragma once
// The state asio keeps for one thread of coroutines (a co_spawn and everything it awaits): its
// executor and its cancellation state, which every operation awaited on that thread inherits.
// An operation run in the caller's own frame with an executor and a cancellation of its own (a
// timed operation, see timeout()) puts its own in place while it runs and the caller's back
// afterwards, which costs no coroutine thread of its own.
//
// Asio offers no way to change either after the spawn, so this reaches into its entry frame
// through the class template that frame names as a friend. The layout is Boost 1.81's; the
// assertion below stops a build against another version until this has been checked against it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/version.hpp>

static_assert(BOOST_VERSION / 100 == 1081, "coroutine_thread.hpp reaches into Boost 1.81's awaitable thread");

namespace scrivanta::runtime::detail {
struct CoroutineThreadAccess;
}

namespace boost::asio::detail {

template <>
class awaitable_thread<scrivanta::runtime::detail::CoroutineThreadAccess> {
 public:
  using Entry = awaitable_frame<awaitable_thread_entry_point, any_io_executor>;

  static any_io_executor& executor(Entry& entry) noexcept { return entry.u_.executor_; }
  static cancellation_slot& parent_slot(Entry& entry) noexcept { return entry.parent_cancellation_slot_; }
  static cancellation_state& state(Entry& entry) noexcept { return entry.cancellation_state_; }
  static bool& throw_if_cancelled(Entry& entry) noexcept { return entry.throw_if_cancelled_; }
};

}  // namespace boost::asio::detail

namespace scrivanta::runtime::detail {

using CoroutineThread = boost::asio::detail::awaitable_thread<CoroutineThreadAccess>;
using CoroutineEntry = CoroutineThread::Entry;

}  // namespace scrivanta::runtime::detail
