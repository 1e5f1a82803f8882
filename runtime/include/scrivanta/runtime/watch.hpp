#pragma once
// Watch: a latest-value channel. One sender holds the current value; any number of receivers
// read the whole value at any time and wait for the next change. Receivers see only the newest
// value: changes made while nobody looked are folded into one.
//
//   auto [tx, rx] = make_watch(false);
//   tx.send(true);                          // every receiver's changed() answers true once
//   if (co_await rx.changed()) use(rx.borrow());
//   if (tx.has_receivers()) tx.send(flag);  // a sender can tell whether anybody still reads
//
// Dropping the sender ends the channel: the receivers keep the last value, and changed()
// answers a change not yet seen, then false. Abort: an aborted changed() leaves the change
// unseen, so the next call answers it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/runtime/broadcast.hpp"

namespace scrivanta::runtime {

namespace detail {
template <typename T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  std::size_t receivers = 0;
  BroadcastSender<std::uint64_t> ticks{1};
};
}  // namespace detail

// The reading side: a whole value at any time, and a wait for the next change. A default-made
// receiver belongs to no channel; only copies of one that does count as its receivers.
template <typename T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    seen_ = state_->version;
    if (!state_->sender_gone) ticks_ = state_->ticks.subscribe();
  }
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_) {}
  WatchReceiver& operator=(const WatchReceiver& other) {
    if (this != &other) *this = WatchReceiver(other.state_);
    return *this;
  }
  WatchReceiver(WatchReceiver&& other) noexcept
      : state_(std::move(other.state_)), ticks_(std::move(other.ticks_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      ticks_ = std::move(other.ticks_);
      seen_ = other.seen_;
    }
    return *this;
  }
  ~WatchReceiver() { release(); }

  // Whether this receiver belongs to a channel.
  explicit operator bool() const { return state_ != nullptr; }

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }
  bool sender_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->sender_gone;
  }
  // True once the value changed since this receiver last looked (at once when it already has);
  // false when the sending side is gone.
  boost::asio::awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (state_->sender_gone) co_return false;
      }
      auto tick = co_await ticks_.receive();
      if (!tick && tick.error().status == BroadcastStatus::Closed) {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        co_return false;
      }
    }
  }

 private:
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }
  std::shared_ptr<detail::WatchState<T>> state_;
  BroadcastReceiver<std::uint64_t> ticks_;
  std::uint64_t seen_ = 0;
};

// The writing side; when it is gone, every wait answers false.
template <typename T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Stores the value and wakes every receiver, also when it equals the one stored.
  void send(T value) {
    modify([&](T& v) { v = std::move(value); });
  }
  // Changes the value in place under the channel's lock; readers always see a whole value.
  template <typename F>
  void modify(F&& change) {
    std::uint64_t version = 0;
    {
      std::lock_guard lock(state_->mutex);
      change(state_->value);
      version = ++state_->version;
    }
    state_->ticks.send(version);
  }
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // Whether any receiver of the channel is still alive.
  bool has_receivers() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers > 0;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->ticks.close();
    state_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchSender<T> tx(state);
  WatchReceiver<T> rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace scrivanta::runtime
