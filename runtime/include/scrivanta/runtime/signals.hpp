#pragma once
// Operating-system signals as awaitable events.
//
//   SignalListener signals(runtime.executor(), {SIGTERM, SIGINT});
//   std::optional<int> first = co_await signals.next();    // e.g. SIGTERM: start the clean-up
//   std::optional<int> second = co_await signals.next();   // a second one: force the exit
//
// Every signal received while the listener exists is delivered once, in order, to next()
// (up to 32 unread ones are kept; later ones are counted but dropped). next() answers nullopt
// once the listener can no longer receive signals.
//
// Abort: an aborted next() takes no signal; it stays for the next call.
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>

namespace scrivanta::runtime {

class SignalListener {
 public:
  SignalListener(const asio::any_io_executor& executor, std::initializer_list<int> signals = {SIGTERM, SIGINT});
  ~SignalListener();
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;

  asio::awaitable<std::optional<int>> next();
  // Every signal received so far, read or not.
  std::uint64_t received() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
  Receiver<int> signals_;
  AbortHandle pump_;
};

}  // namespace scrivanta::runtime
