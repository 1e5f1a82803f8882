#pragma once
// A latch: set once, awaited by any number of tasks (a stop request, a "ready" flag).
//
//   Event stop;  stop.set();  co_await stop.wait();  stop.is_set();
//
// Copies share the same latch. Abort: an aborted wait() changes nothing.
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace scrivanta::runtime {

class Event {
 public:
  Event();
  void set();
  bool is_set() const;
  boost::asio::awaitable<void> wait() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace scrivanta::runtime
