#pragma once
// Broadcast channel of fixed depth: every receiver sees every item sent after it subscribed.
//
//   auto [tx, rx] = make_broadcast<Snapshot>(16);   // or BroadcastSender<Snapshot> tx(16);
//   tx.send(snapshot);                              // never waits; returns the receiver count
//   auto rx2 = tx.subscribe();
//   auto r = co_await rx2.receive();   // item, or BroadcastError{Lagged, missed} / {Closed}
//
// The channel keeps the last `capacity` items. A receiver that falls further behind loses the
// oldest ones: its next receive reports Lagged with the exact number it missed, and it goes on
// with the oldest item still held. An item sent while nobody is subscribed is discarded. The
// channel closes when close() is called or the last sender is gone; receivers then read what
// they still hold and get Closed. Items are copied out to each receiver (share big items
// through a shared_ptr).
//
// Abort: an aborted receive() takes nothing and leaves the receiver's position (and any lag
// to report) as it was.
//
// Every item has a sequence number (0 for the channel's first, one more per item), and a
// channel can carry companions: one object of each asked-for type, made by the first receiver
// that asks and shared by all, so that work that depends only on an item (its encoding, say) is
// done once per channel instead of once per receiver. Companions are let go, like the held
// items, when the last receiver is gone.
//
//   auto cache = rx.companion<EncodingCache>();   // the same object for every receiver of rx's channel
//   auto item = co_await rx.receive();
//   std::uint64_t seq = rx.position() - 1;        // the sequence number of the item just taken
#include "scrivanta/runtime/detail/wait.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <typeindex>
#include <utility>
#include <vector>

namespace scrivanta::runtime {

enum class BroadcastStatus {
  Lagged,  // `missed` items were overwritten before this receiver read them
  Closed,  // closed, and everything this receiver could still read was read
  Empty,   // try_receive only
};

struct BroadcastError {
  BroadcastStatus status;
  std::uint64_t missed = 0;
  friend bool operator==(const BroadcastError&, const BroadcastError&) = default;
};

namespace detail {

// The wake-ups of one send, taken out of the wait list under the mutex and handed out after it
// is released. Every woken receiver takes the mutex again first thing; woken while the sender
// still held it (for the rest of a long list) they would all queue on it. A waiter unlinked here
// is already woken for the abort path too (its abort finds it gone and leaves it to this
// wake-up), exactly as if it had been posted at once.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() { post(); }

  // Under the owner's mutex. Room is made first, so that no waiter is unlinked and then lost
  // to a failed allocation.
  void take_all(WaitList& list) {
    std::size_t count = 0;
    for (Waiter* waiter = list.front(); waiter; waiter = waiter->next) ++count;
    ready_.reserve(ready_.size() + count);
    while (Waiter* waiter = list.front()) {
      list.remove(*waiter);
      ready_.push_back({std::move(waiter->executor), std::move(waiter->handler)});
    }
  }

  // Without the mutex.
  void post() noexcept {
    for (auto& [executor, handler] : ready_) complete(std::move(executor), std::move(handler), {});
    ready_.clear();
  }

 private:
  struct Ready {
    asio::any_io_executor executor;
    Handler handler;
  };
  std::vector<Ready> ready_;
};

template <typename T>
struct BroadcastState : WaitOwner {
  explicit BroadcastState(std::size_t capacity) : ring(capacity) {}

  // Under the mutex: the receiver at position `next` takes its next item or report, or
  // nothing when it has to wait.
  // GCC 12 reports the bytes of a trivially copied std::expected that its item leaves unused (the
  // inactive error's) as maybe used uninitialized; they are copied, never read, so the report is
  // false.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  std::optional<std::expected<T, BroadcastError>> take(std::uint64_t& next) {
    const std::uint64_t depth = ring.size();
    if (tail - next > depth) {
      const std::uint64_t missed = tail - depth - next;
      next = tail - depth;
      return std::expected<T, BroadcastError>(std::unexpected(BroadcastError{BroadcastStatus::Lagged, missed}));
    }
    if (next < tail) {
      std::expected<T, BroadcastError> item(*ring[next % depth]);
      ++next;
      return item;
    }
    if (closed) {
      return std::expected<T, BroadcastError>(std::unexpected(BroadcastError{BroadcastStatus::Closed, 0}));
    }
    return std::nullopt;
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  // Under the mutex: the channel's companion of type C, made on first ask.
  template <class C>
  std::shared_ptr<C> companion() {
    for (auto& [type, object] : companions) {
      if (type == std::type_index(typeid(C))) return std::static_pointer_cast<C>(object);
    }
    auto made = std::make_shared<C>();
    companions.emplace_back(std::type_index(typeid(C)), made);
    return made;
  }

  std::vector<std::optional<T>> ring;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> companions;
  std::uint64_t tail = 0;  // sequence number of the next item sent
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool closed = false;
  WaitList receive_waiters;
};

}  // namespace detail

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  asio::awaitable<std::expected<T, BroadcastError>> receive(detail::WaitOrigin origin = detail::wait_origin()) {
    auto state = state_;
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (detail::out_of_budget()) co_await detail::yield_now();
    if (!state) co_return std::unexpected(BroadcastError{BroadcastStatus::Closed, 0});
    std::unique_lock lock(state->mutex);
    for (;;) {
      std::uint64_t next = next_;
      auto outcome = state->take(next);
      if (outcome) {
        detail::commit_or_throw(cancel, origin);
        next_ = next;
        co_return std::move(*outcome);
      }
      detail::Waiter waiter;
      co_await detail::park(std::move(lock), state, state->receive_waiters, waiter);
      lock = std::unique_lock(state->mutex);
    }
  }

  std::expected<T, BroadcastError> try_receive() {
    if (!state_) return std::unexpected(BroadcastError{BroadcastStatus::Closed, 0});
    std::lock_guard lock(state_->mutex);
    auto outcome = state_->take(next_);
    if (!outcome) return std::unexpected(BroadcastError{BroadcastStatus::Empty, 0});
    return std::move(*outcome);
  }

  // The sequence number of the next item this receiver takes: after a receive that returned an
  // item, that item's number is position() - 1. Zero for a receiver of no channel.
  std::uint64_t position() const noexcept { return next_; }

  // The channel's one object of type C (default-constructed by the first caller, whichever
  // receiver that was), kept while the channel has receivers. Null for a receiver of no channel.
  template <class C>
  std::shared_ptr<C> companion() const {
    if (!state_) return nullptr;
    std::lock_guard lock(state_->mutex);
    return state_->template companion<C>();
  }

  // A new receiver of the same channel, positioned at the newest end.
  BroadcastReceiver resubscribe() const {
    if (!state_) return {};
    return BroadcastReceiver(state_);
  }

 private:
  template <typename>
  friend class BroadcastSender;

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->tail;
  }

  void release() {
    if (!state_) return;
    std::vector<std::optional<T>> dropped;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> companions;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->receivers == 0) {
        // Nobody can read the held items any more; a later receiver starts at the tail. What
        // the companions kept for those items goes with them.
        dropped.resize(state_->ring.size());
        dropped.swap(state_->ring);
        companions.swap(state_->companions);
      }
    }
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

template <typename T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("a broadcast channel needs a depth of at least one");
    state_ = std::make_shared<detail::BroadcastState<T>>(capacity);
    state_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) {
      state_->closed = true;
      detail::notify_all(state_->receive_waiters);
    }
  }

  // Offers the item to every current receiver; returns how many there are (0: discarded).
  std::size_t send(T item) {
    std::optional<T> overwritten;  // destroyed outside the lock
    detail::Wakeups woken;
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed || state_->receivers == 0) return 0;
      auto& slot = state_->ring[state_->tail % state_->ring.size()];
      overwritten = std::move(slot);
      slot.emplace(std::move(item));
      ++state_->tail;
      woken.take_all(state_->receive_waiters);
      receivers = state_->receivers;
    }
    woken.post();
    return receivers;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  // Closes the channel for every sender and receiver.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    detail::notify_all(state_->receive_waiters);
  }

  std::size_t capacity() const noexcept { return state_->ring.size(); }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity) {
  BroadcastSender<T> sender(capacity);
  auto receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace scrivanta::runtime
