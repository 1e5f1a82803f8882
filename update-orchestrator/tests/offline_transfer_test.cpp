// Sending a bundle into a scripted drafting device: begin with its refusals and the busy window,
// resumable chunk passes, passes without progress, lost links, the file check before each pass,
// commit with its refusals, and the progress events of a pass.

#include <gtest/gtest.h>

#include "offline_fakes.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/transfer.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {
namespace {

namespace fs = std::filesystem;
using fakes::drive;
using fakes::RecordingSink;
using fakes::ScriptedDevice;
using scrivanta::testing::LogCapture;
using scrivanta::testing::TempDir;
using scrivanta::testing::write_file;
using namespace std::chrono_literals;
using E = OfflineUpdateError;
using Pass = ScriptedDevice::Pass;

constexpr auto u8 = [](auto v) { return static_cast<std::uint8_t>(v); };
// The expected call texts below spell this size out ("begin 1 1000 desk", "chunks 7 @500"), and
// the scripted acknowledgements end at 1000, so a change here has to be carried into them.
constexpr std::uint64_t kSize = 1000;

// A missing reason becomes kNoReason, which lets a case script a device that refuses without
// saying why.
OfflineStatus device_status(DeviceState state, std::optional<E> reason = std::nullopt) {
  return OfflineStatus{.running_version = "1.0",
                       .udid = "U-1",
                       .model = "wendal-gen1",
                       .distribution = "trixie",
                       .arch = "arm64",
                       .device_state = u8(state),
                       .reason = reason ? u8(*reason) : kNoReason};
}
// The device holds job 7 of the archives kind with `received` bytes.
OfflineStatus receiving(std::uint64_t received, std::uint8_t kind = 1, std::uint64_t size = kSize) {
  // Job 7 is the number that comes back in the expected "chunks 7 @..." and "commit 7" calls. The
  // received count is the offset the next pass has to start from: receiving(300) leads to "chunks
  // 7 @300".
  auto s = device_status(DeviceState::Receiving);
  s.job_id = 7;
  s.job_kind = kind;
  s.job_size = size;
  s.received = received;
  return s;
}
// A refusal is an idle device with a reason attached. Passing std::nullopt gives the refusal
// without a reason, which begin and commit both have to turn into HostInternal.
OfflineStatus refused(std::optional<E> reason) { return device_status(DeviceState::Idle, reason); }
std::unexpected<DeviceError> failure(DeviceError e) { return std::unexpected(std::move(e)); }
const DeviceError kGone{DeviceLinkError::Disconnected{}};

// One scripted conversation and what it must lead to. The defaults describe a commit that is
// answered with Verifying, so a case names only what differs. When a script has fewer answers than
// there are calls, its last answer is given again: the busy test lists a single refusal and is
// asked 91 times.
struct Case {
  std::string label;
  std::vector<ScriptedDevice::StatusAnswer> begins;
  std::vector<Pass> passes = {};
  std::vector<ScriptedDevice::StatusAnswer> commits = {device_status(DeviceState::Verifying)};
  std::vector<ScriptedDevice::StatusAnswer> statuses = {device_status(DeviceState::Idle)};
  std::vector<Presence> presences = {};
  std::uint8_t kind = 1;
  // Changes how Busy is treated for kind 0: a resent index is retried, while a first index stops
  // after one begin.
  bool index_resent = false;
  // Expected:
  StepOutcome outcome = device_status(DeviceState::Verifying);
  std::vector<std::string> calls = {};  // device calls other than status and presence
  std::vector<std::pair<E, std::string>> anomalies = {};
  // Counts only bytes newly acknowledged in this run. Bytes the device held beforehand do not
  // count, so the case that starts with everything received expects 0.
  std::uint64_t bytes_sent = 0;
};

class Transfer : public ::testing::Test {
 protected:
  // Also called by hand in the changed-file test to restore the bundle between rounds.
  void SetUp() override {
    content_.resize(kSize);
    // The letters repeat every 26 bytes, so data sent from a wrong offset usually differs from
    // what is expected. Byte 300, for example, must be 'o', because 300 % 26 is 14.
    for (std::size_t i = 0; i < kSize; ++i) content_[i] = static_cast<char>('a' + i % 26);
    write_file(file_, content_);
    // Size and digest are taken from the content as written here. A test that alters the file
    // afterwards leaves them as they were, and that difference is what the file check has to
    // notice.
    bundle_ = PreparedBundle{file_, {file_}, fakes::sha256_of(content_), kSize};
  }
  struct Ran {
    std::optional<StepOutcome> outcome;
    std::vector<std::string> calls;
    std::vector<std::pair<E, std::string>> anomalies;
    std::uint64_t bytes_sent;
    std::vector<ProgressRecord> events;
    std::string received;
    std::vector<runtime::Clock::time_point> begin_times;
  };
  // Plays one case against a new device, sink and flow, so no script position or byte count
  // carries over. The clock and the updater belong to the fixture and are shared by all runs of
  // one test; times therefore have to be compared with a start taken before the run.
  Ran run(const Case& c) {
    ScriptedDevice device("usb:DEV1", &clock_);
    device.begins = c.begins;
    device.passes = c.passes;
    device.commits = c.commits;
    device.statuses = c.statuses;
    device.presences = c.presences;
    device.ack_gap = ack_gap_;
    RecordingSink sink;
    OfflineFlow flow(updater_, device, sink);
    flow.index_resent = c.index_resent;
    Ran ran;
    // Two layers come back: the optional tells whether there is an outcome at all, and the
    // expected inside it tells whether the step succeeded or stopped the run. Tests check the
    // first layer before they read the second.
    ran.outcome = drive(rt_, clock_, send_bundle(flow, bundle_, c.kind, Phase::Sending));
    const auto calls = device.calls();
    const auto times = device.call_times();
    // Calls and times are parallel lists, so the same index gives the moment of each begin.
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const auto& call = calls[i];
      if (call.starts_with("begin")) ran.begin_times.push_back(times[i]);
      // Status and presence queries are dropped here, so the expected lists hold only begin, chunk
      // and commit calls and do not depend on how often the device was polled.
      if (call != "status" && call != "presence") ran.calls.push_back(call);
    }
    ran.anomalies = sink.anomalies();
    ran.bytes_sent = flow.bytes_sent;
    ran.events = sink.events();
    ran.received = device.received_bytes();
    return ran;
  }
  std::vector<std::string> begins(std::size_t n) { return std::vector<std::string>(n, begin_call_); }

  TempDir dir_;
  // Initialised from dir_, as updater_ is from dir_ and clock_. Members are initialised in
  // declaration order, so both have to stay below what they use.
  fs::path file_ = dir_.path() / "bundle.tar";
  std::string content_;
  PreparedBundle bundle_;
  runtime::ManualClock clock_;
  // Zero unless a test sets it before calling run(); only the progress test needs time to pass
  // between acknowledgements.
  runtime::Clock::duration ack_gap_{};
  runtime::Runtime rt_{{.worker_threads = 2}};
  // Uses the same manual clock as the scripted device, so waits in the transfer and the recorded
  // call times are on one time line.
  std::shared_ptr<OfflineUpdater> updater_ =
      OfflineUpdater::create(nullptr, nullptr, dir_.path() / "cache", "desk", {.clock = &clock_});
  // Made up of the job kind, the bundle size and the host name given to the updater above. Cases
  // of kind 0 expect "begin 0 1000 desk" instead.
  const std::string begin_call_ = "begin 1 1000 desk";
};

TEST_F(Transfer, Roads) {
  const std::string b = begin_call_;
  // Cancelled at begin and Expired at commit both end this way: the run stops as ended on the
  // device, not as a failure.
  const auto ended = StepOutcome(std::unexpected(RunStop::of(RunStop::Kind::EndedOnDevice)));
  // Only the NoSpace cases pass a needed size. They expect the same figure whether the device
  // refuses at begin or runs out in the middle of a pass.
  const auto failed = [](E reason, std::optional<std::uint64_t> needed = std::nullopt) {
    return StepOutcome(std::unexpected(RunStop::failed(reason, needed)));
  };
  // Seven passes are scripted but only six may be used. Each acknowledges nothing and leaves the
  // device at 100 bytes. The case expects six chunk calls and seven begins, as the answer to the
  // last begin shows that the sixth pass brought no progress either.
  std::vector<Pass> idle_passes(7, Pass{{}, ScriptedDevice::ChunksEnd(receiving(100))});
  // Call lists show what is retried. A stale or bad-request begin is asked once more, and a stale
  // commit goes back to begin, while a commit that loses the link is simply repeated. In the
  // lost-link case the first pass is acknowledged up to 300 and the second runs from 300 to 1000,
  // so bytes_sent is 300 + 700 = 1000. In the DigestMismatch case the second pass starts at 200
  // and adds nothing to the 200 already counted.
  const std::vector<Case> cases = {
      {.label = "the device already holds every byte", .begins = {receiving(kSize)}, .calls = {b, "commit 7"}},
      {.label = "one pass",
       .begins = {receiving(0)},
       .passes = {{{400, 1000}}},
       .calls = {b, "chunks 7 @0", "commit 7"},
       .bytes_sent = 1000},
      {.label = "commit answers staged",
       .begins = {receiving(kSize)},
       .commits = {device_status(DeviceState::Staged)},
       .outcome = device_status(DeviceState::Staged),
       .calls = {b, "commit 7"}},
      {.label = "another kind, bad request twice",
       .begins = {[] {
         // The state is Receiving, but for a job of kind 0 while this case sends kind 1. The
         // answer therefore counts as a refusal: the state alone does not mean that begin was
         // accepted.
         auto s = receiving(0, 0);
         s.reason = u8(E::BadRequest);
         return s;
       }()},
       .outcome = failed(E::BadRequest),
       .calls = {b, b},
       .anomalies = {{E::BadRequest, "Begin refused twice"}}},
      {.label = "stale once, then accepted",
       .begins = {refused(E::StaleTransfer), receiving(kSize)},
       .calls = {b, b, "commit 7"}},
      {.label = "no space", .begins = {refused(E::NoSpace)}, .outcome = failed(E::NoSpace, 268437456), .calls = {b}},
      {.label = "cancelled on the device", .begins = {refused(E::Cancelled)}, .outcome = ended, .calls = {b}},
      {.label = "busy with the archives", .begins = {refused(E::Busy)}, .outcome = failed(E::Busy), .calls = {b}},
      {.label = "busy with a first index",
       .begins = {refused(E::Busy)},
       .kind = 0,
       .outcome = failed(E::Busy),
       .calls = {"begin 0 1000 desk"}},
      {.label = "busy with a resent index, then accepted",
       .begins = {refused(E::Busy), refused(E::Busy), refused(E::Busy), receiving(kSize, 0)},
       .kind = 0,
       .index_resent = true,
       .calls = {"begin 0 1000 desk", "begin 0 1000 desk", "begin 0 1000 desk", "begin 0 1000 desk", "commit 7"}},
      {.label = "refused without a reason",
       .begins = {refused(std::nullopt)},
       .outcome = failed(E::HostInternal),
       .calls = {b},
       .anomalies = {{E::HostInternal, "Begin refused without a reason"}}},
      {.label = "refused for another reason",
       .begins = {refused(E::Staging)},
       .outcome = failed(E::Staging),
       .calls = {b}},
      {.label = "locked: wait for the identity, then begin again",
       .begins = {refused(E::Locked), receiving(kSize)},
       .calls = {b, b, "commit 7"}},
      {.label = "policy off",
       .begins = {refused(E::PolicyDisabled)},
       .outcome = failed(E::PolicyDisabled),
       .calls = {b}},
      {.label = "begin loses the link, then the device is back",
       .begins = {failure(kGone), receiving(kSize)},
       .presences = {{false, 0}, {true, 2}},
       .calls = {b, b, "commit 7"}},
      {.label = "six passes without progress",
       .begins = {receiving(100)},
       .passes = idle_passes,
       .outcome = failed(E::HostInternal),
       .calls = {b, "chunks 7 @100", b, "chunks 7 @100", b, "chunks 7 @100", b, "chunks 7 @100", b, "chunks 7 @100", b,
                 "chunks 7 @100", b},
       .anomalies = {{E::HostInternal, "transfer made no progress in 6 passes"}}},
      {.label = "link lost mid-pass, resumed at the device's checkpoint",
       .begins = {receiving(0), receiving(300)},
       .passes = {{{100, 300}, failure(kGone)}, {{600, 1000}}},
       .presences = {{false, 0}, {true, 2}},
       .calls = {b, "chunks 7 @0", b, "chunks 7 @300", "commit 7"},
       .bytes_sent = 1000},
      {.label = "the device stops taking chunks for good",
       .begins = {receiving(0), receiving(200)},
       .passes = {{{200}, ScriptedDevice::ChunksEnd(refused(E::DigestMismatch))}},
       .outcome = failed(E::DigestMismatch),
       .calls = {b, "chunks 7 @0", b, "chunks 7 @200"},
       .bytes_sent = 200},
      {.label = "the device runs out of space mid-pass",
       .begins = {receiving(0)},
       .passes = {{{}, ScriptedDevice::ChunksEnd(refused(E::NoSpace))}},
       .outcome = failed(E::NoSpace, 268437456),
       .calls = {b, "chunks 7 @0"}},
      {.label = "commit stale twice",
       .begins = {receiving(kSize)},
       .commits = {refused(E::StaleTransfer)},
       .outcome = failed(E::StaleTransfer),
       .calls = {b, "commit 7", b, "commit 7"},
       .anomalies = {{E::StaleTransfer, "Commit refused twice"}}},
      {.label = "commit without a reason",
       .begins = {receiving(kSize)},
       .commits = {refused(std::nullopt)},
       .outcome = failed(E::HostInternal),
       .calls = {b, "commit 7"}},
      {.label = "commit cancelled",
       .begins = {receiving(kSize)},
       .commits = {refused(E::Expired)},
       .outcome = ended,
       .calls = {b, "commit 7"}},
      {.label = "commit loses the link once",
       .begins = {receiving(kSize)},
       .commits = {failure(kGone), device_status(DeviceState::NeedArchives)},
       .outcome = device_status(DeviceState::NeedArchives),
       .calls = {b, "commit 7", "commit 7"}},
  };
  for (const auto& c : cases) {
    const Ran ran = run(c);
    ASSERT_TRUE(ran.outcome) << c.label;
    EXPECT_EQ(*ran.outcome, c.outcome) << c.label;
    EXPECT_EQ(ran.calls, c.calls) << c.label;
    EXPECT_EQ(ran.anomalies, c.anomalies) << c.label;
    EXPECT_EQ(ran.bytes_sent, c.bytes_sent) << c.label;
    // The received bytes are compared only where the whole bundle went over in this run. Other
    // cases send part of it or nothing.
    if (c.bytes_sent == kSize) {
      EXPECT_EQ(ran.received, content_) << c.label;
    }
  }
}

TEST_F(Transfer, BusyWithAResentIndexIsAskedEverySecondForNinetySeconds) {
  Case c{.label = "busy", .begins = {refused(E::Busy)}, .kind = 0, .index_resent = true};
  // Read before the run, because the begin times are compared as distances from it.
  const auto start = clock_.now();
  const Ran ran = run(c);
  ASSERT_TRUE(ran.outcome);
  EXPECT_EQ(*ran.outcome, StepOutcome(std::unexpected(RunStop::failed(E::Busy))));
  // Ninety one-second gaps have 91 ends: the first begin is at 0 s and the last at 90 s, after
  // which Busy becomes the failure.
  ASSERT_EQ(ran.begin_times.size(), 91u);
  for (std::size_t i = 0; i < ran.begin_times.size(); ++i) EXPECT_EQ(ran.begin_times[i] - start, i * 1s);
}

TEST_F(Transfer, ABundleWhoseFileChangedNeverReachesTheDevice) {
  for (const auto& [label, change] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"cut short", [&] { write_file(file_, content_.substr(0, kSize - 1)); }},
           {"gone", [&] { fs::remove(file_); }},
       }) {
    // The previous round cut or removed the file, so it is written anew. The change has to come
    // after this call, or SetUp would undo it.
    SetUp();
    change();
    // A new capture for each round, so the expected count of one log line is per change and not a
    // running total.
    LogCapture logs;
    // Begin and the pass are scripted to succeed. If the file check did not stop the transfer, a
    // chunk call would show up in the list below.
    Case c{.label = label, .begins = {receiving(0)}, .passes = {{{1000}}}};
    const Ran ran = run(c);
    ASSERT_TRUE(ran.outcome) << label;
    EXPECT_EQ(*ran.outcome, StepOutcome(std::unexpected(RunStop::failed(E::HostInternal)))) << label;
    // Begin still goes out, since the file is checked just before a chunk pass and not before the
    // device is asked.
    EXPECT_EQ(ran.calls, (std::vector<std::string>{begin_call_})) << label;
    EXPECT_TRUE(ran.received.empty()) << label;
    EXPECT_EQ(logs.count("offline update: the update file on this computer is gone or cut short"), 1u) << label;
  }
}

TEST_F(Transfer, CommitOnlyOnceTheDeviceHoldsEveryByte) {
  // A pass that ends short (the device stopped while still receiving) is followed by a new
  // begin and a pass from the device's count, never by commit.
  Case c{.label = "short",
         .begins = {receiving(0), receiving(500)},
         .passes = {{{500}, ScriptedDevice::ChunksEnd(receiving(500))}, {{1000}}}};
  const Ran ran = run(c);
  // The second test looks at the expected inside the optional, so a run that was stopped fails
  // here too.
  ASSERT_TRUE(ran.outcome && *ran.outcome);
  EXPECT_EQ(ran.calls,
            (std::vector<std::string>{begin_call_, "chunks 7 @0", begin_call_, "chunks 7 @500", "commit 7"}));
  // Bytes 0 to 499 come from the first pass and 500 to 999 from the second; together they must
  // give the file without a gap or a repeat.
  EXPECT_EQ(ran.received, content_);
}

TEST_F(Transfer, ProgressEventsOfAPass) {
  // With 100 acknowledgements of 10 bytes each, the pass takes about one second of manual time.
  ack_gap_ = 10ms;
  std::vector<std::uint64_t> acks;
  for (std::uint64_t n = 10; n <= kSize; n += 10) acks.push_back(n);
  Case c{.label = "acks every 10 ms", .begins = {receiving(0)}, .passes = {{acks}}};
  const Ran ran = run(c);
  ASSERT_TRUE(ran.outcome && *ran.outcome);
  std::vector<std::uint32_t> done;
  // Events of other phases are left out, so only those of the pass itself are compared. With 25
  // acknowledgements in 250 ms, one step is 250 bytes: 10, 260, 510, 760. The next would be 1010,
  // beyond the end, so the total of 1000 closes the list.
  for (const auto& e : ran.events)
    if (e.phase == Phase::Sending) done.push_back(e.bytes_done);
  // The pass's own event at its offset, then one per 250 ms of acknowledgements and the total.
  EXPECT_EQ(done, (std::vector<std::uint32_t>{0, 10, 260, 510, 760, 1000}));
}

}  // namespace
}  // namespace scrivanta::update_orchestrator::drafting_offline
