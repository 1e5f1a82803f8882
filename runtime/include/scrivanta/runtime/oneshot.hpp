#pragma once
// One-shot channel: one value from one sender to one receiver.
//
//   auto [tx, rx] = make_oneshot<int>();
//   tx.send(7);                                   // fails (value handed back) once rx is gone
//   auto v = co_await rx.receive();               // 7, or OneshotError::Closed if tx was dropped
//   auto w = co_await rx.receive_until(clock, t); // the same, or TimedOut once t has come
//
// The sender learns that the receiver gave up (is_closed(), or co_await closed()) so it can skip
// work nobody waits for; the receiver learns that the sender was dropped without a value.
//
// Abort: an aborted receive() takes nothing; a value sent meanwhile stays for the next
// receive(). An aborted closed() changes nothing.
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/detail/deadline_wait.hpp"
#include "scrivanta/runtime/detail/wait.hpp"

#include <boost/asio/this_coro.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <utility>

namespace scrivanta::runtime {

enum class OneshotError {
  Empty,   // try_receive only: nothing sent yet
  Closed,  // the sender was dropped without sending, or the value was already taken
};

namespace detail {
template <typename T>
struct OneshotState : WaitOwner {
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;  // false once the receiver is dropped or closed
  WaitList receivers;
  WaitList gone_waiters;
};
}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Hands the value to the receiver; gives it back when the receiver is gone. Spends the sender.
// GCC 12 reports the error member of a moved std::expected value (a task's outcome) as maybe
// used uninitialized when the value holds a result: it follows the union's inactive member into
// the move. Only the active member is ever moved; the report is false.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  std::expected<void, T> send(T value) {
    auto state = std::move(state_);
    if (!state) return std::unexpected(std::move(value));
    std::unique_lock lock(state->mutex);
    state->sender_alive = false;
    if (!state->receiver_alive) return std::unexpected(std::move(value));
    state->value.emplace(std::move(value));
    detail::notify_all(state->receivers);
    return {};
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  // True once the receiver was dropped or closed (or the sender is spent).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Completes once the receiver is dropped or closed.
  asio::awaitable<void> closed() const {
    auto state = state_;
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (detail::out_of_budget()) co_await detail::yield_now();
    if (!state) co_return;
    std::unique_lock lock(state->mutex);
    while (state->receiver_alive) {
      detail::Waiter waiter;
      co_await detail::park(std::move(lock), state, state->gone_waiters, waiter);
      lock = std::unique_lock(state->mutex);
    }
    detail::complete_or_throw(cancel);
  }

 private:
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      detail::notify_all(state_->receivers);
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  asio::awaitable<std::expected<T, OneshotError>> receive(detail::WaitOrigin origin = detail::wait_origin()) {
    auto state = state_;
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (detail::out_of_budget()) co_await detail::yield_now();
    using Received = std::expected<T, OneshotError>;
    if (!state) co_return Received(std::unexpected(OneshotError::Closed));
    std::unique_lock lock(state->mutex);
    while (!state->value && state->sender_alive) {
      detail::Waiter waiter;
      co_await detail::park(std::move(lock), state, state->receivers, waiter);
      lock = std::unique_lock(state->mutex);
    }
    detail::commit_or_throw(cancel, origin);
    if (!state->value) co_return Received(std::unexpected(OneshotError::Closed));
    Received value(std::move(*state->value));
    state->value.reset();
    co_return value;
  }

  // What timeout_at(clock, deadline, receive()) gives, and under the same rules (a value there
  // at the call wins; a receive that timed out took nothing, so a value sent later stays for the
  // next receive), without a race: the deadline is a timer that ends the wait itself, so no
  // branch, strand or context is made for it, and none at all when the value is there at once.
  asio::awaitable<std::expected<std::expected<T, OneshotError>, TimedOut>> receive_until(
      Clock& clock, Clock::time_point deadline, detail::WaitOrigin origin = detail::wait_origin()) {
    if (!clock.arms_timers()) co_return co_await timeout_at(clock, deadline, receive(origin), origin);
    const auto waited = deadline - clock.now();
    auto state = state_;
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (detail::out_of_budget()) co_await detail::yield_now();
    using Received = std::expected<T, OneshotError>;
    if (!state) co_return Received(std::unexpected(OneshotError::Closed));
    std::unique_lock lock(state->mutex);
    if (!state->value && state->sender_alive) {
      lock.unlock();
      auto executor = co_await asio::this_coro::executor;
      detail::DeadlineWait wait(state, state->receivers, clock, deadline, executor, origin);
      lock.lock();
      while (!state->value && state->sender_alive && !wait.expired()) {
        co_await wait.park(std::move(lock));
        lock = std::unique_lock(state->mutex);
      }
      if (wait.ended_by_deadline()) co_return std::unexpected(TimedOut{waited});
      if (!state->value && state->sender_alive) {
        lock.unlock();
        // The deadline came between two parks: the time-out takes effect here, as the timer of
        // timeout() does when it wins, and loses to a select already won elsewhere.
        if (!detail::try_commit(asio::cancellation_state(), origin)) detail::throw_aborted();
        co_return std::unexpected(TimedOut{waited});
      }
    }
    detail::commit_or_throw(cancel, origin);
    if (!state->value) co_return Received(std::unexpected(OneshotError::Closed));
    Received value(std::move(*state->value));
    state->value.reset();
    co_return value;
  }

  std::expected<T, OneshotError> try_receive() {
    if (!state_) return std::unexpected(OneshotError::Closed);
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      T value = std::move(*state_->value);
      state_->value.reset();
      return value;
    }
    return std::unexpected(state_->sender_alive ? OneshotError::Empty : OneshotError::Closed);
  }

  // True once a value was sent or the sender is gone: receive() would not wait.
  bool is_terminated() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value() || !state_->sender_alive;
  }

  // Refuses a value not sent yet (the sender sees is_closed()); one already sent can still be
  // taken.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    detail::notify_all(state_->gone_waiters);
  }

 private:
  void release() {
    if (!state_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped = std::move(state_->value);
      state_->value.reset();
      detail::notify_all(state_->gone_waiters);
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace scrivanta::runtime
