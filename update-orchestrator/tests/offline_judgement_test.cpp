// Judging a drafting device's offline-update status: recording it in the flow, classifying it,
// the install verdict after the reboot, the run's answer to a device that stops with a reason,
// the update-file check, and the rate of transfer progress events.

#include <gtest/gtest.h>

#include "offline_fakes.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/progress_reporter.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/status_judgement.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {
namespace {

namespace fs = std::filesystem;
using fakes::RecordingSink;
using fakes::ScriptedDevice;
using scrivanta::testing::LogCapture;
using scrivanta::testing::TempDir;
using scrivanta::testing::write_file;
using namespace std::chrono_literals;
using E = OfflineUpdateError;
using K = StatusClass::Kind;

// The status and the flow keep states, record kinds and reasons as raw bytes, so a test can also
// store a value that no enumerator has, such as 42 for a state. This cast brings the named values
// into the same form.
constexpr auto u8 = [](auto v) { return static_cast<std::uint8_t>(v); };

// Builds a status with a complete identity, so a row that needs a gap has to clear a field itself.
// Without a reason the byte becomes kNoReason, and target_version keeps its default, so a test
// about the target sets it by hand.
OfflineStatus status(DeviceState state, std::optional<E> reason = std::nullopt, RecordKind record = RecordKind::None,
                     std::string record_version = "", std::string running = "1.0") {
  OfflineStatus s{.running_version = std::move(running),
                  .udid = "U-1",
                  .model = "wendal-gen1",
                  .distribution = "trixie",
                  .arch = "arm64",
                  .record_version = std::move(record_version),
                  .record_kind = u8(record),
                  .device_state = u8(state),
                  .reason = reason ? u8(*reason) : kNoReason};
  return s;
}

class Judgement : public ::testing::Test {
 protected:
  // Gives a flow that already has the history a row needs. Every call replaces sink_, so anomalies
  // and events are counted from zero again. The sink of the previous flow is destroyed by that, so
  // let go of one flow before asking for the next.
  std::unique_ptr<OfflineFlow> flow(std::optional<std::string> to = std::nullopt,
                                    RecordKind baseline = RecordKind::None, std::string baseline_version = "",
                                    std::optional<std::string> from = std::nullopt) {
    sink_ = std::make_unique<RecordingSink>();
    auto f = std::make_unique<OfflineFlow>(updater_, device_, *sink_);
    f->to_version = std::move(to);
    f->baseline_kind = u8(baseline);
    f->baseline_version = std::move(baseline_version);
    f->from_version = std::move(from);
    return f;
  }
  TempDir dir_;
  runtime::ManualClock clock_;
  // The initializer uses dir_ and clock_, so both must stay declared above this member; they are
  // then also destroyed after it. The first two arguments are null, so a test on this fixture must
  // not reach a step that needs the release server or a download.
  std::shared_ptr<OfflineUpdater> updater_ =
      OfflineUpdater::create(nullptr, nullptr, dir_.path() / "cache", "desk", {.clock = &clock_});
  ScriptedDevice device_;
  std::unique_ptr<RecordingSink> sink_;
};

TEST_F(Judgement, RecordStatusKeepsTheBaselineUntilFrozen) {
  auto f = flow();
  // The recorded install (0.9) and the running version (1.0) differ on purpose, which shows that
  // baseline_version comes from the record and from_version from what the device runs.
  OfflineStatus first = status(DeviceState::Idle, std::nullopt, RecordKind::Success, "0.9", "1.0");
  record_status(*f, first);
  EXPECT_EQ(f->device_state, u8(DeviceState::Idle));
  EXPECT_EQ(f->baseline_kind, u8(RecordKind::Success));
  EXPECT_EQ(f->baseline_version, "0.9");
  EXPECT_EQ(f->from_version, "1.0");
  EXPECT_FALSE(f->to_version);
  ASSERT_TRUE(f->identity);
  EXPECT_EQ(*f->identity, (UpdateIdentity{"U-1", "wendal-gen1", "1.0", "trixie", "arm64"}));

  // A status without a running version or identity leaves from_version and identity alone; a
  // target version becomes to_version; a state past the known ones is recorded as unknown.
  OfflineStatus bare{.target_version = "2.0", .record_kind = u8(RecordKind::Failure), .device_state = 42};
  record_status(*f, bare);
  EXPECT_EQ(f->from_version, "1.0");
  EXPECT_EQ(f->to_version, "2.0");
  EXPECT_EQ(f->identity->firmware_version, "1.0");
  EXPECT_EQ(f->baseline_kind, u8(RecordKind::Failure));
  EXPECT_EQ(f->device_state, u8(DeviceState::Unknown));

  // Once frozen, the baseline and from_version hold still while new statuses arrive. The later
  // judgement calls a record fresh when it differs from the baseline; if the baseline followed the
  // device, the new install's own record would look like an old one.
  f->baseline_frozen = true;
  record_status(*f, status(DeviceState::Idle, std::nullopt, RecordKind::Success, "2.0", "2.0"));
  // Failure with an empty version is what the bare status left behind, since it carried a record
  // kind but no record version. The Success record for 2.0 that came after the freeze has changed
  // neither value.
  EXPECT_EQ(f->baseline_kind, u8(RecordKind::Failure));
  EXPECT_EQ(f->baseline_version, "");
  EXPECT_EQ(f->from_version, "1.0");
  EXPECT_EQ(f->identity->firmware_version, "2.0");  // the identity still follows the device
}

// Three questions decide a row. Is the identity incomplete, with a reason that explains why the
// device withholds it? Is the device staged or installing with a record that belongs to this run?
// Is it idle with an ending reason and no fresh record? A record is fresh when its kind or version
// differs from the baseline, and it belongs to this run when its version also fits the target, as
// far as both are known.
TEST_F(Judgement, ClassifyStatus) {
  struct Case {
    std::string label;
    OfflineStatus status;
    // The record the device already had when the run began, as kind and version. A row that leaves
    // it at None with an empty version makes a Success record in its status count as fresh.
    RecordKind baseline = RecordKind::None;
    std::string baseline_version;
    std::optional<std::string> to;
    StatusClass expected;
  };
  // Takes the status by value, so clearing the field through the member pointer changes just this
  // row's copy.
  auto without = [](OfflineStatus s, std::string OfflineStatus::*field) {
    s.*field = "";
    return s;
  };
  // Some rows differ in one detail. Locked blocks only while a part of the identity is missing,
  // and Busy does not block even then. For a staged device, UserDeclined proceeds despite an old
  // record, but PowerRequired with the same old record is a foreign update. With baseline Success
  // 1.0 and target 2.0, a record of 2.0 proceeds; with target 2.0, a record of 3.0 is foreign.
  // Cancelled means EndedOnDevice when idle, yet a failed device proceeds. Unknown bytes are no
  // error: reason 99 on a staged device without a record still gives ForeignUpdate.
  const std::vector<Case> cases = {
      {"no udid, locked",
       without(status(DeviceState::Idle, E::Locked), &OfflineStatus::udid),
       {},
       "",
       {},
       {K::Blocked, E::Locked}},
      {"no arch, policy off",
       without(status(DeviceState::Receiving, E::PolicyDisabled), &OfflineStatus::arch),
       {},
       "",
       {},
       {K::Blocked, E::PolicyDisabled}},
      {"no model, not authorized",
       without(status(DeviceState::Staged, E::NotAuthorized), &OfflineStatus::model),
       {},
       "",
       {},
       {K::Blocked, E::NotAuthorized}},
      {"no udid, busy: by state",
       without(status(DeviceState::Idle, E::Busy), &OfflineStatus::udid),
       {},
       "",
       {},
       {K::Proceed, {}}},
      {"identity complete, locked", status(DeviceState::Idle, E::Locked), {}, "", {}, {K::Proceed, {}}},
      {"staged, declined, old record",
       status(DeviceState::Staged, E::UserDeclined, RecordKind::Success, "1.0"),
       RecordKind::Success,
       "1.0",
       "2.0",
       {K::Proceed, {}}},
      {"staged, power, old record",
       status(DeviceState::Staged, E::PowerRequired, RecordKind::Success, "1.0"),
       RecordKind::Success,
       "1.0",
       "2.0",
       {K::ForeignUpdate, {}}},
      {"staged, power, this record",
       status(DeviceState::Staged, E::PowerRequired, RecordKind::Success, "2.0"),
       RecordKind::Success,
       "1.0",
       "2.0",
       {K::Proceed, {}}},
      {"staged, this install",
       status(DeviceState::Staged, {}, RecordKind::Success, "2.0"),
       RecordKind::None,
       "",
       "2.0",
       {K::Proceed, {}}},
      {"staged, another version",
       status(DeviceState::Staged, {}, RecordKind::Success, "3.0"),
       RecordKind::None,
       "",
       "2.0",
       {K::ForeignUpdate, {}}},
      {"staged, no record", status(DeviceState::Staged), {}, "", "2.0", {K::ForeignUpdate, {}}},
      {"installing, no record", status(DeviceState::Installing), {}, "", "2.0", {K::ForeignUpdate, {}}},
      {"installing, fresh record without version",
       status(DeviceState::Installing, {}, RecordKind::Failure, ""),
       RecordKind::Success,
       "1.0",
       "2.0",
       {K::Proceed, {}}},
      {"installing, fresh record, target unknown",
       status(DeviceState::Installing, {}, RecordKind::Success, "7.0"),
       RecordKind::None,
       "",
       {},
       {K::Proceed, {}}},
      {"idle, expired, no record", status(DeviceState::Idle, E::Expired), {}, "", {}, {K::EndedOnDevice, {}}},
      {"idle, cancelled, baseline record",
       status(DeviceState::Idle, E::Cancelled, RecordKind::Success, "1.0"),
       RecordKind::Success,
       "1.0",
       {},
       {K::EndedOnDevice, {}}},
      {"idle, cancelled, fresh record",
       status(DeviceState::Idle, E::Cancelled, RecordKind::Success, "2.0"),
       RecordKind::Success,
       "1.0",
       {},
       {K::Proceed, {}}},
      {"failed, cancelled", status(DeviceState::Failed, E::Cancelled), {}, "", {}, {K::Proceed, {}}},
      {"state and reason past the known ones",
       OfflineStatus{.device_state = 200, .reason = 250},
       {},
       "",
       {},
       {K::Proceed, {}}},
      {"staged, unknown reason byte",
       OfflineStatus{.udid = "U", .device_state = u8(DeviceState::Staged), .reason = 99},
       {},
       "",
       {},
       {K::ForeignUpdate, {}}},
  };
  for (const auto& c : cases) {
    // A new flow for each row keeps one row's target and baseline out of the next.
    auto f = flow(c.to, c.baseline, c.baseline_version);
    EXPECT_EQ(classify_status(*f, c.status), c.expected) << c.label;
  }
}

// The verdict rests first on the record, if it is fresh and fits the target. Then Failure,
// RolledBack and unknown kinds fail even when the device runs the target, and Success counts
// unless the device still runs from_version. If there is no record, or it is not this install's,
// the running version decides: equal to the target is installed, anything else failed.
TEST_F(Judgement, InstallVerdict) {
  const std::string kStill = "device recorded a successful install but still runs the version it started from";
  const std::string kNotMine = "offline update: the device's install record is not this install's";
  struct Case {
    std::string label;
    OfflineStatus status;
    // A record equal to this pair is from before the run. It proves nothing about the install, so
    // the two rows that repeat Success 1.0 are decided by the running version and log a warning.
    RecordKind baseline;
    std::string baseline_version;
    std::optional<std::string> to;
    RunStop expected;
    std::string anomaly;  // empty: none
    bool not_mine;
    // The target after the verdict. It changes only in the row that starts without one: the fresh
    // Success record names 2.0, and that becomes to_version although the device reports running
    // 9.9.
    std::optional<std::string> to_after;
  };
  const auto installed = RunStop::of(RunStop::Kind::Installed);
  const std::vector<Case> cases = {
      {"success at target", status(DeviceState::Idle, {}, RecordKind::Success, "2.0", "2.0"), RecordKind::Success,
       "1.0", "2.0", installed, "", false, "2.0"},
      {"success, still the start version", status(DeviceState::Idle, {}, RecordKind::Success, "2.0", "1.0"),
       RecordKind::Success, "1.0", "2.0", RunStop::failed(E::InstallFailed), kStill, false, "2.0"},
      {"success elsewhere", status(DeviceState::Idle, {}, RecordKind::Success, "2.0", "1.5"), RecordKind::None, "",
       "2.0", installed, "", false, "2.0"},
      {"baseline record, start version", status(DeviceState::Idle, {}, RecordKind::Success, "1.0", "1.0"),
       RecordKind::Success, "1.0", "2.0", RunStop::failed(E::InstallFailed), "", true, "2.0"},
      {"baseline record, at target", status(DeviceState::Idle, {}, RecordKind::Success, "1.0", "2.0"),
       RecordKind::Success, "1.0", "2.0", installed, "", true, "2.0"},
      {"fresh record of another version", status(DeviceState::Idle, {}, RecordKind::Success, "3.0", "3.0"),
       RecordKind::None, "", "2.0", RunStop::failed(E::InstallFailed), "", true, "2.0"},
      {"failure", status(DeviceState::Idle, {}, RecordKind::Failure, "2.0", "2.0"), RecordKind::None, "", "2.0",
       RunStop::failed(E::InstallFailed), "", false, "2.0"},
      {"rolled back", status(DeviceState::Idle, {}, RecordKind::RolledBack, "2.0", "1.0"), RecordKind::None, "", "2.0",
       RunStop::failed(E::RolledBack), "", false, "2.0"},
      {"record kind past the known ones",
       [] {
         // The helper takes a RecordKind, so the byte 77 has to be written over the finished
         // status. The row runs the target version and still fails, which shows that an unknown
         // kind is not treated like a missing record.
         auto s = status(DeviceState::Idle, {}, RecordKind::None, "2.0", "2.0");
         s.record_kind = 77;
         return s;
       }(),
       RecordKind::None, "", "2.0", RunStop::failed(E::InstallFailed), "", false, "2.0"},
      {"none, at target", status(DeviceState::Idle, {}, RecordKind::None, "", "2.0"), RecordKind::None, "", "2.0",
       installed, "", false, "2.0"},
      {"none, elsewhere", status(DeviceState::Idle, {}, RecordKind::None, "", "1.0"), RecordKind::None, "", "2.0",
       RunStop::failed(E::InstallFailed), "", false, "2.0"},
      {"fresh success, target unknown",
       status(DeviceState::Idle, {}, RecordKind::Success, "2.0", "9.9"),
       RecordKind::None,
       "",
       {},
       installed,
       "",
       false,
       "2.0"},
  };
  for (const auto& c : cases) {
    // Every row starts from 1.0. That is why Success with 1.0 running is a failure with an
    // anomaly, while Success with 1.5 running, neither start nor target, passes as installed.
    auto f = flow(c.to, c.baseline, c.baseline_version, "1.0");
    // Created inside the loop, so the count of warnings below covers this row alone.
    LogCapture logs;
    EXPECT_EQ(judge_install_record(*f, c.status), c.expected) << c.label;
    const auto anomalies = sink_->anomalies();
    if (c.anomaly.empty()) {
      EXPECT_TRUE(anomalies.empty()) << c.label;
    } else {
      ASSERT_EQ(anomalies.size(), 1u) << c.label;
      EXPECT_EQ(anomalies[0], std::make_pair(E::InstallFailed, c.anomaly)) << c.label;
    }
    const auto warned = logs.with_message(kNotMine);
    EXPECT_EQ(warned.size(), c.not_mine ? 1u : 0u) << c.label;
    // A failed EXPECT does not end the test, so the emptiness check has to stand before warned[0].
    if (c.not_mine && !warned.empty()) {
      EXPECT_EQ(warned[0].field("recorded"), c.status.record_version) << c.label;
      // Of the three rows that warn, two repeat the baseline and are not fresh. The third has a
      // new record, but for 3.0 instead of the target 2.0, so it is fresh and still not this
      // install's.
      EXPECT_EQ(warned[0].field("fresh"), c.label == "fresh record of another version" ? "true" : "false") << c.label;
    }
    EXPECT_EQ(f->to_version, c.to_after) << c.label;
  }
}

TEST_F(Judgement, OfferIdentityTakesTheRunningVersion) {
  auto s = status(DeviceState::Idle);
  s.running_version = "1.2.3";
  // A target that differs from the running version, so the check would fail if the identity took
  // its firmware version from the wrong field.
  s.target_version = "9.9";
  EXPECT_EQ(offer_identity(s), (UpdateIdentity{"U-1", "wendal-gen1", "1.2.3", "trixie", "arm64"}));
}

// The reasons fall into groups with different duties. Reasons that put the files themselves in
// doubt delete them, so a later run has to fetch them again. A refused release is reported as an
// anomaly, but its files stay. Cancelled and Expired end the run without a failure. The remaining
// reasons fail with the reason itself, and Internal and UnknownDeviceReason also raise an anomaly.
TEST_F(Judgement, DeviceRefusals) {
  const std::string kTeswick = "the device refused the release Teswick offered";
  struct Case {
    E reason;
    RunStop expected;
    std::string anomaly;
    // Covers both bundles at once: the index file, the archives file, its two members, and both
    // bundle slots in the flow.
    bool discards;
  };
  const std::vector<Case> cases = {
      {E::NoSpace, RunStop::failed(E::NoSpace, 268437456), "", false},
      {E::DigestMismatch, RunStop::failed(E::DigestMismatch), "", true},
      {E::BadBundle, RunStop::failed(E::BadBundle), "", true},
      {E::ArchiveMismatch, RunStop::failed(E::ArchiveMismatch), "", true},
      {E::SignatureInvalid, RunStop::failed(E::SignatureInvalid), kTeswick, false},
      {E::NotNewer, RunStop::failed(E::NotNewer), kTeswick, false},
      {E::WrongProduct, RunStop::failed(E::WrongProduct), kTeswick, false},
      {E::SnapshotUnbound, RunStop::failed(E::SnapshotUnbound), kTeswick, false},
      {E::PlanRefused, RunStop::failed(E::PlanRefused), kTeswick, false},
      {E::Cancelled, RunStop::of(RunStop::Kind::EndedOnDevice), "", false},
      {E::Expired, RunStop::of(RunStop::Kind::EndedOnDevice), "", false},
      {E::Internal, RunStop::failed(E::Internal), "device-side failure", false},
      {E::UnknownDeviceReason, RunStop::failed(E::UnknownDeviceReason), "device-side failure", false},
      {E::UserDeclined, RunStop::failed(E::UserDeclined), "", false},
      {E::Staging, RunStop::failed(E::Staging), "", false},
  };
  for (const auto& c : cases) {
    const fs::path cache = updater_->cache_dir;
    fs::create_directories(cache);
    // Written again for each row, because a discarding row has deleted them. The one-byte content
    // does not match the sizes given to the bundles below; the refusal works with the recorded
    // sizes.
    for (const char* name : {"index", "archives", "member-a", "member-b"}) write_file(cache / name, "x");
    auto f = flow();
    f->index_bundle = PreparedBundle{cache / "index", {cache / "index"}, {}, 500};
    // The members lie beside the bundle file. Deleting the bundle alone would leave the suspect
    // downloads in the cache, where the next run could build the same bundle from them.
    f->archives_bundle = PreparedBundle{cache / "archives", {cache / "member-a", cache / "member-b"}, {}, 1000};
    EXPECT_EQ(on_device_refusal(*f, c.reason), c.expected) << api_text(c.reason);
    const auto anomalies = sink_->anomalies();
    if (c.anomaly.empty()) {
      EXPECT_TRUE(anomalies.empty()) << api_text(c.reason);
    } else {
      ASSERT_EQ(anomalies.size(), 1u) << api_text(c.reason);
      EXPECT_EQ(anomalies[0], std::make_pair(c.reason, c.anomaly));
    }
    for (const char* name : {"index", "archives", "member-a", "member-b"})
      EXPECT_EQ(fs::exists(cache / name), !c.discards) << api_text(c.reason) << " " << name;
    EXPECT_EQ(f->index_bundle.has_value(), !c.discards) << api_text(c.reason);
    EXPECT_EQ(f->archives_bundle.has_value(), !c.discards) << api_text(c.reason);
  }
}

TEST_F(Judgement, NoSpaceAsksForTwiceTheHeldBundleAndHeadroom) {
  struct Case {
    std::optional<std::uint64_t> index, archives, needed;
  };
  // The need is twice the recorded size plus 268435456 bytes. With both bundles held, the archives
  // count: 2 * 1000 + 268435456 = 268437456. With the index alone it is 2 * 500 + 268435456 =
  // 268436456. Without a bundle there is nothing to compute from, so the need stays unknown.
  // Doubling 2^63 would wrap to 0 in 64 bits, so the result stops at the largest value instead.
  const std::vector<Case> cases = {
      {500, 1000, 268437456},
      {500, std::nullopt, 268436456},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::uint64_t(1) << 63, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    auto f = flow();
    // The paths do not exist, which shows that the need comes from the recorded size and not from
    // the disk.
    if (c.index) f->index_bundle = PreparedBundle{"/nonexistent/i", {}, {}, *c.index};
    if (c.archives) f->archives_bundle = PreparedBundle{"/nonexistent/a", {}, {}, *c.archives};
    const RunStop stop = on_device_refusal(*f, E::NoSpace);
    EXPECT_EQ(stop, RunStop::failed(E::NoSpace, c.needed));
    EXPECT_EQ(f->needed_known, c.needed.has_value());
    // The event that reports the failure carries the need, clamped to 32 bits.
    set_phase(*f, Phase::Failed, 0, 0, E::NoSpace);
    const auto last = sink_->events().back();
    EXPECT_EQ(last.needed_bytes.has_value(), c.needed.has_value());
    if (c.needed) {
      // The event field has 32 bits. 268437456 fits and passes unchanged, while the 64-bit maximum
      // becomes 4294967295; a plain cast of a larger need could report a small number.
      EXPECT_EQ(*last.needed_bytes, static_cast<std::uint32_t>(
                                        std::min<std::uint64_t>(*c.needed, std::numeric_limits<std::uint32_t>::max())));
    }
  }
}

// The recorded size must match exactly, so a file that has grown is refused like one cut short.
// The folder row records 0 bytes, so it has to fail for not being a regular file rather than for a
// size that is plainly off.
TEST_F(Judgement, UpdateFileCheck) {
  const fs::path file = dir_.path() / "bundle.tar";
  write_file(file, std::string(1000, 'b'));
  fs::create_directories(dir_.path() / "folder");
  struct Case {
    std::string label;
    fs::path path;
    std::uint64_t recorded;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"as recorded", file, 1000, true},
      {"one byte shorter than recorded", file, 1001, false},
      {"longer than recorded", file, 999, false},
      {"gone", dir_.path() / "missing.tar", 1000, false},
      {"a folder", dir_.path() / "folder", 0, false},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    const auto checked = check_update_file(PreparedBundle{c.path, {}, {}, c.recorded});
    EXPECT_EQ(checked.has_value(), c.ok) << c.label;
    // Calling error() on a result that holds a value is undefined, so a row that wrongly passes
    // must not get to the next check.
    if (!c.ok && !checked) {
      EXPECT_EQ(checked.error(), RunStop::failed(E::HostInternal)) << c.label;
    }
    EXPECT_EQ(logs.count("offline update: the update file on this computer is gone or cut short"), c.ok ? 0u : 1u)
        << c.label;
  }
}

// Keeps each event with the clock's reading.
class TimedSink final : public ProgressSink {
 public:
  explicit TimedSink(runtime::Clock& clock) : clock_(clock) {}
  // Stamps the event with the manual clock on arrival, so the gaps between events are exact and do
  // not depend on the speed of the machine.
  void progress(const ProgressRecord& record) override { events.emplace_back(clock_.now(), record); }
  void anomaly(OfflineUpdateError, const std::string&) override {}
  std::vector<std::pair<runtime::Clock::time_point, ProgressRecord>> events;

 private:
  // Held by reference, so the clock has to outlive the sink.
  runtime::Clock& clock_;
};

// With 10 ms steps, events come at 10, 260, 510 and 760 ms, and the total at 1000 ms: five. With
// 300 ms steps each of the four acknowledgements is already far enough from the last. Resumed at
// 600, forty acknowledgements remain, giving events at 10 and 260 ms and the total at 400 ms:
// three.
TEST_F(Judgement, ProgressReporterRate) {
  struct Case {
    std::string label;
    std::uint64_t start, total, step;
    std::chrono::milliseconds gap;
    std::size_t events;
  };
  const std::vector<Case> cases = {
      // 100 acknowledgements 10 ms apart: the first, one per 250 ms after it, and the total.
      {"every 10 ms", 0, 1000, 10, 10ms, 5},
      {"every 300 ms", 0, 1000, 250, 300ms, 4},
      {"resumed at 600", 600, 1000, 10, 10ms, 3},
  };
  for (const auto& c : cases) {
    TimedSink sink(clock_);
    // Starts at the bytes already acknowledged, as after a resume, and is shared with the
    // reporter, so the test can read the count afterwards.
    auto counter = std::make_shared<AckCounter>(c.start);
    ProgressRecord record;
    record.device_id = "usb:DEV1";
    record.phase = Phase::Sending;
    record.bytes_total = 1000;
    ProgressReporter reporter(sink, record, c.total, clock_, 250ms, counter);
    // The step has to land exactly on the total, or the final event would not be asked for: 600 +
    // 40 * 10 = 1000.
    for (std::uint64_t n = c.start + c.step; n <= c.total; n += c.step) {
      clock_.advance(c.gap);
      reporter.report(n);
    }
    EXPECT_EQ(sink.events.size(), c.events) << c.label;
    ASSERT_FALSE(sink.events.empty());
    EXPECT_EQ(sink.events.back().second.bytes_done, c.total) << c.label;
    EXPECT_EQ(sink.events.back().second.phase, Phase::Sending);
    // Leaves out the last gap, because the total is reported without waiting for the interval. In
    // the first row it follows after 240 ms, in the resumed row after 140 ms.
    for (std::size_t i = 1; i + 1 < sink.events.size(); ++i)
      EXPECT_GE(sink.events[i].first - sink.events[i - 1].first, 250ms) << c.label << " event " << i;
    EXPECT_EQ(counter->load(), c.total) << c.label;
  }
}

// Both counts lie above 4294967295, so both events show that limit, while the shared counter keeps
// the full 64-bit value. The clock does not move between the two reports; the second event gets
// through because it is the total.
TEST_F(Judgement, ProgressCountsClampTo32Bits) {
  TimedSink sink(clock_);
  const std::uint64_t total = 6'000'000'000;
  auto counter = std::make_shared<AckCounter>();
  ProgressReporter reporter(sink, ProgressRecord{}, total, clock_, 250ms, counter);
  reporter.report(5'000'000'000);
  reporter.report(total);
  ASSERT_EQ(sink.events.size(), 2u);
  EXPECT_EQ(sink.events[0].second.bytes_done, 4294967295u);
  EXPECT_EQ(sink.events[1].second.bytes_done, 4294967295u);
  EXPECT_EQ(counter->load(), total);
}

}  // namespace
}  // namespace scrivanta::update_orchestrator::drafting_offline
