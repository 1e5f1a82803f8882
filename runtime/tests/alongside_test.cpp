#include "scrivanta/runtime/alongside.hpp"

#include "scrivanta/runtime/detail/locals.hpp"
#include "scrivanta/runtime/event.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task_local.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace scrivanta::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::until;

const TaskLocal<std::string> alongside_request;

std::string alongside_value() {
  auto id = alongside_request.get();
  return id ? *id : "<none>";
}

// A context with the one value bound.
std::shared_ptr<const detail::TaskContext> alongside_values(std::string id) {
  auto context = std::make_shared<detail::TaskContext>();
  context->locals = std::make_shared<const detail::LocalNode>(
      detail::LocalNode{&alongside_request, std::make_shared<const std::string>(std::move(id)), nullptr});
  return context;
}

class AlongsideTest : public ::testing::Test {
 protected:
  Runtime runtime{{.worker_threads = 3, .blocking_threads = 2}};
};

// What an operation saw in its steps, and whether its starter's strand was the one running it.
struct AlongsideSeen {
  std::vector<std::string> values;
  std::vector<bool> on_starters_strand;
  bool ended = false;
};

TEST_F(AlongsideTest, RunsInsideTheCallUntilItWaitsThenGoesOnOnTheStartersStrandWithItsValues) {
  run(runtime, [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    const TaskExecutor& starter = *executor.target<TaskExecutor>();
    auto [tx, rx] = make_queue<int>(1);
    AlongsideSeen quick, waiting;
    auto observe = [&starter](AlongsideSeen& seen) {
      seen.values.push_back(alongside_value());
      seen.on_starters_strand.push_back(starter.running_in_this_thread());
    };
    auto never_waits = [&]() -> asio::awaitable<void> {
      observe(quick);
      quick.ended = true;
      co_return;
    };
    auto waits = [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
      observe(waiting);
      (void)co_await rx.receive();  // sent from the blocking pool: the wake-up comes from another thread
      observe(waiting);
      waiting.ended = true;
    };
    auto quick_handle = spawn_alongside(executor, never_waits(), alongside_values("quick"));
    EXPECT_TRUE(quick.ended);  // before the call returned
    // With nothing left for the strand to run after it: an operation that never waited costs its
    // loop no second handler (and so no second poll of the loop's reactor).
    EXPECT_TRUE(quick_handle.is_finished());
    auto waiting_handle = spawn_alongside(executor, waits(), alongside_values("waiting"));
    EXPECT_FALSE(waiting.ended);
    EXPECT_EQ(alongside_value(), "<none>");  // the starter's own values are back
    runtime.post_blocking([tx = std::move(tx)]() mutable { (void)tx.try_send(1); });
    co_await until([&] { return waiting.ended && waiting_handle.is_finished() && quick_handle.is_finished(); });
    EXPECT_EQ(quick.values, (std::vector<std::string>{"quick"}));
    EXPECT_EQ(waiting.values, (std::vector<std::string>{"waiting", "waiting"}));
    EXPECT_EQ(quick.on_starters_strand, (std::vector<bool>{true}));
    EXPECT_EQ(waiting.on_starters_strand, (std::vector<bool>{true, true}));
  }());
}

// An abort ends the operation's current wait (after the caller's step, not inside it), every
// later wait fails at once, and an abort of an operation that has ended does nothing.
TEST_F(AlongsideTest, AbortEndsTheCurrentWaitAndEveryLaterOneButNothingOnceEnded) {
  struct Case {
    const char* name;
    int waits;  // the operation's waits on an event nobody sets
    int aborted_waits;
  };
  for (const Case& c : {Case{"waiting", 3, 3}, Case{"ended", 0, 0}}) {
    SCOPED_TRACE(c.name);
    run(runtime, [&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      Event never;
      int aborted_waits = 0;
      bool reached_the_end = false;
      auto op = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < c.waits; ++i) {
          try {
            co_await never.wait();
          } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) ++aborted_waits;
          }
        }
        reached_the_end = true;
      };
      auto handle = spawn_alongside(executor, op(), nullptr);
      co_await until([&] { return c.waits > 0 || handle.is_finished(); });
      handle.abort();
      EXPECT_EQ(aborted_waits, 0);
      co_await until([&] { return handle.is_finished(); });
      EXPECT_EQ(aborted_waits, c.aborted_waits);
      EXPECT_TRUE(reached_the_end);
    }());
  }
}

// Caught by the operation's abort, then steps that do not wait on anything abortable: a loop
// stopped before they ran would drop them.
asio::awaitable<void> clean_up_slowly(std::atomic<int>* cleaned_up) {
  Event never;
  try {
    co_await never.wait();
  } catch (const boost::system::system_error&) {}
  co_await asio::this_coro::throw_if_cancelled(false);
  for (int i = 0; i < 200; ++i) co_await testing::yield();
  std::this_thread::sleep_for(5ms);
  ++*cleaned_up;
}

asio::awaitable<void> start_and_wait(std::atomic<int>* started, std::atomic<int>* cleaned_up) {
  struct AbortOnEnd {
    AlongsideHandle handle;
    ~AbortOnEnd() { handle.abort(); }
  };
  auto executor = co_await asio::this_coro::executor;
  AbortOnEnd guard{spawn_alongside(executor, clean_up_slowly(cleaned_up), nullptr)};
  ++*started;
  Event never;
  co_await never.wait();
}

// The runtime's shutdown aborts the starter, whose end aborts the operation; the shutdown then
// waits for the operation's clean-up, however many steps it takes, before the loops stop.
TEST(AlongsideShutdown, WaitsForTheOperationsTheAbortedTasksLeftBehind) {
  constexpr int kStarters = 6;
  std::atomic<int> started{0};
  std::atomic<int> cleaned_up{0};
  Runtime runtime({.worker_threads = 3, .blocking_threads = 1});
  for (int n = 0; n < kStarters; ++n) std::move(spawn(runtime, start_and_wait(&started, &cleaned_up))).detach();
  while (started.load() < kStarters) std::this_thread::sleep_for(1ms);
  runtime.shutdown();
  EXPECT_EQ(cleaned_up.load(), kStarters);
}

}  // namespace
}  // namespace scrivanta::runtime
