/*
 * A spawned coroutine waits on the signal set, counts each arrival and queues its number, which
 * next() takes from the other end. It shares the state with the listener, so the set outlives a
 * listener destroyed while the coroutine is still ending.
 */
#include "scrivanta/runtime/signals.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace scrivanta::runtime {

struct SignalListener::State {
  explicit State(const asio::any_io_executor& executor) : set(executor) {}
  asio::signal_set set;
  std::atomic<std::uint64_t> received{0};
};

namespace {
// The only user of the signal set: it is not safe to share between threads.
asio::awaitable<void> pump(std::shared_ptr<SignalListener::State> state, Sender<int> out) {
  for (;;) {
    int number = co_await state->set.async_wait(asio::use_awaitable);
    // Counted before the send, so a number the queue does not take still shows in received().
    state->received.fetch_add(1, std::memory_order_relaxed);
    if (out.try_send(number).outcome == TrySendOutcome::Closed) co_return;
  }
}
}  // namespace

SignalListener::SignalListener(const asio::any_io_executor& executor, std::initializer_list<int> signals) {
  auto [sender, receiver] = make_queue<int>(32);
  signals_ = std::move(receiver);
  // After this constructor only the pump touches the set.
  state_ = std::make_shared<State>(detail::base_executor(executor));
  // Added before the spawn, since the pump may start on another thread at once.
  for (int number : signals) state_->set.add(number);
  auto task = spawn(executor, pump(state_, std::move(sender)));
  pump_ = task.abort_handle();
  std::move(task).detach();
}

SignalListener::~SignalListener() { pump_.abort(); }

asio::awaitable<std::optional<int>> SignalListener::next() { return signals_.receive(); }

std::uint64_t SignalListener::received() const noexcept { return state_->received.load(std::memory_order_relaxed); }

}  // namespace scrivanta::runtime
