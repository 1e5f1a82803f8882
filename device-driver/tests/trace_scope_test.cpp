/*
 * Checks that a trace id stays with its operation while coroutines move between pool threads,
 * start child tasks and nest scopes. The tests run coroutines on an eight-worker runtime, put them
 * in a scope or span, and read the id back directly or from the fields of captured log lines.
 * Tasks started through spawn_traced take the current id and span along, while a plainly spawned
 * task starts without an id.
 */
#include "scrivanta/device_driver/trace.hpp"

#include "manager_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>
#include <stdexcept>

namespace scrivanta::device_driver::test {
namespace {

constexpr std::string_view kTarget = "scrivanta_device_driver::trace_test";

class TraceScopeTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> op) {
    auto outcome = rt.block_on(std::move(op));
    EXPECT_TRUE(outcome.has_value());
    if constexpr (!std::is_void_v<T>) return std::move(*outcome);
  }
  // Declared before the runtime, so it is destroyed after it and still exists while the pool shuts
  // down.
  LogCapture logs;
  runtime::Runtime rt{{.worker_threads = 8, .blocking_threads = 1}};
};

// One traced operation: yields many times (so the pool resumes it on whatever thread is free),
// logs at every step, and starts a child task of its own through spawn_traced.
asio::awaitable<void> traced_operation(int op) {
  for (int step = 0; step < 20; ++step) {
    co_await yield();
    trace::log(platform::LogLevel::Info, kTarget, "step", {{"op", std::to_string(op)}});
  }
  // The number goes in as a parameter, which the coroutine frame keeps. A capture would live in
  // the temporary lambda, which is gone at the end of this statement while the child may still
  // have to run.
  auto child = trace::spawn_traced([](int op) -> asio::awaitable<int> {
    co_await yield();
    trace::log(platform::LogLevel::Info, kTarget, "child", {{"op", std::to_string(op)}});
    co_return op;
  }(op));
  auto joined = co_await child.join();
  EXPECT_EQ(joined.value(), op);
}

TEST_F(TraceScopeTest, ConcurrentOperationsOnThePoolEachLogOnlyTheirOwnId) {
  constexpr int kOps = 64;
  run([]() -> asio::awaitable<void> {
    runtime::TaskSet<void> ops(co_await asio::this_coro::executor);
    for (int op = 0; op < kOps; ++op) {
      // The id is op + 1 in 32 hexadecimal digits, so op 9 gets one ending in 0a. The check below
      // rebuilds it from the logged op, so a line logged under another operation's id fails.
      auto id = trace::make_trace_id(fmt::format("{:032x}", op + 1));
      ops.spawn(trace::in_trace_scope(id, traced_operation(op)));
    }
    while (auto done = co_await ops.join_next()) EXPECT_TRUE(done->has_value());
  }());
  std::map<std::string, std::size_t> lines;
  for (const auto& line : logs.events()) {
    const int op = std::stoi(line.field("op"));
    EXPECT_EQ(line.field("trace_id"), fmt::format("{:032x}", op + 1)) << line.message;
    ++lines[line.field("op")];
  }
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kOps));
  // Twenty steps and one child line make 21 per operation.
  for (const auto& [op, count] : lines) EXPECT_EQ(count, 21u) << op;
}

TEST_F(TraceScopeTest, ScopesNestPlainTasksStartEmptyAndSpansTravelWithStartedTasks) {
  run([]() -> asio::awaitable<void> {
    EXPECT_EQ(trace::current_trace_id(), nullptr);
    auto outer = trace::make_trace_id("outer");
    co_await trace::in_trace_scope(outer, []() -> asio::awaitable<void> {
      EXPECT_EQ(*trace::current_trace_id(), "outer");
      co_await trace::in_trace_scope(trace::make_trace_id("inner"), []() -> asio::awaitable<void> {
        // Suspending here checks that the inner id is in place again on resumption, not just set
        // on entry.
        co_await yield();
        EXPECT_EQ(*trace::current_trace_id(), "inner");
      }());
      EXPECT_EQ(*trace::current_trace_id(), "outer");
      // A task started by plain spawning reads no id.
      auto plain = runtime::spawn(co_await asio::this_coro::executor,
                                  []() -> asio::awaitable<bool> { co_return trace::current_trace_id() == nullptr; }());
      EXPECT_TRUE((co_await plain.join()).value());
      // A started task keeps the id and the span after its starter let go of it.
      auto span = trace::make_span("ipc", {{"method", "keymap.get"}, {"trace_id", "outer"}});
      co_await trace::in_span(span, []() -> asio::awaitable<void> {
        runtime::Event release;
        // The task takes the event by value because the starter's frame may be gone by the time it
        // runs.
        std::move(trace::spawn_traced([](runtime::Event release) -> asio::awaitable<void> {
          co_await release.wait();
          trace::log(platform::LogLevel::Info, kTarget, "detached work");
          release.set();
        }(release)))
            .detach();
        release.set();
        co_return;
      }());
    }());
    EXPECT_EQ(trace::current_trace_id(), nullptr);
    auto fresh =
        trace::spawn_traced([]() -> asio::awaitable<bool> { co_return trace::current_trace_id() == nullptr; }());
    EXPECT_TRUE((co_await fresh.join()).value()) << "outside every scope nothing is carried";
  }());
  // A detached task can't be joined, so its log line is the sign that it ran.
  run(until([&] { return logs.count("detached work") == 1; }));
  auto line = logs.with_message("detached work").at(0);
  EXPECT_EQ(line.field("method"), "keymap.get");
  EXPECT_EQ(line.field("trace_id"), "outer");
}

TEST_F(TraceScopeTest, StartAndWaitRethrowsTheSameFailure) {
  // Catching a type local to this test shows that the original exception crosses the task
  // boundary, not a wrapper or a base.
  struct DraftsLaneFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  run([]() -> asio::awaitable<void> {
    co_await trace::in_trace_scope(trace::make_trace_id("t1"), []() -> asio::awaitable<void> {
      auto id = co_await trace::spawn_traced_and_wait(
          []() -> asio::awaitable<std::string> { co_return *trace::current_trace_id(); }());
      EXPECT_EQ(id, "t1");
      try {
        co_await trace::spawn_traced_and_wait([]() -> asio::awaitable<int> {
          // The co_return after the throw is never reached, but it makes this lambda a coroutine.
          // Without it the exception would leave the plain call itself, before a task was started.
          throw DraftsLaneFailure("draft read failed");
          co_return 0;
        }());
        ADD_FAILURE() << "no failure";
      } catch (const DraftsLaneFailure& failure) {
        EXPECT_STREQ(failure.what(), "draft read failed");
      }
    }());
  }());
  auto fresh = trace::fresh_trace_id();
  EXPECT_EQ(fresh->size(), 32u);
  EXPECT_EQ(fresh->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*fresh, *trace::fresh_trace_id());
}

}  // namespace
}  // namespace scrivanta::device_driver::test
