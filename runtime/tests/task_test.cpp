#include "scrivanta/runtime/task.hpp"

#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/event.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task_set.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <unistd.h>

namespace scrivanta::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::until;

class TaskTest : public ::testing::Test {
 protected:
  Runtime runtime{{.worker_threads = 4, .blocking_threads = 2}};
};

TEST_F(TaskTest, JoinYieldsTheResultOrTheFailureUnchanged) {
  auto ok = spawn(runtime, []() -> asio::awaitable<int> { co_return 41 + 1; }());
  EXPECT_EQ(*run(runtime, ok.join()), 42);

  struct Broken : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  auto failing = spawn(runtime, []() -> asio::awaitable<int> {
    throw Broken("disk gone");
    co_return 0;
  }());
  auto outcome = run(runtime, failing.join());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, TaskErrorKind::Failed);
  EXPECT_EQ(outcome.error().message(), "task failed: disk gone");
  EXPECT_THROW(outcome.error().rethrow(), Broken);
}

TEST_F(TaskTest, AbortTakesEffectAtTheNextSuspensionPoint) {
  Event go;
  std::atomic<int> steps{0};
  auto task = spawn(runtime, [](Event go, std::atomic<int>& steps) -> asio::awaitable<void> {
    ++steps;
    co_await go.wait();
    ++steps;  // never reached: the abort ends the wait
  }(go, steps));
  run(runtime, until([&] { return steps.load() == 1; }));
  task.abort();
  auto outcome = run(runtime, task.join());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, TaskErrorKind::Cancelled);
  EXPECT_EQ(outcome.error().message(), "task was cancelled");
  go.set();
  EXPECT_EQ(steps.load(), 1);
  EXPECT_TRUE(task.is_finished());
}

TEST_F(TaskTest, AnAbortedTaskCannotWaitItsWayOut) {
  auto task = spawn(runtime, []() -> asio::awaitable<int> {
    Event never_set;
    int aborted_waits = 0;
    for (int i = 0; i < 3; ++i) {
      try {
        co_await never_set.wait();
      } catch (const boost::system::system_error&) {
        ++aborted_waits;  // every later wait fails at once
      }
    }
    co_return aborted_waits;
  }());
  task.abort();
  auto outcome = run(runtime, task.join());
  // It caught the aborts and returned normally; its value is delivered.
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, 3);
}

TEST_F(TaskTest, DroppingTheHandleOrDetachingLetsTheTaskRunOn) {
  auto [tx, rx] = make_queue<int>(4);
  {
    auto dropped = spawn(runtime, [](Sender<int> tx) -> asio::awaitable<void> { (void)co_await tx.send(1); }(tx));
  }
  std::move(spawn(runtime, [](Sender<int> tx) -> asio::awaitable<void> { (void)co_await tx.send(2); }(tx))).detach();
  tx = Sender<int>();
  auto got = run(runtime, [](Receiver<int>& rx) -> asio::awaitable<std::set<int>> {
    std::set<int> got;
    while (auto v = co_await rx.receive()) got.insert(*v);
    co_return got;
  }(rx));
  EXPECT_EQ(got, (std::set<int>{1, 2}));
}

TEST_F(TaskTest, TaskSetCollectsInFinishingOrderAndAbortsWhatItHoldsWhenDropped) {
  ManualClock clock;
  std::atomic<int> ended{0};
  {
    TaskSet<int> set(runtime.executor());
    for (int seconds : {3, 1, 2}) {
      set.spawn([](ManualClock& clock, int seconds) -> asio::awaitable<int> {
        co_await sleep_for(clock, std::chrono::seconds(seconds));
        co_return seconds;
      }(clock, seconds));
    }
    set.spawn([](std::atomic<int>& ended) -> asio::awaitable<int> {
      struct OnEnd {
        std::atomic<int>& ended;
        ~OnEnd() { ++ended; }
      } on_end{ended};
      co_await never();
      co_return 0;
    }(ended));
    EXPECT_EQ(set.size(), 4u);
    run(runtime, clock.wait_for_sleepers(3));
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) {
      clock.advance(1s);
      auto next = run(runtime, set.join_next());
      ASSERT_TRUE(next && *next);
      order.push_back(**next);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(set.size(), 1u);
  }
  // The set's end aborted the task that never finishes.
  run(runtime, until([&] { return ended.load() == 1; }));
}

TEST_F(TaskTest, TaskSetJoinNextOnAnEmptySetSaysSo) {
  TaskSet<void> set(runtime.executor());
  EXPECT_FALSE(run(runtime, set.join_next()).has_value());
}

TEST_F(TaskTest, BlockingCallsRunOnTheBlockingPoolInsideTheRuntime) {
  EXPECT_EQ(Runtime::current(), nullptr);  // the test's own thread is not the runtime's
  auto outcome = run(runtime, [](Runtime* expected) -> asio::awaitable<std::pair<bool, int>> {
    EXPECT_EQ(Runtime::current(), expected);
    auto caller = std::this_thread::get_id();
    auto value = co_await spawn_blocking([&] {
      EXPECT_EQ(Runtime::current(), expected);
      return std::this_thread::get_id() == caller ? -1 : 7;
    });
    bool failed = false;
    try {
      co_await spawn_blocking([] { throw std::runtime_error("write failed"); });
    } catch (const std::runtime_error& e) {
      failed = std::string(e.what()) == "write failed";
    }
    co_return std::pair{failed, value};
  }(&runtime));
  EXPECT_TRUE(outcome.first);
  EXPECT_EQ(outcome.second, 7);
}

std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The thread count once it is `expected`, or after a few seconds: a joined thread may still be
// listed for a moment after its join returns.
std::size_t process_threads_settled_at(std::size_t expected) {
  for (int i = 0; i < 3000 && process_threads() != expected; ++i) std::this_thread::sleep_for(1ms);
  return process_threads();
}

// The blocking pool starts a thread when a job finds none idle, up to its size: a runtime that has
// blocked on nothing (and handed out one loop) holds that loop's thread only, jobs as many as the
// pool holds still run at the same time, and a later job runs on one of those without taking the
// pool past its size.
TEST(BlockingPool, StartsItsThreadsAsJobsNeedThemUpToItsSize) {
  // A sanitizer may start a thread of its own with the process's first new thread: one started
  // and joined here puts it among those counted before.
  std::thread([] {}).join();
  const std::size_t before = process_threads();
  Runtime runtime({.worker_threads = 2, .blocking_threads = 3});
  EXPECT_EQ(process_threads(), before + 1);

  // Each of these jobs ends only once all of them have started, or after a few seconds: only a
  // pool that runs three at once sees all three together.
  constexpr int kJobs = 3;
  std::atomic<int> started{0};
  std::atomic<int> saw_all{0};
  std::atomic<int> ended{0};
  for (int i = 0; i < kJobs; ++i) {
    runtime.post_blocking([&] {
      started.fetch_add(1);
      const auto give_up = std::chrono::steady_clock::now() + 5s;
      while (started.load() < kJobs && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
      if (started.load() == kJobs) saw_all.fetch_add(1);
      ended.fetch_add(1);
    });
  }
  for (int i = 0; i < 10000 && ended.load() < kJobs; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(saw_all.load(), kJobs);
  EXPECT_EQ(process_threads(), before + 1 + kJobs);

  std::promise<void> done;
  runtime.post_blocking([&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(process_threads(), before + 1 + kJobs);
}

// Network transfers have their own threads: however many of them wait on a peer that does not
// answer, a job of the general pool (a file write) runs at once, and the transfers still run
// side by side up to their own pool's size.
TEST(BlockingPool, TransfersWaitingOnTheNetworkLeaveTheGeneralPoolFree) {
  Runtime runtime({.worker_threads = 2, .blocking_threads = 1, .network_threads = 2});
  std::promise<void> answer_the_transfers;
  std::shared_future<void> answered = answer_the_transfers.get_future().share();
  std::atomic<int> waiting{0};
  for (int i = 0; i < 3; ++i) {
    runtime.post_blocking(
        [&waiting, answered] {
          waiting.fetch_add(1);
          answered.wait();
        },
        BlockingPool::Network);
  }
  for (int i = 0; i < 5000 && waiting.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(waiting.load(), 2);  // the third waits for a thread of the network pool
  std::promise<void> written;
  runtime.post_blocking([&] { written.set_value(); });
  EXPECT_EQ(written.get_future().wait_for(10s), std::future_status::ready);
  answer_the_transfers.set_value();
  for (int i = 0; i < 5000 && waiting.load() < 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(waiting.load(), 3);
}

// A loop's thread starts with the first executor of it handed out, whichever road hands it out
// (from outside the loops, or the next loop in turn from a task), and never twice: a runtime
// given less work than it has loops holds fewer threads, the work it was given runs on a thread
// of its own loop, and its shutdown stops the threads it has.
TEST(RuntimeLoops, StartTheirThreadsWhenFirstHandedOut) {
  // The thread that runs a handler posted to `executor`.
  const auto where = [](const asio::any_io_executor& executor) {
    std::promise<std::thread::id> ran;
    asio::post(executor, [&ran] { ran.set_value(std::this_thread::get_id()); });
    return ran.get_future().get();
  };
  std::thread([] {}).join();  // a sanitizer's own thread, as above
  const std::size_t before = process_threads();
  {
    Runtime runtime({.worker_threads = 4, .blocking_threads = 1});
    EXPECT_EQ(process_threads(), before + 1);
    // The first loop, handed out from outside: it runs already.
    const auto first = where(runtime.executor());
    EXPECT_EQ(process_threads(), before + 1);
    // The second, from outside; the third, the next loop in turn asked for on the second.
    const asio::any_io_executor second = runtime.executor();
    EXPECT_EQ(process_threads(), before + 2);
    std::promise<asio::any_io_executor> handed;
    asio::post(second, [&] { handed.set_value(runtime.next_executor()); });
    const auto third = where(handed.get_future().get());
    EXPECT_EQ(process_threads(), before + 3);
    const auto fourth = where(runtime.executor());
    EXPECT_EQ(process_threads(), before + 4);
    EXPECT_EQ(std::set<std::thread::id>({first, where(second), third, fourth, std::this_thread::get_id()}).size(), 5u);
    // Round again: every loop runs, and no executor handed out starts another thread.
    for (std::size_t i = 0; i < 2 * runtime.worker_threads(); ++i) (void)where(runtime.next_executor());
    EXPECT_EQ(process_threads(), before + 4);
  }
  EXPECT_EQ(process_threads_settled_at(before), before);
  {
    // Shut down with only its first loop ever handed out.
    Runtime runtime({.worker_threads = 4, .blocking_threads = 1});
    (void)where(runtime.executor());
    EXPECT_EQ(process_threads(), before + 1);
  }
  EXPECT_EQ(process_threads_settled_at(before), before);
}

// Left to choose, a runtime runs one loop per CPU the process may run on (as under taskset or a
// cgroup's cpuset), not one per CPU of the machine, and at least two.
TEST(RuntimeLoops, OnePerCpuTheProcessMayRunOn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(usable_cpus(), static_cast<std::size_t>(CPU_COUNT(&allowed)));
  {
    Runtime runtime;
    EXPECT_EQ(runtime.worker_threads(), std::max<std::size_t>(2, CPU_COUNT(&allowed)));
  }
  // The affinity is the calling thread's, and the loops' threads inherit it from the thread that
  // makes the runtime; restored whatever the checks say.
  struct Restore {
    cpu_set_t set;
    ~Restore() { ::sched_setaffinity(0, sizeof set, &set); }
  } restore{allowed};
  for (const int cpus : {1, 3}) {
    SCOPED_TRACE(cpus);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&some) < cpus; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &some);
    }
    if (CPU_COUNT(&some) < cpus) continue;  // a machine with fewer
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(usable_cpus(), static_cast<std::size_t>(cpus));
    Runtime runtime({.blocking_threads = 1});
    EXPECT_EQ(runtime.worker_threads(), std::max<std::size_t>(2, cpus));
    // Every loop runs, and runs on the CPUs it was given.
    for (std::size_t i = 0; i < runtime.worker_threads(); ++i) {
      std::promise<bool> on_them;
      asio::post(runtime.next_executor(), [&] {
        cpu_set_t mine;
        CPU_ZERO(&mine);
        on_them.set_value(::sched_getaffinity(0, sizeof mine, &mine) == 0 && CPU_EQUAL(&mine, &some));
      });
      EXPECT_TRUE(on_them.get_future().get()) << "loop " << i;
    }
  }
}

// How often a loop asked whether it may poll (the `poll_while` of the tests below).
std::atomic<int> polls_asked{0};
bool count_and_allow() noexcept {
  ++polls_asked;
  return true;
}

// A loop told to poll before it sleeps asks `poll_while` only after a sleep shorter than its
// window: while handlers come back-to-back from another thread, not after a long sleep and not
// for handlers that were ready at once. Either way it goes back to sleep once they stop, runs
// everything it is given, and stops at a shutdown without waiting out its window.
TEST(RuntimeLoops, PollBeforeSleepingOnlyAfterAShortSleep) {
  const auto ping = [](const asio::any_io_executor& executor) {
    std::promise<pid_t> ran;
    asio::post(executor, [&ran] { ran.set_value(::gettid()); });
    return ran.get_future().get();
  };
  // The loop's thread's scheduling state, as the kernel shows it: 'S' while it sleeps.
  const auto state_of = [](pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto end_of_name = line.rfind(')');
    return end_of_name == std::string::npos || end_of_name + 2 >= line.size() ? '?' : line[end_of_name + 2];
  };
  const auto asleep_for_good = [&](pid_t thread) {
    std::this_thread::sleep_for(50ms);
    for (int look = 0; look < 10; ++look) {
      EXPECT_EQ(state_of(thread), 'S') << look;
      std::this_thread::sleep_for(5ms);
    }
  };
  constexpr int kRounds = 400;
  // A window wide enough that a loaded machine's wake-ups still come within it, and narrow enough
  // that the loop is back asleep well before asleep_for_good() first looks.
  for (const auto window : {0ms, 20ms}) {
    SCOPED_TRACE(window.count());
    Runtime runtime(
        {.worker_threads = 1, .blocking_threads = 1, .poll_before_sleep = window, .poll_while = &count_and_allow});
    const auto executor = runtime.executor();
    const pid_t thread = ping(executor);
    asleep_for_good(thread);

    // A burst of handlers ready at once, after a long sleep: nothing to poll for.
    polls_asked = 0;
    std::promise<void> burst_done;
    asio::post(executor, [&] {
      auto left = std::make_shared<int>(100);
      for (int i = 0; i < 100; ++i) {
        asio::post(executor, [&, left] {
          if (--*left == 0) burst_done.set_value();
        });
      }
    });
    burst_done.get_future().get();
    asleep_for_good(thread);
    EXPECT_EQ(polls_asked.load(), 0);

    // Back-to-back from another thread: the loop sleeps only for the moment each next one takes.
    // Each comes a moment after the answer, as a peer's next call does: sent at once, it may be
    // there before the loop looks (the pinging thread, woken on the loop's CPU, runs first), and a
    // loop that never sleeps has nothing to poll for.
    polls_asked = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::this_thread::sleep_for(100us);
      EXPECT_EQ(ping(executor), thread);
    }
    if (window == 0ms) {
      EXPECT_EQ(polls_asked.load(), 0);
    } else {
      EXPECT_GE(polls_asked.load(), 1);
    }
    asleep_for_good(thread);
  }
  // A window longer than any test: once the loop polls, only the shutdown ends it, and at once.
  Runtime runtime({.worker_threads = 1, .blocking_threads = 1, .poll_before_sleep = std::chrono::hours{1}});
  for (int round = 0; round < 10; ++round) (void)ping(runtime.executor());
  std::promise<void> stopped;
  auto done = stopped.get_future();
  std::thread([&runtime, stopped = std::move(stopped)]() mutable {
    runtime.shutdown();
    stopped.set_value();
  }).detach();
  if (done.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the shutdown waited for the polling window";
    std::abort();  // the runtime cannot be destroyed while its shutdown hangs
  }
}

// One event loop per worker: a task resumes on the thread it started on after every kind of
// wait (a timer, a yield, a child it spawned and joined, a value sent from a task on another
// loop), and the children it spawns on its executor run on that thread too.
TEST_F(TaskTest, ATaskAndWhatItStartsStayOnTheLoopItStartedOn) {
  auto body = [](Runtime& runtime) -> asio::awaitable<int> {
    const auto home = std::this_thread::get_id();
    int strays = 0;
    const auto check = [&] { strays += std::this_thread::get_id() != home; };
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 40; ++i) {
      co_await sleep_for(steady_clock(), 0ms);
      check();
      co_await testing::yield();
      check();
      auto child = spawn(executor, [](std::thread::id home) -> asio::awaitable<bool> {
        co_await testing::yield();
        co_return std::this_thread::get_id() == home;
      }(home));
      strays += !*co_await child.join();
      check();
      auto [sender, receiver] = make_oneshot<int>();
      // Spawned onto another loop in turn: the value crosses threads, the waiter stays put.
      std::move(spawn(runtime.next_executor(),
                      [](OneshotSender<int> sender) -> asio::awaitable<void> {
                        (void)sender.send(7);
                        co_return;
                      }(std::move(sender))))
          .detach();
      strays += *co_await receiver.receive() != 7;
      check();
    }
    co_return strays;
  };
  std::vector<Task<int>> tasks;
  for (std::size_t i = 0; i < runtime.worker_threads() * 2; ++i) tasks.push_back(spawn(runtime, body(runtime)));
  for (auto& task : tasks) EXPECT_EQ(*run(runtime, task.join()), 0);
}

// Work started from outside the loops takes them in turn, so every worker gets its share.
TEST_F(TaskTest, WorkStartedFromOutsideTheLoopsTakesThemInTurn) {
  std::vector<Task<std::thread::id>> tasks;
  for (std::size_t i = 0; i < runtime.worker_threads(); ++i) {
    tasks.push_back(
        spawn(runtime, []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }()));
  }
  std::set<std::thread::id> threads;
  for (auto& task : tasks) threads.insert(*run(runtime, task.join()));
  EXPECT_EQ(threads.size(), runtime.worker_threads());
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(RuntimeShutdown, AbortsEveryTaskAndRunsTheirCleanUp) {
  std::atomic<int> cleaned{0};
  {
    Runtime runtime({.worker_threads = 3, .blocking_threads = 1});
    for (int i = 0; i < 20; ++i) {
      std::move(spawn(runtime,
                      [](std::atomic<int>& cleaned) -> asio::awaitable<void> {
                        struct OnEnd {
                          std::atomic<int>& cleaned;
                          ~OnEnd() { ++cleaned; }
                        } on_end{cleaned};
                        co_await never();
                      }(cleaned)))
          .detach();
    }
    runtime.shutdown();
    EXPECT_EQ(cleaned.load(), 20);
    // A task spawned after the shutdown never runs its body.
    auto late = spawn(runtime, []() -> asio::awaitable<void> {
      ADD_FAILURE() << "ran after shutdown";
      co_return;
    }());
  }
}

// Tasks spawned on the workers while the runtime shuts down: the shutdown may find a task after
// it was registered and before co_spawn queued its first step. Its abort must still take effect
// as an abort of that task (which then ends), never escape into the worker and leave the task
// unfinished, so every shutdown completes. Many rounds, each bounded by its own deadline.
TEST(RuntimeShutdown, CompletesWhileTheWorkersKeepSpawning) {
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    auto runtime = std::make_unique<Runtime>(RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
    std::atomic<int> spawned{0};
    auto spawner = [](std::atomic<int>& spawned) -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      for (;;) {
        std::move(spawn(executor, []() -> asio::awaitable<void> { co_return; }())).detach();
        ++spawned;
        co_await asio::post(executor, asio::use_awaitable);
      }
    };
    for (int i = 0; i < 4; ++i) std::move(spawn(*runtime, spawner(spawned))).detach();
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (spawned.load() < 8 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    ASSERT_GE(spawned.load(), 8);
    std::promise<void> stopped;
    auto done = stopped.get_future();
    std::thread([&runtime, stopped = std::move(stopped)]() mutable {
      runtime->shutdown();
      stopped.set_value();
    }).detach();
    if (done.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "round " << round << ": the shutdown never completed";
      std::abort();  // the runtime cannot be destroyed while its shutdown hangs
    }
  }
}

// Handles kept past their runtime, in every state a task can be in when the runtime goes:
// finished, aborted by the shutdown, and spawned after it (never started). Using and dropping
// them afterwards must not touch the runtime's dead io_context.
TEST(RuntimeShutdown, HandlesMayOutliveTheirRuntime) {
  std::vector<Task<int>> tasks;
  std::vector<AbortHandle> handles;
  {
    Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
    tasks.push_back(spawn(runtime, []() -> asio::awaitable<int> { co_return 7; }()));
    EXPECT_EQ(*run(runtime, tasks.back().join()), 7);
    tasks.push_back(spawn(runtime, []() -> asio::awaitable<int> {
      co_await never();
      co_return 0;
    }()));
    for (const auto& task : tasks) handles.push_back(task.abort_handle());
    // Aborts racing with the tasks' own ends on the workers.
    for (int i = 0; i < 50; ++i) {
      auto quick = spawn(runtime, []() -> asio::awaitable<int> { co_return 2; }());
      quick.abort();
      handles.push_back(quick.abort_handle());
    }
    runtime.shutdown();
    tasks.push_back(spawn(runtime, []() -> asio::awaitable<int> { co_return 1; }()));
    handles.push_back(tasks.back().abort_handle());
  }
  for (const auto& handle : handles) handle.abort();
  for (const auto& task : tasks) task.abort();
  for (std::size_t i = 0; i + 1 < handles.size(); ++i) EXPECT_TRUE(handles[i].is_finished()) << i;
  tasks.clear();
  handles.clear();
}

// An executor's blocking and work-tracking variants are made when first asked for; threads
// asking at once for the same variant all get the one that was made.
TEST_F(TaskTest, AnExecutorsVariantsAreMadeOnceWhenManyThreadsAskAtOnce) {
  constexpr int kThreads = 4;
  for (int round = 0; round < 50; ++round) {
    const TaskExecutor executor = detail::fresh_task_executor(runtime.executor(), nullptr);
    std::vector<std::vector<TaskExecutor>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&executor, &mine = seen[t]] {
        mine.push_back(asio::require(executor, asio::execution::blocking.never));
        mine.push_back(asio::prefer(executor, asio::execution::outstanding_work.tracked));
        mine.push_back(asio::prefer(mine.front(), asio::execution::outstanding_work.tracked));
        mine.push_back(asio::prefer(mine.back(), asio::execution::blocking.possibly));
      });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(seen[t].size(), 4u);
      for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(seen[t][i], seen[0][i]);
      EXPECT_NE(seen[t][0], executor);
      EXPECT_NE(seen[t][1], seen[t][0]);
      EXPECT_NE(seen[t][2], seen[t][1]);
      // Back to "possibly" keeps the tracking: the variant of the second request.
      EXPECT_EQ(seen[t][3], seen[t][1]);
      // Both back again: the executor itself.
      EXPECT_EQ(asio::prefer(seen[t][3], asio::execution::outstanding_work.untracked), executor);
    }
  }
}

// The strand runs a handler at once when it is handed one from inside itself by a variant that
// may block, and queues it behind the running one when the variant never blocks; it asks the
// loop executor under it each time, from whichever threads hand it work, and the answer holds.
TEST_F(TaskTest, AStrandRunsWorkInlineOnlyThroughAVariantThatMayBlock) {
  const TaskExecutor executor = detail::fresh_task_executor(runtime.executor(), nullptr);
  const TaskExecutor never = asio::require(executor, asio::execution::blocking.never);
  const TaskExecutor tracked_never = asio::prefer(never, asio::execution::outstanding_work.tracked);
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> inline_runs{0}, queued_runs{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        if (asio::query(executor, asio::execution::blocking) != asio::execution::blocking.possibly) ++wrong;
        if (asio::query(tracked_never, asio::execution::blocking) != asio::execution::blocking.never) ++wrong;
        executor.execute([&, round] {
          bool ran = false;
          executor.execute([&ran] { ran = true; });
          if (ran) ++inline_runs;
          auto queued_ran = std::make_shared<std::atomic<bool>>(false);
          (round % 2 ? never : tracked_never).execute([queued_ran, &queued_runs] {
            queued_ran->store(true);
            ++queued_runs;
          });
          if (queued_ran->load()) ++wrong;
        });
      }
    });
  }
  for (auto& thread : threads) thread.join();
  constexpr int kAll = kThreads * kRounds;
  for (int wait = 0; wait < 5000 && queued_runs.load() < kAll; ++wait) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(queued_runs.load(), kAll);
  EXPECT_EQ(inline_runs.load(), kAll);
  EXPECT_EQ(wrong.load(), 0);
}

// An executor with another context is the same strand in the same variant as the one it came
// from, and so is every variant asked of it; each handler it runs sees its own context; and it
// keeps working once every executor it came from is gone.
TEST_F(TaskTest, AnExecutorWithAnotherContextKeepsItsStrandAndVariant) {
  struct Case {
    const char* name;
    bool never;
    bool tracked;
  };
  const Case cases[] = {
      {"may block, untracked", false, false},
      {"never blocks, untracked", true, false},
      {"may block, tracked", false, true},
      {"never blocks, tracked", true, true},
  };
  auto variant_of = [](const TaskExecutor& executor, bool never, bool tracked) {
    const TaskExecutor blocking = never ? TaskExecutor(asio::require(executor, asio::execution::blocking.never))
                                        : TaskExecutor(asio::require(executor, asio::execution::blocking.possibly));
    return tracked ? TaskExecutor(asio::prefer(blocking, asio::execution::outstanding_work.tracked))
                   : TaskExecutor(asio::prefer(blocking, asio::execution::outstanding_work.untracked));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto first_context = std::make_shared<const detail::TaskContext>();
    auto other_context = std::make_shared<const detail::TaskContext>();
    auto third_context = std::make_shared<const detail::TaskContext>();
    std::optional<TaskExecutor> first =
        variant_of(detail::fresh_task_executor(runtime.executor(), first_context), c.never, c.tracked);
    std::optional<TaskExecutor> other = first->with_context(other_context);
    const TaskExecutor third = other->with_context(third_context);
    for (const TaskExecutor* made : {static_cast<const TaskExecutor*>(&*other), &third}) {
      EXPECT_NE(*made, *first);
      EXPECT_TRUE(made->strand() == first->strand());
      EXPECT_EQ(asio::query(*made, asio::execution::blocking), asio::query(*first, asio::execution::blocking));
      EXPECT_EQ(asio::query(*made, asio::execution::outstanding_work),
                asio::query(*first, asio::execution::outstanding_work));
      for (const bool never : {false, true}) {
        for (const bool tracked : {false, true}) {
          const TaskExecutor asked = variant_of(*made, never, tracked);
          EXPECT_TRUE(asked.strand() == variant_of(*first, never, tracked).strand()) << never << tracked;
          EXPECT_EQ(asked.context(), made->context());
          EXPECT_EQ(variant_of(asked, c.never, c.tracked), *made);
        }
      }
    }
    EXPECT_EQ(other->context(), other_context);
    EXPECT_EQ(third.context(), third_context);
    const asio::execution::blocking_t blocking = asio::query(third, asio::execution::blocking);
    first.reset();
    other.reset();
    std::promise<std::pair<const detail::TaskContext*, bool>> seen;
    third.execute([&] { seen.set_value({detail::current_context(), third.running_in_this_thread()}); });
    const auto [context, on_strand] = seen.get_future().get();
    EXPECT_EQ(context, third_context.get());
    EXPECT_TRUE(on_strand);
    EXPECT_EQ(asio::query(third, asio::execution::blocking), blocking);
  }
}

}  // namespace
}  // namespace scrivanta::runtime
