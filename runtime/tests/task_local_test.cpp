#include "scrivanta/runtime/task_local.hpp"

#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/select.hpp"
#include "scrivanta/runtime/task.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace scrivanta::runtime {
namespace {

using testing::run;

const TaskLocal<std::string> trace_id;

std::string current() {
  auto id = trace_id.get();
  return id ? *id : "<none>";
}

std::shared_ptr<const std::string> make(std::string id) { return std::make_shared<const std::string>(std::move(id)); }

class TaskLocalTest : public ::testing::Test {
 protected:
  Runtime runtime{{.worker_threads = 6, .blocking_threads = 2}};
};

TEST_F(TaskLocalTest, ValuesSurviveHopsBetweenThreadsAndNeverLeakIntoAnotherTask) {
  constexpr int kTasks = 24;
  constexpr int kHops = 200;
  std::mutex threads_mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> mismatches{0};
  std::atomic<int> hops_to_another_thread{0};

  // A task stays on its worker's loop; it reaches another thread by handing its work, values
  // and all, to a task it spawns on another loop.
  auto hop_body = [&](std::string mine, std::thread::id before, int hop) -> asio::awaitable<void> {
    auto [tx, rx] = make_queue<int>(1);
    // Each hop waits for a wake-up that comes from the blocking pool.
    runtime.post_blocking([tx = tx, hop]() mutable { (void)tx.try_send(hop); });
    (void)co_await rx.receive();
    auto after = std::this_thread::get_id();
    if (after != before) ++hops_to_another_thread;
    {
      std::lock_guard lock(threads_mutex);
      threads.insert(after);
    }
    if (current() != mine) ++mismatches;
  };
  auto body = [&](int n) -> asio::awaitable<void> {
    const std::string mine = n % 3 == 0 ? "<none>" : "trace-" + std::to_string(n);
    for (int hop = 0; hop < kHops; ++hop) {
      auto hopped =
          spawn(runtime.next_executor(), hop_body(mine, std::this_thread::get_id(), hop), TaskLocals::Inherited);
      if (!co_await hopped.join()) ++mismatches;
      if (current() != mine) ++mismatches;
    }
  };
  std::vector<Task<void>> tasks;
  for (int n = 0; n < kTasks; ++n) {
    if (n % 3 == 0) {
      tasks.push_back(spawn(runtime, body(n)));  // no scope: must read nothing
    } else {
      auto scoped = [](int n, asio::awaitable<void> inner) -> asio::awaitable<void> {
        co_await trace_id.scope(make("trace-" + std::to_string(n)), std::move(inner));
        if (current() != "<none>") ADD_FAILURE() << "the value outlived its scope";
      };
      tasks.push_back(spawn(runtime, scoped(n, body(n))));
    }
  }
  for (auto& task : tasks) EXPECT_TRUE(run(runtime, task.join()));
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(threads.size(), 1u);
  EXPECT_GT(hops_to_another_thread.load(), 0);  // the values did cross threads
  EXPECT_EQ(current(), "<none>");               // nor did they stay on this thread
}

TEST_F(TaskLocalTest, NestedScopesShadowAndRestore) {
  auto seen = run(runtime, []() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    co_await trace_id.scope(make("outer"), [](std::vector<std::string>& seen) -> asio::awaitable<void> {
      seen.push_back(current());
      auto inner = co_await trace_id.scope(make("inner"), []() -> asio::awaitable<std::string> {
        co_await testing::yield();
        co_return current();
      }());
      seen.push_back(inner);
      seen.push_back(current());
    }(seen));
    seen.push_back(current());
    co_return seen;
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner", "outer", "<none>"}));
}

TEST_F(TaskLocalTest, SpawnedTasksInheritOnlyWhenAskedAndCleanUpSeesTheValue) {
  std::string fresh, inherited, at_clean_up;
  run(runtime,
      trace_id.scope(make("request-1"),
                     [](std::string& fresh, std::string& inherited, std::string& at_clean_up) -> asio::awaitable<void> {
                       auto executor = co_await asio::this_coro::executor;
                       auto probe = []() -> asio::awaitable<std::string> {
                         co_await testing::yield();
                         co_return current();
                       };
                       fresh = *co_await spawn(executor, probe()).join();
                       inherited = *co_await spawn(executor, probe(), TaskLocals::Inherited).join();
                       co_await trace_id.scope(make("inner"), [](std::string& at_clean_up) -> asio::awaitable<void> {
                         struct OnEnd {
                           std::string& out;
                           ~OnEnd() { out = current(); }
                         } on_end{at_clean_up};
                         co_await testing::yield();
                       }(at_clean_up));
                     }(fresh, inherited, at_clean_up)));
  EXPECT_EQ(fresh, "<none>");
  EXPECT_EQ(inherited, "request-1");
  EXPECT_EQ(at_clean_up, "inner");
}

// A task spawned with the values of a scope with a deadline keeps them after the scope has
// ended: the race that bound them is over by then, and what it made for them stays for as long as
// the task holds them.
TEST_F(TaskLocalTest, ATaskSpawnedInAScopeWithADeadlineKeepsItsValuesAfterTheScope) {
  using namespace std::chrono_literals;
  auto [tx, rx] = make_queue<int>(1);
  std::weak_ptr<const std::string> bound;
  auto spawned = run(
      runtime, [](Receiver<int>& rx, std::weak_ptr<const std::string>& bound) -> asio::awaitable<Task<std::string>> {
        auto value = make("timed");
        bound = value;
        auto outcome = co_await trace_id.scope_until(std::move(value), steady_clock(), steady_clock().now() + 1h,
                                                     [](Receiver<int>& rx) -> asio::awaitable<Task<std::string>> {
                                                       auto executor = co_await asio::this_coro::executor;
                                                       co_return spawn(
                                                           executor,
                                                           [](Receiver<int>& rx) -> asio::awaitable<std::string> {
                                                             (void)co_await rx.receive();
                                                             co_return current();
                                                           }(rx),
                                                           TaskLocals::Inherited);
                                                     }(rx));
        EXPECT_EQ(current(), "<none>");
        co_return outcome ? std::move(*outcome) : Task<std::string>();
      }(rx, bound));
  // Only the spawned task holds the value now, and it is still there.
  ASSERT_FALSE(bound.expired());
  ASSERT_TRUE(tx.try_send(1));
  auto seen = run(runtime, spawned.join());
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "timed");
}

const TaskLocal<std::string> span_name;

// A task spawned with a set of values sees exactly those, wherever it was spawned from: the
// spawner's own values stay out, a key bound twice keeps the later value, and a scope inside the
// task still shadows a value it started with.
TEST_F(TaskLocalTest, SpawnedWithValuesSeesExactlyThose) {
  struct Seen {
    std::string trace, span, scoped, after_scope;
  };
  auto probe = []() -> asio::awaitable<Seen> {
    Seen seen;
    co_await testing::yield();
    seen.trace = current();
    auto span = span_name.get();
    seen.span = span ? *span : "<none>";
    seen.scoped = co_await trace_id.scope(make("inner"), []() -> asio::awaitable<std::string> {
      co_await testing::yield();
      co_return current();
    }());
    seen.after_scope = current();
    co_return seen;
  };
  struct Case {
    const char* what;
    std::optional<std::string> spawner_trace;  // bound around the spawn
    TaskLocalValues values;
    std::string trace, span;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing bound, spawner's values left out", "spawner", TaskLocalValues(), "<none>", "<none>"});
  cases.push_back({"both keys", std::nullopt,
                   TaskLocalValues().bind(trace_id, make("t-1")).bind(span_name, make("s-1")), "t-1", "s-1"});
  cases.push_back({"one key in place of the spawner's", "spawner", TaskLocalValues().bind(span_name, make("s-2")),
                   "<none>", "s-2"});
  cases.push_back({"a key bound twice", "spawner",
                   TaskLocalValues().bind(trace_id, make("first")).bind(trace_id, make("second")), "second", "<none>"});
  for (auto& c : cases) {
    auto spawn_and_join = [probe](TaskLocalValues values) -> asio::awaitable<Seen> {
      auto executor = co_await asio::this_coro::executor;
      co_return *co_await spawn(executor, probe(), std::move(values)).join();
    };
    Seen seen = c.spawner_trace ? run(runtime, trace_id.scope(make(*c.spawner_trace), spawn_and_join(c.values)))
                                : run(runtime, spawn_and_join(c.values));
    EXPECT_EQ(seen.trace, c.trace) << c.what;
    EXPECT_EQ(seen.span, c.span) << c.what;
    EXPECT_EQ(seen.scoped, "inner") << c.what;
    EXPECT_EQ(seen.after_scope, c.trace) << c.what;
  }
  EXPECT_EQ(current(), "<none>");
}

TEST_F(TaskLocalTest, SelectBranchesSeeTheirTaskValues) {
  auto seen = run(runtime, trace_id.scope(make("sel"), []() -> asio::awaitable<std::string> {
    auto outcome = co_await select(never(), []() -> asio::awaitable<std::string> {
      co_await testing::yield();
      co_return current();
    }());
    co_return std::get<1>(outcome);
  }()));
  EXPECT_EQ(seen, "sel");
}

// Values installed for code served in place (a DeferredContextScope) are made when first read,
// once however often they are read or inherited, and not at all when nothing reads them. They
// shadow what was installed around them, a context installed inside shows its own values
// meanwhile, and they are gone with the scope except in a task that inherited them.
TEST_F(TaskLocalTest, DeferredValuesAreMadeOnlyWhenFirstRead) {
  struct Deferred final : detail::DeferredLocals {
    mutable int made = 0;
    std::shared_ptr<const detail::LocalNode> make() const override {
      ++made;
      return std::make_shared<const detail::LocalNode>(
          detail::LocalNode{&trace_id, std::make_shared<const std::string>("deferred"), nullptr});
    }
  };
  detail::TaskContext outer_context, inner_context;
  outer_context.locals =
      std::make_shared<const detail::LocalNode>(detail::LocalNode{&trace_id, make("outer"), nullptr});
  inner_context.locals =
      std::make_shared<const detail::LocalNode>(detail::LocalNode{&trace_id, make("inner"), nullptr});
  auto probe = []() -> asio::awaitable<std::string> {
    co_await testing::yield();
    co_return current();
  };
  // Inside the scope: what the code saw; it may spawn a task that inherits the running values.
  using Inside = std::function<std::string(std::optional<Task<std::string>>&)>;
  const struct {
    const char* name;
    Inside inside;
    std::string seen;
    int made;
  } cases[] = {
      {"nothing read", [](auto&) { return std::string(); }, "", 0},
      {"read twice", [](auto&) { return current() + " " + current(); }, "deferred deferred", 1},
      {"inherited only",
       [&](auto& task) {
         task = spawn(runtime, probe(), TaskLocals::Inherited);
         return std::string();
       },
       "", 1},
      {"a context inside, then read",
       [&](auto&) {
         std::string seen;
         {
           detail::ContextScope inner(&inner_context);
           seen = current();
         }
         return seen + " " + current();
       },
       "inner deferred", 1},
      {"a context inside, nothing read after it",
       [&](auto&) {
         detail::ContextScope inner(&inner_context);
         return current();
       },
       "inner", 0},
  };
  for (const auto& c : cases) {
    for (const bool inside_outer : {false, true}) {
      std::optional<detail::ContextScope> outer;
      if (inside_outer) outer.emplace(&outer_context);
      Deferred deferred;
      std::optional<Task<std::string>> inherited;
      std::string seen;
      {
        detail::DeferredContextScope scope(deferred);
        seen = c.inside(inherited);
      }
      EXPECT_EQ(seen, c.seen) << c.name;
      EXPECT_EQ(deferred.made, c.made) << c.name;
      EXPECT_EQ(current(), inside_outer ? "outer" : "<none>") << c.name;
      if (!inherited) continue;
      auto result = run(runtime, inherited->join());
      ASSERT_TRUE(result) << c.name;
      EXPECT_EQ(*result, "deferred") << c.name;
      EXPECT_EQ(deferred.made, 1) << c.name;
    }
  }
}

}  // namespace
}  // namespace scrivanta::runtime
