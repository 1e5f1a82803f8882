// The developer keyboard on its own and registered with a real device manager: its snapshot and
// capabilities, its in-memory keymap, the simulated key presses and device-state reports under a
// manual clock, and the raw debug frames it can and cannot answer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/korrin_driver/command_builder/dev_device.hpp"
#include "scrivanta/korrin_wire/frame.hpp"
#include "scrivanta/plexod/devices/dev_keyboard.hpp"
#include "scrivanta/protocol/keymap/factory_keymap.hpp"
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

TEST_F(DevKeyboardTest, OffersOnlyTheKeyboardClassAndKeepsEveryOtherDefault) {
  EXPECT_NE(keyboard->as_keyboard_class(), nullptr);
  EXPECT_EQ(keyboard->as_drafting_class(), nullptr);
  // No drums, timer, Tallyglass, bond clearing or transport switch of its own.
  EXPECT_EQ(keyboard->as_family_surface(), nullptr);
  EXPECT_TRUE(keyboard->is_alive());
  EXPECT_EQ(keyboard->bond_status(), dd::PairingState::NotApplicable);
  EXPECT_EQ(keyboard->ble_slot(), std::nullopt);
  EXPECT_EQ(keyboard->serial(), std::nullopt);
  EXPECT_FALSE(keyboard->named_capability("timer-state"));

  // Every operation beyond the keymap, the key presses, the snapshot and the debug frames fails
  // as unsupported, naming itself, as for any device lacking it.
  struct Refusal {
    const char* operation;
    dd::OpResult<void> answer;
  };
  auto done = [&](auto op) -> dd::OpResult<void> {
    auto answer = runtime.block_on(std::move(op));
    if (!answer) return std::unexpected(dd::device_error("the runtime ended"));
    if (!*answer) return std::unexpected(answer->error());
    return {};
  };
  const Refusal refusals[] = {
      {"host.hello", done(keyboard->host_hello(2, 1))},
      {"host.heartbeat", done(keyboard->host_heartbeat())},
      {"device.diag", done(keyboard->diag())},
      {"build_info", done(keyboard->build_info())},
      {"firmware.chunk.write", done(keyboard->firmware_chunk_write(0, {1, 2, 3}))},
      {"firmware finalize", done(keyboard->firmware_finalize())},
      {"factory reset/ship", done(keyboard->factory_reset())},
      {"primary reset", done(keyboard->primary_reset())},
      {"device.ping", done(keyboard->ping())},
      {"device.osProfile.set", done(keyboard->os_profile_set(0, protocol::OsProfile::linux_os))},
      {"keymap.layer.set", done(keyboard->keymap_layer_set(1))},
      {"keymap.layer.get", done(keyboard->keymap_layer_get())},
      {"device.led", done(keyboard->led_set_all(dd::LedColour{1, 2, 3}))},
      {"device.led.set", done(keyboard->led_set(4, dd::LedColour{1, 2, 3}))},
      {"device.led.set", done(keyboard->key_led_set(2, 3, dd::DrumHsv{1, 2, 3}))},
      {"device.led.setAll", done(keyboard->key_led_set_all(dd::DrumHsv{1, 2, 3}))},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.operation);
    ASSERT_FALSE(r.answer) << "answered";
    EXPECT_EQ(r.answer.error().kind, dd::OperationErrorKind::Unsupported);
    EXPECT_EQ(r.answer.error().display(), std::string("this device does not implement ") + r.operation);
  }

  // The switch matrix and the knob have no streams of their own: each subscription is closed.
  auto switches = keyboard->subscribe_keyswitch();
  auto buttons = keyboard->subscribe_aux_button();
  auto switch_end = runtime.block_on(rt::timeout(rt::steady_clock(), 10s, switches.receive()));
  ASSERT_TRUE(switch_end && *switch_end);
  EXPECT_FALSE(**switch_end) << "a keyswitch event came";
  auto button_end = runtime.block_on(rt::timeout(rt::steady_clock(), 10s, buttons.receive()));
  ASSERT_TRUE(button_end && *button_end);
  EXPECT_FALSE(**button_end) << "an aux-button event came";
  EXPECT_EQ(clock.sleepers(), 0u) << "a stream task runs on the keyboard's clock";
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
