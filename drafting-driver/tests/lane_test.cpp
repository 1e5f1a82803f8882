#include "scrivanta/drafting_driver/lane.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task_local.hpp"
#include "scrivanta/testing/child_process.hpp"

namespace scrivanta::drafting_driver::drafts_lane {
namespace {

using runtime::ManualClock;
using runtime::Runtime;
using runtime::Task;
using runtime::TaskErrorKind;

using testing::eventually;

// A drafting device whose every answer the test gives by hand: requests queue up in the order they
// were sent, each waiting until the test answers it.
class ScriptedDevice {
 public:
  ProcSender sender() {
    return [this](std::uint16_t proc, std::vector<std::uint8_t> body, Clock::duration deadline) {
      return request(proc, std::string(body.begin(), body.end()), deadline);
    };
  }

  // The sender (the body's name) of the oldest request not answered yet, once there is one.
  std::string next_request() {
    if (!eventually([this] { return pending_count() > 0; })) {
      ADD_FAILURE() << "no request came";
      return {};
    }
    std::lock_guard lock(mutex_);
    return pending_.front().from;
  }

  // Answers the oldest request, with an answer body or an error text.
  void answer(std::expected<std::string, std::string> outcome = std::string("ok")) {
    ASSERT_TRUE(eventually([this] { return pending_count() > 0; })) << "no request to answer";
    Pending request;
    {
      std::lock_guard lock(mutex_);
      request = std::move(pending_.front());
      pending_.pop_front();
    }
    if (outcome) {
      (void)request.answer.send(std::make_shared<const std::vector<std::uint8_t>>(outcome->begin(), outcome->end()));
    } else {
      (void)request.answer.send(std::unexpected(device_driver::device_error(outcome.error())));
    }
  }

  std::size_t pending_count() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }
  // Every request sent so far, by sender, in order.
  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<Clock::duration> deadlines() const {
    std::lock_guard lock(mutex_);
    return deadlines_;
  }

 private:
  struct Pending {
    std::string from;
    runtime::OneshotSender<OpResult<ProcAnswer>> answer;
  };

  asio::awaitable<OpResult<ProcAnswer>> request(std::uint16_t, std::string from, Clock::duration deadline) {
    auto [sender, receiver] = runtime::make_oneshot<OpResult<ProcAnswer>>();
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(from);
      deadlines_.push_back(deadline);
      pending_.push_back(Pending{std::move(from), std::move(sender)});
    }
    auto answer = co_await receiver.receive();
    if (!answer) co_return std::unexpected(device_driver::device_error("the scripted device went away"));
    co_return std::move(*answer);
  }

  mutable std::mutex mutex_;
  std::deque<Pending> pending_;
  std::vector<std::string> sent_;
  std::vector<Clock::duration> deadlines_;
};

// What the scripted bodies did, in order.
class Journal {
 public:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(const std::string& line) const {
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

enum class OnFailedAnswer { Stop, Continue };
enum class Throws { No, AfterFirstAnswer };

struct Script {
  std::string name;
  int requests = 1;
  OnFailedAnswer on_failed = OnFailedAnswer::Stop;
  Throws throws = Throws::No;
};

// A request body as the drafts operations write theirs: a safe point before every request, the
// activity marked after every answer.
asio::awaitable<OpResult<int>> scripted_body(LaneCall call, Script script, std::shared_ptr<Journal> journal) {
  int answered = 0;
  for (int i = 0; i < script.requests; ++i) {
    auto stepped = co_await yield_to_foreground(call.call);
    if (!stepped) {
      journal->add(script.name + " stopped: " + stepped.error().text);
      co_return std::unexpected(stepped.error());
    }
    if (*stepped) journal->add(script.name + " came back");
    auto answer = co_await lane_request(call, 84, std::vector<std::uint8_t>(script.name.begin(), script.name.end()));
    if (!answer) {
      journal->add(script.name + " answer failed: " + answer.error().text);
      if (script.on_failed == OnFailedAnswer::Stop) co_return std::unexpected(answer.error());
      continue;
    }
    call.call->mark_activity();
    ++answered;
    if (script.throws == Throws::AfterFirstAnswer) throw std::runtime_error("body broke");
  }
  journal->add(script.name + " done");
  co_return answered;
}

class DraftsLaneTest : public ::testing::Test {
 protected:
  Runtime runtime{{.worker_threads = 4, .blocking_threads = 1}};
  ManualClock clock;
  std::shared_ptr<DraftsLane> lane = DraftsLane::create(clock);
  ScriptedDevice device;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  DraftsTimings timings;

  DraftsOperation operation(std::string label, LaneQueue queue) {
    return standard_operation(timings, "drafts", kDraftsCapabilityBit, std::move(label), queue);
  }

  Task<OpResult<int>> start(Script script, DraftsOperation op, std::uint64_t bits = kDraftsCapabilityBit) {
    auto body = [script, journal = journal](LaneCall call) { return scripted_body(std::move(call), script, journal); };
    return runtime::spawn(runtime, run_drafts_operation<int>(lane, bits, std::move(op), device.sender(), body));
  }

  template <typename T>
  typename Task<T>::Result join(Task<T>& task) {
    auto outcome = runtime.block_on(task.join());
    if (!outcome) return std::unexpected(outcome.error());
    return std::move(*outcome);
  }

  // The number of answers the operation's body got, once it has ended well.
  int answered(Task<OpResult<int>>& task) {
    auto outcome = join(task);
    if (!outcome) {
      ADD_FAILURE() << outcome.error().message();
      return -1;
    }
    if (!*outcome) {
      ADD_FAILURE() << outcome->error().text;
      return -1;
    }
    return **outcome;
  }

  // Waits until the lane's queues read as given.
  void expect_queues(std::vector<std::uint64_t> foreground, std::vector<std::uint64_t> background) {
    EXPECT_TRUE(eventually([&] {
      auto view = lane->view();
      return view.foreground == foreground && view.background == background;
    })) << "queues never became the expected ones";
  }

  void expect_lane_free() {
    EXPECT_TRUE(eventually([&] {
      auto view = lane->view();
      return !view.held && view.foreground.empty() && view.background.empty();
    })) << "the lane was never given back";
  }

  void wait_for_sleepers(std::size_t count) { ASSERT_TRUE(runtime.block_on(clock.wait_for_sleepers(count))); }
};

TEST_F(DraftsLaneTest, ForegroundWaitersRunBeforeBackgroundOnesInArrivalOrder) {
  auto a = start({"A"}, operation("draft get", LaneQueue::Foreground));
  EXPECT_EQ(device.next_request(), "A");
  auto b = start({"B"}, operation("drafts list", LaneQueue::Background));
  expect_queues({}, {2});
  auto c = start({"C"}, operation("draft head", LaneQueue::Foreground));
  expect_queues({3}, {2});
  auto d = start({"D"}, operation("drafts list", LaneQueue::Background));
  expect_queues({3}, {2, 4});
  auto e = start({"E"}, operation("draft get", LaneQueue::Foreground));
  expect_queues({3, 5}, {2, 4});

  // No clock moves below: each waiter starts as soon as the one before it has finished.
  for (const char* next : {"C", "E", "B", "D"}) {
    device.answer();
    EXPECT_EQ(device.next_request(), next);
  }
  device.answer();
  for (auto* task : {&a, &b, &c, &d, &e}) EXPECT_EQ(answered(*task), 1);
  EXPECT_EQ(device.sent(), (std::vector<std::string>{"A", "C", "E", "B", "D"}));
  EXPECT_EQ(device.deadlines(), std::vector<Clock::duration>(5, 2s));
  expect_lane_free();
}

TEST_F(DraftsLaneTest, BackgroundHolderStepsAsideWithGrowingPauses) {
  auto listing = start({"L", 5}, operation("drafts list", LaneQueue::Background));
  EXPECT_EQ(device.next_request(), "L");
  auto other = start({"B"}, operation("drafts list", LaneQueue::Background));
  expect_queues({}, {2});

  // A foreground get arrives: at the listing's next safe point it runs, then the listing goes on,
  // ahead of the background caller that waited all along.
  auto first = start({"G1"}, operation("draft get", LaneQueue::Foreground));
  expect_queues({3}, {2});
  device.answer();
  EXPECT_EQ(device.next_request(), "G1");
  expect_queues({}, {4, 2});
  device.answer();
  EXPECT_EQ(device.next_request(), "L");
  EXPECT_EQ(answered(first), 1);

  // Within 250 ms of getting the lane back the listing does not step aside again.
  auto second = start({"G2"}, operation("draft get", LaneQueue::Foreground));
  expect_queues({5}, {2});
  device.answer();
  EXPECT_EQ(device.next_request(), "L");
  clock.advance(250ms);
  device.answer();
  EXPECT_EQ(device.next_request(), "G2");
  expect_queues({}, {6, 2});
  device.answer();
  EXPECT_EQ(device.next_request(), "L");
  EXPECT_EQ(answered(second), 1);

  // The pause after the second step-aside is 500 ms: 250 ms is not enough.
  auto third = start({"G3"}, operation("draft get", LaneQueue::Foreground));
  expect_queues({7}, {2});
  clock.advance(250ms);
  device.answer();
  EXPECT_EQ(device.next_request(), "L");
  device.answer();
  EXPECT_EQ(device.next_request(), "G3");
  device.answer();
  EXPECT_EQ(device.next_request(), "B");
  device.answer();

  EXPECT_EQ(answered(listing), 5);
  EXPECT_EQ(answered(third), 1);
  EXPECT_EQ(answered(other), 1);
  EXPECT_EQ(device.sent(), (std::vector<std::string>{"L", "G1", "L", "L", "G2", "L", "L", "G3", "B"}));
  EXPECT_EQ(journal->lines(), (std::vector<std::string>{"G1 done", "L came back", "G2 done", "L came back", "L done",
                                                        "G3 done", "B done"}));
  expect_lane_free();
}

TEST_F(DraftsLaneTest, WaiterGivesUpAfterTheLaneWaitWithTheBusyText) {
  auto holder = start({"H"}, operation("draft get", LaneQueue::Foreground));
  EXPECT_EQ(device.next_request(), "H");
  auto waiter = start({"W"}, operation("draft head", LaneQueue::Foreground));
  expect_queues({2}, {});
  wait_for_sleepers(1);
  clock.advance(185s - 1ms);
  EXPECT_FALSE(waiter.is_finished());
  clock.advance(1ms);
  auto outcome = join(waiter);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(
      outcome->error(),
      device_driver::message_error(
          "draft head: the device was still busy with other drafts requests after 185.0 s; nothing was sent to it"));
  expect_queues({}, {});
  EXPECT_EQ(lane->view().holder, 1u);
  device.answer();
  EXPECT_EQ(answered(holder), 1);
  EXPECT_EQ(device.sent(), std::vector<std::string>{"H"});
  expect_lane_free();
}

TEST_F(DraftsLaneTest, BusyTextWritesTheWaitWithOneDecimal) {
  struct Case {
    Clock::duration wait;
    std::string text;
  };
  const std::vector<Case> cases = {
      {185s, "draft put: the device was still busy with other drafts requests after 185.0 s; nothing was sent to it"},
      {120s, "draft put: the device was still busy with other drafts requests after 120.0 s; nothing was sent to it"},
      {2500ms, "draft put: the device was still busy with other drafts requests after 2.5 s; nothing was sent to it"},
  };
  auto held = runtime.block_on(acquire_lane(lane, "draft get", LaneQueue::Foreground, 1s));
  ASSERT_TRUE(held && *held);
  for (const auto& c : cases) {
    auto waiting = runtime::spawn(runtime, acquire_lane(lane, "draft put", LaneQueue::Background, c.wait));
    wait_for_sleepers(1);
    clock.advance(c.wait);
    auto outcome = join(waiting);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().text, c.text);
    expect_queues({}, {});
  }
}

TEST_F(DraftsLaneTest, CallerGivingUpLeavesTheExchangeToFinishAndTheBodyStopsAtItsCheckpoint) {
  auto get = start({"G", 2}, operation("draft get", LaneQueue::Foreground));
  EXPECT_EQ(device.next_request(), "G");
  // A caller that gives up while it waits for the lane leaves nothing behind and starts no body.
  auto queued = start({"Q"}, operation("draft head", LaneQueue::Foreground));
  expect_queues({2}, {});
  queued.abort();
  EXPECT_EQ(join(queued).error().kind, TaskErrorKind::Cancelled);
  expect_queues({}, {});

  get.abort();
  EXPECT_EQ(join(get).error().kind, TaskErrorKind::Cancelled);
  EXPECT_TRUE(lane->view().held);  // the body still runs under the grant
  device.answer();                 // the answer in flight is still received
  EXPECT_TRUE(eventually(
      [&] { return journal->has("G stopped: draft get: the caller stopped waiting; nothing more was sent"); }));
  expect_lane_free();
  EXPECT_EQ(device.sent(), std::vector<std::string>{"G"});
}

TEST_F(DraftsLaneTest, SilentDeviceEndsTheBodyWithTheIdleText) {
  auto get = start({"G", 4, OnFailedAnswer::Continue}, operation("draft get", LaneQueue::Foreground));
  EXPECT_EQ(device.next_request(), "G");
  device.answer();
  EXPECT_EQ(device.next_request(), "G");
  clock.advance(30s);
  device.answer(std::unexpected(std::string("proc 84: no answer")));
  // Exactly 30 s passes the checkpoint: the body sends its third request.
  EXPECT_EQ(device.next_request(), "G");
  clock.advance(1ms);
  device.answer(std::unexpected(std::string("proc 84: no answer")));
  auto outcome = join(get);
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().text,
            "draft get: stopped after 30 s with nothing received, not finished; nothing more was sent");
  EXPECT_EQ(device.sent().size(), 3u);
  expect_lane_free();
}

TEST_F(DraftsLaneTest, SteppedAsideCallFailsWhenTheLaneDoesNotComeBackInItsRemainingTime) {
  auto listing = start({"L", 2}, operation("drafts list", LaneQueue::Background));
  EXPECT_EQ(device.next_request(), "L");
  auto get = start({"G"}, operation("draft get", LaneQueue::Foreground));
  expect_queues({2}, {});
  clock.advance(10s);
  device.answer();  // the listing's activity is now; its idle limit binds (30 s against 170 s)
  EXPECT_EQ(device.next_request(), "G");
  expect_queues({}, {3});
  wait_for_sleepers(1);
  clock.advance(30s);
  auto listed = join(listing);
  ASSERT_TRUE(listed);
  ASSERT_FALSE(*listed);
  EXPECT_EQ(listed->error().text,
            "drafts list: stopped after 30 s with nothing received, not finished; nothing more was sent");
  expect_queues({}, {});
  EXPECT_EQ(lane->view().holder, 2u);
  device.answer();
  EXPECT_EQ(answered(get), 1);
  expect_lane_free();
}

TEST_F(DraftsLaneTest, WaiterTimingOutAsTheLaneIsHandedToItNeverKeepsTheLane) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    auto held = runtime.block_on(acquire_lane(lane, "draft get", LaneQueue::Foreground, 1s));
    ASSERT_TRUE(held && *held);
    auto holder = std::move(**held);
    const auto first_ticket = lane->view().last_ticket + 1;
    auto first = runtime::spawn(runtime, acquire_lane(lane, "draft get", LaneQueue::Foreground, 10s));
    expect_queues({first_ticket}, {});
    auto second = runtime::spawn(runtime, acquire_lane(lane, "draft list", LaneQueue::Background, 1h));
    expect_queues({first_ticket}, {first_ticket + 1});
    wait_for_sleepers(2);
    // The first waiter's time runs out while the holder gives the lane back.
    std::thread release([&] { holder.reset(); });
    clock.advance(10s);
    release.join();
    auto first_outcome = join(first);
    ASSERT_TRUE(first_outcome);
    if (*first_outcome) first_outcome->value().reset();  // a grant that came in time goes back at once
    ASSERT_TRUE(eventually([&] { return second.is_finished(); })) << "the lane stayed with the departed waiter";
    auto second_outcome = join(second);
    ASSERT_TRUE(second_outcome);
    ASSERT_TRUE(*second_outcome) << second_outcome->error().text;
    EXPECT_EQ(lane->view(), (DraftsLane::View{true, first_ticket + 1, {}, {}, first_ticket + 1}));
    second_outcome->value().reset();
    EXPECT_FALSE(lane->view().held);
  }
}

TEST_F(DraftsLaneTest, MissingCapabilityFailsAtOnceWithoutTouchingTheLane) {
  struct Case {
    std::string_view capability;
    std::uint64_t bit;
    std::uint64_t session_bits;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"drafts", kDraftsCapabilityBit, 0, "device firmware does not advertise drafts"},
      {"drafts", kDraftsCapabilityBit, kDraftsMutateCapabilityBit | kDraftsOpenCapabilityBit,
       "device firmware does not advertise drafts"},
      {"drafts-mutate", kDraftsMutateCapabilityBit, kDraftsCapabilityBit,
       "device firmware does not advertise drafts-mutate"},
      {"drafts-open", kDraftsOpenCapabilityBit, kDraftsCapabilityBit | kDraftsMutateCapabilityBit,
       "device firmware does not advertise drafts-open"},
  };
  auto held = runtime.block_on(acquire_lane(lane, "draft get", LaneQueue::Foreground, 1s));
  ASSERT_TRUE(held && *held);
  const auto before = lane->view();
  for (const auto& c : cases) {
    auto op = standard_operation(timings, c.capability, c.bit, "draft open", LaneQueue::Foreground);
    auto task = start({"X"}, std::move(op), c.session_bits);
    auto outcome = join(task);
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error(),
              (device_driver::OperationError{device_driver::OperationErrorKind::Unsupported, c.text}));
    EXPECT_EQ(lane->view(), before);
  }
  EXPECT_TRUE(device.sent().empty());
}

TEST_F(DraftsLaneTest, ExceptionInTheBodyIsRaisedInTheOperationAndTheLaneIsGivenBack) {
  auto get =
      start({"G", 2, OnFailedAnswer::Stop, Throws::AfterFirstAnswer}, operation("draft get", LaneQueue::Foreground));
  EXPECT_EQ(device.next_request(), "G");
  device.answer();
  auto outcome = join(get);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, TaskErrorKind::Failed);
  EXPECT_EQ(outcome.error().message(), "task failed: body broke");
  expect_lane_free();
}

// Stands for the caller's trace scope, which the body must see as the caller does.
const runtime::TaskLocal<std::string> caller_scope;

asio::awaitable<OpResult<int>> scope_reading_body(LaneCall, std::shared_ptr<Journal> journal) {
  auto scope = caller_scope.get();
  journal->add(scope ? *scope : "no scope");
  co_return 0;
}

TEST_F(DraftsLaneTest, BodyRunsInTheCallersTaskLocalScope) {
  auto body = [journal = journal](LaneCall call) { return scope_reading_body(std::move(call), journal); };
  auto op = run_drafts_operation<int>(lane, kDraftsCapabilityBit, operation("draft get", LaneQueue::Foreground),
                                      device.sender(), body);
  auto outcome = runtime.block_on(caller_scope.scope(std::make_shared<const std::string>("trace 7f3a"), std::move(op)));
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_EQ(journal->lines(), std::vector<std::string>{"trace 7f3a"});
  expect_lane_free();
}

TEST_F(DraftsLaneTest, ShouldYieldTellsWhetherTheCallWouldStepAside) {
  auto background = runtime.block_on(acquire_lane(lane, "drafts list", LaneQueue::Background, 1s));
  ASSERT_TRUE(background && *background);
  auto call = new_call_record(clock, "drafts list", clock.now(), 180s, 30s, std::move(**background));
  EXPECT_FALSE(should_yield(*call));  // nobody waits
  auto get = runtime::spawn(runtime, acquire_lane(lane, "draft get", LaneQueue::Foreground, 1h));
  expect_queues({2}, {});
  EXPECT_TRUE(should_yield(*call));
  // Without a grant, or under a foreground grant, a call never steps aside.
  auto ungranted = new_call_record(clock, "draft get", clock.now(), 180s, 30s, nullptr);
  EXPECT_FALSE(should_yield(*ungranted));
  auto not_stepped = runtime.block_on(yield_to_foreground(ungranted));
  ASSERT_TRUE(not_stepped && *not_stepped);
  EXPECT_FALSE(**not_stepped);

  auto stepping = runtime::spawn(runtime, yield_to_foreground(call));
  auto handed = join(get);
  ASSERT_TRUE(handed && *handed);
  EXPECT_FALSE(should_yield(*call));  // stepped aside: it is waiting, not holding
  const auto foreground_ticket = (**handed)->view().ticket;
  EXPECT_EQ(lane->view().holder, foreground_ticket);
  EXPECT_FALSE(call->grant()->view().held);
  handed->value().reset();
  auto stepped = join(stepping);
  ASSERT_TRUE(stepped && *stepped);
  EXPECT_TRUE(**stepped);
  const auto grant = call->grant()->view();
  EXPECT_TRUE(grant.held);
  EXPECT_EQ(grant.ticket, 3u);
  EXPECT_EQ(grant.step_asides, 1u);
  EXPECT_EQ(grant.next_step_aside, clock.now() + 250ms);

  // A foreground waiter again, but the pause is not over.
  auto another = runtime::spawn(runtime, acquire_lane(lane, "draft get", LaneQueue::Foreground, 1h));
  expect_queues({4}, {});
  EXPECT_FALSE(should_yield(*call));
  clock.advance(250ms);
  EXPECT_TRUE(should_yield(*call));
  another.abort();
  (void)join(another);
}

TEST_F(DraftsLaneTest, StepAsidePausesDoubleUpTo16384Seconds) {
  auto background = runtime.block_on(acquire_lane(lane, "drafts list", LaneQueue::Background, 1s));
  ASSERT_TRUE(background && *background);
  auto call = new_call_record(clock, "drafts list", clock.now(), 24h * 365, std::nullopt, std::move(**background));
  for (std::uint32_t n = 0; n < 19; ++n) {
    SCOPED_TRACE(n);
    auto get = runtime::spawn(runtime, acquire_lane(lane, "draft get", LaneQueue::Foreground, 24h * 365));
    ASSERT_TRUE(eventually([&] { return lane->view().foreground.size() == 1; }));
    if (auto next = call->grant()->view().next_step_aside) {
      clock.advance(*next - clock.now() - 1ms);
      EXPECT_FALSE(should_yield(*call));
      clock.advance(1ms);
    }
    auto stepping = runtime::spawn(runtime, yield_to_foreground(call));
    auto handed = join(get);
    ASSERT_TRUE(handed && *handed);
    handed->value().reset();
    auto stepped = join(stepping);
    ASSERT_TRUE(stepped && *stepped);
    EXPECT_TRUE(**stepped);
    const auto grant = call->grant()->view();
    EXPECT_EQ(grant.step_asides, n + 1);
    EXPECT_EQ(grant.next_step_aside, clock.now() + 250ms * (1LL << std::min(n, 16u)));
  }
  EXPECT_EQ(*call->grant()->view().next_step_aside - clock.now(), 16384s);
}

// The checkpoint and the remaining time of a call record, along one timeline per case: the call
// starts at 0 with a call limit of 180 s and an idle limit of 30 s unless the case says otherwise.
TEST(DraftsCallRecord, CheckpointAndRemainingTimeFollowTheLimits) {
  struct Case {
    std::string name;
    std::optional<Clock::duration> idle_limit;
    Clock::duration activity_at;  // when something was last received
    Clock::duration now;
    bool caller_gone;
    std::optional<std::string> error;  // the checkpoint's, none when it passes
    RemainingTime remaining;
  };
  const std::string gone = "draft get: the caller stopped waiting; nothing more was sent";
  const std::string call = "draft get: stopped after 180 s, not finished; nothing more was sent";
  const std::string idle = "draft get: stopped after 30 s with nothing received, not finished; nothing more was sent";
  const std::vector<Case> cases = {
      {"fresh call", 30s, 0s, 0s, false, std::nullopt, {30s, BindingLimit::Idle}},
      {"no idle limit", std::nullopt, 0s, 0s, false, std::nullopt, {180s, BindingLimit::Call}},
      {"idle limit reached exactly", 30s, 0s, 30s, false, std::nullopt, {0s, BindingLimit::Idle}},
      {"idle limit passed", 30s, 0s, 30s + 1ms, false, idle, {0s, BindingLimit::Idle}},
      {"activity keeps the call going", 30s, 160s, 175s, false, std::nullopt, {5s, BindingLimit::Call}},
      {"equal remainders: the call limit binds", 30s, 150s, 150s, false, std::nullopt, {30s, BindingLimit::Call}},
      {"call limit reached exactly", 30s, 170s, 180s, false, std::nullopt, {0s, BindingLimit::Call}},
      {"call limit passed", 30s, 170s, 180s + 1ms, false, call, {0s, BindingLimit::Call}},
      {"both passed: the call limit first", 30s, 0s, 200s, false, call, {0s, BindingLimit::Call}},
      {"no idle limit never idles", std::nullopt, 0s, 179s, false, std::nullopt, {1s, BindingLimit::Call}},
      {"caller gone before anything else", 30s, 0s, 200s, true, gone, {0s, BindingLimit::Call}},
      {"caller gone in time", 30s, 0s, 1s, true, gone, {29s, BindingLimit::Idle}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    auto record = new_call_record(clock, "draft get", clock.now(), 180s, c.idle_limit, nullptr);
    clock.advance(c.activity_at);
    record->mark_activity();
    clock.advance(c.now - c.activity_at);
    if (c.caller_gone) record->set_caller_gone();
    const auto checked = checkpoint(*record);
    if (c.error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), device_driver::message_error(*c.error));
    } else {
      EXPECT_TRUE(checked) << checked.error().text;
    }
    EXPECT_EQ(remaining_time(*record), c.remaining);
  }
  ManualClock clock;
  auto record = new_call_record(clock, "draft put", clock.now(), 120s, std::nullopt, nullptr);
  EXPECT_EQ(limit_error(*record, BindingLimit::Call).text,
            "draft put: stopped after 120 s, not finished; nothing more was sent");
}

TEST(DraftsTimingsRecord, ValuesTheSessionStartsWithAndTheOperationsTheyGive) {
  const SessionDraftsTimings session;
  const auto timings = session.copy();
  EXPECT_EQ(timings.chunk_answer_timeout, 4s);
  EXPECT_EQ(timings.commit_answer_timeout, 20s);
  EXPECT_EQ(timings.busy_pause, 150ms);
  EXPECT_EQ(timings.put_limit, 120s);
  EXPECT_EQ(timings.busy_retries, 20u);
  EXPECT_EQ(timings.lane_wait, 185s);
  EXPECT_EQ(timings.idle_limit, 30s);
  EXPECT_EQ(timings.call_limit, 180s);

  const auto get = standard_operation(timings, "drafts", kDraftsCapabilityBit, "draft get", LaneQueue::Background);
  EXPECT_EQ(get.lane_wait, 185s);
  EXPECT_EQ(get.call_limit, 180s);
  EXPECT_EQ(get.idle_limit, 30s);
  EXPECT_EQ(get.queue, LaneQueue::Background);
  const auto put = put_operation(timings);
  EXPECT_EQ(put.label, "draft put");
  EXPECT_EQ(put.capability, "drafts");
  EXPECT_EQ(put.capability_bit, std::uint64_t{1} << 34);
  EXPECT_EQ(put.queue, LaneQueue::Foreground);
  EXPECT_EQ(put.lane_wait, 120s);
  EXPECT_EQ(put.call_limit, 120s);
  EXPECT_EQ(put.idle_limit, std::nullopt);
  EXPECT_EQ(kDraftsMutateCapabilityBit, std::uint64_t{1} << 35);
  EXPECT_EQ(kDraftsOpenCapabilityBit, std::uint64_t{1} << 40);
}

}  // namespace
}  // namespace scrivanta::drafting_driver::drafts_lane
