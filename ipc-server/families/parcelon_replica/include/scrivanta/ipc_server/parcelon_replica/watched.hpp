#pragma once
// A watched value: one sending side publishes whole values, any number of receivers wait for a
// version newer than the one they saw (intermediate values may be skipped). The receivers also
// learn when the sending side is gone.
//
//   auto [tx, rx] = make_watched<bool>(false);
//   tx.send(true);
//   bool changed = co_await rx.changed();   // false: the sender is gone
//   bool now = rx.borrow();

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/runtime/event.hpp"

namespace scrivanta::ipc_server::parcelon_replica {

namespace detail {
template <typename T>
struct WatchedState {
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::size_t receivers = 0;
  runtime::Event changed;  // set and replaced on every change and at the close
};
}  // namespace detail

template <typename T>
class WatchedReceiver {
 public:
  WatchedReceiver() = default;
  explicit WatchedReceiver(std::shared_ptr<detail::WatchedState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }
  WatchedReceiver(const WatchedReceiver& other) : WatchedReceiver(other.state_, other.seen_) {}
  WatchedReceiver& operator=(const WatchedReceiver&) = delete;
  WatchedReceiver(WatchedReceiver&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), seen_(other.seen_) {}
  WatchedReceiver& operator=(WatchedReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::exchange(other.state_, nullptr);
      seen_ = other.seen_;
    }
    return *this;
  }
  ~WatchedReceiver() { release(); }

  // True once a version newer than the last one seen is there (it is then marked seen); false
  // when the sending side is gone with nothing newer.
  boost::asio::awaitable<bool> changed() {
    for (;;) {
      runtime::Event wake;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (state_->closed) co_return false;
        wake = state_->changed;
      }
      co_await wake.wait();
    }
  }
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

 private:
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }
  std::shared_ptr<detail::WatchedState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <typename T>
class WatchedSender {
 public:
  WatchedSender() = default;
  explicit WatchedSender(std::shared_ptr<detail::WatchedState<T>> state) : state_(std::move(state)) {}
  WatchedSender(const WatchedSender&) = delete;
  WatchedSender& operator=(const WatchedSender&) = delete;
  WatchedSender(WatchedSender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  WatchedSender& operator=(WatchedSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  ~WatchedSender() { close(); }

  void send(T value) {
    modify([&](T& held) { held = std::move(value); });
  }
  // Changes the held value in place under the lock and wakes every receiver.
  template <typename F>
  void modify(F&& change) {
    runtime::Event wake;
    {
      std::lock_guard lock(state_->mutex);
      change(state_->value);
      ++state_->version;
      wake = std::exchange(state_->changed, runtime::Event());
    }
    wake.set();
  }
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }
  WatchedReceiver<T> subscribe() const {
    std::uint64_t version = 0;
    {
      std::lock_guard lock(state_->mutex);
      version = state_->version;
    }
    return WatchedReceiver<T>(state_, version);
  }
  // A receiver that counts the current value as unseen.
  WatchedReceiver<T> subscribe_unseen() const { return WatchedReceiver<T>(state_, kNever); }
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  static constexpr std::uint64_t kNever = ~std::uint64_t{0};
  void close() {
    if (!state_) return;
    runtime::Event wake;
    {
      std::lock_guard lock(state_->mutex);
      state_->closed = true;
      wake = std::exchange(state_->changed, runtime::Event());
    }
    wake.set();
    state_.reset();
  }
  std::shared_ptr<detail::WatchedState<T>> state_;
};

template <typename T>
std::pair<WatchedSender<T>, WatchedReceiver<T>> make_watched(T initial) {
  auto state = std::make_shared<detail::WatchedState<T>>();
  state->value = std::move(initial);
  WatchedSender<T> sender(state);
  WatchedReceiver<T> receiver(state, 0);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace scrivanta::ipc_server::parcelon_replica
