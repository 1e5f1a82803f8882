#pragma once
// A time limit on a multi-step operation. The operation runs as a task of its own (with the
// caller's task-local values) and a timer task races it; whichever ends first answers through
// one queue and the other is aborted. (Racing the operation inside a select would let its first
// completed inner wait claim the race and drop the limit.)

#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <stdexcept>
#include <expected>
#include <utility>
#include <variant>

namespace scrivanta::device_driver::detail {

template <typename T>
using DeadlineOutcome = std::variant<T, std::exception_ptr, runtime::TimedOut>;

template <typename T>
boost::asio::awaitable<void> answer_with(boost::asio::awaitable<T> op, runtime::Sender<DeadlineOutcome<T>> out) {
  std::exception_ptr failure;
  try {
    T value = co_await std::move(op);
    (void)out.try_send(DeadlineOutcome<T>(std::in_place_index<0>, std::move(value)));
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  (void)out.try_send(DeadlineOutcome<T>(std::in_place_index<1>, failure));
}

template <typename T>
boost::asio::awaitable<void> time_out_at(runtime::Clock& clock, runtime::Clock::time_point deadline,
                                         runtime::Clock::duration limit, runtime::Sender<DeadlineOutcome<T>> out) {
  co_await clock.sleep_until(deadline);
  (void)out.try_send(DeadlineOutcome<T>(std::in_place_index<2>, runtime::TimedOut{limit}));
}

template <typename T>
boost::asio::awaitable<std::expected<T, runtime::TimedOut>> with_deadline(runtime::Clock& clock,
                                                                          runtime::Clock::duration limit,
                                                                          boost::asio::awaitable<T> op) {
  const auto deadline = clock.now() + limit;
  auto executor = co_await boost::asio::this_coro::executor;
  auto [sender, receiver] = runtime::make_queue<DeadlineOutcome<T>>(2);
  struct AbortBoth {
    runtime::AbortHandle op, timer;
    ~AbortBoth() {
      op.abort();  // no effect on a finished task
      timer.abort();
    }
  } guard;
  auto work = runtime::spawn(executor, answer_with<T>(std::move(op), sender), runtime::TaskLocals::Inherited);
  guard.op = work.abort_handle();
  std::move(work).detach();
  auto timer = runtime::spawn(executor, time_out_at<T>(clock, deadline, limit, std::move(sender)));
  guard.timer = timer.abort_handle();
  std::move(timer).detach();

  auto first = co_await receiver.receive();
  if (!first) throw std::runtime_error("the deadline race ended without an answer");
  if (first->index() == 2) co_return std::unexpected(std::get<2>(*first));
  if (first->index() == 1) std::rethrow_exception(std::get<1>(*first));
  co_return std::move(std::get<0>(*first));
}

}  // namespace scrivanta::device_driver::detail
