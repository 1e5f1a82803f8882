// The developer keyboard on its own and registered with a real device manager: its snapshot and
// capabilities, its in-memory keymap, the simulated key presses and device-state reports under a
// manual clock, and the raw debug frames it can and cannot answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/korrin_driver/command_builder/dev_device.hpp"
#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/plexod/devices/dev_keyboard.hpp"
#include "scrivanta/protocol/factory_keymap.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/child_process.hpp"

namespace scrivanta::plexod::devices {
namespace {

namespace rt = scrivanta::runtime;
namespace kw = korrin::wire;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace json = scrivanta::protocol::json;

// A text member, or "<not text>".
std::string str(const json::Value& v) { return v.as_string() ? *v.as_string() : std::string("<not text>"); }

class DevKeyboardTest : public ::testing::Test {
 protected:
  void TearDown() override { runtime.shutdown(); }
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  rt::ManualClock clock;
  std::shared_ptr<DevKeyboard> keyboard = DevKeyboard::create(runtime.executor(), clock);
};

std::shared_ptr<dd::DeviceManager> manager_on(rt::Runtime& runtime, rt::Clock& clock) {
  dd::ManagerOptions options;
  options.executor = runtime.executor();
  options.clock = &clock;
  options.wall_clock_ms = [] { return std::uint64_t{1000}; };
  return dd::DeviceManager::create(std::move(options));
}

TEST_F(DevKeyboardTest, RegistersAsAUsbKorrinWithItsFixedSnapshot) {
  auto manager = manager_on(runtime, clock);
  auto snapshot = runtime.block_on(register_dev_keyboard(manager, true));
  ASSERT_TRUE(snapshot && *snapshot);
  const dd::DeviceSnapshot& s = **snapshot;
  EXPECT_EQ(s.device_id, "korrin:KO-DEV-0001");
  EXPECT_EQ(s.family, dd::DeviceFamily::korrin);
  EXPECT_EQ(s.transport, dd::Transport::Usb);
  EXPECT_EQ(s.serial, "KO-DEV-0001");
  EXPECT_EQ(s.display_name, "Korrin (dev)");
  EXPECT_EQ(s.firmware_version, "1.2.0");
  EXPECT_EQ(s.motor_firmware_version, std::nullopt);
  EXPECT_EQ(s.ble_mac, "DE:V0:00:00:00:01");
  EXPECT_EQ(s.nrf_device_id, "DEADBEEF00C0FFEE");
  EXPECT_EQ(s.battery, (dd::BatteryReading{.percent = 82, .voltage_mv = 4050, .charging = true}));
  EXPECT_EQ(s.capabilities, (std::vector<std::string>{"keymap", "macros", "layers", "timer", "tallyglass",
                                                      "firmware-update", "ble-slots"}));
  EXPECT_EQ(s.capability_names,
            (std::vector<std::string>{"state-push",        "named-caps",        "keymap-get-all",   "keymap-doc-hash",
                                      "get-limits",        "media-key",         "matrix-subscribe", "tallyglass-set",
                                      "ble-bond-status",   "ble-enter-pairing", "timer-state",      "motor-moving",
                                      "backlight-state",   "transport-info",    "ble-radio-status", "hardware-id",
                                      "ble-motor-routing", "build-info",        "rollback-info",    "keymap-disabled",
                                      "aux-action",        "dfu-chunk-resend"}));
  auto listed = runtime.block_on(manager->list_devices());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].device_id, "korrin:KO-DEV-0001");
}

TEST_F(DevKeyboardTest, NothingIsRegisteredWhenTheVariableIsAbsent) {
  auto manager = manager_on(runtime, clock);
  auto snapshot = runtime.block_on(register_dev_keyboard(manager, false));
  ASSERT_TRUE(snapshot);
  EXPECT_FALSE(*snapshot);
  auto listed = runtime.block_on(manager->list_devices());
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(DevKeyboardTest, OffersTheKeyboardClassAndItsDrumsButNoDraftingClass) {
  EXPECT_NE(keyboard->as_keyboard_class(), nullptr);
  EXPECT_EQ(keyboard->as_drafting_class(), nullptr);
  ASSERT_NE(keyboard->as_family_surface(), nullptr);
  auto started = runtime.block_on(keyboard->as_family_surface()->timer_control(0));
  ASSERT_TRUE(started);
  ASSERT_TRUE(*started);
  EXPECT_TRUE((*started)->running);
  EXPECT_TRUE(keyboard->is_alive());
  EXPECT_EQ(keyboard->bond_status(), dd::PairingState::NotApplicable);
  EXPECT_EQ(keyboard->ble_slot(), std::nullopt);
  EXPECT_EQ(keyboard->serial(), std::nullopt);
  auto hello = runtime.block_on(keyboard->host_hello(0, 0));
  ASSERT_TRUE(hello);
  ASSERT_FALSE(*hello);
  EXPECT_EQ(hello->error().kind, dd::OperationErrorKind::Unsupported);
  auto led = runtime.block_on(keyboard->led_set_all(dd::LedColour{1, 2, 3}));
  ASSERT_TRUE(led);
  ASSERT_FALSE(*led);
  EXPECT_EQ(led->error().kind, dd::OperationErrorKind::Unsupported);
}

TEST_F(DevKeyboardTest, KeepsTheWrittenKeymapStartingFromTheFactoryOne) {
  auto first = runtime.block_on(keyboard->read_keymap());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, protocol::Keymap::factory_default("KO-DEV-0001"));

  protocol::Keymap changed = **first;
  changed.version += 5;
  changed.device_id = "changed";
  ASSERT_TRUE(runtime.block_on(keyboard->write_keymap(changed)).value().has_value());
  auto again = runtime.block_on(keyboard->read_keymap());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, changed);

  // A fresh keyboard (the next start) has the factory keymap again.
  auto next = DevKeyboard::create(runtime.executor(), clock);
  auto fresh = runtime.block_on(next->read_keymap());
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ(**fresh, protocol::Keymap::factory_default("KO-DEV-0001"));
}

TEST_F(DevKeyboardTest, KeyPressesCycleThroughTheTableWithTheirTimes) {
  auto presses = keyboard->subscribe_key_presses();
  auto next_now = [&]() -> std::optional<dd::KeyPressEvent> {
    auto got = runtime.block_on(rt::timeout(rt::steady_clock(), 10s, presses.receive()));
    if (!got || !*got || !**got) return std::nullopt;
    return ***got;
  };
  // Advances to just before the task's next event and checks that nothing came early, then to it.
  auto after = [&](std::chrono::milliseconds wait) -> std::optional<dd::KeyPressEvent> {
    runtime.block_on(clock.wait_for_sleepers(1));
    clock.advance(wait - 1ms);
    EXPECT_FALSE(presses.try_receive().has_value()) << "an event came before " << wait.count() << " ms";
    clock.advance(1ms);
    return next_now();
  };
  auto first = next_now();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (dd::KeyPressEvent{.down = true, .row = 2, .col = 1}));
  std::vector<dd::KeyPressEvent> seen{*first};
  for (std::size_t i = 0; i < kDevKeyPositions.size() + 1; ++i) {
    auto up = after(90ms);
    ASSERT_TRUE(up);
    seen.push_back(*up);
    auto down = after(140ms);
    ASSERT_TRUE(down);
    seen.push_back(*down);
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto [row, col] = kDevKeyPositions[(i / 2) % kDevKeyPositions.size()];
    EXPECT_EQ(seen[i], (dd::KeyPressEvent{.down = i % 2 == 0, .row = row, .col = col})) << "event " << i;
  }
  // Dropping the stream ends the task at its next send.
  presses = {};
  runtime.block_on(clock.wait_for_sleepers(1));
  clock.advance(90ms);
  EXPECT_TRUE(scrivanta::testing::eventually([&] { return clock.sleepers() == 0; }))
      << "the key-press task went on without a reader";
}

TEST_F(DevKeyboardTest, KeyswitchesCloseAndOpenThroughTheKeysThenTheDrumButtons) {
  auto switches = keyboard->subscribe_keyswitch();
  auto next = [&]() -> std::optional<dd::KeyswitchEvent> {
    auto got = runtime.block_on(rt::timeout(rt::steady_clock(), 10s, switches.receive()));
    if (!got || !*got || !**got) return std::nullopt;
    return ***got;
  };
  // The whole matrix: 88 keys in six rows, row by row, then the three drum buttons; 91 switches.
  const std::size_t keys = kDevMatrixKeyPositions.size();
  const std::size_t count = keys + kDevDrumButtonPositions.size();
  ASSERT_EQ(count, 91u);
  std::set<std::pair<std::uint8_t, std::uint8_t>> distinct(kDevMatrixKeyPositions.begin(),
                                                           kDevMatrixKeyPositions.end());
  distinct.insert(kDevDrumButtonPositions.begin(), kDevDrumButtonPositions.end());
  EXPECT_EQ(distinct.size(), 91u);
  EXPECT_EQ(kDevMatrixKeyPositions.front(), (std::pair<std::uint8_t, std::uint8_t>{0, 0}));
  EXPECT_EQ(kDevMatrixKeyPositions[17], (std::pair<std::uint8_t, std::uint8_t>{1, 0}));
  EXPECT_EQ(kDevMatrixKeyPositions.back(), (std::pair<std::uint8_t, std::uint8_t>{5, 10}));
  std::vector<dd::KeyswitchEvent> seen;
  for (std::size_t i = 0; i < 2 * (count + 1); ++i) {
    if (i > 0) {
      runtime.block_on(clock.wait_for_sleepers(1));
      clock.advance(i % 2 == 1 ? 90ms : 140ms);
    }
    auto event = next();
    ASSERT_TRUE(event) << "event " << i;
    seen.push_back(*event);
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const std::size_t at = (i / 2) % count;
    const auto [row, col] = at < keys ? kDevMatrixKeyPositions[at] : kDevDrumButtonPositions[at - keys];
    EXPECT_EQ(seen[i],
              (dd::KeyswitchEvent{
                  .key = static_cast<std::uint16_t>(row * 256 + col), .closed = i % 2 == 0, .row = row, .col = col}))
        << "event " << i;
  }
  switches = {};
  runtime.block_on(clock.wait_for_sleepers(1));
  clock.advance(140ms);
  EXPECT_TRUE(scrivanta::testing::eventually([&] { return clock.sleepers() == 0; }))
      << "the keyswitch task went on without a reader";
}

TEST_F(DevKeyboardTest, AuxButtonsRunThroughTheKnobAndTheDrumButtons) {
  auto buttons = keyboard->subscribe_aux_button();
  std::vector<dd::AuxButtonEvent> seen;
  for (std::size_t i = 0; i < kDevAuxSequence.size() + 2; ++i) {
    if (i > 0) {
      runtime.block_on(clock.wait_for_sleepers(1));
      clock.advance(kDevAuxGap - 1ms);
      EXPECT_FALSE(buttons.try_receive().has_value()) << "event " << i << " came early";
      clock.advance(1ms);
    }
    auto got = runtime.block_on(rt::timeout(rt::steady_clock(), 10s, buttons.receive()));
    ASSERT_TRUE(got && *got && **got) << "event " << i;
    seen.push_back(***got);
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], kDevAuxSequence[i % kDevAuxSequence.size()]) << i;
  // Every knob input appears once per round: four tilts, both turns, a press.
  EXPECT_EQ(kDevAuxSequence[4], (dd::AuxButtonEvent{.button = 5, .action = 255, .extra = 1}));
  buttons = {};
  runtime.block_on(clock.wait_for_sleepers(1));
  clock.advance(kDevAuxGap);
  EXPECT_TRUE(scrivanta::testing::eventually([&] { return clock.sleepers() == 0; }))
      << "the aux-button task went on without a reader";
}

TEST_F(DevKeyboardTest, RegisteredKeyboardsButtonsReachTheManagersSubscribers) {
  auto manager = manager_on(runtime, clock);
  auto snapshot = runtime.block_on(register_dev_keyboard(manager, true));
  ASSERT_TRUE(snapshot && *snapshot);
  auto watched = runtime.block_on(manager->watch_aux_buttons((*snapshot)->device_id));
  ASSERT_TRUE(watched && *watched);
  auto& buttons = **watched;
  std::vector<dd::AuxButtonEvent> seen;
  // The pump may have published the first events before the watch began: advance until two full
  // rounds' worth have been offered and check the order of what arrived.
  for (std::size_t i = 0; i < 2 * kDevAuxSequence.size() && seen.size() < kDevAuxSequence.size(); ++i) {
    runtime.block_on(clock.wait_for_sleepers(1));
    clock.advance(kDevAuxGap);
    auto got = runtime.block_on(rt::timeout(rt::steady_clock(), 10s, buttons.receive()));
    ASSERT_TRUE(got && *got && **got) << "event " << i;
    seen.push_back(***got);
  }
  ASSERT_EQ(seen.size(), kDevAuxSequence.size());
  const auto first = std::find(kDevAuxSequence.begin(), kDevAuxSequence.end(), seen[0]) - kDevAuxSequence.begin();
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i], kDevAuxSequence[(first + i) % kDevAuxSequence.size()]) << i;
}

TEST_F(DevKeyboardTest, StateReportsComeAtOnceThenEveryThreeSeconds) {
  auto [sink, reports] = rt::make_queue<dd::DeviceNotification>(1);
  keyboard->start_notifications(std::move(sink));
  auto next_report = [&]() -> std::optional<dd::DeviceNotification> {
    auto got = runtime.block_on(rt::timeout(rt::steady_clock(), 10s, reports.receive()));
    if (!got || !*got || !**got) return std::nullopt;
    return ***got;
  };
  struct Expected {
    std::uint64_t percent, voltage, count;
  };
  const Expected expected[] = {{81, 4047, 7}, {82, 4054, 14}, {83, 4041, 21}, {84, 4048, 28}, {80, 4055, 35}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    if (i > 0) {
      runtime.block_on(clock.wait_for_sleepers(1));
      clock.advance(kDevStatePeriod - 1ms);
      EXPECT_FALSE(reports.try_receive().has_value()) << "report " << i << " came early";
      clock.advance(1ms);
    }
    auto report = next_report();
    ASSERT_TRUE(report) << "report " << i;
    EXPECT_EQ(report->kind, kDevStateNotification);
    const auto& v = report->payload;
    EXPECT_EQ(str(v["active_transport"]), std::string("usb"));
    EXPECT_EQ(v["battery"]["percent"].as_u64(), expected[i].percent) << "report " << i;
    EXPECT_EQ(v["battery"]["voltage_mv"].as_u64(), expected[i].voltage) << "report " << i;
    EXPECT_EQ(v["battery"]["charging"].as_bool(), true);
    EXPECT_EQ(v["count"].as_u64(), expected[i].count);
  }
  // Nobody watches any more: the task stops at its next tick.
  reports = {};
  runtime.block_on(clock.wait_for_sleepers(1));
  clock.advance(kDevStatePeriod);
  EXPECT_TRUE(scrivanta::testing::eventually([&] { return clock.sleepers() == 0; }))
      << "the state task went on without a watcher";
}

// ---- Raw debug frames ----

Bytes frame(std::uint32_t dst, std::uint16_t endpoint, std::uint32_t seq, const Bytes& payload, std::uint32_t src = 3) {
  Bytes out(4096);
  kw::FrameHeader header{dst, src, endpoint, seq, kw::FrameKind::Request, payload};
  auto written = header.encode(out);
  EXPECT_TRUE(written);
  return written ? Bytes(written->begin(), written->end()) : Bytes{};
}

TEST_F(DevKeyboardTest, PassthroughAnswersThroughTheSimulationOrSaysWhyNot) {
  auto good = runtime.block_on(keyboard->debug_passthrough(frame(1, 2, 1, {0x00})));
  ASSERT_TRUE(good && *good);
  EXPECT_EQ(**good, *scrivanta::korrin_driver::command_builder::simulate_device_answer(frame(1, 2, 1, {0x00})));
  auto bad = runtime.block_on(keyboard->debug_passthrough(frame(1, 0x26, 1, {})));
  ASSERT_TRUE(bad);
  ASSERT_FALSE(*bad);
  EXPECT_EQ(bad->error().display(),
            "dev device passthrough: dev device has no simulation for primary GetLimits; attach a real Korrin");
}

}  // namespace
}  // namespace scrivanta::plexod::devices
