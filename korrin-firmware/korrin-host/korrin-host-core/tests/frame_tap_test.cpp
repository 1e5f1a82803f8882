// The process-wide frame tap (installed once, so these tests have a process of their own): what
// it records for requests, answers, late answers and undecodable frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "host_fixture.hpp"
#include "scrivanta/runtime/task_local.hpp"

namespace korrin::host::testing {
namespace {

using Step = SimKeyboard::Step;
using Action = SimKeyboard::Action;
const std::vector<std::uint8_t> kEmpty = {0x00};

// This is only the key; the value belongs to the running task and is set through scope(), so
// concurrent requests can carry different names.
const scrivanta::runtime::TaskLocal<std::string> operation;

class RecordingTap final : public FrameTap {
 public:
  // Events can come from the host's side while the test thread reads, so both paths take the
  // mutex.
  void record(const FrameTapEvent& event) override {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  // Swapping in an empty list under the lock means each event is handed out once, and a later call
  // returns only what came after.
  std::vector<FrameTapEvent> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
  std::mutex mutex;
  std::vector<FrameTapEvent> events;
};

class OperationContext final : public TapContextProvider {
 public:
  TapContext current_context() const override { return operation.get(); }
};

// The static initializer runs once, so every test shares a single tap and context provider. Each
// call then discards earlier events, which lets a test count its own from zero.
std::shared_ptr<RecordingTap> install() {
  static auto tap = [] {
    auto t = std::make_shared<RecordingTap>();
    set_frame_tap(t);
    set_context_provider(std::make_shared<OperationContext>());
    return t;
  }();
  (void)tap->take();
  return tap;
}

class FrameTapTest : public HostFixture {
 protected:
  // The context is taken by value because the coroutine may run after the caller's string is gone.
  // The scope covers the whole awaited request, so the tap sees the name while the frame is being
  // sent.
  boost::asio::awaitable<AnswerResult> request_in(std::string context, Duration timeout) {
    co_return co_await operation.scope(std::make_shared<const std::string>(std::move(context)),
                                       host().request(wire::kPrimaryNode, 2, kEmpty, timeout));
  }
  std::shared_ptr<RecordingTap> tap = install();
};

TEST_F(FrameTapTest, RequestAndAnswerCarryTheCallersContext) {
  auto answer = run(request_in("op-1", 500ms));
  ASSERT_TRUE(answer);
  auto events = tap->take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].direction, FrameDirection::Outbound);
  EXPECT_EQ(events[0].context, "op-1");
  EXPECT_EQ(events[0].bytes, keyboard.received()[0].raw);
  EXPECT_EQ(events[1].direction, FrameDirection::Inbound);
  EXPECT_EQ(events[1].context, "op-1");
  EXPECT_EQ(events[1].bytes, answer->raw.to_vector());
  EXPECT_LT(events[0].id, events[1].id);
}

TEST_F(FrameTapTest, LateAnswerIsReportedWithTheExpiredRequestsContext) {
  keyboard.script(wire::kPrimaryNode, 2, {Step{Action::Hold}});
  // The subscription has to exist before the late answer arrives, since that answer is received
  // here and no longer by the request.
  auto subscriber = host().subscribe();
  auto request = spawn(request_in("op-late", 500ms));
  keyboard.wait_received(1);
  clock->step_to(500ms);
  EXPECT_FALSE(join(request));
  clock->advance_to(700ms);  // past the grace: the entry expires at the next pass of the actor
  channel->push(keyboard.notification(wire::kNotifyKeycode, kEmpty));
  // Receiving the notification proves that the actor has made its pass and expired the entry
  // before the held answer is pushed.
  ASSERT_TRUE(run(subscriber.receive()));
  for (auto& frame : keyboard.answer_held(0)) channel->push(std::move(frame));
  auto late = run(subscriber.receive());
  ASSERT_TRUE(late);
  auto events = tap->take();
  // The three are the request, the notification and the late answer, in that order.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].context, std::nullopt) << "the notification answers no request";
  EXPECT_EQ(events[2].context, "op-late");
}

TEST_F(FrameTapTest, UndecodableFrameIsRecordedWithoutContext) {
  auto bad = keyboard.notification(wire::kNotifyKeycode, kEmpty);
  // Flipping every bit of the last byte is certain to change it, so the frame can no longer be
  // decoded.
  bad.back() ^= 0xFF;
  channel->push(bad);
  // The bad frame was pushed first and the request still succeeds, which shows that the receive
  // path carries on after it.
  ASSERT_TRUE(run(request_in("op-2", 500ms)));
  auto events = tap->take();
  ASSERT_EQ(events.size(), 3u);
  // The bad frame is found by its bytes and not by position, as its order relative to the outbound
  // request is not fixed.
  auto recorded = std::find_if(events.begin(), events.end(), [&](const FrameTapEvent& e) { return e.bytes == bad; });
  ASSERT_NE(recorded, events.end());
  EXPECT_EQ(recorded->direction, FrameDirection::Inbound);
  EXPECT_EQ(recorded->context, std::nullopt);
}

}  // namespace
}  // namespace korrin::host::testing
