// The keymap lock table and the transaction runner: ids checked before the table, one FIFO lock
// per keyboard, the 30-second wait, the detached body in the caller's trace scope, the busy and
// lost answers.

#include "keymap_txn_fixture.hpp"

#include "scrivanta/device_driver/trace.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/runtime/event.hpp"

namespace scrivanta::ipc_server::keymap::test {
namespace {

using namespace std::chrono_literals;
namespace trace = device_driver::trace;

// GoogleTest builds a new fixture for each test, but the lock table belongs to the process and
// keeps its entries. The tests therefore compare its size with a value taken at their own start,
// not with zero.
class KeymapLockTest : public KeymapTxnTest {};

// Each refused id goes through all three ways to a lock: the bare lookup, the form that takes the
// context and the form that takes only a clock. The size is compared once at the end, so an entry
// left by any of these calls fails the test.
TEST_F(KeymapLockTest, IdsTheValidatorRefusesNeverReachTheTable) {
  const std::size_t before = keymap_lock_table_size();
  for (const char* id : {"", "korrin:..", "korrin:.", "a/b", "korrin:a/b", "korrin:", "x:a\\b"}) {
    SCOPED_TRACE(std::string("id \"") + id + "\"");
    EXPECT_FALSE(device_keymap_lock(id));
    auto locked = run(lock_device_keymap(context, id));
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), LockFailure::InvalidId);
    auto plain = run(lock_device_keymap(id, clock));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error(), LockFailure::InvalidId);
  }
  EXPECT_EQ(keymap_lock_table_size(), before);
}

TEST_F(KeymapLockTest, OnlyRegisteredDevicesAndStoredFoldersGetALock) {
  const std::size_t before = keymap_lock_table_size();
  // The id is well formed, so the validator lets it pass. It is refused because no such keyboard
  // is registered and no folder is stored for it.
  auto unknown = run(lock_device_keymap(context, "korrin:never-seen-1"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), LockFailure::UnknownDevice);
  EXPECT_EQ(keymap_lock_table_size(), before) << "an id a client made up leaves no entry";

  // The folder is named after the part of the id behind the colon: korrin:stored-1 is looked up as
  // devices/stored-1.
  std::filesystem::create_directories(root() / "devices" / "stored-1");
  EXPECT_TRUE(run(lock_device_keymap(context, "korrin:stored-1"))) << "a keyboard with a stored folder";
  EXPECT_TRUE(run(lock_device_keymap(context, kDeviceId))) << "a registered keyboard";
}

TEST_F(KeymapLockTest, AnIdKeepsOneLockForTheLifeOfTheProcess) {
  auto first = device_keymap_lock("korrin:same-lock");
  ASSERT_TRUE(first);
  // Taken after the first lookup, which may itself add the entry, so the comparison at the end
  // shows that neither the guard nor the second lookup adds another.
  const std::size_t size = keymap_lock_table_size();
  {
    // This form checks the id's shape but not whether the keyboard is known: nothing here
    // registers korrin:same-lock or stores a folder for it.
    auto guard = run(lock_device_keymap("korrin:same-lock", clock));
    ASSERT_TRUE(guard);
    EXPECT_TRUE((*first)->is_locked());
  }
  EXPECT_FALSE((*first)->is_locked()) << "dropping the guard frees the lock";
  auto second = device_keymap_lock("korrin:same-lock");
  ASSERT_TRUE(second);
  // The addresses are compared while `first` still holds its lock, so a newly made lock could not
  // pass by reusing the same memory.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(keymap_lock_table_size(), size);
}

TEST_F(KeymapLockTest, WaitersAreServedInTheOrderTheyBeganToWait) {
  auto lock = device_keymap_lock(kDeviceId);
  ASSERT_TRUE(lock);
  // The test holds the lock itself, so all three waiters have to queue. It uses the clock form and
  // the waiters use the context form; both end at the same lock.
  auto held = run(lock_device_keymap(kDeviceId, clock));
  ASSERT_TRUE(held);

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<runtime::Task<bool>> waiters;
  for (int i = 1; i <= 3; ++i) {
    // The lambda captures nothing and gets everything as arguments, because the coroutine outlives
    // the temporary closure. The mutex and the vector are passed by reference and must stay alive
    // until each waiter has finished.
    waiters.push_back(start([](KeymapContext ctx, int i, std::mutex& m, std::vector<int>& order) -> asio::awaitable<bool> {
      auto guard = co_await lock_device_keymap(ctx, kDeviceId);
      if (!guard) co_return false;
      std::lock_guard l(m);
      // Recorded while the keymap guard is still held, so the vector shows the order in which the
      // lock was granted and not merely the order in which the tasks were scheduled.
      order.push_back(i);
      co_return true;
    }(context, i, order_mutex, order)));
    // The next waiter starts only once this one waits in the lock's queue.
    ASSERT_TRUE(scrivanta::testing::eventually([&] { return (*lock)->waiters() == static_cast<std::size_t>(i); }));
  }
  // One release is enough: each waiter's guard is dropped when its coroutine ends, which lets in
  // the next, so 1 frees 2 and 2 frees 3.
  held->release();
  for (auto& w : waiters) EXPECT_TRUE(finish(w));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(KeymapLockTest, AWaitOfThirtySecondsEndsBusyAndTheLongTransactionStillCompletes) {
  // The long transaction: a keymap.set whose keyboard write does not answer until the test says.
  runtime::Event write_entered, release_write;
  // The scripted write first sets `write_entered`, then stays blocked until `release_write` is
  // set, and then succeeds. This keeps the transaction inside its lock for as long as the test
  // needs.
  kb->write_keymap_script.push(steps::signalling<void>(write_entered, steps::gated<void>(release_write, steps::ok())));
  auto long_one = start(set(edited("long")));
  // Without this wait the reconcile below could reach the lock first, and then it would not be the
  // one that times out.
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return write_entered.is_set(); }));

  auto waiting = start(reconcile());
  // The two steps meet the limit exactly: after 29 s the waiter must still be waiting, and the
  // further 1 s brings it to 30 s and ends the wait.
  advance_when_asleep(1, 29s);
  EXPECT_FALSE(waiting.is_finished()) << "29 s is not yet the end of the wait";
  advance_when_asleep(1, 1s);
  auto busy = finish(waiting);
  // There are two layers. The outer one tells whether the transaction answered at all, the inner
  // one holds its result; a busy keyboard is an ordinary answer with an error inside, not a lost
  // transaction.
  ASSERT_TRUE(busy) << "the transaction answered";
  ASSERT_FALSE(*busy);
  EXPECT_EQ(busy->error().display(),
            "another change to this keyboard's keymap is still running; try again once it has ended");
  // The same error is followed to the form a client sees: the operation and the keyboard's id are
  // put in front of the text, which is otherwise unchanged.
  const auto rpc = dispatcher::device_error_to_rpc(std::string("keymap.get for ") + kDeviceId,
                                                   busy->error().to_operation_error());
  EXPECT_EQ(rpc.code, -32013);
  EXPECT_EQ(rpc.message,
            "keymap.get for korrin:S1: another change to this keyboard's keymap is still running; try again once it "
            "has ended");

  // The waiter that gave up must not have disturbed the holder: once released, the long
  // transaction still reports both the keyboard write and the host copy as done.
  release_write.set();
  auto done = finish(long_one);
  ASSERT_TRUE(done && *done);
  ASSERT_TRUE((*done)->write);
  EXPECT_EQ((*done)->write->kind, dd::KeymapWriteOutcome::Kind::Written);
  EXPECT_EQ((*done)->host_copy.kind, HostCopyOutcome::Kind::Saved);
}

TEST_F(KeymapLockTest, AFreeLockIsTakenWithoutArmingATimer) {
  auto guard = run(lock_device_keymap(kDeviceId, clock));
  ASSERT_TRUE(guard);
  // Checked while the guard is still held, so a timer armed for the wait and left running would be
  // counted here.
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(KeymapLockTest, TransactionsOfTwoKeyboardsDoNotWaitForEachOther) {
  auto other = FakeSession::create(FakeSessionConfig::keyboard("KB-2", "S2"));
  other->snapshot_script.set_default(steps::value(info_with_serial("S2")));
  run(manager->register_session(other));
  // This guard lives to the end of the test, so a lock shared by both keyboards would keep the
  // reconcile below from finishing.
  auto held = run(lock_device_keymap(context, "korrin:S2"));
  ASSERT_TRUE(held);
  keyboard_holds(factory_keymap_document(kDeviceId));
  auto read = run(reconcile());
  ASSERT_TRUE(read && *read) << "korrin:S1 is not held up by korrin:S2's lock";
  EXPECT_TRUE(**read);
}

TEST_F(KeymapLockTest, TheBodyRunsInTheCallersTraceScopeAndLogSpan) {
  auto answer = run(trace::in_trace_scope(
      trace::make_trace_id("op-77"),
      trace::in_span(trace::make_span("ipc", {{"method", "keymap.get"}}), [](asio::any_io_executor executor)
                         -> asio::awaitable<std::expected<std::string, TransactionLost>> {
        // The body passed here does not receive the trace id or the span as an argument; it can
        // see them only if the runner carries the caller's scope over to it.
        co_return co_await run_keymap_transaction<std::string>(
            executor, [](runtime::OneshotSender<std::string> reply) -> asio::awaitable<void> {
              trace::log(platform::LogLevel::Info, kKeymapTarget, "inside the body");
              // A missing scope is sent as a visible text, so the test fails on the comparison
              // with op-77 and not on an absent answer.
              auto id = trace::current_trace_id();
              (void)reply.send(id ? *id : std::string("<none>"));
              co_return;
            });
      }(runtime.executor()))));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "op-77");
  auto lines = logs.with_message("inside the body");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("trace_id"), "op-77");
  EXPECT_EQ(lines[0].field("method"), "keymap.get") << "the caller's span travels with the body";
}

TEST_F(KeymapLockTest, ABodyThatEndsWithoutAnAnswerIsReportedAsLost) {
  auto answer = run(run_keymap_transaction<int>(
      runtime.executor(), [](runtime::OneshotSender<int> reply) -> asio::awaitable<void> {
        // Moving the sender into a local destroys it when the body ends, without a send. The
        // runner has to turn that into an error, or the caller would wait forever.
        auto dropped = std::move(reply);
        co_return;
      }));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), "keymap transaction ended without an answer");

  auto thrown = run(run_keymap_transaction<int>(runtime.executor(),
                                                [](runtime::OneshotSender<int>) -> asio::awaitable<void> {
                                                  throw std::runtime_error("the body failed");
                                                  // Never reached, but the keyword makes the lambda a
                                                  // coroutine, so the exception is raised when the
                                                  // body runs and not when it is called.
                                                  co_return;
                                                }));
  ASSERT_FALSE(thrown) << "a body that fails internally";
}

TEST_F(KeymapLockTest, TheLockIsFreeWhenTheAnswerArrives) {
  keyboard_holds(factory_keymap_document(kDeviceId));
  auto lock = device_keymap_lock(kDeviceId);
  ASSERT_TRUE(lock);
  // The lock is looked at directly after the answer, with no waiting. If the answer were sent
  // before the guard was dropped, the check would fail only now and then, hence the 20 rounds.
  for (int i = 0; i < 20; ++i) {
    auto read = run(reconcile());
    ASSERT_TRUE(read && *read);
    EXPECT_FALSE((*lock)->is_locked()) << "round " << i;
  }
}

}  // namespace
}  // namespace scrivanta::ipc_server::keymap::test
