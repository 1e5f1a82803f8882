#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/device_driver/stream_forwarder.hpp"

#include "manager_fixture.hpp"

#include <gtest/gtest.h>

namespace scrivanta::device_driver::test {
namespace {

using namespace std::chrono_literals;

class StreamsTest : public ManagerTest {
 protected:
  void SetUp() override {
    kb = FakeSession::create(FakeSessionConfig::keyboard("KB-1", "S1"));
    run(manager->register_session(kb));
  }
  std::shared_ptr<FakeSession> kb;
};

TEST_F(StreamsTest, SubscribersShareOneHubAndEachGetsEveryLaterEvent) {
  int hook_calls = 0;
  manager->set_activity_hook([&] { ++hook_calls; });
  auto a = run(manager->watch_key_presses("korrin:S1"));
  auto b = run(manager->watch_key_presses("korrin:S1"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(kb->key_press_subscriptions(), 1u) << "one pump per device";
  // Every field travels unchanged, the matrix position included.
  const KeyPressEvent down{.down = true, .row = 5, .col = 17};
  const KeyPressEvent up{.down = false, .row = 5, .col = 17};
  EXPECT_EQ(kb->press_key(down), 1u);
  EXPECT_EQ(kb->press_key(up), 1u);
  run([&]() -> asio::awaitable<void> {
    for (auto* q : {&*a, &*b}) {
      EXPECT_EQ(co_await q->receive(), std::optional<KeyPressEvent>(down));
      EXPECT_EQ(co_await q->receive(), std::optional<KeyPressEvent>(up));
    }
  }());
  EXPECT_EQ(hook_calls, 1) << "once per key-down event, however many subscribers";
}

TEST_F(StreamsTest, ASlowSubscriberLosesOnlyItsOwnOverflow) {
  auto slow = run(manager->watch_key_presses("korrin:S1"));
  auto fast = run(manager->watch_key_presses("korrin:S1"));
  run([&]() -> asio::awaitable<void> {
    for (std::uint16_t i = 0; i < 100; ++i) {
      while (kb->press_key({true, i, 0}) == 0) co_await yield();  // the device queue holds 64
      auto got = co_await fast->receive();
      EXPECT_EQ(got->key, i);
    }
    co_await until([&] { return slow->size() == 64; });
  }());
  run([&]() -> asio::awaitable<void> {
    for (std::uint16_t i = 0; i < 64; ++i) EXPECT_EQ((co_await slow->receive())->key, i);
    // Drained: new events arrive again, with no sign of the gap. The slow subscriber's forwarder
    // may still hold a few of the overflowing events it had not reached when its queue filled;
    // those come in order before the new one, and the rest of the overflow is gone.
    kb->press_key({true, 500, 0});
    std::uint16_t last = 63;
    for (;;) {
      const auto got = co_await slow->receive();
      if (!got || got->key == 500) break;
      EXPECT_GT(got->key, last);
      EXPECT_LT(got->key, 100);
      last = got->key;
    }
  }());
}

TEST_F(StreamsTest, LastSubscriberGoneStopsThePumpAndANewWatchStartsAfresh) {
  auto first = run(manager->watch_key_presses("korrin:S1"));
  first.reset();
  run([&]() -> asio::awaitable<void> {
    // The pump notices at its next check, once the forwarder has let go of the hub. Keep the
    // clock moving until the pump has dropped the device stream; a refused press alone only
    // says the stream is full.
    while (kb->open_key_press_streams() > 0) {
      if (clock.sleepers() > 0) clock.advance(250ms);
      co_await yield();
    }
  }());
  auto second = run(manager->watch_key_presses("korrin:S1"));
  EXPECT_EQ(kb->key_press_subscriptions(), 2u);
  kb->press_key({true, 2, 0});
  EXPECT_EQ(run(second->receive())->key, 2);
}

TEST_F(StreamsTest, StreamEndsWhenTheDeviceGoesAwayAndMissingStreamsAnswerNone) {
  auto presses = run(manager->watch_key_presses("korrin:S1"));
  auto switches = run(manager->watch_keyswitch("korrin:S1"));
  kb->press_key({true, 7, 0});
  kb->end_streams();
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ((co_await presses->receive())->key, 7);
    EXPECT_EQ(co_await presses->receive(), std::nullopt);
    EXPECT_EQ(co_await switches->receive(), std::nullopt);
  }());
  EXPECT_EQ(run(manager->watch_key_presses("korrin:none")).has_value(), false);
  EXPECT_EQ(run(manager->watch_keycodes("korrin:S1")).has_value(), false) << "a keyboard has no keycodes";

  auto cfg = FakeSessionConfig::keyboard("DEV-1", "D");
  cfg.keyswitch_stream = false;
  auto dev = FakeSession::create(cfg);
  run(manager->register_session(dev));
  auto closed = run(manager->watch_keyswitch("korrin:D"));
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(run(closed->receive()), std::nullopt) << "an already closed stream ends at once";

  auto pad = FakeSession::create(FakeSessionConfig::drafting(DeviceFamily::ostrel, "O-1", "P"));
  run(manager->register_session(pad));
  EXPECT_FALSE(run(manager->watch_key_presses("ostrel:P")).has_value());
  auto codes = run(manager->watch_keycodes("ostrel:P"));
  ASSERT_TRUE(codes.has_value());
  pad->send_keycode({30, true});
  EXPECT_EQ(run(codes->receive()), (std::optional<KeycodeEvent>(KeycodeEvent{30, true})));
}

TEST_F(StreamsTest, AuxButtonsOfTheWatchedDeviceOnlyInOrderAndWaitingForRoom) {
  auto other = FakeSession::create(FakeSessionConfig::keyboard("KB-2", "S2"));
  run(manager->register_session(other));
  EXPECT_FALSE(run(manager->watch_aux_buttons("korrin:none")).has_value());
  auto watched = run(manager->watch_aux_buttons("korrin:S1"));
  ASSERT_TRUE(watched.has_value());
  for (std::uint8_t i = 0; i < 30; ++i) {
    manager->publish_aux_event({"korrin:S2", {i, 0}});
    manager->publish_aux_event({"korrin:S1", {i, 1}});
  }
  run([&]() -> asio::awaitable<void> {
    co_await until([&] { return watched->size() == 30; });
    for (std::uint8_t i = 0; i < 30; ++i) {
      auto event = co_await watched->receive();
      EXPECT_EQ(event, (std::optional<AuxButtonEvent>(AuxButtonEvent{i, 1})));
    }
  }());
}

}  // namespace
}  // namespace scrivanta::device_driver::test
