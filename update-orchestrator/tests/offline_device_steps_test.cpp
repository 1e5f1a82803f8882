// The status-level steps of an offline update against a scripted drafting device on a manual
// clock: back-off and give-up for a failing link, waiting for a vanished device, reading with a
// deadline, waiting for a withheld identity, and the table that picks each turn's step.

#include <gtest/gtest.h>

#include "offline_fakes.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/device_steps.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/status_judgement.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {
namespace {

namespace asio = boost::asio;
using fakes::drive;
using fakes::RecordingSink;
using fakes::ScriptedDevice;
using scrivanta::testing::LogCapture;
using scrivanta::testing::TempDir;
using namespace std::chrono_literals;
using E = OfflineUpdateError;
using K = TurnStep::Kind;

// OfflineStatus carries its enums as raw bytes. Keeping them raw is what lets the turn table use
// state numbers that no enumerator has.
constexpr auto u8 = [](auto v) { return static_cast<std::uint8_t>(v); };

// Builds a status with a complete identity, so a test sets only what it is about. A missing reason
// becomes kNoReason and not zero.
OfflineStatus status(DeviceState state, std::optional<E> reason = std::nullopt, JobKind kind = JobKind::None) {
  return OfflineStatus{.running_version = "1.0",
                       .udid = "U-1",
                       .model = "wendal-gen1",
                       .distribution = "trixie",
                       .arch = "arm64",
                       .job_kind = u8(kind),
                       .device_state = u8(state),
                       .reason = reason ? u8(*reason) : kNoReason};
}

// Empties arch alone; one missing field is enough to make the identity incomplete and send the
// flow into polling.
OfflineStatus incomplete(std::optional<E> reason) {
  auto s = status(DeviceState::Idle, reason);
  s.arch = "";
  return s;
}

std::unexpected<DeviceError> failure(DeviceError e) { return std::unexpected(std::move(e)); }
// The three link failures lead to different treatment: a wire error is retried while the device is
// present, a lost link is waited out, and an unsupported device ends in NetworkUpdateRequired.
const DeviceError kWire{DeviceLinkError::Wire{"crc mismatch"}};
const DeviceError kGone{DeviceLinkError::Disconnected{}};
const DeviceError kOld{DeviceLinkError::Unsupported{"old firmware"}};

// Each step runs against a scripted device that notes the time of its calls on the manual clock,
// so tests can compare whole schedules exactly. When a script runs out, its last answer keeps
// repeating; many tests rely on that to describe a device that never recovers.
class DeviceSteps : public ::testing::Test {
 protected:
  // Seconds since the start of the test, for each device call.
  std::vector<double> seconds() const {
    std::vector<double> out;
    for (const auto t : device_.call_times()) out.push_back(std::chrono::duration<double>(t - start_).count());
    return out;
  }
  std::vector<std::optional<E>> reasons() const {
    std::vector<std::optional<E>> out;
    for (const auto& e : sink_.events()) out.push_back(e.reason);
    return out;
  }
  // Two layers come back: the optional belongs to drive(), the value inside it is the step's own
  // result. That is why tests check both with got && *got before reading a status.
  template <typename T>
  std::optional<T> run(asio::awaitable<T> op) {
    return drive(rt_, clock_, std::move(op));
  }

  TempDir dir_;
  runtime::ManualClock clock_;
  // Initialised from clock_, so it has to stay declared after it. seconds() measures from here.
  runtime::Clock::time_point start_ = clock_.now();
  runtime::Runtime rt_{{.worker_threads = 2}};
  // Neither server nor downloader is supplied, because these steps talk only to the device.
  std::shared_ptr<OfflineUpdater> updater_ =
      OfflineUpdater::create(nullptr, nullptr, dir_.path() / "cache", "desk", {.clock = &clock_});
  ScriptedDevice device_{"usb:DEV1", &clock_};
  RecordingSink sink_;
  OfflineFlow flow_{updater_, device_, sink_};
};

// Four reads are the first one and three retries, with a wait that doubles each time. A wire error
// that stays is reported as an anomaly; firmware that is too old is an expected outcome and isn't.
TEST_F(DeviceSteps, APresentDeviceThatKeepsFailingIsReadFourTimes) {
  struct Case {
    DeviceError error;
    RunStop stop;
    std::vector<std::pair<E, std::string>> anomalies;
  };
  const std::vector<Case> cases = {
      {kWire, RunStop::failed(E::HostInternal), {{E::HostInternal, "wire keeps failing: crc mismatch"}}},
      {kOld, RunStop::failed(E::NetworkUpdateRequired), {}},
  };
  for (const auto& c : cases) {
    ScriptedDevice device("usb:DEV1", &clock_);
    device.statuses = {failure(c.error)};
    RecordingSink sink;
    OfflineFlow flow(updater_, device, sink);
    // The clock runs on from one case to the next, so each case measures from its own start.
    const auto from = clock_.now();
    const auto got = run(reconnect_and_read_status(flow));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::unexpected(c.stop));
    EXPECT_EQ(device.count("status"), 4u);
    std::vector<double> at;
    const auto calls = device.calls();
    const auto times = device.call_times();
    // The device's presence is also asked between reads, so only the status calls are picked out
    // for the schedule.
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (calls[i] == "status") at.push_back(std::chrono::duration<double>(times[i] - from).count());
    EXPECT_EQ(at, (std::vector<double>{0, 1, 3, 7}));  // waits of 1, 2 and 4 s
    EXPECT_EQ(sink.anomalies(), c.anomalies);
    EXPECT_TRUE(sink.events().empty());  // the device never left
  }
}

// A lost link followed by thirty absences: the step looks for the device each second and reads the
// status again when it is there. The user gets one event for the whole absence, not one per look.
TEST_F(DeviceSteps, ADeviceBackAfterThirtySeconds) {
  const auto idle = status(DeviceState::Idle);
  device_.statuses = {failure(kGone), idle};
  device_.presences = std::vector<Presence>(30, Presence{false, 0});
  device_.presences.push_back({true, 2});
  LogCapture logs;
  const auto got = run(reconnect_and_read_status(flow_));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, idle);
  ASSERT_EQ(sink_.events().size(), 1u);
  EXPECT_EQ(sink_.events()[0].reason, E::DeviceDisconnected);
  EXPECT_EQ(logs.count("offline update: device is back; resuming from its state"), 1u);
  // The first look comes at once, so thirty absences and the final presence make 31 looks in 30
  // seconds.
  EXPECT_EQ(device_.count("presence"), 31u);
  const auto at = seconds();
  EXPECT_EQ(at.front(), 0);
  EXPECT_EQ(at.back(), 30);  // the read is repeated once the device is back
  EXPECT_EQ(device_.calls().back(), "status");
}

TEST_F(DeviceSteps, ADeviceThatStaysAwayIsWaitedForTenMinutes) {
  // The error is a wire error, but the device is absent, so the wait for its return applies and
  // not the back-off. That is why the status is read only once before the ten minutes run out.
  device_.statuses = {failure(kWire)};
  device_.presences = {{false, 0}};
  const auto got = run(reconnect_and_read_status(flow_));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::unexpected(RunStop::failed(E::DeviceDisconnected)));
  EXPECT_EQ(seconds().back(), 600);
  EXPECT_EQ(device_.count("status"), 1u);
  EXPECT_EQ(reasons(), (std::vector<std::optional<E>>{E::DeviceDisconnected}));
}

TEST_F(DeviceSteps, ALinkThatClaimsPresenceButNeverAnswersIsGivenUp) {
  // Each "no link" answer is waited out (the device is present at once), ten times in a row.
  device_.statuses = {failure(kGone)};
  const auto got = run(reconnect_and_read_status(flow_));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::unexpected(RunStop::failed(E::DeviceDisconnected)));
  // The first read and one after each of the ten waits. Every wait starts with its own event,
  // which gives ten events.
  EXPECT_EQ(device_.count("status"), 11u);
  EXPECT_EQ(sink_.events().size(), 10u);
}

TEST_F(DeviceSteps, ADeviceThatKeepsComingAndGoingIsWaitedForTenTimes) {
  device_.statuses = {failure(kGone)};
  // Each pair is one absence followed by a return with a new number. Forty pairs are more than the
  // ten waits use, so the limit comes from the step and not from the end of the script.
  for (int i = 0; i < 40; ++i) {
    device_.presences.push_back({false, 0});
    device_.presences.push_back({true, static_cast<std::uint64_t>(i + 2)});
  }
  const auto got = run(reconnect_and_read_status(flow_));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::unexpected(RunStop::failed(E::DeviceDisconnected)));
  EXPECT_EQ(device_.count("status"), 11u);
}

// The caller picks the reason for a missed deadline, here InstallFailed. Until then any link
// failure is tolerated, whatever its kind, and no waiting for the device's return is started.
TEST_F(DeviceSteps, ReadStatusWithADeadline) {
  // A deadline already passed stops at once, without asking the device.
  auto passed = run(read_status(flow_, clock_.now(), Phase::Installing, E::InstallFailed));
  ASSERT_TRUE(passed);
  EXPECT_EQ(*passed, std::unexpected(RunStop::failed(E::InstallFailed)));
  EXPECT_TRUE(device_.calls().empty());

  // Each read follows a wait of one second, so two failures and a success fall at 1, 2 and 3 s.
  // The schedule covers every device call, which also shows that presence isn't asked.
  device_.statuses = {failure(kWire), failure(kGone), status(DeviceState::Installing)};
  LogCapture logs;
  auto read = run(read_status(flow_, clock_.now() + 10s, Phase::Installing, E::InstallFailed));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(state_of(**read), DeviceState::Installing);
  // A successful read also updates the state kept in the flow, as the raw byte from the device.
  EXPECT_EQ(flow_.device_state, u8(DeviceState::Installing));
  EXPECT_EQ(seconds(), (std::vector<double>{1, 2, 3}));
  const auto quiet = logs.with_message("offline update: no Status from the device yet");
  // One log entry for each failed try; the error is kept in its debug form.
  ASSERT_EQ(quiet.size(), 2u);
  EXPECT_EQ(quiet[0].field("error"), "Wire(\"crc mismatch\")");

  // The failure repeats, so only the deadline of 5 s can end this read.
  device_.statuses = {failure(kWire)};
  auto never = run(read_status(flow_, clock_.now() + 5s, Phase::Installing, E::InstallFailed));
  ASSERT_TRUE(never);
  EXPECT_EQ(*never, std::unexpected(RunStop::failed(E::InstallFailed)));
}

// Only locked, not_authorized and policy_disabled are shown as they are. Every other reason in the
// table, including none at all, becomes NotAuthorized.
TEST_F(DeviceSteps, BlockingCodes) {
  const std::vector<std::pair<std::optional<E>, E>> cases = {
      {E::Locked, E::Locked},
      {E::NotAuthorized, E::NotAuthorized},
      {E::BusyNetworkUpdate, E::NotAuthorized},
      {E::NetworkUpdateReady, E::NotAuthorized},
      {E::PolicyDisabled, E::PolicyDisabled},
      {E::Busy, E::NotAuthorized},
      {E::UnknownDeviceReason, E::NotAuthorized},
      {std::nullopt, E::NotAuthorized},
  };
  for (const auto& [reason, code] : cases) EXPECT_EQ(blocking_code(reason), code) << debug_form(reason);
}

TEST_F(DeviceSteps, PollingForAWithheldIdentity) {
  // policy_disabled stops at the first check, after one progress event.
  auto off = run(poll_status_until(flow_, E::PolicyDisabled));
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, std::unexpected(RunStop::failed(E::PolicyDisabled)));
  EXPECT_EQ(reasons(), (std::vector<std::optional<E>>{E::PolicyDisabled}));
  EXPECT_TRUE(device_.calls().empty());

  // locked: an event with reason locked each second until the identity is complete; the code
  // follows the device's reason.
  RecordingSink sink;
  OfflineFlow flow(updater_, device_, sink);
  // The event goes out before each read and carries the code known so far. The first one uses the
  // argument, the next two the Locked answers, and the fourth turns BusyNetworkUpdate into
  // NotAuthorized. The fourth read then has the full identity and ends the wait.
  device_.statuses = {incomplete(E::Locked), incomplete(E::Locked), incomplete(E::BusyNetworkUpdate),
                      status(DeviceState::Idle)};
  auto got = run(poll_status_until(flow, E::Locked));
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE(identity_complete(**got));
  std::vector<std::optional<E>> seen;
  for (const auto& e : sink.events()) seen.push_back(e.reason);
  EXPECT_EQ(seen, (std::vector<std::optional<E>>{E::Locked, E::Locked, E::Locked, E::NotAuthorized}));
  EXPECT_EQ(seconds(), (std::vector<double>{1, 2, 3, 4}));

  // A device that never discloses it: ten minutes, then the last code.
  RecordingSink patient;
  OfflineFlow waiting(updater_, device_, patient);
  // The second answer repeats for the whole wait, so the code at the end is the one for
  // NetworkUpdateReady and not the Locked that the poll began with.
  device_.statuses = {incomplete(E::Locked), incomplete(E::NetworkUpdateReady)};
  // Four seconds have already passed on the shared clock, so the ten minutes are measured from
  // here.
  const auto from = clock_.now();
  auto never = run(poll_status_until(waiting, E::Locked));
  ASSERT_TRUE(never);
  EXPECT_EQ(*never, std::unexpected(RunStop::failed(E::NotAuthorized)));
  EXPECT_EQ(clock_.now() - from, 600s);

  // The device turns the policy off while the identity is missing.
  OfflineFlow turned(updater_, device_, patient);
  // The wait starts with Locked but must stop with the code of the new reason, without using up
  // the ten minutes.
  device_.statuses = {incomplete(E::PolicyDisabled)};
  auto stopped = run(poll_status_until(turned, E::Locked));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, std::unexpected(RunStop::failed(E::PolicyDisabled)));
}

TEST_F(DeviceSteps, UpdateIdentity) {
  // The flow's identity wins; no device call.
  flow_.identity = UpdateIdentity{"U-9", "m", "0.1", "d", "a"};
  auto held = run(update_identity(flow_, incomplete(std::nullopt)));
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->udid, "U-9");
  EXPECT_TRUE(device_.calls().empty());

  // A status with everything but arch and no reason waits with not_authorized.
  OfflineFlow fresh(updater_, device_, sink_);
  // The first status lacks arch, so the identity has to come from the next read; one read is
  // enough because it is complete.
  device_.statuses = {status(DeviceState::Idle)};
  auto waited = run(update_identity(fresh, incomplete(std::nullopt)));
  ASSERT_TRUE(waited && *waited);
  EXPECT_EQ(**waited, (UpdateIdentity{"U-1", "wendal-gen1", "1.0", "trixie", "arm64"}));
  ASSERT_FALSE(sink_.events().empty());
  EXPECT_EQ(sink_.events()[0].reason, E::NotAuthorized);
  EXPECT_EQ(device_.count("status"), 1u);
}

// choose_step is a plain function of the flow, the status and the turn number, so each row is
// checked without running a step. The rows cover each state alone first, then the frozen baseline,
// then what an old reason means on the first turn and on later ones.
TEST_F(DeviceSteps, TurnTable) {
  struct Case {
    std::string label;
    OfflineStatus status;
    unsigned turn;
    bool frozen;
    TurnStep expected;
  };
  // The record's version equals the to_version set in the loop, so this is a record for the update
  // under test. The state is Idle, so the record is what the step has to judge.
  const auto staged_with_mine = [] {
    auto s = status(DeviceState::Idle);
    s.record_kind = u8(RecordKind::Success);
    s.record_version = "2.0";
    return s;
  }();
  auto blocked = incomplete(E::Locked);
  // On the first turn a reason may be left from an earlier run: a declined staged update leads to
  // CheckOffer, and a declined or unpowered archives job to ResumeAfterDisconnect. On turn 2 the
  // staged case is ReadyOnDevice, and the failed job starts again with SendReleaseNotes. With a
  // frozen baseline an idle or unknown state leads to the install record, unless the device gives
  // a reason such as Expired. Sixteen turns may run; the seventeenth is Unsettled.
  const std::vector<Case> cases = {
      {"receiving archives", status(DeviceState::Receiving, {}, JobKind::Archives), 3, false, {K::RunTransfer}},
      {"receiving the index", status(DeviceState::Receiving, {}, JobKind::Index), 3, false, {K::SendReleaseNotes}},
      {"need archives", status(DeviceState::NeedArchives), 2, false, {K::RunTransfer}},
      {"verifying archives",
       status(DeviceState::Verifying, {}, JobKind::Archives),
       1,
       false,
       {K::AwaitVerification, Phase::Verifying}},
      {"verifying the index",
       status(DeviceState::Verifying, {}, JobKind::Index),
       1,
       false,
       {K::AwaitVerification, Phase::Preparing}},
      {"awaiting confirmation", status(DeviceState::AwaitingConfirm), 5, false, {K::ConfirmationWait}},
      {"staged, declined, first turn", status(DeviceState::Staged, E::UserDeclined), 1, false, {K::CheckOffer}},
      {"staged, declined, later turn", status(DeviceState::Staged, E::UserDeclined), 2, false, {K::ReadyOnDevice}},
      {"staged", status(DeviceState::Staged), 1, false, {K::AwaitInstallResult}},
      {"staged, power", status(DeviceState::Staged, E::PowerRequired), 4, false, {K::AwaitInstallResult}},
      {"installing", status(DeviceState::Installing), 1, false, {K::AwaitInstallResult}},
      {"frozen, blocked", blocked, 3, true, {K::PollStatusUntil, Phase::Preparing, E::Locked}},
      {"frozen, idle, no record: proceed", status(DeviceState::Idle), 3, true, {K::JudgeInstallRecord}},
      {"frozen, failed with a record", staged_with_mine, 3, true, {K::JudgeInstallRecord}},
      {"frozen, idle, expired", status(DeviceState::Idle, E::Expired), 3, true, {K::EndedOnDevice}},
      {"frozen, unknown state", OfflineStatus{.udid = "U", .device_state = 77}, 3, true, {K::JudgeInstallRecord}},
      {"idle, cancelled, later turn", status(DeviceState::Idle, E::Cancelled), 2, false, {K::Cancelled}},
      {"idle, expired, first turn", status(DeviceState::Idle, E::Expired), 1, false, {K::SendReleaseNotes}},
      {"failed, declined, archives, first turn",
       status(DeviceState::Failed, E::UserDeclined, JobKind::Archives),
       1,
       false,
       {K::ResumeAfterDisconnect}},
      {"failed, power, archives, first turn",
       status(DeviceState::Failed, E::PowerRequired, JobKind::Archives),
       1,
       false,
       {K::ResumeAfterDisconnect}},
      {"failed, declined, index job",
       status(DeviceState::Failed, E::UserDeclined, JobKind::Index),
       1,
       false,
       {K::SendReleaseNotes}},
      {"failed, declined, later turn",
       status(DeviceState::Failed, E::ConfirmTimedOut, JobKind::Archives),
       2,
       false,
       {K::SendReleaseNotes}},
      {"failed, other reason",
       status(DeviceState::Failed, E::Internal, JobKind::Archives),
       1,
       false,
       {K::SendReleaseNotes}},
      {"idle", status(DeviceState::Idle), 1, false, {K::SendReleaseNotes}},
      {"unknown state", OfflineStatus{.device_state = 9}, 1, false, {K::SendReleaseNotes}},
      {"sixteenth turn still runs", status(DeviceState::Idle), 16, false, {K::SendReleaseNotes}},
      {"seventeenth turn", status(DeviceState::Idle), 17, false, {K::Unsettled}},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    OfflineFlow flow(updater_, device_, sink);
    // Freezing and target version are set on a new flow each time, so no row depends on the one
    // before it.
    flow.baseline_frozen = c.frozen;
    flow.to_version = "2.0";
    EXPECT_EQ(choose_step(flow, c.status, c.turn), c.expected)
        << c.label << ": " << step_name(choose_step(flow, c.status, c.turn).kind);
  }
}

}  // namespace
}  // namespace scrivanta::update_orchestrator::drafting_offline
