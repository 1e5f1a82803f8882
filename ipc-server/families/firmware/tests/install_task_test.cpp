// The install task against the simulated keyboard on the channel link, through a real device
// manager: the events of whole installs over USB and Bluetooth LE, with and without a motor image,
// one table of failures scripted on the keyboard (each with the message the user gets and what the
// keyboard runs afterwards), and the texts that wrap the late failures.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "install_fixture.hpp"
#include "scrivanta/ipc_server/firmware/device_lookups.hpp"
#include "scrivanta/ipc_server/firmware/restore_point.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::ipc_server::firmware::test {
namespace {

using api::FirmwareStep;
using scrivanta::testing::LogCapture;

const Step kVerifying{FirmwareStep::verifying, std::nullopt, std::nullopt, std::nullopt};
const Step kDone{FirmwareStep::done, std::nullopt, 100, std::nullopt};

std::vector<Step> concat(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class InstallTask : public InstallFixture {
 protected:
  // Waits (an upper bound in real time, never a pace) until the keyboard holds `count` requests.
  bool holds(std::size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (keyboard.held_count() < count) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

struct TransportCase {
  const char* name;
  dd::Transport transport;
  std::uint64_t hello_bits;
  std::vector<int> percents;
};

class WholeInstall : public InstallTask, public ::testing::WithParamInterface<TransportCase> {};

TEST_P(WholeInstall, AThousandByteImageIsWrittenInChunksAndTheKeyboardRunsIt) {
  const auto& c = GetParam();
  keyboard.configure([&](SimKeyboard::State& s) { s.firmware_capabilities = c.hello_bits; });
  attach(c.transport);
  const Bytes image = SimKeyboard::firmware_image(kNew, 1000);
  LogCapture logs;

  auto events = install(make_bundle(signers, kNewText, image));

  const auto expected = concat({{kVerifying}, primary_stage(c.percents), {kDone}});
  EXPECT_EQ(events, expected) << describe(events);
  const auto state = keyboard.state();
  EXPECT_EQ(state.version, kNew) << "the keyboard came back on the new image";
  EXPECT_EQ(state.restarts, 1u);
  EXPECT_EQ(rig->links_opened(), 2u) << "a new session after the restart";
  EXPECT_TRUE(claims_released());
  // The record keeps the last event; the wire carries the members in their declared order.
  auto record = active_install_lookup(coordinator->records, device_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->step, FirmwareStep::done);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front(), fmt::format(R"({{"jsonrpc":"2.0","method":"firmware.event","params":{{"subscription_id":)"
                                        R"("9f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f","device_id":"{}","step":"verifying",)"
                                        R"("mcu":null,"progress_percent":null,"message":null}},"subscription":)"
                                        R"("9f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f"}})",
                                        device_id));
  // A restore point was written before the first chunk; no log line per chunk.
  EXPECT_TRUE(latest_pre_update_snapshot(home.path(), platform::device_storage::device_dir_name(device_id)));
  EXPECT_EQ(logs.with_message("firmware install started").size(), 1u);
  EXPECT_EQ(logs.with_message("firmware install complete").size(), 1u);
  EXPECT_EQ(logs.with_message("firmware install step").size(), 3u) << "verifying, activating and done only";
}

INSTANTIATE_TEST_SUITE_P(Transports, WholeInstall,
                         ::testing::Values(TransportCase{"usb", dd::Transport::Usb, 0, {25, 51, 76, 100}},
                                           TransportCase{"ble", dd::Transport::Ble, 0, {19, 38, 57, 76, 96, 100}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallTask, AMotorImageGoesFirstAndBothMcusRunTheNewFirmware) {
  attach();
  const Bytes primary = SimKeyboard::firmware_image(kNew, 300);
  const Bytes motor = SimKeyboard::firmware_image(kNew, 600);

  auto events = install(make_bundle(signers, kNewText, primary, motor));

  const auto expected =
      concat({{kVerifying}, primary_stage({42, 85, 100}, "motor"), primary_stage({85, 100}), {kDone}});
  EXPECT_EQ(events, expected) << describe(events);
  const auto state = keyboard.state();
  EXPECT_EQ(state.motor_version, kNew);
  EXPECT_EQ(state.version, kNew);
}

TEST_F(InstallTask, AOneByteImageIsOneWritingStepOfAHundred) {
  attach();
  // Too short to carry a version: the keyboard comes back on its old one, which ends the install.
  auto events = install(make_bundle(signers, kNewText, Bytes{0x5A}));
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[2], (Step{FirmwareStep::writing, "primary", 100, std::nullopt}));
  EXPECT_EQ(events[3].step, FirmwareStep::activating);
}

// A failure scripted on the keyboard, the install's last event, and what the keyboard runs.
struct FailureCase {
  const char* name;
  bool with_motor;
  std::function<void(SimKeyboard::State&)> script;
  std::optional<int> percent;
  std::optional<std::string> mcu;
  // The message; "{note}" is the mixed-MCU note, "{rollback}" the rollback snapshot's time.
  std::string message;
  kw::VersionResponse primary_after;
  kw::VersionResponse motor_after;
  bool image_received;  // any chunk reached the keyboard
};

const std::string kNote =
    " \xE2\x80\x94 NOTE: the motor MCU was already updated to 1.5.0; the device now has mixed-MCU firmware. Re-run the "
    "update over USB to converge both MCUs.";

// How the session reports a reset request the link could not write (its own text names the
// operation too, so the install's message carries "primary reset: " twice).
const std::string kResetError =
    "primary reset: Failed to send reset request: channel transport send failed: cable pulled";

std::vector<FailureCase> failure_cases() {
  const kw::VersionResponse motor_old{0, 9, 1};
  return {
      {"motor_chunk", true, [](auto& s) { s.motor_firmware.refuse_chunk_at = 256; }, 85, "motor",
       "motor write_chunk @ 256: motor firmware rejected dfu chunk @ 256", kOld, motor_old, true},
      {"motor_finalize", true, [](auto& s) { s.motor_firmware.refuse_finalize = true; }, 100, "motor",
       "motor finalize: motor firmware rejected dfu finalize", kOld, motor_old, true},
      {"motor_not_back", true, [](auto& s) { s.motor_stays_away = true; }, 100, "motor",
       "motor MCU did not come back within 30s after DFU reset", kOld, kNew, true},
      {"battery_after_motor", true, [](auto& s) { s.battery_after_motor_reset = 49; }, 100, "primary",
       "aborting before the primary flash: Battery is at 49%. Charge to at least 50% before updating.{note}", kOld,
       kNew, true},
      {"primary_chunk", true, [](auto& s) { s.primary_firmware.refuse_chunk_at = 512; }, 76, "primary",
       "write_chunk @ 512: firmware rejected dfu chunk @ 512{note}", kOld, kNew, true},
      {"primary_finalize", false, [](auto& s) { s.primary_firmware.refuse_finalize = true; }, 100, "primary",
       "finalize: firmware rejected dfu finalize", kOld, motor_old, true},
      {"device_not_back", true, [](auto& s) { s.after_restart = scrivanta::testing::SimAfterRestart::StayAway; }, 100,
       std::nullopt, "device did not come back (0/90); rollback available from snapshot {rollback}{note}", kNew, kNew,
       true},
      {"old_version", false, [](auto& s) { s.primary_firmware.keep_old_image = true; }, 100, std::nullopt,
       "the device came back on 1.4.2, not the expected 1.5.0 \xE2\x80\x94 the new image did not activate (A/B "
       "reverted "
       "a bad image, or the swap was lost); rollback available from snapshot {rollback}",
       kOld, motor_old, true},
  };
}

class InstallFailure : public InstallTask, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(InstallFailure, EndsWithItsMessageAndReleasesTheDevice) {
  const auto& c = GetParam();
  keyboard.configure([&](SimKeyboard::State& s) {
    s.battery = kw::BatteryResponse{kw::BatteryResponse::Status{90, 4000}};
    c.script(s);
  });
  attach();
  const Bytes primary = SimKeyboard::firmware_image(kNew, 1000);
  const std::optional<Bytes> motor =
      c.with_motor ? std::optional<Bytes>(SimKeyboard::firmware_image(kNew, 600)) : std::nullopt;

  auto events = install(make_bundle(signers, kNewText, primary, motor));

  ASSERT_FALSE(events.empty());
  const auto snapshot = latest_pre_update_snapshot(home.path(), platform::device_storage::device_dir_name(device_id));
  ASSERT_TRUE(snapshot);
  std::string message = c.message;
  if (auto at = message.find("{rollback}"); at != std::string::npos) message.replace(at, 10, std::to_string(*snapshot));
  if (auto at = message.find("{note}"); at != std::string::npos) message.replace(at, 6, kNote);
  EXPECT_EQ(events.back(), (Step{FirmwareStep::failed, c.mcu, c.percent, message})) << describe(events);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Step& s) { return s.step == FirmwareStep::failed; }),
            1);
  const auto state = keyboard.state();
  EXPECT_EQ(state.version, c.primary_after);
  EXPECT_EQ(state.motor_version, c.motor_after);
  EXPECT_TRUE(claims_released());
  auto record = active_install_lookup(coordinator->records, device_id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->step, FirmwareStep::failed);
}

INSTANTIATE_TEST_SUITE_P(Scripted, InstallFailure, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallTask, NoByteReachesTheKeyboardBeforeTheBundleVerified) {
  attach();
  const Bytes image = SimKeyboard::firmware_image(kNew, 1000);
  uo::testing::Signers stranger(home.path() / "stranger");
  const Bytes foreign = make_bundle(stranger, kNewText, image);
  Bytes tampered = make_bundle(signers, kNewText, image);
  {
    // One base64 character of the primary image changed for another: still a readable bundle.
    const std::string text(tampered.begin(), tampered.end());
    const std::string key = "\"primary_image_b64\":\"";
    const std::size_t at = text.find(key) + key.size() + 10;
    tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
  }
  Bytes empty_primary = make_bundle(signers, kNewText, Bytes{});

  struct Case {
    const char* name;
    Bytes bundle;
    std::string message;
  };
  const std::vector<Case> cases{
      {"foreign key", foreign,
       "bundle verification failed: bundle signature invalid: no trusted key matches signature"},
      {"not json", Bytes{'{', 'x'}, "bundle verification failed: bundle parse: "},
      {"tampered image", tampered, "bundle verification failed: primary image hash mismatch (bundle tampered)"},
      {"empty image", empty_primary, "bundle primary image is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = keyboard.received_count();
    auto events = install(c.bundle);
    ASSERT_EQ(events.size(), 2u) << describe(events);
    EXPECT_EQ(events[0], kVerifying);
    EXPECT_EQ(events[1].step, FirmwareStep::failed);
    EXPECT_EQ(events[1].percent, std::nullopt);
    EXPECT_EQ(events[1].mcu, std::nullopt);
    ASSERT_TRUE(events[1].message);
    EXPECT_EQ(events[1].message->rfind(c.message, 0), 0u) << *events[1].message;
    EXPECT_EQ(keyboard.received_count(), before) << "the keyboard heard nothing";
    EXPECT_TRUE(claims_released());
  }
  EXPECT_EQ(keyboard.state().version, kOld);
  EXPECT_FALSE(latest_pre_update_snapshot(home.path(), platform::device_storage::device_dir_name(device_id)))
      << "no restore point for a bundle that was refused";
}

TEST_F(InstallTask, AKeyboardThatAnswersOnlyTwoPingsDidNotComeBack) {
  attach();
  // The version request answers the refresh before the flash, the new session's registration and
  // two pings; every later one is refused.
  using Action = SimKeyboard::Action;
  keyboard.script(kw::kPrimaryNode, kw::wire_id(kw::PrimaryEndpoint::Version), {{}, {}, {}, {}}, {Action::Error, 1});
  auto events = install(make_bundle(signers, kNewText, SimKeyboard::firmware_image(kNew, 256)));
  ASSERT_FALSE(events.empty());
  const auto snapshot = latest_pre_update_snapshot(home.path(), platform::device_storage::device_dir_name(device_id));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(events.back(),
            (Step{FirmwareStep::failed, std::nullopt, 100,
                  "device did not come back (2/90); rollback available from snapshot " + std::to_string(*snapshot)}))
      << describe(events);
}

// The reset request cannot be written (the cable went as the primary image was finalized): the
// primary MCU never restarts, so the keyboard runs its old primary image beside the new motor one.
TEST_F(InstallTask, APrimaryResetThatCannotBeSentEndsWithTheMixedMcuNote) {
  attach();
  using Action = SimKeyboard::Action;
  // The four chunks of the primary image are taken; its finalize is held until the link fails.
  keyboard.script(kw::kPrimaryNode, kw::wire_id(kw::PrimaryEndpoint::Dfu), {{}, {}, {}, {}, {Action::Hold}});
  std::thread cable([&] {
    ASSERT_TRUE(holds(1));
    rig->with_channel([&](SimKeyboardChannel& channel) {
      channel.set_write_mode(SimKeyboardChannel::WriteMode::Fail, "cable pulled");
      for (auto& frame : keyboard.answer_held(0)) EXPECT_TRUE(channel.push(std::move(frame)));
    });
  });
  auto events = install(
      make_bundle(signers, kNewText, SimKeyboard::firmware_image(kNew, 1000), SimKeyboard::firmware_image(kNew, 600)));
  cable.join();

  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Step{FirmwareStep::failed, "primary", 100, "primary reset: " + kResetError + kNote}))
      << describe(events);
  const auto state = keyboard.state();
  EXPECT_EQ(state.restarts, 0u);
  EXPECT_EQ(state.version, kOld);
  EXPECT_EQ(state.motor_version, kNew);
  EXPECT_TRUE(claims_released());
}

// The keyboard answers three pings after its restart and is unplugged while the check of its
// version waits: the install is reported done on liveness alone.
TEST_F(InstallTask, AVersionThatCannotBeReadBackEndsDoneUnconfirmed) {
  attach();
  using Action = SimKeyboard::Action;
  // The version request answers the refresh before the flash, the new session's registration and
  // three pings; the next one (the check) is held.
  keyboard.script(kw::kPrimaryNode, kw::wire_id(kw::PrimaryEndpoint::Version), {{}, {}, {}, {}, {}}, {Action::Hold});
  LogCapture logs;
  std::thread cable([&] {
    ASSERT_TRUE(holds(1));
    run(rig->unplug());
  });
  auto events = install(make_bundle(signers, kNewText, SimKeyboard::firmware_image(kNew, 256)));
  cable.join();

  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Step{FirmwareStep::done, std::nullopt, 100,
                                 "installed; could not read the version back to confirm activation"}))
      << describe(events);
  EXPECT_EQ(logs.with_message("post-update version unreadable; reporting success on liveness alone (could not confirm "
                              "activation)")
                .size(),
            1u);
  EXPECT_EQ(keyboard.state().version, kNew);
  EXPECT_TRUE(claims_released());
}

TEST_F(InstallTask, ThePingReachesTheKeyboardBeforeAndAfterItRestarted) {
  attach();
  dd::SessionHandle first = rig->session();
  EXPECT_TRUE(ping_session_blocking(first));
  EXPECT_TRUE(run(ping_device(manager, device_id)));
  ASSERT_TRUE(run(first->primary_reset()));
  rig->wait_settled(1);
  auto dead = ping_session_blocking(first);
  ASSERT_FALSE(dead) << "the old link is down";
  for (int i = 0; i < 3; ++i) {
    auto again = run(ping_device(manager, device_id));
    EXPECT_TRUE(again) << again.error();
  }
  EXPECT_EQ(rig->links_opened(), 2u);
}

TEST(InstallTexts, TheMixedMcuNoteAndTheRollbackHint) {
  EXPECT_EQ(mixed_mcu_note("finalize: x", false, std::string("1.5.0")), "finalize: x");
  EXPECT_EQ(mixed_mcu_note("finalize: x", true, std::string("1.5.0")), "finalize: x" + kNote);
  EXPECT_EQ(mixed_mcu_note("x", true, std::nullopt),
            "x \xE2\x80\x94 NOTE: the motor MCU was already updated to the new version; the device now has mixed-MCU "
            "firmware. Re-run the update over USB to converge both MCUs.");
  scrivanta::testing::TempDir root;
  EXPECT_EQ(rollback_hint(root.path(), "KB-1", "device did not come back (1/90)"),
            "device did not come back (1/90); no rollback snapshot available");
}

}  // namespace
}  // namespace scrivanta::ipc_server::firmware::test
