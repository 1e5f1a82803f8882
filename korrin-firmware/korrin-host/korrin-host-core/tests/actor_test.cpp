// The request actor against the simulated keyboard on a channel link: matching, sequence numbers,
// deadlines and Busy retries under the stepped clock, failures of the link, the notification
// broadcast, and what a caller that gives up leaves behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "host_fixture.hpp"
#include "scrivanta/korrin_host_core/link_tasks.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/runtime/queue.hpp"

namespace korrin::host::testing {
namespace {

using ::testing::HasSubstr;
using Step = SimKeyboard::Step;
using Action = SimKeyboard::Action;

constexpr std::uint16_t kVersion = 2;  // primary Version endpoint
// Not zero bytes long: a request without fields still carries this one 0x00 byte.
const std::vector<std::uint8_t> kEmpty = {0x00};

// Folds the three possible results into one string, so a failed comparison shows at once what
// happened. The "local: " prefix marks an error that has no RemoteError in its chain, such as a
// timeout.
std::string remote_code(const AnswerResult& result) {
  if (result) return "answered";
  const auto* remote = result.error().find<RemoteError>();
  return remote ? remote->code.debug() : "local: " + result.error().full_display();
}

class ActorTest : public HostFixture {};

// Numbering starts at 1 and goes up by one per request. The answer must come back with source and
// destination swapped and with the number of its own request.
TEST_F(ActorTest, AnswersAreMatchedByEndpointAndSequence) {
  auto answer = run(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms));
  ASSERT_TRUE(answer) << answer.error().full_display();
  EXPECT_EQ(answer->endpoint, kVersion);
  EXPECT_EQ(answer->src, wire::kPrimaryNode);
  EXPECT_EQ(answer->dst, wire::kHostNode);
  EXPECT_FALSE(answer->is_error);
  EXPECT_EQ(answer->seq, 1u);
  auto second = run(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->seq, 2u);
  const auto sent = keyboard.received();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].src, wire::kHostNode);
  EXPECT_EQ(sent[0].kind, wire::FrameKind::Request);
}

// Answers and notifications that come mixed reach their owners, every one, and the
// notifications in the order they came.
TEST_F(ActorTest, AnswersAmongNotificationsReachTheirOwnersInOrder) {
  constexpr int kRounds = 40;
  // Subscribed before the first push, because frames published earlier would not be delivered. The
  // 40 notifications then wait in the subscription until the second loop reads them.
  auto subscriber = host().subscribe();
  for (int i = 0; i < kRounds; ++i) {
    const std::vector<std::uint8_t> note = {static_cast<std::uint8_t>(i), 0x00};
    // Pushed ahead of the request, so each answer has a notification in front of it on the link.
    // An actor that took the next frame for the answer would fail here.
    ASSERT_TRUE(channel->push(keyboard.notification(wire::kNotifyKeycode, note)));
    auto answer = run(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms));
    ASSERT_TRUE(answer) << "round " << i << ": " << answer.error().full_display();
    EXPECT_EQ(answer->seq, static_cast<std::uint32_t>(i + 1));
  }
  for (int i = 0; i < kRounds; ++i) {
    auto published = run(subscriber.receive());
    ASSERT_TRUE(published);
    EXPECT_EQ(published->endpoint, wire::kNotifyKeycode);
    EXPECT_EQ(published->payload[0], i);
  }
}

// On a clock that arms timers (the real one, the manual one) an attempt's deadline keeps the
// stepped clock's outcomes: an answer in time wins and takes the timer with it, the deadline ends
// a silent wait with the same text, an answer inside the grace period after it is dropped
// quietly, and a caller that gives up leaves no timer behind.
TEST_F(ActorTest, OnAClockThatArmsTimersTheDeadlineKeepsItsOutcomes) {
  auto manual = std::make_shared<rt::ManualClock>();
  // The fixture's own actor and link are let go first, then a new pair is built around the manual
  // clock. The simulated keyboard stays the same, so its script and its frame count carry over.
  handle.reset();
  channel.reset();
  auto [link, far_end] = SimKeyboardChannel::start(runtime.executor(), keyboard);
  channel = std::move(far_end);
  handle.emplace(start_actor(runtime.executor(), std::move(link), {.clock = manual}));
  auto subscriber = host().subscribe();

  ASSERT_TRUE(run(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms)));
  EXPECT_EQ(manual->sleepers(), 0u) << "the answered wait left its timer armed";

  // One Hold is for the request that times out, the other for the one abandoned at the end.
  keyboard.script(wire::kPrimaryNode, kVersion, {Step{Action::Hold}, Step{Action::Hold}});
  auto late = spawn(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms));
  // The timer must be armed before the clock moves; a deadline computed after the advance would
  // lie another 500 ms ahead and the join would hang. The count of 2 includes the request answered
  // above.
  run(manual->wait_for_sleepers(1));
  keyboard.wait_received(2);
  manual->advance(500ms);
  auto timed_out = join(late);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().full_display(), "timeout waiting for response");
  manual->advance(50ms);  // inside the grace period: the answer is consumed, not published
  for (auto& frame : keyboard.answer_held(0)) channel->push(std::move(frame));
  const std::vector<std::uint8_t> note = {0x00};
  // That nothing was published cannot be waited for, so this notification follows the late answer
  // as a marker. If the marker is the first frame to reach the subscriber, the answer was
  // swallowed.
  channel->push(keyboard.notification(wire::kNotifyKeycode, note));
  auto published = run(subscriber.receive());
  ASSERT_TRUE(published);
  EXPECT_EQ(published->endpoint, wire::kNotifyKeycode) << "the late answer was published";

  auto abandoned = spawn(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms));
  run(manual->wait_for_sleepers(1));
  // The abort only asks for cancellation. Joining the task makes sure it has unwound, and with it
  // the timer, before the sleepers are counted.
  abandoned.abort();
  (void)runtime.block_on(abandoned.join());
  EXPECT_EQ(manual->sleepers(), 0u) << "the abandoned wait left its timer armed";
}

// A keyboard told to keep no frames (as a long benchmark run does) still counts each one.
TEST_F(ActorTest, AKeyboardThatKeepsNoFramesStillCountsThem) {
  ASSERT_TRUE(run(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms)));
  keyboard.keep_received(false);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms)));
  // One frame from before the switch and three after it make 4, while the stored list stays at 1.
  keyboard.wait_received(4);
  EXPECT_EQ(keyboard.received_count(), 4u);
  EXPECT_EQ(keyboard.received().size(), 1u) << "only the frame from before is kept";
}

TEST_F(ActorTest, SilentDeviceTimesOutAtTheDeadline) {
  // The list of single steps is empty, so the last argument, the step for all further requests,
  // applies from the first one on.
  keyboard.script(wire::kPrimaryNode, kVersion, {}, Step{Action::Silent});
  auto request = spawn(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms));
  // The frame must have reached the keyboard before time moves, so that the deadline ends a wait
  // for an answer and not a wait in the writer queue.
  keyboard.wait_received(1);
  clock->step_to(500ms);
  auto result = join(request);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full_display(), "timeout waiting for response");
  const auto* os = result.error().find<OsError>();
  ASSERT_NE(os, nullptr);
  // Callers can recognise a timeout by its code, without comparing texts.
  EXPECT_EQ(os->code, std::errc::timed_out);
  // Still one frame: silence is not retried, in contrast to a Busy answer.
  EXPECT_EQ(keyboard.received_count(), 1u);
}

TEST_F(ActorTest, BusyAnswerIsResentAfterThePauseWithANewSequenceNumber) {
  // Only the first request meets Busy; once the list is used up, the keyboard answers normally.
  keyboard.script(wire::kPrimaryNode, kVersion, {Step{Action::Busy}});
  auto request = spawn(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms));
  keyboard.wait_received(1);
  clock->step_to(50ms);  // the pause after the Busy answer
  auto result = join(request);
  ASSERT_TRUE(result) << result.error().full_display();
  const auto sent = keyboard.received();
  ASSERT_EQ(sent.size(), 2u);
  // A new number for the resend keeps a late answer to the first frame from being taken for the
  // answer to the second. The result must carry the second number.
  EXPECT_NE(sent[0].seq, sent[1].seq);
  EXPECT_EQ(result->seq, sent[1].seq);
}

TEST_F(ActorTest, BusyIsRetriedOnlyWhileTheMarginRemains) {
  // Busy at 0, 50, ..., 400 ms: at 400 ms, now + 100 ms is no longer before the 500 ms deadline.
  keyboard.script(wire::kPrimaryNode, kVersion, {}, Step{Action::Busy});
  auto request = spawn(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms));
  // Each round waits for frame i before it steps to the end of pause i, so no pause is passed
  // over. At 350 ms, 350 + 100 = 450 still lies before 500 and the request is resent; at 400 ms it
  // is not. The first send and eight resends make the 9 frames.
  for (int i = 1; i <= 8; ++i) {
    keyboard.wait_received(static_cast<std::size_t>(i));
    clock->step_to(std::chrono::milliseconds(50 * i));
  }
  auto result = join(request);
  EXPECT_EQ(remote_code(result), "Busy");
  EXPECT_EQ(keyboard.received_count(), 9u);
}

TEST_F(ActorTest, FinalRefusalsFailAtOnce) {
  struct Case {
    std::uint16_t code;
    std::string expected;
  };
  const Case cases[] = {{1, "UnknownEndpoint"}, {2, "MalformedRequest"}, {3, "Refused"}, {9, "Other(9)"}};
  // The keyboard's count runs on over all cases, so the expected number grows by exactly one per
  // case. A retry in any of them would push it higher.
  std::size_t frames = 0;
  for (const auto& c : cases) {
    keyboard.script(wire::kPrimaryNode, kVersion, {Step{Action::Error, c.code}});
    auto result = run(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms));
    EXPECT_EQ(remote_code(result), c.expected);
    EXPECT_EQ(keyboard.received_count(), ++frames) << "refusal " << c.code << " was retried";
  }
}

TEST_F(ActorTest, CorruptErrorPayloadReadsAsOtherZero) {
  // Error frames whose payload is empty or fails its CRC: pushed by hand in answer to held requests.
  keyboard.script(wire::kPrimaryNode, kVersion, {}, Step{Action::Hold});
  for (std::vector<std::uint8_t> payload : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x04, 0x00}}) {
    const std::size_t before = keyboard.received_count();
    auto request = spawn(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms));
    keyboard.wait_received(before + 1);
    // The newest frame is the request just made. Its number and endpoint are copied into the error
    // frame and its two nodes change places, which makes the frame match the waiting request.
    const auto asked = keyboard.received().back();
    channel->push(SimKeyboard::encode_frame(
        wire::FrameHeader{asked.src, asked.dst, asked.endpoint, asked.seq, wire::FrameKind::Error, payload}));
    auto result = join(request);
    // The request must end at once with a remote error. Dropping the unreadable frame would leave
    // the caller waiting for its deadline, and the clock does not move here.
    EXPECT_EQ(remote_code(result), "Other(0)");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().display(), HasSubstr("refused it with error code 0"));
  }
}

TEST_F(ActorTest, SequenceNumbersWrapToOne) {
  ActorOptions options;
  // Starting two below the wrap lets three requests cover the last two numbers and the first one
  // after it.
  options.first_sequence = 0xFFFFFFFE;
  restart(options);
  auto a = run(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms));
  auto b = run(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms));
  auto c = run(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->seq, 0xFFFFFFFEu);
  EXPECT_EQ(b->seq, 0xFFFFFFFFu);
  EXPECT_EQ(c->seq, 1u);  // never 0
}

// Tests the number search without an actor. Entries are keyed by endpoint and number together, so
// 7 is taken for one endpoint and free for another. The call also moves the counter on, which is
// why it is set again before a separate check.
TEST(SequenceNumbers, PendingNumberOnTheSameEndpointIsSkipped) {
  actor::PendingTable pending;
  pending.emplace(actor::pending_key(kVersion, 7), actor::PendingRequest{});
  std::uint32_t counter = 7;
  EXPECT_EQ(actor::next_free_sequence(counter, pending, kVersion), 8u);
  counter = 7;
  EXPECT_EQ(actor::next_free_sequence(counter, pending, 38), 7u) << "another endpoint may use 7";
  counter = 0xFFFFFFFF;
  // The two calls in a row share the counter: the first takes the highest number, the second skips
  // 0 and gives 1.
  EXPECT_EQ(actor::next_free_sequence(counter, pending, kVersion), 0xFFFFFFFFu);
  EXPECT_EQ(actor::next_free_sequence(counter, pending, kVersion), 1u);
}

TEST_F(ActorTest, AnswerFromAnotherNodeGoesToSubscribers) {
  auto subscriber = host().subscribe();
  keyboard.script(wire::kPrimaryNode, kVersion, {Step{Action::Hold}});
  auto request = spawn(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms));
  keyboard.wait_received(1);
  const auto asked = keyboard.received()[0];
  const std::vector<std::uint8_t> payload = {0x01, 0x02, 0x03, 0x48};
  // Endpoint and number fit the waiting request, only the source is the motor and not the primary
  // node that was asked. The frame must therefore go to subscribers and leave the request pending.
  channel->push(SimKeyboard::encode_frame(
      wire::FrameHeader{asked.src, wire::kMotorNode, asked.endpoint, asked.seq, wire::FrameKind::Response, payload}));
  auto published = run(subscriber.receive());
  ASSERT_TRUE(published);
  EXPECT_EQ(published->src, wire::kMotorNode);
  EXPECT_EQ(published->seq, asked.seq);
  // The request is still waiting after the foreign frame, so its own deadline has to end it.
  clock->step_to(500ms);
  EXPECT_FALSE(join(request));
}

// An entry outlives its deadline by a grace period. An answer 50 ms late is consumed, one 150 ms
// late is published like any unasked frame, so the period must end somewhere between the two.
TEST_F(ActorTest, LateAnswerWithinGraceIsDroppedAndLaterOnePublished) {
  auto subscriber = host().subscribe();
  keyboard.script(wire::kPrimaryNode, kVersion, {Step{Action::Hold}, Step{Action::Hold}});
  // First request: answered 50 ms after its deadline, inside the grace: consumed, not published.
  auto first = spawn(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms));
  keyboard.wait_received(1);
  clock->step_to(500ms);
  EXPECT_FALSE(join(first));
  clock->advance_to(550ms);
  for (auto& frame : keyboard.answer_held(0)) channel->push(std::move(frame));
  channel->push(keyboard.notification(wire::kNotifyDeviceName, kEmpty));
  auto marker = run(subscriber.receive());  // behind the late answer on the link
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->endpoint, wire::kNotifyDeviceName) << "the answer inside the grace was published";
  // Second request: answered after its grace ran out: published.
  auto second = spawn(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms));
  keyboard.wait_received(2);
  // The second request starts at 550 ms, so its deadline is 1050 ms, and the answer at 1200 ms is
  // 150 ms late.
  clock->step_to(1050ms);
  EXPECT_FALSE(join(second));
  clock->advance_to(1200ms);
  for (auto& frame : keyboard.answer_held(1)) channel->push(std::move(frame));
  auto published = run(subscriber.receive());
  ASSERT_TRUE(published);
  EXPECT_EQ(published->seq, keyboard.received()[1].seq);
  EXPECT_EQ(published->endpoint, kVersion);
}

TEST_F(ActorTest, UnansweredErrorFrameIsDropped) {
  auto subscriber = host().subscribe();
  // No request ever used number 99. An unmatched response goes to subscribers, but an unmatched
  // error frame is discarded; the notification pushed behind it has to be the first thing the
  // subscriber sees.
  channel->push(SimKeyboard::encode_frame(
      wire::FrameHeader{3, 1, kVersion, 99, wire::FrameKind::Error, SimKeyboard::error_payload(3)}));
  const std::vector<std::uint8_t> note = {0x00};
  channel->push(keyboard.notification(wire::kNotifyDeviceName, note));
  auto published = run(subscriber.receive());
  ASSERT_TRUE(published);
  EXPECT_EQ(published->endpoint, wire::kNotifyDeviceName);
}

// Giving up on a request does not remove its entry at once. The entry stays until it expires and
// takes in an answer that still comes, so subscribers are not handed the reply to a request that a
// caller dropped.
TEST_F(ActorTest, DroppedRequestLeavesTheActorConsistent) {
  auto subscriber = host().subscribe();
  keyboard.script(wire::kPrimaryNode, kVersion, {Step{Action::Hold}, Step{Action::Hold}});
  auto abandoned = spawn(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms));
  keyboard.wait_received(1);
  abandoned.abort();
  (void)runtime.block_on(abandoned.join());
  // The answer still comes, inside the entry's life: consumed quietly, nobody is told.
  for (auto& frame : keyboard.answer_held(0)) channel->push(std::move(frame));
  const std::vector<std::uint8_t> note = {0x00};
  channel->push(keyboard.notification(wire::kNotifyKeycode, note));
  auto first_published = run(subscriber.receive());
  ASSERT_TRUE(first_published);
  EXPECT_EQ(first_published->endpoint, wire::kNotifyKeycode);
  // The link still serves requests, with fresh sequence numbers.
  auto next = run(host().request(wire::kPrimaryNode, 38, kEmpty, 500ms));
  ASSERT_TRUE(next) << next.error().full_display();
  EXPECT_NE(next->seq, keyboard.received()[0].seq);
  // A second abandoned request whose answer comes after its entry expired reaches subscribers.
  auto later = spawn(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms));
  keyboard.wait_received(3);
  later.abort();
  (void)runtime.block_on(later.join());
  // The clock has stood at 0 until now, so this is 200 ms past the deadline of the dropped
  // request.
  clock->advance_to(700ms);
  // Held answers are counted apart from received frames: this is the second held one but the third
  // frame received, hence index 1 here and index 2 below.
  for (auto& frame : keyboard.answer_held(1)) channel->push(std::move(frame));
  auto second_published = run(subscriber.receive());
  ASSERT_TRUE(second_published);
  EXPECT_EQ(second_published->seq, keyboard.received()[2].seq);
}

TEST_F(ActorTest, AbandonedFrameThatWasNotWrittenYetIsNeverSent) {
  // With the writer stalled on one frame, whatever is sent next stays in the queue, which gives
  // the test time to abandon it there.
  channel->set_write_mode(SimKeyboardChannel::WriteMode::Stall);
  auto blocker = spawn(host().send_confirmed(wire::kPrimaryNode, 3, kEmpty));
  clock->wait_for_sleeper_after(5s);  // the blocker is queued first, so the writer stalls on it
  channel->wait_stalled(1);
  auto queued = spawn(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms));
  // A sleeper at 500 ms shows that the request has reached its wait. Aborting earlier could hit a
  // request that had queued nothing, and the test would prove nothing.
  clock->wait_for_sleeper_after(500ms);
  queued.abort();
  (void)runtime.block_on(queued.join());
  channel->set_write_mode(SimKeyboardChannel::WriteMode::Written);
  channel->release_stalled();  // the writer moves on to the abandoned frame, then the next one
  EXPECT_TRUE(join(blocker));
  auto next = run(host().request(wire::kPrimaryNode, 38, kEmpty, 500ms));
  ASSERT_TRUE(next) << next.error().full_display();
  const auto sent = keyboard.received();
  // Exactly the blocker on endpoint 3 and the later request on 38. The writer passed the abandoned
  // frame before it came to the last one, so its absence is final.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].endpoint, 3u);
  EXPECT_EQ(sent[1].endpoint, 38u) << "the abandoned frame went out";
}

// The request gets Busy at 0 ms and its resend is queued at 50 ms behind a stalled write, where it
// is still unsent at the 500 ms deadline. The caller should then learn the Busy answer the device
// did give, not a plain timeout.
TEST_F(ActorTest, BusyRetryThatExpiresUnwrittenReportsTheBusyAnswer) {
  keyboard.script(wire::kPrimaryNode, kVersion, {Step{Action::Busy}});
  auto request = spawn(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms));
  keyboard.wait_received(1);
  // Waiting for the pause to start proves that the Busy answer has arrived. Stalling the writer
  // before that could hold up the first frame instead.
  clock->wait_for_sleeper_after(50ms);
  channel->set_write_mode(SimKeyboardChannel::WriteMode::Stall);
  auto blocker = spawn(host().send_confirmed(wire::kPrimaryNode, 3, kEmpty));
  clock->wait_for_sleeper_after(5s);  // the confirmation wait: the blocker is queued
  clock->advance_to(50ms);
  clock->step_to(500ms);
  auto result = join(request);
  EXPECT_EQ(remote_code(result), "Busy");
  channel->wait_stalled(1);
  channel->release_stalled();
  EXPECT_TRUE(join(blocker));
  // The two frames are the first attempt and the blocker; the expired resend never reached the
  // keyboard.
  EXPECT_EQ(keyboard.received_count(), 2u);
}

TEST_F(ActorTest, FullWriterQueueFailsTheRequestAtOnce) {
  channel->set_write_mode(SimKeyboardChannel::WriteMode::Stall);
  auto blocker = spawn(host().send_confirmed(wire::kPrimaryNode, 3, kEmpty));
  clock->wait_for_sleeper_after(5s);
  channel->wait_stalled(1);  // the writer holds the blocker: the queue's 64 places are free
  // Has more room than there are requests, so no task waits to report its result.
  auto [done_tx, done_rx] = rt::make_queue<AnswerResult>(128);
  std::vector<rt::Task<void>> requests;
  // 64 requests fill the queue and the 65th finds no place. Which of them loses does not matter to
  // the test.
  for (int i = 0; i < 65; ++i) {
    // The lambda captures nothing and takes its arguments by value. They live in the coroutine
    // frame, while the closure itself is gone before the coroutine has finished.
    requests.push_back(spawn([](ActorHandle host, rt::Sender<AnswerResult> done) -> boost::asio::awaitable<void> {
      auto result = co_await host.request(wire::kPrimaryNode, kVersion, kEmpty, 500ms);
      (void)co_await done.send(std::move(result));
    }(host(), done_tx)));
  }
  // The writer is stalled and the clock stands still, so the first result to arrive can only be
  // the refusal for lack of space.
  auto first_done = runtime.block_on(done_rx.receive());
  ASSERT_TRUE(first_done.has_value() && first_done->has_value());
  ASSERT_FALSE(**first_done);
  EXPECT_EQ((*first_done)->error().full_display(), "transport send failed: writer queue full");
  EXPECT_EQ(clock->now(), clock->start()) << "the request waited for its deadline";
  channel->set_write_mode(SimKeyboardChannel::WriteMode::Written);
  channel->release_stalled();
  for (auto& r : requests) join(r);
  EXPECT_TRUE(join(blocker));
  std::size_t answered = 0;
  for (int i = 0; i < 64; ++i) {
    auto done = runtime.block_on(done_rx.receive());
    if (done.has_value() && done->has_value() && **done) ++answered;
  }
  // The refusal was read above, so these are the other 64 results. One full queue must not harm
  // the requests that did get a place.
  EXPECT_EQ(answered, 64u);
}

TEST_F(ActorTest, LinkFailureFailsWaitingAndLaterRequests) {
  keyboard.script(wire::kPrimaryNode, kVersion, {Step{Action::Hold}});
  auto waiting = spawn(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms));
  keyboard.wait_received(1);
  channel->close();
  auto result = join(waiting);
  ASSERT_FALSE(result);
  // The texts tell two moments apart: a request already waiting when the link closed, and calls
  // made afterwards, which fail without being sent.
  EXPECT_EQ(result.error().full_display(), "transport closed while awaiting response");
  auto later = run(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().full_display(), "transport closed (actor gone)");
  EXPECT_FALSE(host().is_open());
  auto confirm = run(host().send_confirmed(wire::kPrimaryNode, 3, kEmpty));
  ASSERT_FALSE(confirm);
  EXPECT_EQ(confirm.error().full_display(), "transport closed (actor gone)");
}

// An idle actor waits for its callers and link tasks to wake it: letting go of the last copy of
// its handle must still end it, and with it every notification stream, while any copy left
// keeps it serving.
TEST_F(ActorTest, DroppingTheLastHandleEndsTheIdleActorAndItsStreams) {
  auto stream = host().subscribe();
  std::optional<ActorHandle> copy = host();
  // The fixture's handle is dropped while this copy lives on, so the request below shows that any
  // one copy is enough to keep the actor serving.
  handle.reset();
  ASSERT_TRUE(copy->is_open());
  ASSERT_TRUE(run(copy->request(wire::kPrimaryNode, kVersion, kEmpty, 500ms)));
  copy.reset();
  // The limit runs on the real clock, so an actor that fails to end makes the test fail after 5 s
  // and not hang. The outer result is the time limit, the inner one the stream's, which must be
  // Closed.
  auto ended = run(rt::timeout(rt::steady_clock(), 5s, stream.receive()));
  ASSERT_TRUE(ended) << "the actor kept running without a handle";
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().status, rt::BroadcastStatus::Closed);
}

TEST_F(ActorTest, SlowSubscriberLearnsHowManyFramesItMissed) {
  auto slow = host().subscribe();
  auto fast = host().subscribe();
  // One at a time, so the fast subscriber never lags while the slow one falls 300 behind.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(channel->push(keyboard.notification(wire::kNotifyKeycode, kEmpty)));
    ASSERT_TRUE(run(fast.receive())) << "frame " << i;
  }
  auto first = run(slow.receive());
  ASSERT_FALSE(first);
  // The stream keeps the newest 256 frames, so of 300 unread ones 300 - 256 = 44 are lost. The
  // loss is reported once, and the next receive goes on with the frames still held.
  EXPECT_EQ(first.error(), (rt::BroadcastError{rt::BroadcastStatus::Lagged, 44}));
  EXPECT_TRUE(run(slow.receive()));
}

TEST_F(ActorTest, FramePublishedWhileNobodySubscribesIsLost) {
  channel->push(keyboard.notification(wire::kNotifyKeycode, kEmpty));
  // The answer comes behind the notification on the same link: once it is in, so is the other.
  ASSERT_TRUE(run(host().request(wire::kPrimaryNode, kVersion, kEmpty, 500ms)));
  auto subscriber = host().subscribe();
  // A different endpoint from the first notification, so the frame received tells which of the two
  // it was.
  channel->push(keyboard.notification(wire::kNotifyAuxButton, kEmpty));
  auto first = run(subscriber.receive());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->endpoint, wire::kNotifyAuxButton);
}

TEST_F(ActorTest, StalledWriteFailsTheConfirmationAfterItsWindow) {
  channel->set_write_mode(SimKeyboardChannel::WriteMode::Stall);
  auto confirm = spawn(host().send_confirmed(wire::kPrimaryNode, 3, kEmpty));
  // The confirmation has a window of its own, 5 s, since the caller passes no timeout.
  clock->step_to(5s);
  auto result = join(confirm);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full_display(),
            "send confirmation timed out after 5s \u2014 the transport write stalled without erroring");
}

// The caller learns what became of the frame: written, failed with the link's own text, or dropped
// unwritten. A failed write does not close the actor, otherwise the third send would report a
// closed transport.
TEST_F(ActorTest, ConfirmedSendReportsTheWritersOutcome) {
  auto ok = run(host().send_confirmed(wire::kPrimaryNode, 3, kEmpty));
  EXPECT_TRUE(ok);
  channel->set_write_mode(SimKeyboardChannel::WriteMode::Fail, "cable pulled");
  auto failed = run(host().send_confirmed(wire::kPrimaryNode, 3, kEmpty));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full_display(), "channel transport send failed: cable pulled");
  channel->set_write_mode(SimKeyboardChannel::WriteMode::Drop);
  auto dropped = run(host().send_confirmed(wire::kPrimaryNode, 3, kEmpty));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().full_display(), "channel transport send failed: the link dropped the frame unwritten");
}

TEST_F(ActorTest, PastDeadlineStillQueuesThenTimesOut) {
  // The clock never moves here, so a deadline equal to the present moment has to count as reached.
  // The text is that of any other timeout.
  auto result = run(host().request(wire::kPrimaryNode, kVersion, kEmpty, 0ms));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().full_display(), "timeout waiting for response");
}

TEST_F(ActorTest, UnrepresentableTimeoutFailsCleanly) {
  // Adding this duration to the current time would overflow the clock's range. The request must
  // fail before a frame is queued, so the keyboard sees nothing.
  auto result = run(host().request(wire::kPrimaryNode, kVersion, kEmpty, Duration::max()));
  ASSERT_FALSE(result);
  EXPECT_EQ(keyboard.received_count(), 0u);
}

// Requests in flight at once leave in the order they were issued when each is issued once the
// one before has joined the queue.
TEST_F(ActorTest, QueuedNoticeOrdersRequestsInFlight) {
  constexpr int kCount = 12;
  std::vector<rt::Task<AnswerResult>> tasks;
  for (int i = 0; i < kCount; ++i) {
    auto [queued_tx, queued_rx] = rt::make_oneshot<int>();
    // Held by shared pointer, so the callback owns the sender and copies of the callback still
    // share the one sender.
    auto notice = std::make_shared<rt::OneshotSender<int>>(std::move(queued_tx));
    tasks.push_back(spawn(host().request(wire::kPrimaryNode, kVersion, {static_cast<std::uint8_t>(i)}, 500ms,
                                         BusyAnswer::Resend, [notice, i] { (void)notice->send(i); })));
    // Waits only until the request is in the queue, not for its answer. Several can thus be in
    // flight together while their order is fixed; without this wait the tasks could queue in any
    // order.
    auto told = runtime.block_on(queued_rx.receive());
    ASSERT_TRUE(told && *told);
    EXPECT_EQ(**told, i);
  }
  for (auto& task : tasks) EXPECT_TRUE(join(task));
  const auto sent = keyboard.received();
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kCount));
  // Each payload is the index of its request, so comparing payloads by position checks the order
  // of sending.
  for (int i = 0; i < kCount; ++i)
    EXPECT_EQ(sent[i].payload, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)}));
}

}  // namespace
}  // namespace korrin::host::testing
