// The keycode stream against the simulated drafting device: arming, the edges forwarded and
// dropped, a full channel, and who disarms.

#include <gtest/gtest.h>

#include "drafting_fixture.hpp"
#include "scrivanta/drafting_driver/drafting_session.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::drafting_driver::testing {
namespace {

class Keycodes : public DraftingFixture {
 protected:
  std::shared_ptr<DraftingSession> session(std::vector<std::string> names) {
    auto s = new_drafting_session(DraftingSessionOptions{"ostrel:usb:39b6:0031:O", dd::DeviceFamily::ostrel, host(),
                                                         std::string("O"), nullptr, dd::Transport::Usb});
    const std::uint64_t bits = std::uint64_t{1} << 11;
    s->set_capability_bits(bits);
    s->capability_names_cache().set(dd::CachedCapabilityNames{bits, std::move(names)});
    return s;
  }
  dd::EventStream<dd::KeycodeEvent> subscribe(const std::shared_ptr<DraftingSession>& s) {
    return run([](std::shared_ptr<DraftingSession> s) -> boost::asio::awaitable<dd::EventStream<dd::KeycodeEvent>> {
      co_return s->subscribe_keycodes();
    }(s));
  }
  // The next edge, or none after a generous deadline (a lost edge fails the test, never hangs it).
  std::optional<dd::KeycodeEvent> next(dd::EventStream<dd::KeycodeEvent>& stream) {
    auto got = run(runtime::timeout(runtime::steady_clock(), std::chrono::seconds(10), stream.receive()));
    if (!got) return std::nullopt;
    return *got;
  }
  void key(std::uint64_t code, std::uint64_t pressed) {
    // Waits for room on the link, which holds fewer frames than the stream.
    ASSERT_TRUE(run(channel->send(device.notification(notice::kKeycode, SimDrafting::u32_body({code, pressed})))));
  }
};

TEST_F(Keycodes, EdgesForwardedAndDropped) {
  auto s = session({"keycode-stream"});
  auto stream = subscribe(s);
  ASSERT_TRUE(device.wait_received_on(proc::kKeycodesArm, 1));
  EXPECT_EQ(device.received_on(proc::kKeycodesArm)[0].payload, SimDrafting::with_crc({0x01}));
  scrivanta::testing::LogCapture logs;
  key(30, 1);
  key(30, 2);     // neither press nor release: dropped
  key(70000, 1);  // no key code: dropped
  key(0, 1);      // no key code: dropped
  ASSERT_TRUE(channel->push(device.raw_notification(notice::kKeycode, SimBytes{0x1E, 0x01, 0x00})));  // bad CRC
  key(30, 0);
  EXPECT_EQ(run(stream.receive()), (dd::KeycodeEvent{30, true}));
  EXPECT_EQ(run(stream.receive()), (dd::KeycodeEvent{30, false}));
  EXPECT_EQ(logs.with_message("keycodes: decode failed").size(), 1u);
}

TEST_F(Keycodes, AFullChannelLosesEdgesAndTheLastSubscriberDisarms) {
  auto s = session({"keycode-stream"});
  auto first = subscribe(s);
  ASSERT_TRUE(device.wait_received_on(proc::kKeycodesArm, 1));
  auto second = subscribe(s);
  ASSERT_TRUE(device.wait_received_on(proc::kKeycodesArm, 2));
  // The second subscriber reads each edge as it comes; the first reads nothing, so it holds 64
  // and loses the 65th.
  for (int i = 1; i <= 65; ++i) {
    key(static_cast<std::uint64_t>(i), 1);
    auto edge = next(second);
    ASSERT_TRUE(edge) << "edge " << i << " never came";
    EXPECT_EQ(edge->code, i);
  }
  {
    // Each subscription reads the link on its own task, so the first's may not have met the 65th
    // edge yet (and would find room once this test reads). A frame that fails its CRC after it is
    // logged by each task in turn: once both logged it, both have met every edge before it.
    scrivanta::testing::LogCapture decoded;
    ASSERT_TRUE(channel->push(device.raw_notification(notice::kKeycode, SimBytes{0x1E, 0x01, 0x00})));
    ASSERT_TRUE(
        scrivanta::testing::eventually([&] { return decoded.with_message("keycodes: decode failed").size() == 2; }));
  }
  ASSERT_EQ(first.size(), 64u);
  for (int i = 1; i <= 64; ++i) EXPECT_EQ(first.try_receive()->code, i);
  EXPECT_FALSE(first.try_receive());
  scrivanta::testing::LogCapture logs;
  first = {};  // an older subscription: no disarm
  ASSERT_TRUE(scrivanta::testing::eventually(
      [&] { return !logs.with_message("keycodes: receiver dropped; disarmed").empty(); }));
  EXPECT_EQ(logs.with_message("keycodes: receiver dropped; disarmed")[0].field("edges"), "65");
  EXPECT_EQ(device.received_on(proc::kKeycodesArm).size(), 2u);
  second = {};
  ASSERT_TRUE(device.wait_received_on(proc::kKeycodesArm, 3));
  EXPECT_EQ(device.received_on(proc::kKeycodesArm)[2].payload, SimDrafting::with_crc({0x00}));
}

TEST_F(Keycodes, WithoutTheCapabilityNothingIsArmed) {
  auto s = session({});
  auto stream = subscribe(s);
  key(44, 1);
  EXPECT_EQ(run(stream.receive()), (dd::KeycodeEvent{44, true}));
  scrivanta::testing::LogCapture logs;
  stream = {};
  ASSERT_TRUE(scrivanta::testing::eventually(
      [&] { return !logs.with_message("keycodes: receiver dropped; disarmed").empty(); }));
  EXPECT_TRUE(device.received_on(proc::kKeycodesArm).empty());
}

class KeycodesClock : public ManualClockDraftingFixture {};

// A refused arm is asked again only after 5 s on the link's clock, at a tick.
TEST_F(KeycodesClock, ARefusedArmIsRetriedAfterFiveSeconds) {
  device.configure([](SimDrafting::State& st) { st.keycodes_arm_answer = 0; });
  auto s = new_drafting_session(DraftingSessionOptions{"ostrel:usb:39b6:0031:O", dd::DeviceFamily::ostrel, host(),
                                                       std::string("O"), nullptr, dd::Transport::Usb});
  const std::uint64_t bits = std::uint64_t{1} << 11;
  s->set_capability_bits(bits);
  s->capability_names_cache().set(dd::CachedCapabilityNames{bits, {"keycode-stream"}});
  scrivanta::testing::LogCapture logs;
  auto stream =
      run([](std::shared_ptr<DraftingSession> s) -> boost::asio::awaitable<dd::EventStream<dd::KeycodeEvent>> {
        co_return s->subscribe_keycodes();
      }(s));
  ASSERT_TRUE(device.wait_received_on(proc::kKeycodesArm, 1));  // the first arm goes out at once
  advance(std::chrono::seconds(20), std::chrono::milliseconds(250));
  ASSERT_TRUE(device.wait_received_on(proc::kKeycodesArm, 2));
  stream = {};
  const auto armed = device.received_times_on(proc::kKeycodesArm);
  // The test's clock steps can run ahead while an arm waits for its answer; an arm that times out
  // that way is a failure, retried 5 s later too. No arm comes sooner than 5 s after the last.
  const auto failures = logs.with_message("keycodes: arm failed; will retry").size();
  for (std::size_t i = 1; i < armed.size(); ++i) EXPECT_GE(armed[i] - armed[i - 1], std::chrono::seconds(5)) << i;
  EXPECT_LE(armed.size(), 5u + failures) << "twenty seconds hold at most five arms";
  EXPECT_GE(logs.with_message("keycodes: device refused the arm; will retry").size() + failures, armed.size() - 1);
}

}  // namespace
}  // namespace scrivanta::drafting_driver::testing
