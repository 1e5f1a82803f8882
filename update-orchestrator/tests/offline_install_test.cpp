// Following a scripted drafting device through verification, the install and its reboot, and
// taking up a job again, on a manual clock.

#include <gtest/gtest.h>

#include "offline_fakes.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/install_steps.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {
namespace {

using fakes::drive;
using fakes::RecordingSink;
using fakes::ScriptedDevice;
using scrivanta::testing::LogCapture;
using scrivanta::testing::TempDir;
using namespace std::chrono_literals;
using E = OfflineUpdateError;

// Runs await_verification, await_install_result and resume_after_disconnect one at a time against
// a device that answers from lists. Each gives a StepOutcome: a device status with which the run
// can go on, or a RunStop as the unexpected value when it ends. Install::run builds a flow, lets
// drive move the manual clock while the step sleeps, and collects the outcome, anomalies, events
// and elapsed time. A new device is made for each case, but the clock runs on through a whole
// test, so times are taken as differences.
constexpr auto u8 = [](auto v) { return static_cast<std::uint8_t>(v); };

// Kinds, states and reasons are stored as plain bytes, and a missing reason becomes kNoReason. For
// example, device_status(DeviceState::Failed) is a failure without a reason, while adding
// E::Locked stores that reason's byte. The defaults give a device on 1.0 without an install
// record.
OfflineStatus device_status(DeviceState state, std::optional<E> reason = std::nullopt, std::string running = "1.0",
                            RecordKind record = RecordKind::None, std::string record_version = "") {
  return OfflineStatus{.running_version = std::move(running),
                       .udid = "U-1",
                       .model = "wendal-gen1",
                       .distribution = "trixie",
                       .arch = "arm64",
                       .record_version = std::move(record_version),
                       .record_kind = u8(record),
                       .device_state = u8(state),
                       .reason = reason ? u8(*reason) : kNoReason};
}
// Wrapped as unexpected so that a link error can stand in the same answer list as statuses.
std::unexpected<DeviceError> failure(DeviceError e) { return std::unexpected(std::move(e)); }
const DeviceError kGone{DeviceLinkError::Disconnected{}};

// Builds the ending side of a StepOutcome; a bare OfflineStatus is the side that goes on.
StepOutcome stop(RunStop s) { return std::unexpected(std::move(s)); }

class Install : public ::testing::Test {
 protected:
  // outcome is empty when drive gave up at its clock limit, so tests assert it before they
  // dereference it.
  struct Ran {
    std::optional<StepOutcome> outcome;
    std::vector<std::pair<E, std::string>> anomalies;
    runtime::Clock::duration took;
    std::size_t statuses;
    std::vector<ProgressRecord> events;
  };
  template <typename Op>
  Ran run(ScriptedDevice& device, Op op, std::function<void(OfflineFlow&)> setup = {}) {
    RecordingSink sink;
    OfflineFlow flow(updater_, device, sink);
    flow.to_version = "2.0";
    flow.from_version = "1.0";
    // Runs after the versions are set, so a test can override them as well as add a baseline.
    if (setup) setup(flow);
    const auto from = clock_.now();
    Ran ran;
    // drive returns only after the operation has ended, so the flow and sink on this stack frame
    // outlive it. Its default step of 250 ms divides a second evenly, which lets tests compare
    // whole seconds exactly.
    ran.outcome = drive(rt_, clock_, op(flow));
    ran.took = clock_.now() - from;
    ran.anomalies = sink.anomalies();
    ran.statuses = device.count("status");
    ran.events = sink.events();
    return ran;
  }

  TempDir dir_;
  runtime::ManualClock clock_;
  runtime::Runtime rt_{{.worker_threads = 2}};
  // The initializer uses dir_ and clock_, so both must be declared above it. The two null
  // arguments are enough because the steps tested here talk only to the device.
  std::shared_ptr<OfflineUpdater> updater_ =
      OfflineUpdater::create(nullptr, nullptr, dir_.path() / "cache", "desk", {.clock = &clock_});
};

TEST_F(Install, Verification) {
  const std::string kIdle = "offline update: device went idle during verification without a reason; sending again";
  struct Case {
    std::string label;
    std::vector<ScriptedDevice::StatusAnswer> statuses;
    StepOutcome outcome;
    std::vector<std::pair<E, std::string>> anomalies = {};
    bool idle_line = false;
    std::size_t verifying_events = 0;
  };
  const auto verifying = device_status(DeviceState::Verifying);
  // Each Verifying status gives one progress event, so three of them give 3. A lost link doesn't
  // end the step; it reads on once the device is back. A failure without a reason becomes
  // HostInternal with an anomaly. Idle has three meanings: cancelled ends the run as
  // EndedOnDevice, no reason hands the status back so that the bundle can be sent again, and an
  // invalid signature is a failure that is also reported.
  const std::vector<Case> cases = {
      {"verified, archives wanted",
       {verifying, verifying, verifying, device_status(DeviceState::NeedArchives)},
       device_status(DeviceState::NeedArchives),
       {},
       false,
       3},
      {"a lost link during verification",
       {verifying, failure(kGone), device_status(DeviceState::AwaitingConfirm)},
       device_status(DeviceState::AwaitingConfirm),
       {},
       false,
       1},
      {"failed without a reason",
       {device_status(DeviceState::Failed)},
       stop(RunStop::failed(E::HostInternal)),
       {{E::HostInternal, "device failed without a reason"}}},
      {"failed, damaged bundle",
       {device_status(DeviceState::Failed, E::DigestMismatch)},
       stop(RunStop::failed(E::DigestMismatch))},
      {"idle, cancelled",
       {device_status(DeviceState::Idle, E::Cancelled)},
       stop(RunStop::of(RunStop::Kind::EndedOnDevice))},
      {"idle without a reason", {device_status(DeviceState::Idle)}, device_status(DeviceState::Idle), {}, true},
      {"idle, signature invalid",
       {device_status(DeviceState::Idle, E::SignatureInvalid)},
       stop(RunStop::failed(E::SignatureInvalid)),
       {{E::SignatureInvalid, "the device refused the release Teswick offered"}}},
  };
  for (const auto& c : cases) {
    ScriptedDevice device("usb:DEV1", &clock_);
    device.statuses = c.statuses;
    // Absent once, then present on link 2. The lost link case needs this to get from its error to
    // the AwaitingConfirm status.
    device.presences = {{false, 0}, {true, 2}};
    LogCapture logs;
    const Ran ran = run(device, [](OfflineFlow& f) { return await_verification(f, Phase::Verifying); });
    ASSERT_TRUE(ran.outcome) << c.label;
    EXPECT_EQ(*ran.outcome, c.outcome) << c.label;
    EXPECT_EQ(ran.anomalies, c.anomalies) << c.label;
    // The cases without the flag must not log the line at all, so it can't appear for an ordinary
    // end.
    EXPECT_EQ(logs.count(kIdle), c.idle_line ? 1u : 0u) << c.label;
    std::size_t shown = 0;
    // Events that carry a reason are left out, so only plain verification progress is counted.
    for (const auto& e : ran.events) shown += e.phase == Phase::Verifying && !e.reason;
    EXPECT_EQ(shown, c.verifying_events) << c.label;
  }
}

TEST_F(Install, VerificationGivesUpAfterTwentyMinutes) {
  ScriptedDevice device("usb:DEV1", &clock_);
  // The last answer in the list repeats, so this device verifies without end.
  device.statuses = {device_status(DeviceState::Verifying)};
  const Ran ran = run(device, [](OfflineFlow& f) { return await_verification(f, Phase::Preparing); });
  ASSERT_TRUE(ran.outcome);
  EXPECT_EQ(*ran.outcome, stop(RunStop::failed(E::HostInternal)));
  EXPECT_EQ(ran.anomalies,
            (std::vector<std::pair<E, std::string>>{{E::HostInternal, "device verification timed out"}}));
  // 1200 s are the twenty minutes. One status read at 0 s and one after each second up to 1200 s
  // make 1201, so the last read falls on the deadline itself.
  EXPECT_EQ(ran.took, 1200s);
  EXPECT_EQ(ran.statuses, 1201u);
}

TEST_F(Install, InstallResult) {
  const std::string kBack = "offline update: device is back after the install reboot";
  const auto installing = device_status(DeviceState::Installing);
  // The record names 2.0, the version the flow installs, and differs from the 0.9 baseline set
  // below.
  const auto installed = device_status(DeviceState::Idle, std::nullopt, "2.0", RecordKind::Success, "2.0");
  // back tells whether the line about the return after the reboot is logged; took is compared only
  // where a case gives it.
  struct Case {
    std::string label;
    std::vector<Presence> presences;
    std::vector<ScriptedDevice::StatusAnswer> statuses;
    StepOutcome outcome;
    bool back;
    std::vector<std::pair<E, std::string>> anomalies = {};
    std::optional<runtime::Clock::duration> took = std::nullopt;
  };
  // Five absent answers, then the device on link 1. Having been away at all counts as the reboot,
  // though no other link number was seen before.
  std::vector<Presence> away_five(5, Presence{false, 0});
  away_five.push_back({true, 1});
  // A reboot shows as a new link number, such as 1 then 4, or as an absence, even if the device
  // returns on link 1. Before it, status errors are ignored, a Failed state ends the run, and 1800
  // s on the old link end it as DeviceDisconnected. After it, the status decides: a new Success
  // record means Installed, a RolledBack record means RolledBack, and an old record, a running
  // install or no status means InstallFailed.
  const std::vector<Case> cases = {
      {"reboot onto a new link",
       {{true, 1}, {true, 1}, {true, 1}, {true, 4}},
       {installing, installing, installed},
       stop(RunStop::of(RunStop::Kind::Installed)),
       true},
      {"reboot told by an absence",
       {{true, 1}, {true, 1}, {false, 0}, {false, 0}, {true, 1}},
       {installing, installed},
       stop(RunStop::of(RunStop::Kind::Installed)),
       true},
      {"absent at the start, back after 5 s",
       away_five,
       {installed},
       stop(RunStop::of(RunStop::Kind::Installed)),
       true,
       {},
       6s},
      {"the old link kept for 30 minutes",
       {{true, 1}},
       {installing},
       stop(RunStop::failed(E::DeviceDisconnected)),
       false,
       {},
       1800s},
      {"old link errors are ignored",
       {{true, 1}, {true, 1}, {true, 1}, {true, 2}},
       {failure(kGone), failure(kGone), installed},
       stop(RunStop::of(RunStop::Kind::Installed)),
       true},
      {"failed without a reason during the install",
       {{true, 1}},
       {device_status(DeviceState::Failed)},
       stop(RunStop::failed(E::HostInternal)),
       false,
       {{E::HostInternal, "device failed without a reason"}}},
      {"rolled back",
       {{true, 1}, {true, 2}},
       {device_status(DeviceState::Idle, std::nullopt, "1.0", RecordKind::RolledBack, "2.0")},
       stop(RunStop::failed(E::RolledBack)),
       true},
      {"a record that is not this install's",
       {{true, 1}, {true, 2}},
       {device_status(DeviceState::Idle, std::nullopt, "1.0", RecordKind::Success, "0.9")},
       stop(RunStop::failed(E::InstallFailed)),
       true},
      {"someone else's update after the reboot",
       {{true, 1}, {true, 2}},
       {installing},
       stop(RunStop::failed(E::InstallFailed)),
       true},
      {"no status after the reboot",
       {{true, 1}, {true, 2}},
       {failure(kGone)},
       stop(RunStop::failed(E::InstallFailed)),
       true},
  };
  for (const auto& c : cases) {
    ScriptedDevice device("usb:DEV1", &clock_);
    device.presences = c.presences;
    device.statuses = c.statuses;
    LogCapture logs;
    const Ran ran = run(
        device, [](OfflineFlow& f) { return await_install_result(f); },
        [](OfflineFlow& f) {
          // The record the device had before the install. A Success for 0.9 after the reboot
          // equals it and so proves nothing, while a Success for 2.0 is new.
          f.baseline_kind = u8(RecordKind::Success);
          f.baseline_version = "0.9";
        });
    ASSERT_TRUE(ran.outcome) << c.label;
    EXPECT_EQ(*ran.outcome, c.outcome) << c.label;
    EXPECT_EQ(logs.count(kBack), c.back ? 1u : 0u) << c.label;
    EXPECT_EQ(ran.anomalies, c.anomalies) << c.label;
    if (c.took) {
      EXPECT_EQ(ran.took, *c.took) << c.label;
    }
    // Installing is shown first in every case, also when the device is already away at the start.
    ASSERT_FALSE(ran.events.empty()) << c.label;
    EXPECT_EQ(ran.events.front().phase, Phase::Installing) << c.label;
  }
}

TEST_F(Install, TheBaselineStaysFrozenDuringTheInstall) {
  ScriptedDevice device("usb:DEV1", &clock_);
  // On the old link the device already shows a new record; the verdict still compares with the
  // record the run began with, so the record after the reboot counts as this install's.
  device.presences = {{true, 1}, {true, 1}, {true, 3}};
  // If the status read on link 1 replaced the baseline, it would become Success 2.0, the record
  // read on link 3 would look old, and the outcome would be InstallFailed. The running version 1.9
  // isn't the 2.0 being installed, so Installed can rest only on the record.
  device.statuses = {device_status(DeviceState::Installing, std::nullopt, "1.0", RecordKind::Success, "2.0"),
                     device_status(DeviceState::Idle, std::nullopt, "1.9", RecordKind::Success, "2.0")};
  const Ran ran = run(
      device, [](OfflineFlow& f) { return await_install_result(f); },
      [](OfflineFlow& f) {
        f.baseline_kind = u8(RecordKind::Success);
        f.baseline_version = "1.0";
      });
  ASSERT_TRUE(ran.outcome);
  EXPECT_EQ(*ran.outcome, stop(RunStop::of(RunStop::Kind::Installed)));
}

TEST_F(Install, ResumeAfterDisconnect) {
  struct Case {
    std::string label;
    std::vector<ScriptedDevice::StatusAnswer> resumes;
    std::vector<ScriptedDevice::StatusAnswer> statuses;
    std::vector<Presence> presences;
    StepOutcome outcome;
    std::size_t resume_calls;
  };
  const auto confirm = device_status(DeviceState::AwaitingConfirm);
  // After a lost link the resume is sent again, hence 2 calls. A locked device is asked only once;
  // its status is then read until the reason is no longer Locked, here on the second read.
  // PolicyDisabled ends the run, but a failure such as UserDeclined is handed back as a status for
  // the caller to judge.
  const std::vector<Case> cases = {
      {"taken up", {confirm}, {}, {}, confirm, 1},
      {"a lost link first", {failure(kGone), confirm}, {}, {{false, 0}, {true, 2}}, confirm, 2},
      {"locked: wait, then read",
       {device_status(DeviceState::Failed, E::Locked)},
       {device_status(DeviceState::Failed, E::Locked), device_status(DeviceState::Staged)},
       {},
       device_status(DeviceState::Staged),
       1},
      {"policy off",
       {device_status(DeviceState::Failed, E::PolicyDisabled)},
       {},
       {},
       stop(RunStop::failed(E::PolicyDisabled)),
       1},
      {"failed for another reason",
       {device_status(DeviceState::Failed, E::UserDeclined)},
       {},
       {},
       device_status(DeviceState::Failed, E::UserDeclined),
       1},
  };
  for (const auto& c : cases) {
    ScriptedDevice device("usb:DEV1", &clock_);
    device.resumes = c.resumes;
    device.statuses = c.statuses;
    device.presences = c.presences;
    auto held = device_status(DeviceState::Failed, E::UserDeclined);
    // The job number comes from this held status, which is why the device must see "resume 42".
    // That the status is a declined failure doesn't keep the resume from being sent.
    held.job_id = 42;
    // held is copied into the lambda, which run keeps until drive has returned, so the step can
    // refer to it while it is suspended.
    const Ran ran = run(device, [held](OfflineFlow& f) { return resume_after_disconnect(f, held); });
    ASSERT_TRUE(ran.outcome) << c.label;
    EXPECT_EQ(*ran.outcome, c.outcome) << c.label;
    EXPECT_EQ(device.count("resume"), c.resume_calls) << c.label;
    // The resume has to be the very first call, ahead of any status read.
    EXPECT_EQ(device.calls().front(), "resume 42") << c.label;
  }
}

}  // namespace
}  // namespace scrivanta::update_orchestrator::drafting_offline
