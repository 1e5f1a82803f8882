#include "scrivanta/runtime/signals.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace scrivanta::runtime {
namespace {

using testing::run;
using testing::until;

TEST(SignalListenerTest, EverySignalIsDeliveredOnceInOrder) {
  Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
  SignalListener signals(runtime.executor(), {SIGTERM, SIGUSR1});
  ASSERT_EQ(std::raise(SIGUSR1), 0);
  EXPECT_EQ(run(runtime, signals.next()), SIGUSR1);
  // A second signal, as during a clean-up, is observable too.
  // Both are queued before the next read. The second is raised once the first was received,
  // since two different signals pending at once may reach the process in either order (they do
  // under ThreadSanitizer, which defers signal handlers).
  ASSERT_EQ(std::raise(SIGTERM), 0);
  run(runtime, until([&] { return signals.received() == 2; }));
  ASSERT_EQ(std::raise(SIGUSR1), 0);
  EXPECT_EQ(run(runtime, signals.next()), SIGTERM);
  EXPECT_EQ(run(runtime, signals.next()), SIGUSR1);
  EXPECT_EQ(signals.received(), 3u);
}

}  // namespace
}  // namespace scrivanta::runtime
