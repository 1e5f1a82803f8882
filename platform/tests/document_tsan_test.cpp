// The document worker's contract: coalescing, generations, loads from memory, deadlines, failures.

#include "scrivanta/platform/documents/document.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "document_fixture.hpp"
#include "log_capture.hpp"
#include "scrivanta/runtime/runtime.hpp"

namespace scrivanta::platform::persistence {
namespace {

using namespace std::chrono_literals;
using test::FakeFile;
using test::LogCapture;

// Turns a failure of the runtime itself into an exception, which GoogleTest reports as a failed
// test, so callers handle only the operation's own result.
template <class T>
T run(runtime::Runtime& rt, asio::awaitable<T> op) {
  auto r = rt.block_on(std::move(op));
  if (!r) throw std::runtime_error(r.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A channel that closes without a value is mapped to the worker-ended error, so a lost answer
// reads as a failed write and not as a crash.
WriteAnswer answer_of(runtime::Runtime& rt, AnswerReceiver& rx) {
  auto got = run(rt, rx.receive());
  if (!got) return std::unexpected(worker_ended_error("/fake/doc.json"));
  return *got;
}

int count(const std::vector<test::CapturedEvent>& events, std::string_view message) {
  int n = 0;
  for (const auto& e : events) n += e.message == message;
  return n;
}

class DocumentTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  FakeFile file;
  // Members are initialised in the order they are declared, so file has to stay above doc.
  std::shared_ptr<StoredDocument<int>> doc = file.document();

  // Submits from a runtime thread, so that the worker runs on the blocking pool.
  AnswerReceiver submit(int v) {
    return run(rt, [](std::shared_ptr<StoredDocument<int>> d, int v) -> asio::awaitable<AnswerReceiver> {
      co_return d->submit(v);
    }(doc, v));
  }
};

TEST_F(DocumentTest, SavesDuringAWriteAreCoalescedAndAnsweredByGeneration) {
  for (bool first_fails : {false, true}) {
    SCOPED_TRACE(first_fails ? "first write fails" : "first write succeeds");
    FakeFile f;
    auto d = f.document();
    if (first_fails) f.fail_value(1);
    LogCapture logs;
    // The hold must be in place before the first submit, or value 1 could be written before 2 and
    // 3 arrive.
    f.hold_writes(true);
    auto submit = [&](int v) {
      return run(rt, [](std::shared_ptr<StoredDocument<int>> d, int v) -> asio::awaitable<AnswerReceiver> {
        co_return d->submit(v);
      }(d, v));
    };
    auto a1 = submit(1);
    // Makes sure the worker is already inside the write of 1. Without this wait, 1 might still be
    // queued and be replaced by the later values, leaving a single write.
    f.wait_writes_entered(1);
    auto a2 = submit(2);
    // 3 takes the place of 2 in the queue, so three generations lead to only two writes.
    auto a3 = submit(3);
    EXPECT_EQ(d->generation(), 3u);
    f.hold_writes(false);
    auto r1 = answer_of(rt, a1), r2 = answer_of(rt, a2), r3 = answer_of(rt, a3);
    EXPECT_TRUE(r2 && r3) << "both later saves get the outcome of the third value's write";
    EXPECT_TRUE(r1) << (first_fails ? "the failed first write leaves its waiter to the newer write"
                                    : "the first save is answered by its own write");
    auto writes = f.writes();
    ASSERT_EQ(writes.size(), 2u) << "the second value is never written";
    EXPECT_EQ(writes[0].value, 1);
    EXPECT_EQ(writes[1].value, 3);
    EXPECT_EQ(f.stored(), 3);
    // When the first write fails, its waiter is told of the success of value 3, so the log is the
    // only place where that failure appears.
    EXPECT_EQ(count(logs.events(), "a stored document's write failed"), first_fails ? 1 : 0);
  }
}

TEST_F(DocumentTest, LoadDuringASaveComesFromMemoryAndItsReceiptFollowsTheWrite) {
  file.store(7);
  file.hold_writes(true);
  auto saved = submit(8);
  file.wait_writes_entered(1);
  // The receipt is a second receiver for the same write, separate from the one submit returned;
  // both are answered once the hold is lifted.
  auto loaded = run(rt, doc->load_until(doc->clock().now() + 5s, 5s, WithReceipt::yes));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->value, 8) << "the queued value, although the file still holds 7";
  // Zero completed reads show that the value came from the document's memory.
  EXPECT_EQ(file.reads(), 0);
  ASSERT_TRUE(loaded->receipt);
  EXPECT_FALSE(loaded->receipt->is_terminated()) << "the receipt waits for the write";
  file.hold_writes(false);
  EXPECT_TRUE(answer_of(rt, *loaded->receipt));
  EXPECT_TRUE(answer_of(rt, saved));
}

TEST_F(DocumentTest, AFailedWriteIsAnsweredAndTheNextLoadReadsTheFileAgain) {
  file.store(1);
  file.fail_value(2);
  LogCapture logs;
  // A value whose write failed must not linger as the document's content. The file still holds 1,
  // and the load below has to fetch it with a real read.
  auto result = run(rt, doc->save_within(2, 5s));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "io error reading or writing /fake/doc.json: disk full");
  EXPECT_EQ(count(logs.events(), "a stored document's write failed"), 0) << "its waiter received the failure";
  auto loaded = run(rt, doc->load_within(5s));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, 1);
  EXPECT_EQ(file.reads(), 1);
}

TEST_F(DocumentTest, ALoadPastItsDeadlineIsSlowAndTheWorkerReadsNothingForIt) {
  file.store(4);
  file.hold_reads(true);
  // A first load keeps the worker busy reading.
  auto first = rt.block_on([](std::shared_ptr<StoredDocument<int>> d)
                               -> asio::awaitable<runtime::Task<std::expected<std::optional<int>, PersistenceStatus>>> {
    // Hands back the spawned task instead of awaiting it, so block_on returns while the load is
    // still stuck in the held read.
    co_return runtime::spawn(co_await asio::this_coro::executor, d->load_within(60s));
  }(doc));
  ASSERT_TRUE(first);
  file.wait_reads_entered(1);
  // The deadline is already reached on arrival. The separate 5s is the duration quoted in the
  // error text, which is why the message says "within 5s" although hardly any time went by.
  auto late = run(rt, doc->load_until(doc->clock().now(), 5s));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "the stored document at /fake/doc.json couldn't be read within 5s");
  file.hold_reads(false);
  auto answered = run(rt, first->join());
  // Two results are unwrapped here, the join's and the load's own; what remains is the optional
  // value.
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ(**answered, 4);
  while (doc->worker_running()) std::this_thread::yield();
  // Checked only after the worker has stopped, when no late read can follow and change the count.
  EXPECT_EQ(file.reads(), 1) << "the abandoned load caused no second read";
}

TEST_F(DocumentTest, TheWorkerEndsWhenIdleAndStartsAgainOnDemand) {
  EXPECT_FALSE(doc->worker_running()) << "a document nobody touches has no worker";
  EXPECT_TRUE(run(rt, doc->save_within(1, 5s)));
  while (doc->worker_running()) std::this_thread::yield();
  // The worker has ended by now, so this save succeeds only if a new one is started.
  EXPECT_TRUE(run(rt, doc->save_within(2, 5s)));
  EXPECT_EQ(file.stored(), 2);
}

TEST_F(DocumentTest, SubmitOutsideARuntimeWritesBeforeItReturns) {
  // The calling thread belongs to no runtime, so the write is done inside submit itself. The
  // answer is therefore already in the channel and try_receive finds it without waiting.
  auto rx = doc->submit(5);
  EXPECT_EQ(file.stored(), 5);
  auto got = rx.try_receive();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
}

TEST_F(DocumentTest, ASaveThatCannotTakeTheGateInTimeQueuesNothing) {
  // Keeping this result alive keeps the gate taken. save_within needs the same gate, so its 1 ms
  // runs out first.
  auto held = run(rt, doc->lock_within(doc->clock().now() + 5s, 5s));
  ASSERT_TRUE(held);
  auto result = run(rt, doc->save_within(9, 1ms));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "the stored document at /fake/doc.json couldn't be read within 1ms");
  // Generation 0 shows that the value never reached the queue. Running out of time at the gate
  // thus leaves nothing behind, unlike running out after submit, where the write goes on.
  EXPECT_EQ(doc->generation(), 0u);
  EXPECT_TRUE(file.writes().empty());
}

TEST_F(DocumentTest, ASaveNotAnsweredByItsDeadlineIsPendingAndGoesOn) {
  file.hold_writes(true);
  auto result = run(rt, [](std::shared_ptr<StoredDocument<int>> d) -> asio::awaitable<SaveResult> {
    auto gate = co_await d->lock_within(d->clock().now() + 5s, 5s);
    auto rx = d->submit(3);
    gate->unlock();
    // The writer is held and the deadline is now, so the answer can't arrive in time and the
    // result is reliably a pending save.
    co_return co_await d->await_answer_until(std::move(rx), d->clock().now());
  }(doc));
  ASSERT_TRUE(result);
  auto* pending = std::get_if<PendingSave>(&*result);
  ASSERT_TRUE(pending && pending->is_pending());
  file.hold_writes(false);
  EXPECT_TRUE(run(rt, pending->wait()));
  EXPECT_EQ(file.stored(), 3);
}

TEST_F(DocumentTest, FollowingAPendingSave) {
  LogCapture logs;
  // Outside a runtime only a warning.
  PendingSave outside("/fake/doc.json", doc->submit(1));
  // The save is already written at this point, since submit outside a runtime finishes first; only
  // the follow-up is given up.
  outside.follow({});
  EXPECT_EQ(count(logs.events(), "a pending save can't be followed outside a runtime"), 1);

  // Inside, a failure is logged and the recovery runs.
  file.fail_value(2);
  // Held before the submit, so that the save is still unanswered when follow is called.
  file.hold_writes(true);
  std::atomic<bool> recovered{false};
  run(rt, [](std::shared_ptr<StoredDocument<int>> d, std::atomic<bool>& flag) -> asio::awaitable<void> {
    PendingSave pending(d->path(), d->submit(2));
    pending.follow([&flag]() -> asio::awaitable<void> {
      flag = true;
      co_return;
    });
    // The local PendingSave is destroyed here while its write is still held, so the follow-up has
    // to live on without it.
    co_return;
  }(doc, recovered));
  file.hold_writes(false);
  while (!recovered) std::this_thread::yield();
  // Counting right after the recovery flag is seen relies on the message being logged before the
  // recovery runs.
  EXPECT_EQ(count(logs.events(),
                  "a stored document's write failed after its save was answered; announcing what the store holds"),
            1);
}

TEST_F(DocumentTest, WatchingAPendingSaveHandsBackTheFollowUpTask) {
  struct Case {
    const char* name;
    bool fails;
  };
  for (const Case& c : {Case{"a late success", false}, Case{"a late failure", true}}) {
    SCOPED_TRACE(c.name);
    FakeFile f;
    auto d = f.document();
    LogCapture logs;
    if (c.fails) f.fail_value(4);
    f.hold_writes(true);
    std::atomic<int> recovered{0};
    auto task = run(rt,
                    [](std::shared_ptr<StoredDocument<int>> d,
                       std::atomic<int>& runs) -> asio::awaitable<std::optional<runtime::Task<void>>> {
                      PendingSave pending(d->path(), d->submit(4));
                      // Unlike follow, watch returns the follow-up's task, so the test can join it
                      // and needs no polling loop.
                      co_return pending.watch([&runs]() -> asio::awaitable<void> {
                        ++runs;
                        co_return;
                      });
                    }(d, recovered));
    ASSERT_TRUE(task.has_value());
    f.hold_writes(false);
    auto joined = rt.block_on(task->join());
    ASSERT_TRUE(joined.has_value());
    // The follow-up has ended by now, so a count of 0 after a late success is final and not merely
    // early.
    EXPECT_EQ(recovered, c.fails ? 1 : 0);
    EXPECT_EQ(count(logs.events(),
                    "a stored document's write failed after its save was answered; announcing what the store holds"),
              c.fails ? 1 : 0);
  }
  // A save that needs no waiting starts nothing; outside a runtime only the warning.
  LogCapture logs;
  // A default PendingSave has nothing to wait for, so it gives neither a task nor a warning. That
  // is why two calls leave only one warning below.
  EXPECT_FALSE(PendingSave().watch({}).has_value());
  PendingSave outside("/fake/doc.json", doc->submit(1));
  EXPECT_FALSE(outside.watch({}).has_value());
  EXPECT_EQ(count(logs.events(), "a pending save can't be followed outside a runtime"), 1);
}

TEST_F(DocumentTest, EngineErrors) {
  // An exception from the callback reaches the caller as an ordinary io error with a fixed text;
  // the exception's own message isn't part of it.
  file.throw_on_write(true);
  auto result = run(rt, doc->save_within(1, 5s));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "io error reading or writing /fake/doc.json: the document's reader or writer panicked");
  file.throw_on_read(true);
  auto loaded = run(rt, doc->load_within(5s));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(),
            "io error reading or writing /fake/doc.json: the document's reader or writer panicked");

  // The sender is moved into an inner scope and destroyed there unused, which closes the channel.
  // Waiting on it must then end with an error and not hang.
  auto [sender, receiver] = runtime::make_oneshot<WriteAnswer>();
  { auto dropped = std::move(sender); }
  PendingSave orphan("/fake/doc.json", std::move(receiver));
  auto waited = run(rt, orphan.wait());
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().display(),
            "io error reading or writing /fake/doc.json: the document's worker ended without an answer");
}

TEST_F(DocumentTest, AFailedReadAnswersEveryReaderOfTheBatch) {
  file.fail_reads(true);
  // The refusal raised inside the fake reader reaches the caller with its own text kept after the
  // path.
  auto loaded = run(rt, doc->load_within(5s));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), "io error reading or writing /fake/doc.json: read refused");
}

}  // namespace
}  // namespace scrivanta::platform::persistence
