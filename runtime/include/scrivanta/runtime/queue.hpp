#pragma once
// Bounded multi-producer, single-consumer queue.
//
//   auto [tx, rx] = make_queue<Frame>(64);
//   co_await tx.send(frame);                  // waits for a free place; error once rx is gone
//   switch (tx.try_send(frame).outcome) {...} // never waits: Sent, Full or Closed
//   co_await tx.closed();                     // completes once the receiver is gone or closed
//   std::optional<Frame> f = co_await rx.receive();   // nullopt: every sender gone, queue empty
//
// A queue may be bounded by the weight of what it holds as well as by count (an outbound queue
// by its items' bytes, say): make_queue<Frame>(64, QueueWeight<Frame>{.limit = 1 << 20, .weigh =
// frame_bytes}). try_send then refuses an item that would take the held weight past the limit,
// unless the queue is empty, so that one item heavier than the limit still passes alone. send()
// waits for a place by count only. Each item is weighed once, as it is queued.
//
// Senders are copied freely; the queue ends for the receiver once every sender is gone and the
// items already queued were taken. The receiver's close() refuses new items but leaves the
// queued ones to be taken; dropping the receiver closes the queue and destroys what it held.
// Waiting senders are served in arrival order, and a waiting sender keeps its turn ahead of
// any try_send.
//
// Abort: an aborted send() enqueues nothing (the item is destroyed with the sender's frame);
// a place that was just handed to it passes to the next waiting sender. An aborted receive()
// takes nothing. An aborted closed() changes nothing.
#include "scrivanta/runtime/detail/wait.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace scrivanta::runtime {

enum class TrySendOutcome { Sent, Full, Closed };

template <typename T>
struct TrySendResult {
  TrySendOutcome outcome = TrySendOutcome::Sent;
  std::optional<T> rejected;  // the item, when it was not queued
  explicit operator bool() const noexcept { return outcome == TrySendOutcome::Sent; }
};

// send() on a queue whose receiver is gone or closed; carries the item back.
template <typename T>
struct SendError {
  T value;
};

enum class TryReceiveError { Empty, Closed };

// The weight bound of a queue: none when `weigh` is null.
template <typename T>
struct QueueWeight {
  std::size_t limit = 0;
  std::size_t (*weigh)(const T&) = nullptr;
};

namespace detail {

template <typename T>
struct QueueState : WaitOwner {
  explicit QueueState(std::size_t capacity, QueueWeight<T> bound = {}) : capacity(capacity), bound(bound) {}

  bool has_room() const noexcept { return items.size() + reserved < capacity; }
  // Room by count, and for `more` weight: an empty queue takes any weight.
  bool has_room_for(std::size_t more) const noexcept {
    return has_room() && (!bound.weigh || items.empty() || (weight <= bound.limit && more <= bound.limit - weight));
  }
  std::size_t weight_of(const T& item) const { return bound.weigh ? bound.weigh(item) : 0; }
  void push(T value, std::size_t item_weight) {
    items.push_back(Held{std::move(value), item_weight});
    weight += item_weight;
  }
  T pop() {
    Held held = std::move(items.front());
    items.pop_front();
    weight -= std::min(weight, held.weight);
    return std::move(held.value);
  }

  // Refreshes `takeable` after a change of the items, the senders or `closed`. Under the mutex.
  void changed() noexcept { takeable.store(!items.empty() || senders == 0 || closed, std::memory_order_release); }

  // Hands free places to waiting senders, oldest first. Under the mutex.
  void pass_places() {
    while (!closed && has_room()) {
      Waiter* waiter = send_waiters.front();
      if (!waiter) return;
      waiter->granted = true;
      ++reserved;
      notify(*waiter);
    }
  }

  void on_waiter_left(WaitList& list) override {
    if (&list == &send_waiters) pass_places();
  }

  void give_back_place() {
    std::lock_guard lock(mutex);
    --reserved;
    pass_places();
  }

  // An item with the weight it was queued at: weighed once, when it is sent, since weighing may
  // cost (an outbound frame's size, say).
  struct Held {
    T value;
    std::size_t weight = 0;
  };

  const std::size_t capacity;
  const QueueWeight<T> bound;
  std::size_t weight = 0;  // of the items held
  std::deque<Held> items;
  std::size_t reserved = 0;  // places handed to woken senders that have not filled them yet
  std::size_t senders = 0;
  bool closed = false;  // the receiver closed the queue or is gone
  // Whether try_receive() would find an item or the end, as of the last change (see changed()),
  // so that a poll of an empty queue need not take the mutex. A change made before a wake-up
  // the poller has seen (a bell rung after queueing, say) is visible to it.
  std::atomic<bool> takeable{true};
  WaitList send_waiters;
  WaitList receive_waiters;
  WaitList gone_waiters;
};

}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) { retain(); }
  Sender(const Sender& other) : state_(other.state_) { retain(); }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Waits for a free place, then queues the item. Fails, handing the item back, when the
  // receiver is gone or closed, also while waiting.
  asio::awaitable<std::expected<void, SendError<T>>> send(T value, detail::WaitOrigin origin = detail::wait_origin()) {
    auto state = state_;
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (detail::out_of_budget()) co_await detail::yield_now();
    if (!state) co_return std::unexpected(SendError<T>{std::move(value)});
    std::unique_lock lock(state->mutex);
    if (state->closed) co_return std::unexpected(SendError<T>{std::move(value)});
    if (state->send_waiters.empty() && state->has_room()) {
      detail::commit_or_throw(cancel, origin);
      const std::size_t weight = state->weight_of(value);
      state->push(std::move(value), weight);
      state->changed();
      detail::notify_all(state->receive_waiters);
      co_return std::expected<void, SendError<T>>();
    }
    detail::Waiter waiter;
    struct PlaceGuard {
      detail::QueueState<T>& state;
      detail::Waiter& waiter;
      bool used = false;
      ~PlaceGuard() {
        if (waiter.granted && !used) state.give_back_place();
      }
    } guard{*state, waiter};
    co_await detail::park(std::move(lock), state, state->send_waiters, waiter);
    if (!waiter.granted) co_return std::unexpected(SendError<T>{std::move(value)});  // closed
    detail::commit_or_throw(cancel, origin);
    lock = std::unique_lock(state->mutex);
    guard.used = true;
    --state->reserved;
    if (state->closed) co_return std::unexpected(SendError<T>{std::move(value)});
    const std::size_t weight = state->weight_of(value);
    state->push(std::move(value), weight);
    state->changed();
    detail::notify_all(state->receive_waiters);
    co_return std::expected<void, SendError<T>>();
  }

  TrySendResult<T> try_send(T value) {
    if (!state_) return {TrySendOutcome::Closed, std::move(value)};
    const std::size_t weight = state_->weight_of(value);  // outside the lock: weighing may cost
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return {TrySendOutcome::Closed, std::move(value)};
    if (!state_->send_waiters.empty() || !state_->has_room_for(weight)) return {TrySendOutcome::Full, std::move(value)};
    state_->push(std::move(value), weight);
    state_->changed();
    detail::notify_all(state_->receive_waiters);
    return {TrySendOutcome::Sent, std::nullopt};
  }

  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->closed;
  }

  // Completes once the receiver is gone or has closed the queue.
  asio::awaitable<void> closed() const {
    auto state = state_;
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (detail::out_of_budget()) co_await detail::yield_now();
    if (!state) co_return;
    std::unique_lock lock(state->mutex);
    while (!state->closed) {
      detail::Waiter waiter;
      co_await detail::park(std::move(lock), state, state->gone_waiters, waiter);
      lock = std::unique_lock(state->mutex);
    }
    detail::complete_or_throw(cancel);
  }

  std::size_t capacity() const noexcept { return state_ ? state_->capacity : 0; }

  // Whether try_send would now find room for an item of `weight` (a hint: others may send or
  // take meanwhile).
  bool has_room_for(std::size_t weight) const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return !state_->closed && state_->send_waiters.empty() && state_->has_room_for(weight);
  }

 private:
  void retain() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
    state_->changed();
  }
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) {
      state_->changed();
      detail::notify_all(state_->receive_waiters);
    }
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next item; nullopt once the queue is empty and every sender is gone (or it was closed).
  asio::awaitable<std::optional<T>> receive(detail::WaitOrigin origin = detail::wait_origin()) {
    auto state = state_;
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (detail::out_of_budget()) co_await detail::yield_now();
    if (!state) co_return std::nullopt;
    std::unique_lock lock(state->mutex);
    for (;;) {
      if (!state->items.empty()) {
        detail::commit_or_throw(cancel, origin);
        std::optional<T> item(state->pop());
        state->changed();
        state->pass_places();
        co_return item;
      }
      if (state->senders == 0 || state->closed) {
        detail::commit_or_throw(cancel, origin);
        co_return std::nullopt;
      }
      detail::Waiter waiter;
      co_await detail::park(std::move(lock), state, state->receive_waiters, waiter);
      lock = std::unique_lock(state->mutex);
    }
  }

  std::expected<T, TryReceiveError> try_receive() {
    if (!state_) return std::unexpected(TryReceiveError::Closed);
    // An empty open queue answers without the mutex: as if polled just before a concurrent
    // change that this thread has not yet been told of.
    if (!state_->takeable.load(std::memory_order_acquire)) return std::unexpected(TryReceiveError::Empty);
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty()) {
      T item = state_->pop();
      state_->changed();
      state_->pass_places();
      return item;
    }
    if (state_->senders == 0 || state_->closed) return std::unexpected(TryReceiveError::Closed);
    return std::unexpected(TryReceiveError::Empty);
  }

  // Refuses new items (senders see Closed, waiting senders get their items back); the items
  // already queued can still be taken.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    close_locked();
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  void close_locked() {
    state_->closed = true;
    state_->changed();
    detail::notify_all(state_->send_waiters);
    detail::notify_all(state_->gone_waiters);
  }
  void release() {
    if (!state_) return;
    std::deque<typename detail::QueueState<T>::Held>
        dropped;  // destroyed outside the lock: items may own senders of this queue
    {
      std::lock_guard lock(state_->mutex);
      close_locked();
      dropped.swap(state_->items);
    }
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity, QueueWeight<T> bound = {}) {
  if (capacity == 0) throw std::invalid_argument("a queue needs room for at least one item");
  auto state = std::make_shared<detail::QueueState<T>>(capacity, bound);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace scrivanta::runtime
