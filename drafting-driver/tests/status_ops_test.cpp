// The drafting-class status operations, the snapshot and the state push against the simulated
// drafting device over the channel link.

#include <gtest/gtest.h>

#include "drafting_fixture.hpp"
#include "scrivanta/drafting_driver/drafting_session.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/drafting_driver/state_push.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::drafting_driver::testing {
namespace {

constexpr std::uint64_t bit(int n) { return std::uint64_t{1} << n; }

class StatusOps : public DraftingFixture {
 protected:
  std::shared_ptr<DraftingSession> session(std::uint64_t bits, std::vector<std::string> names = {}) {
    auto s = new_drafting_session(DraftingSessionOptions{"wendal:usb:39b6:0021:W", dd::DeviceFamily::wendal, host(),
                                                         std::string("W"), nullptr, dd::Transport::Usb});
    s->set_capability_bits(bits);
    if (!names.empty()) s->capability_names_cache().set(dd::CachedCapabilityNames{bits, names});
    return s;
  }
  static SimBytes text(std::string_view t) {
    SimBytes out;
    SimDrafting::put_text(out, t);
    return out;
  }
  static SimBytes cat(std::initializer_list<SimBytes> parts) {
    SimBytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
};

TEST_F(StatusOps, GatesSendNothing) {
  auto s = session(0);
  struct Case {
    std::function<dd::OpResult<int>()> call;
    std::string text;
  };
  auto kind = [](auto r) -> dd::OpResult<int> {
    if (r) return 0;
    return std::unexpected(r.error());
  };
  const Case cases[] = {
      {[&] { return kind(run(s->settings_get())); }, "device firmware does not advertise backlight"},
      {[&] {
         return kind(run(s->settings_set({true, 3, {}, {}})));
       },
       "device firmware does not advertise backlight"},
      {[&] { return kind(run(s->config_get())); }, "device firmware does not advertise device-config"},
      {[&] { return kind(run(s->config_set(dd::DeviceConfigKey::font, "2"))); },
       "device firmware does not advertise device-config"},
      {[&] { return kind(run(s->state_get())); }, "device firmware does not advertise device-state"},
      {[&] { return kind(run(s->account_match("a@b.c"))); }, "device firmware does not advertise account-match"},
      {[&] { return kind(run(s->identity_get())); }, "device firmware does not advertise device-identity"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, dd::OperationErrorKind::Unsupported) << c.text;
    EXPECT_EQ(r.error().text, c.text);
  }
  // One keyboard value without the other fails before the gate.
  auto half = run(s->settings_set({true, 3, true, std::nullopt}));
  ASSERT_FALSE(half);
  EXPECT_EQ(half.error().text, "kbd_backlight_enabled and kbd_backlight_brightness must be set together");
  EXPECT_EQ(device.received().size(), 0u);
  // Statistics have no gate.
  EXPECT_TRUE(run(s->stats_get()));
  EXPECT_EQ(device.received_on(proc::kStats).size(), 1u);
}

TEST_F(StatusOps, SettingsSetAndReadBack) {
  auto s = session(bit(33));
  // No keyboard backlight: only the screen request goes out; the keyboard values are ignored.
  device.configure([](SimDrafting::State& st) { st.settings[2] = 0; });
  auto plain = run(s->settings_set({true, 12, true, 5}));
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(*plain, (dd::DeviceSettings{true, 12, std::nullopt, std::nullopt}));
  ASSERT_EQ(device.received_on(proc::kSettings).size(), 1u);
  EXPECT_EQ(device.received_on(proc::kSettings)[0].payload, SimDrafting::with_crc({0x01, 0x01, 0x0C}));

  // A keyboard backlight that already shows the asked values: no keyboard request.
  device.configure([](SimDrafting::State& st) {
    st.settings[2] = 1;
    st.settings[3] = 1;
    st.settings[4] = 7;
  });
  auto same = run(s->settings_set({true, 20, true, 7}));
  ASSERT_TRUE(same);
  EXPECT_EQ(device.received_on(proc::kSettings).size(), 2u);
  // Different keyboard values: the keyboard request follows.
  auto kbd = run(s->settings_set({true, 20, false, 2}));
  ASSERT_TRUE(kbd);
  EXPECT_EQ(*kbd, (dd::DeviceSettings{true, 20, false, 2}));
  EXPECT_EQ(device.received_on(proc::kSettings).size(), 4u);
  EXPECT_EQ(device.received_on(proc::kSettings)[3].payload, SimDrafting::with_crc({0x02, 0x00, 0x02}));

  // A stale answer to the write, then the new values at the first read-back.
  device.script(proc::kSettings, {SimDrafting::body_step(SimDrafting::u32_body({0, 1, 0})),
                                  SimDrafting::body_step(SimDrafting::u32_body({1, 30, 1, 0, 2}))});
  auto stale = run(s->settings_set({true, 30, std::nullopt, std::nullopt}));
  ASSERT_TRUE(stale) << stale.error().text;
  EXPECT_EQ(stale->backlight_brightness, 30u);
  EXPECT_EQ(device.received_on(proc::kSettings).size(), 6u);

  // Three failed read-backs: the third's error is quoted.
  device.script(proc::kSettings,
                {SimDrafting::body_step(SimDrafting::u32_body({0, 1, 0})), SimStep(SimAction::Error, 3),
                 SimStep(SimAction::Error, 3), SimStep(SimAction::Raw, 0, {})});
  scrivanta::testing::LogCapture logs;
  auto lost = run(s->settings_set({true, 31, std::nullopt, std::nullopt}));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text,
            "the device answered the write, but its settings couldn\u2019t be read back to show what it settled on: "
            "proc 83 decode: Hit the end of buffer, expected more data");
  EXPECT_EQ(logs.with_message("settings re-read failed; reading again").size(), 3u);
}

TEST_F(StatusOps, ConfigurationStatisticsAndIdentityViews) {
  auto s = session(bit(30) | bit(36));
  const SimBytes eleven = cat({text("us"),
                               {1},
                               text("us"),
                               SimDrafting::u32_body({2}),
                               text("UTC"),
                               text("/d"),
                               SimDrafting::u32_body({1, 1, 0, 1, 5, 30})});
  struct Case {
    std::string name;
    SimBytes body;
    bool power_policy;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"ten fields",
       cat({text("us"),
            {1},
            text("us"),
            SimDrafting::u32_body({2}),
            text("UTC"),
            text("/d"),
            SimDrafting::u32_body({1, 1, 0, 1, 5})}),
       false, std::nullopt},
      {"eleven fields", eleven, true, std::nullopt},
      {"an empty refusal", cat({eleven, text("")}), true, std::nullopt},
      {"a refusal", cat({eleven, text("locked")}), true, std::string("locked")},
      {"mask 0x60", cat({eleven, text(""), SimDrafting::u32_body({0x60})}), false, std::nullopt},
      {"mask 0xFF", cat({eleven, text(""), SimDrafting::u32_body({0xFF})}), true, std::nullopt},
  };
  for (const auto& c : cases) {
    device.configure([&](SimDrafting::State& st) { st.config_body = c.body; });
    auto config = run(s->config_get());
    ASSERT_TRUE(config) << c.name;
    EXPECT_EQ(config->power_policy_supported, c.power_policy) << c.name;
    EXPECT_EQ(config->refusal, c.refusal) << c.name;
    EXPECT_EQ(config->active_keyboard_layout, "us") << c.name;
  }
  auto set = run(s->config_set(dd::DeviceConfigKey::timezone, "Europe/Vienna"));
  ASSERT_TRUE(set);
  SimBytes set_body{0x01, 0x02};
  SimDrafting::put_text(set_body, "Europe/Vienna");
  EXPECT_EQ(device.received_on(proc::kConfig).back().payload, SimDrafting::with_crc(set_body));

  struct StatsCase {
    SimBytes body;
    std::optional<std::uint32_t> seconds, words;
  };
  for (const auto& c : {StatsCase{SimDrafting::u32_body({60, 400, 1, 2}), 60u, 400u},
                        StatsCase{SimDrafting::u32_body({60, 400, 1, 2, 2}), std::nullopt, 400u},
                        StatsCase{SimDrafting::u32_body({60, 400, 1, 2, 3}), 60u, 400u}}) {
    device.configure([&](SimDrafting::State& st) { st.stats_body = c.body; });
    auto stats = run(s->stats_get());
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->session_seconds, c.seconds);
    EXPECT_EQ(stats->draft_word_count, c.words);
    EXPECT_EQ(stats->kb_worst_scan_lag_ms, 2u);
  }
  device.configure([](SimDrafting::State& st) { st.identity_body = SimDrafting::u32_body({1, 1}); });
  auto identity = run(s->identity_get());
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, (dd::DeviceIdentity{true, true, ""}));
}

TEST_F(StatusOps, SnapshotAsksWhatTheDeviceNames) {
  auto plain = session(0);
  auto info = run(plain->snapshot());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->firmware_version, "2.7.1");  // from the version command
  EXPECT_EQ(device.received_on(0x02).size(), 1u);
  EXPECT_TRUE(device.received_on(proc::kDeviceState).empty());
  EXPECT_EQ(info->battery, dd::BatteryReading{});

  device.configure([](SimDrafting::State& st) {
    st.firmware_version_text = " 3.1.4 ";
    st.device_name = "  Desk  ";
    st.state_fields = {1, 0, 0, 0, 0, 130, 4100, 1, 0};
  });
  auto named = session(bit(3), {"device-name", "firmware-version-text"});
  info = run(named->snapshot());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->firmware_version, "3.1.4");
  EXPECT_EQ(named->display_name(), "Desk");
  EXPECT_EQ(info->battery, (dd::BatteryReading{100, 4100, true}));
  EXPECT_EQ(info->serial, "W");
  EXPECT_EQ(device.received_on(0x02).size(), 1u);  // no fallback to the version command

  // A version with an inner space is refused, and the version command is not asked.
  device.configure([](SimDrafting::State& st) { st.firmware_version_text = "1.2.3 beta"; });
  info = run(named->snapshot());
  EXPECT_EQ(info->firmware_version, std::nullopt);
  EXPECT_EQ(device.received_on(0x02).size(), 1u);
}

TEST_F(StatusOps, StatePushPublishesNoticesAndDisarmsWhenDropped) {
  auto s = session(bit(4));
  auto watch_holder = std::make_unique<LiveStateWatch>(
      run([](std::shared_ptr<DraftingSession> s) -> boost::asio::awaitable<LiveStateWatch> {
        co_return start_state_push(s);
      }(s)));
  ASSERT_TRUE(device.wait_received_on(proc::kStateSubscribe, 1));
  EXPECT_EQ(device.received_on(proc::kStateSubscribe)[0].payload, SimDrafting::with_crc({0x01}));

  // Fourteen fields, all valid: the percent is capped, the voltage kept.
  ASSERT_TRUE(channel->push(device.notification(
      notice::kDeviceState, SimDrafting::u32_body({1, 0, 1, 1, 1, 130, 4100, 0, 1, 600, 42, 0, 9, 0x7FF}))));
  auto record = run(watch_holder->changed());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->battery, (dd::BatteryReading{100, 4100, false}));
  EXPECT_EQ(record->config_generation, 9u);
  ASSERT_TRUE(record->drafting_live);
  EXPECT_EQ(record->drafting_live->session_seconds, 600u);
  EXPECT_EQ(record->drafting_live->drive_mode, true);

  // A bad CRC is logged with the payload and changes nothing; the drafts change that follows is
  // published, and a nine-field state leaves the configuration generation as it was.
  scrivanta::testing::LogCapture logs;
  ASSERT_TRUE(channel->push(device.raw_notification(notice::kDeviceState, SimBytes{0x01, 0x02, 0x03})));
  ASSERT_TRUE(channel->push(device.notification(notice::kDraftsChange, {})));
  record = run(watch_holder->changed());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->drafts_generation, 0u);
  auto failed = logs.with_message("drafting device-state: notification decode failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("body"), "010203");
  ASSERT_TRUE(
      channel->push(device.notification(notice::kDeviceState, SimDrafting::u32_body({1, 0, 0, 0, 0, 50, 0, 1, 0}))));
  record = run(watch_holder->changed());
  EXPECT_EQ(record->config_generation, 9u);
  EXPECT_EQ(record->battery, (dd::BatteryReading{std::nullopt, std::nullopt, true}));  // voltage 0: no reading
  EXPECT_EQ(record->drafting_live->session_seconds, 0u);

  // A pushed name with a tab is no name, but the change is still told.
  SimBytes name;
  SimDrafting::put_text(name, "Desk\tTwo");
  ASSERT_TRUE(channel->push(device.notification(notice::kDeviceName, name)));
  record = run(watch_holder->changed());
  EXPECT_TRUE(record->name_changed);
  EXPECT_EQ(s->device_name(), std::nullopt);

  watch_holder.reset();
  ASSERT_TRUE(device.wait_received_on(proc::kStateSubscribe, 2));
  EXPECT_EQ(device.received_on(proc::kStateSubscribe)[1].payload, SimDrafting::with_crc({0x00}));
}

// The device manager's start of notifications runs the same push: each record reaches its sink as
// one "device_state" notification, and aborting the handle ends the push, which disarms.
TEST_F(StatusOps, StartNotificationsCarriesThePushToTheManager) {
  auto s = session(bit(4));
  auto [tx, rx] = rt::make_queue<dd::DeviceNotification>(4);
  auto handle = run([](std::shared_ptr<DraftingSession> s,
                       rt::Sender<dd::DeviceNotification> tx) -> boost::asio::awaitable<rt::AbortHandle> {
    co_return s->start_notifications(std::move(tx));
  }(s, std::move(tx)));
  ASSERT_TRUE(device.wait_received_on(proc::kStateSubscribe, 1));
  ASSERT_TRUE(channel->push(device.notification(notice::kDraftsChange, SimDrafting::u32_body({7}))));
  auto received = run(
      [](rt::Receiver<dd::DeviceNotification>& rx) -> boost::asio::awaitable<std::optional<dd::DeviceNotification>> {
        auto got = co_await rt::timeout(rt::steady_clock(), std::chrono::seconds(20), rx.receive());
        if (!got || !*got) co_return std::nullopt;
        co_return std::move(**got);
      }(rx));
  ASSERT_TRUE(received) << "no notification reached the sink";
  EXPECT_EQ(received->kind, "device_state");
  EXPECT_EQ(protocol::json::to_text(received->payload),
            R"({"battery":null,"config_generation":null,"drafting_live":null,"drafts_generation":7,)"
            R"("name_changed":false,"pairing":null})");

  handle.abort();
  ASSERT_TRUE(device.wait_received_on(proc::kStateSubscribe, 2));
  EXPECT_EQ(device.received_on(proc::kStateSubscribe)[1].payload, SimDrafting::with_crc({0x00}));
}

// Every member of the notified record, present and absent.
TEST(LiveStateValue, MembersAndTheirAbsentForms) {
  DraftingLiveState state;
  state.drafts_generation = 3;
  state.config_generation = 4;
  state.drafting_live = dd::DraftingLive{600, std::nullopt, true, false, std::nullopt, true, false, true};
  state.battery = dd::BatteryReading{100, std::nullopt, true};
  state.name_changed = true;
  struct Case {
    dd::PairingState pairing;
    std::string text;
  };
  const Case cases[] = {{dd::PairingState::NotPaired, "\"not_paired\""},
                        {dd::PairingState::Pairing, "\"pairing\""},
                        {dd::PairingState::Paired, "\"paired\""},
                        {dd::PairingState::StaleBond, "\"stale_bond\""},
                        {dd::PairingState::NotApplicable, "null"}};
  for (const auto& c : cases) {
    state.pairing = c.pairing;
    EXPECT_EQ(protocol::json::to_text(live_state_value(state)),
              R"({"battery":{"charging":true,"percent":100,"voltage_mv":null},"config_generation":4,)"
              R"("drafting_live":{"awake":true,"drive_mode":true,"locked":false,"lockscreen_enabled":null,)"
              R"("session_seconds":600,"signed_in":true,"wire_unlocked":false,"word_count":null},)"
              R"("drafts_generation":3,"name_changed":true,"pairing":)" +
                  c.text + "}");
  }
}

class StatePushClock : public ManualClockDraftingFixture {};

// A device that rejects the state subscription is asked again only after 5 s, not at every tick,
// and warned about once until it accepts.
TEST_F(StatePushClock, ARejectedSubscriptionIsAskedAgainAfterFiveSecondsAndWarnedOnce) {
  device.script(proc::kStateSubscribe, {}, SimDrafting::body_step(SimDrafting::u32_body({0})));
  auto s = new_drafting_session(DraftingSessionOptions{"wendal:usb:39b6:0021:W", dd::DeviceFamily::wendal, host(),
                                                       std::string("W"), nullptr, dd::Transport::Usb});
  s->set_capability_bits(bit(4));
  scrivanta::testing::LogCapture logs;
  auto watch = std::make_unique<LiveStateWatch>(
      run([](std::shared_ptr<DraftingSession> s) -> boost::asio::awaitable<LiveStateWatch> {
        co_return start_state_push(s);
      }(s)));
  advance(std::chrono::seconds(20), std::chrono::milliseconds(250));
  ASSERT_TRUE(device.wait_received_on(proc::kStateSubscribe, 2));
  watch.reset();
  const auto asked = device.received_times_on(proc::kStateSubscribe);
  // The test's clock steps can run ahead while a question waits for its answer; a question that
  // times out that way is a failure, asked again at the next tick. Every other question comes
  // no sooner than 5 s after the rejection before it.
  const auto failures = logs.with_message("drafting device-state: subscribe failed; will retry").size();
  std::size_t soon = 0;
  for (std::size_t i = 1; i < asked.size(); ++i) {
    if (asked[i] - asked[i - 1] < std::chrono::seconds(5)) ++soon;
  }
  EXPECT_LE(soon, failures) << asked.size() << " questions";
  EXPECT_LE(asked.size(), 5u + 2 * failures) << "twenty seconds hold at most five questions";
  EXPECT_EQ(logs.with_message("drafting device-state: device rejected subscribe").size(), 1u);
}

}  // namespace
}  // namespace scrivanta::drafting_driver::testing
