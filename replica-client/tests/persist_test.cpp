// The persist writer under a controllable clock: a burst of signals makes one write, write
// steps and the sign-out wipe run one at a time, and failures are logged per document.
#include "scrivanta/replica_client/persist.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "engine_fixture.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/log_capture.hpp"

using namespace replica_test;
namespace persist = scrivanta::replica_client::persist;
namespace runtime = scrivanta::runtime;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using scrivanta::testing::file_text;
using scrivanta::testing::LogCapture;

namespace {

// Runs one coroutine to its end from the test thread and hands back its value. The result has two
// layers: block_on reports whether the operation could be run at all, and timeout reports whether
// it ended in time, so a value is unwrapped twice.
template <class T>
T run(runtime::Runtime& rt, boost::asio::awaitable<T> op) {
  // The limit counts real time on the steady clock, not on a rig's manual clock. An operation that
  // hangs therefore ends after 60 seconds even when the test never advances its own clock.
  auto result = rt.block_on(runtime::timeout(runtime::steady_clock(), 60s, std::move(op)));
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(result && result->has_value()) << "timed out";
  if constexpr (!std::is_void_v<T>) return std::move(**result);
}

// Holds an engine loaded from an empty folder, together with all that the persist functions need.
// The members depend on their order: dir must exist before the engine loads from it, and the
// engine's clock reads now through this, so a rig has to stay where it was built.
struct PersistRig {
  scrivanta::testing::TempDir dir;
  std::uint64_t now = 1'000;
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  runtime::ManualClock clock;
  persist::SharedEngine shared{engine::Engine(store::load_state(dir.path()), outbox::load_outbox(dir.path()),
                                              scrivanta::replica_client::hlc::Clock(1, [this] { return now; }),
                                              "1.0.1")};
  persist::PersistNotifier notifier;
  // Atomic because the writer runs on a runtime thread while the test thread reads the count.
  std::atomic<int> writes{0};

  PersistRig() {
    // Wraps the real write. The count goes up only after write_documents has returned, so a test
    // that sees 1 can go on to look at the files.
    shared.writer = [this](const engine::DirtyDocuments& docs) {
      persist::write_documents(docs);
      writes.fetch_add(1);
    };
  }
  // Runs before any member is destroyed. clock, shared and notifier are declared after rt and
  // would go before it, while spawned tasks may still be using them.
  ~PersistRig() { rt.shutdown(); }

  fs::path state_file() const { return dir.path() / "replica-state.json"; }
  fs::path outbox_file() const { return dir.path() / "replica-outbox.json"; }

  // The strings are taken by value because the coroutine can be suspended while it waits for the
  // lock, and references to a caller's temporaries might not last that long. The guard is held
  // until the change is made. The value is JSON text, so "9" becomes a number.
  boost::asio::awaitable<void> set_async(std::string key, std::string value) {
    auto guard = co_await shared.lock.lock();
    auto r = shared.engine.set("user", key, js(value));
    EXPECT_TRUE(r.has_value());
  }
  void set(std::string key, std::string value) { run(rt, set_async(std::move(key), std::move(value))); }
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Keeps only the permission bits; the file type bits in st_mode would spoil a comparison with
  // 0600.
  return st.st_mode & 0777;
}

// The write is due 200 ms after the first signal, and later signals do not push it back. Nine
// steps of 10 ms reach 90 ms, 109 more reach 199 with nothing written, and the last one reaches
// 200. Had each signal restarted the wait, the write would only be due at 290.
TEST(ReplicaPersist, TenSignalsWithin100msMakeOneWrite) {
  PersistRig rig;
  auto writer = runtime::spawn(rig.rt, persist::run_persist_writer(rig.shared, rig.notifier, rig.clock));
  rig.set("k", "0");
  rig.notifier.notify();
  // The writer must already be asleep on the manual clock before time moves. Otherwise its wait
  // would start from a later time and the sums below would be off.
  run(rig.rt, rig.clock.wait_for_sleepers(1));
  for (int i = 1; i < 10; ++i) {
    rig.clock.advance(10ms);
    rig.set("k", std::to_string(i));
    rig.notifier.notify();
  }
  rig.clock.advance(109ms);  // 199 ms after the first signal
  EXPECT_EQ(rig.writes.load(), 0);
  EXPECT_FALSE(fs::exists(rig.state_file()));
  rig.clock.advance(1ms);
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return rig.writes.load() >= 1; }));
  // The absorbed signals start one more round at once; it finds nothing left to write.
  run(rig.rt, rig.clock.wait_for_sleepers(1));
  EXPECT_EQ(rig.writes.load(), 1);
  // The single write holds the last value set, so the documents are taken when the wait ends and
  // not when the first signal arrives.
  EXPECT_NE(file_text(rig.state_file()).find(R"("value":9)"), std::string::npos) << file_text(rig.state_file());
  EXPECT_NE(file_text(rig.outbox_file()).find(R"("value":9)"), std::string::npos);
  EXPECT_EQ(mode_of(rig.state_file()), 0600u);
  EXPECT_EQ(mode_of(rig.outbox_file()), 0600u);
  // The writer is asleep in its next round and would not end by itself within this test.
  writer.abort();
}

TEST(ReplicaPersist, NothingDirtyTouchesNoFile) {
  PersistRig rig;
  // The writer function is not even called when no document has changed, so the count stays at 0
  // as well.
  run(rig.rt, persist::persist_now(rig.shared));
  EXPECT_EQ(rig.writes.load(), 0);
  EXPECT_TRUE(fs::is_empty(rig.dir.path()));
}

TEST(ReplicaPersist, AMissingFolderIsCreatedAgain) {
  PersistRig rig;
  rig.set("k", "1");
  // The folder goes only after the change is in memory, so the write itself has to bring the
  // folder back.
  fs::remove_all(rig.dir.path());
  run(rig.rt, persist::persist_now(rig.shared));
  EXPECT_TRUE(fs::exists(rig.state_file()));
  EXPECT_TRUE(fs::exists(rig.outbox_file()));
}

TEST(ReplicaPersist, AFailedDocumentIsWarnedAndTheOtherStillWritten) {
  PersistRig rig;
  rig.set("k", "1");
  // A folder with something in it now stands at the state file's own path, so that document cannot
  // be put there while the outbox path stays free.
  fs::create_directories(rig.state_file() / "blocker");
  LogCapture logs;
  run(rig.rt, persist::persist_now(rig.shared));
  const auto warned = logs.with_message("replica: could not persist");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("file"), "replica-state.json");
  EXPECT_EQ(warned[0].target, "scrivanta_replica_client::persist");
  EXPECT_NE(warned[0].field("error"), "<absent>");
  EXPECT_TRUE(fs::is_regular_file(rig.outbox_file()));

  // Not retried by itself: only the next change of the document rewrites it.
  fs::remove_all(rig.state_file());
  run(rig.rt, persist::persist_now(rig.shared));
  EXPECT_FALSE(fs::exists(rig.state_file()));
  rig.set("k", "2");
  run(rig.rt, persist::persist_now(rig.shared));
  EXPECT_TRUE(fs::is_regular_file(rig.state_file()));
}

// A wipe that comes while a write step is writing waits for it, then deletes what it wrote: no
// file of the signed-out account is left behind.
TEST(ReplicaPersist, AWipeRacingAWriteLeavesNoFileBehind) {
  PersistRig rig;
  // A promise can be set only once, so a second call of this writer would throw. The persist_now
  // at the end must therefore find nothing to write.
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  rig.shared.writer = [&](const engine::DirtyDocuments& docs) {
    entered.set_value();
    released.wait();
    persist::write_documents(docs);
  };
  rig.set("k", "1");
  auto step = runtime::spawn(rig.rt, persist::persist_now(rig.shared));
  // Waits until the write step is inside the writer, which fixes the order: the write comes first
  // and the wipe second.
  entered.get_future().wait();
  auto wiping = runtime::spawn(rig.rt, persist::wipe(rig.shared));
  // One waiter on persist_lock shows that the wipe has started and is queued behind the write. An
  // unfinished task alone could also mean that it had not begun.
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return rig.shared.persist_lock.waiters() == 1; }));
  EXPECT_FALSE(wiping.is_finished());
  release.set_value();
  // Two results are checked: that the task could be joined, and that the wipe itself succeeded.
  auto wiped = run(rig.rt, wiping.join());
  ASSERT_TRUE(wiped.has_value());
  EXPECT_TRUE(wiped->has_value());
  run(rig.rt, step.join());
  EXPECT_FALSE(fs::exists(rig.state_file()));
  EXPECT_FALSE(fs::exists(rig.outbox_file()));

  // Nothing of the old account comes back with a later step.
  run(rig.rt, persist::persist_now(rig.shared));
  EXPECT_FALSE(fs::exists(rig.state_file()));
}

TEST(ReplicaPersist, TheNotifierRemembersOneSignal) {
  runtime::Runtime rt{{.worker_threads = 1}};
  persist::PersistNotifier notifier;
  notifier.notify();
  notifier.notify();
  notifier.notify();
  run(rt, notifier.wait());  // the remembered one
  // Calls block_on directly because here the timeout is the expected outcome, which run would
  // report as a failure.
  auto second = rt.block_on(runtime::timeout(runtime::steady_clock(), 50ms, notifier.wait()));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value()) << "further signals were absorbed";
  rt.shutdown();
}

}  // namespace
