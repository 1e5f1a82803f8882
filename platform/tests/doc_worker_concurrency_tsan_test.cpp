// Many concurrent read-modify-write saves and loads of one document, some of them already past
// their deadline: afterwards the file holds the last accepted save, every waiter got the outcome of
// a write that covers its own save, and nothing hung. Runs under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "document_fixture.hpp"
#include "scrivanta/platform/documents/document.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::platform::persistence {
namespace {

using namespace std::chrono_literals;
using Doc = std::shared_ptr<StoredDocument<int>>;

// Final outcome of one accepted save. ok is false both when waiting for the answer gave an error
// and when the write itself was reported as failed.
struct Answered {
  int seq;
  bool ok;
};

// Shared by all the writer and reader coroutines, which run on several threads, so they touch the
// fields only under the mutex. No lock is held across a co_await, because a coroutine may resume
// on another thread. The test reads the fields without the lock only after every task is joined.
struct Record {
  std::mutex mutex;
  std::vector<Answered> answered;
  std::set<int> submitted;
  std::vector<std::optional<int>> loaded;
  // Calls that ended in an error, split by whether their deadline had already passed when they
  // began. The second count has to finish at 0.
  int slow_past_deadline = 0;
  int slow_with_time = 0;
};

// One read-modify-write under the gate; the number a save stores is drawn under the gate, so it grows
// with the save's generation.
asio::awaitable<void> rmw(Doc doc, std::atomic<int>& counter, Record& record, runtime::Clock::duration wait) {
  const auto deadline = doc->clock().now() + wait;
  // A wait of zero puts the deadline at the present moment, so the call is late before it even
  // asks for the gate.
  const bool past = wait <= 0s;
  auto gate = co_await doc->lock_within(deadline, wait);
  if (!gate) {
    std::lock_guard l(record.mutex);
    (past ? record.slow_past_deadline : record.slow_with_time)++;
    co_return;
  }
  auto current = co_await doc->load_until(deadline, wait, WithReceipt::yes);
  if (!current) {
    std::lock_guard l(record.mutex);
    (past ? record.slow_past_deadline : record.slow_with_time)++;
    co_return;
  }
  const int seq = ++counter;
  // Submitting before the unlock keeps the numbers in queue order. If one writer drew 5 and
  // another drew 6 and submitted first, 5 could be written after 6 and the ordering check at the
  // end would fail.
  auto rx = doc->submit(seq);
  {
    std::lock_guard l(record.mutex);
    record.submitted.insert(seq);
  }
  // The answer is awaited outside the gate, so other saves can queue meanwhile and share one
  // write.
  gate->unlock();
  auto result = co_await doc->await_answer_until(std::move(rx), deadline);
  bool ok = false;
  if (result) {
    // A save still unanswered at its deadline comes back as a PendingSave. Waiting on it without a
    // limit gives each accepted save a definite outcome to record.
    if (auto* pending = std::get_if<PendingSave>(&*result))
      ok = static_cast<bool>(co_await pending->wait());
    else
      ok = true;
  }
  std::lock_guard l(record.mutex);
  record.answered.push_back({seq, ok});
}

asio::awaitable<void> reader(Doc doc, Record& record, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    // Rounds 0, 3, 6 and so on begin 1 ms past their deadline, which makes 20 late loads in 60
    // rounds.
    const bool past = i % 3 == 0;
    std::expected<std::optional<int>, PersistenceStatus> r;
    if (past) {
      auto l = co_await doc->load_until(doc->clock().now() - 1ms, 0s);
      if (l)
        r = std::move(l->value);
      else
        r = std::unexpected(std::move(l.error()));
    } else {
      r = co_await doc->load_within(60s);
    }
    std::lock_guard l(record.mutex);
    if (r)
      record.loaded.push_back(*r);
    else
      (past ? record.slow_past_deadline : record.slow_with_time)++;
  }
}

asio::awaitable<void> writer(Doc doc, std::atomic<int>& counter, Record& record, int rounds, int id) {
  // A quarter of the rounds get an expired deadline, and adding id shifts them between writers:
  // writer 0 is late at i = 0, 4, 8 and writer 1 at i = 3, 7, 11.
  for (int i = 0; i < rounds; ++i) co_await rmw(doc, counter, record, (i + id) % 4 == 0 ? 0s : 60s);
}

TEST(DocumentConcurrency, ManySavesAndLoadsOfOneDocument) {
  runtime::Runtime rt({.worker_threads = 4, .blocking_threads = 3});
  test::FakeFile file;
  // Writes of 3, 8, 13 and so on fail, so failures stay mixed with successes for the whole run.
  file.fail_when([](int v) { return v % 5 == 3; });
  Doc doc = file.document();
  std::atomic<int> counter{0};
  Record record;

  // The state is passed as parameters because a coroutine frame keeps its parameters, whereas
  // captures would stay behind in the lambda object.
  auto all = rt.block_on([](Doc doc, std::atomic<int>& counter, Record& record) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<runtime::Task<void>> tasks;
    for (int id = 0; id < 12; ++id) tasks.push_back(runtime::spawn(ex, writer(doc, counter, record, 40, id)));
    for (int id = 0; id < 6; ++id) tasks.push_back(runtime::spawn(ex, reader(doc, record, 60)));
    for (auto& t : tasks) (void)co_await t.join();
  }(doc, counter, record));
  ASSERT_TRUE(all);

  // A last save that succeeds.
  file.fail_when({});
  ASSERT_TRUE(rt.block_on(rmw(doc, counter, record, 60s)));
  // No other task is left to draw a number, so the counter still holds the one this last save
  // drew.
  const int last = counter.load();

  EXPECT_EQ(file.stored(), last) << "the file holds the last accepted save";
  EXPECT_GT(record.slow_past_deadline, 0);
  // At least one save must have been told of a failure, otherwise the failure branch of the loop
  // below would prove nothing.
  EXPECT_TRUE(std::any_of(record.answered.begin(), record.answered.end(), [](const auto& a) { return !a.ok; }));
  EXPECT_EQ(record.slow_with_time, 0) << "only calls already past their deadline may be slow";
  ASSERT_EQ(record.answered.size(), record.submitted.size()) << "every accepted save got an answer";

  const auto writes = file.writes();
  // Strictly rising values also make the searches below valid: the first write with a value of at
  // least seq is the earliest one that covers that save.
  for (std::size_t i = 1; i < writes.size(); ++i)
    ASSERT_LT(writes[i - 1].value, writes[i].value) << "no value is written after a newer one";
  EXPECT_LT(writes.size(), record.submitted.size() + 1);

  // A write of value v covers each save numbered up to v. With writes 7 (ok), 8 (failed) and 9
  // (ok), save 8 may be told it failed, since 8 comes before the success at 9. Save 7 may not: its
  // first covering write succeeded, so the range searched for a failure is empty.
  for (const auto& a : record.answered) {
    // The writes that cover this save, in the order they happened.
    auto first_cover = std::find_if(writes.begin(), writes.end(), [&](const auto& w) { return w.value >= a.seq; });
    ASSERT_NE(first_cover, writes.end()) << "save " << a.seq << " was answered without a write covering it";
    // When no covering write succeeded this is the end iterator, and the failure search then takes
    // in all the later writes.
    auto first_success = std::find_if(first_cover, writes.end(), [](const auto& w) { return w.ok; });
    if (a.ok) {
      EXPECT_NE(first_success, writes.end()) << "save " << a.seq << " was told it succeeded";
    } else {
      const bool failure_before_success = std::any_of(first_cover, first_success, [](const auto& w) { return !w.ok; });
      EXPECT_TRUE(failure_before_success)
          << "save " << a.seq << " was told it failed though a covering write succeeded first";
    }
  }
  // An empty load is accepted, because the file holds nothing until the first successful write.
  for (const auto& v : record.loaded) {
    if (v) {
      EXPECT_TRUE(record.submitted.contains(*v)) << "a load returned " << *v << ", which nobody saved";
    }
  }
}

}  // namespace
}  // namespace scrivanta::platform::persistence
