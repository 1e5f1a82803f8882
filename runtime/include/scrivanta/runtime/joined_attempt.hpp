#pragma once
// One attempt at a time for callers that all want the same answer, such as a probe of a server:
// a caller that finds the attempt running waits for its outcome instead of starting another, and
// an outcome the caller marks (a failure) is handed to every caller for a while after, so that a
// server that does not answer costs one wait for its time-out, not one per caller.
//
//   JoinedAttempt<std::expected<Set, Error>> probe(clock, std::chrono::seconds(5));
//   auto set = co_await probe.run([&] { return fetch_set(); },
//                                 [](const auto& outcome) { return !outcome.has_value(); });
//
// The attempt runs as a task of its own, so that the callers who go (a time limit, a closed
// connection) stop only their own wait, and with no task-local values: it is every caller's, so
// nothing one caller bound (its share of the network, the window of its log lines) holds or
// counts the attempt the others wait for. What the attempt throws is thrown to every caller that
// waited for it. Abort: an aborted run() leaves the attempt running for the others.

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/event.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/runtime/task_local.hpp"

namespace scrivanta::runtime {

template <typename R>
class JoinedAttempt {
 public:
  JoinedAttempt(Clock& clock, Clock::duration remembered) : state_(std::make_shared<State>(clock, remembered)) {}

  // The outcome of the running attempt, of one remembered, or of a new one made by `start()`
  // (an asio::awaitable<R>); `remember(outcome)` says whether an outcome is kept for the others.
  // The operation start() makes may outlive this caller, so it must hold what it needs itself
  // (start is a plain function or lambda calling a coroutine, not a coroutine lambda).
  template <typename Start, typename Remember>
  asio::awaitable<R> run(Start start, Remember remember) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<Flight> flight;
      bool starts = false;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->kept && state_->clock.now() < state_->kept->first) co_return state_->kept->second;
        state_->kept.reset();
        flight = state_->running;
        if (!flight) {
          flight = std::make_shared<Flight>();
          state_->running = flight;
          starts = true;
        }
        ++flight->callers;
      }
      const Leaving leaving{state_, flight};
      // Outside the lock: the attempt may run its first steps, or all of them, right here.
      if (starts) spawn(executor, attempt(state_, flight, start(), remember), TaskLocalValues()).detach();
      co_await flight->done.wait();
      if (flight->failure) std::rethrow_exception(flight->failure);
      if (flight->outcome) co_return *flight->outcome;
    }
  }

  // How many callers wait for the running attempt (none when no attempt runs).
  std::size_t callers() const {
    std::lock_guard lock(state_->mutex);
    return state_->running ? state_->running->callers : 0;
  }

 private:
  struct Flight {
    Event done;
    std::size_t callers = 0;     // under the state's mutex
    std::optional<R> outcome;    // written before `done` is set
    std::exception_ptr failure;  // what the attempt threw, thrown to every caller
  };
  struct State {
    State(Clock& c, Clock::duration r) : clock(c), remembered(r) {}
    Clock& clock;
    const Clock::duration remembered;
    std::mutex mutex;
    std::shared_ptr<Flight> running;
    std::optional<std::pair<Clock::time_point, R>> kept;  // until when, and the outcome
  };
  // A caller stops counting once it has its outcome or is aborted.
  struct Leaving {
    std::shared_ptr<State> state;
    std::shared_ptr<Flight> flight;
    ~Leaving() {
      std::lock_guard lock(state->mutex);
      --flight->callers;
    }
  };

  template <typename Remember>
  static asio::awaitable<void> attempt(std::shared_ptr<State> state, std::shared_ptr<Flight> flight,
                                       asio::awaitable<R> op, Remember remember) {
    // Ends the flight however the attempt ends, so that nobody waits on one that is gone.
    struct Landing {
      std::shared_ptr<State> state;
      std::shared_ptr<Flight> flight;
      ~Landing() {
        {
          std::lock_guard lock(state->mutex);
          if (state->running == flight) state->running.reset();
        }
        flight->done.set();
      }
    } landing{state, flight};
    try {
      R outcome = co_await std::move(op);
      std::lock_guard lock(state->mutex);
      if (remember(outcome)) state->kept.emplace(state->clock.now() + state->remembered, outcome);
      flight->outcome = std::move(outcome);
    } catch (...) {
      flight->failure = std::current_exception();
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace scrivanta::runtime
