// Whole offline-update runs against a scripted drafting device and a scripted release server
// with downloads into a real update cache: the steps each turn ran, the progress events, the
// anomalies and how the run ended.

#include <gtest/gtest.h>

#include <random>

#include "offline_fakes.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/deliveries.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/status_judgement.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/ustar.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using download::DownloadError;
using fakes::drive;
using fakes::RecordingSink;
using fakes::ScriptedDevice;
using fakes::ScriptedDownloader;
using fakes::ScriptedServer;
using fakes::sha256_hex_of;
using fakes::sha256_of;
using scrivanta::testing::file_text;
using scrivanta::testing::LogCapture;
using scrivanta::testing::TempDir;
using scrivanta::testing::write_file;
using namespace std::chrono_literals;
using E = OfflineUpdateError;
using Pass = ScriptedDevice::Pass;
using Answer = ScriptedDevice::StatusAnswer;

// OfflineStatus keeps its states, kinds and reasons as plain bytes, so enum values go through this
// cast. Plain bytes also let a script hold values that no enum names.
constexpr auto u8 = [](auto v) { return static_cast<std::uint8_t>(v); };
constexpr auto kAll = ScriptedDevice::kAll;
// The host has to be one that updater_ is created with, and the path has to equal the key that
// SetUp puts in the downloader's files.
std::string index_url(const std::string& suite) { return "https://cdn.updates.test/files/index-" + suite + ".tar"; }

// Base status for the scripts. With no reason given the byte is kNoReason rather than 0, and the
// running version defaults to 1.0, so the usual offer of 2.0 counts as newer.
OfflineStatus at(DeviceState state, std::optional<E> reason = std::nullopt, std::string running = "1.0") {
  return OfflineStatus{.running_version = std::move(running),
                       .udid = "U-1",
                       .model = "wendal-gen1",
                       .distribution = "trixie",
                       .arch = "arm64",
                       .device_state = u8(state),
                       .reason = reason ? u8(*reason) : kNoReason};
}
// Takes the status by value and returns the changed copy, so a base such as
// at(DeviceState::Staged) can be built on without altering it.
OfflineStatus with(OfflineStatus s, std::string target, JobKind kind = JobKind::None, std::uint32_t job = 0) {
  s.target_version = std::move(target);
  s.job_kind = u8(kind);
  s.job_id = job;
  return s;
}
// The record decides how an install is judged: after staging 2.0, a Success record for 2.0 ends a
// run as Installed, while a Success record for 3.0 ends it with InstallFailed.
OfflineStatus recorded(OfflineStatus s, RecordKind kind, std::string version) {
  s.record_kind = u8(kind);
  s.record_version = std::move(version);
  return s;
}
// A receiving answer to begin: the job takes the asked kind and size.
OfflineStatus accepting(std::uint32_t job, std::uint64_t received = 0) {
  // received is the offset the next pass starts from: accepting(1, 1024) makes the host ask for
  // "chunks 1 @1024".
  auto s = at(DeviceState::Receiving);
  s.job_id = job;
  s.received = received;
  return s;
}
// The bare unexpected converts to a status answer, a notes answer or a pass ending alike, so one
// helper serves all three scripts. The argument is taken by value, which leaves the shared
// constants below intact when it is moved on.
std::unexpected<DeviceError> failure(DeviceError e) { return std::unexpected(std::move(e)); }
const DeviceError kGone{DeviceLinkError::Disconnected{}};
const DeviceError kNoNotes{DeviceLinkError::Unsupported{"device firmware does not advertise offline-update-notes"}};

// The device's confirmation: it is read once a second until it leaves awaiting_confirm.
class ReadingConfirmation final : public ConfirmationWait {
 public:
  // Sleeps before it reads, so the status that led here is not looked at again and the next
  // scripted one is consumed. A failed read is returned like a changed state, which leaves the
  // decision to the run loop.
  asio::awaitable<StepOutcome> wait(OfflineFlow& flow, OfflineStatus) override {
    while (true) {
      co_await runtime::sleep_for(flow.updater->clock, flow.updater->status_poll);
      auto read = co_await reconnect_and_read_status(flow);
      if (!read || state_of(*read) != DeviceState::AwaitingConfirm) co_return read;
    }
  }
};

// One scripted run and what it must produce. The roads use designated initializers, which must
// follow declaration order, so moving a field here breaks the tables that name it. A field left
// out keeps its default.
struct Road {
  std::string label{};
  // The device.
  std::vector<Answer> statuses;
  std::vector<Answer> begins = {};
  std::vector<Pass> passes = {};
  std::vector<Answer> commits = {};
  // Whether the device is present, and on which link. A device is back from its install reboot
  // when the link number changes: {true, 1}, {true, 1}, {true, 2} is two looks at the old link and
  // then the new one.
  std::vector<Presence> presences = {};
  std::vector<std::expected<NotesOutcome, DeviceError>> notes = {NotesOutcome{NotesOutcome::Kind::Kept}};
  bool plan_empty = false;
  bool held_index_of_1000_bytes = false;
  // The server.
  std::vector<std::string> offered = {"2.0"};  // firmware_version_next per offer; "" for none newer
  // Download failures for the 2.0 index alone; run() attaches them to that URL and no other.
  std::vector<DownloadError> index_failures = {};
  // Expected.
  std::vector<std::string> steps{};
  RunStop stop{};
  std::vector<std::pair<E, std::string>> anomalies = {};
  // The default fits a run that needs the index once. Roads that start in an install or with a
  // held index set 0, and an index URL that is gone makes the run ask for a second offer.
  std::size_t offer_requests = 1;
  // Counts calls on the device, not steps. The notes go out once the index is verified and the
  // device reaches need_archives, so a run that ends earlier lists the send_release_notes step and
  // still has 0 calls.
  std::size_t notes_calls = 0;
  std::vector<std::string> logged = {};       // messages logged once each
  std::vector<std::string> chunk_calls = {};  // when given: the chunk passes asked of the device
};

class Roads : public ::testing::Test {
 protected:
  // Publishes what the server and downloader hand out: two index bundles, two packages, the plan
  // entries describing those packages, and the grant that gives their URLs. A fatal assertion here
  // keeps the test body from running.
  void SetUp() override {
    // An index bundle per suite the server may offer.
    for (const std::string suite : {"2.0", "2.1"}) {
      // The suite name is in both this text and the path inside the bundle, so the 2.0 and 2.1
      // bundles differ in content and in digest.
      const std::string inrelease =
          "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\nOrigin: Scrivanta\nSuite: " + suite +
          "\n-----BEGIN PGP SIGNATURE-----\n\nAAAA\n-----END PGP SIGNATURE-----\n";
      const fs::path published = dir_.path() / ("index-" + suite + ".tar");
      ASSERT_TRUE(ustar::write_bundle(published, {{"scrivanta/dists/" + suite + "/InRelease", inrelease}}));
      indexes_[suite] = file_text(published);
      downloader_->files[index_url(suite)] = indexes_[suite];
    }
    // Kept apart because the full road compares sent byte counts with the size of the 2.0 index.
    index_ = indexes_["2.0"];
    packages_ = {{"a.deb", std::string(3000, 'a')}, {"b.deb", "bravo"}};
    for (const auto& [name, content] : packages_)
      downloader_->files["https://cdn.updates.test/files/" + name] = content;
    // Sizes and digests are computed from packages_, so changing a package's content keeps plan
    // and grant in step. The file name at the end of each path must be a key of packages_, since
    // the download URL is built from it.
    entries_ = {
        PlanEntry{"pool/a.deb", {PlanOrigin::Debian, 0}, packages_["a.deb"].size(), sha256_of(packages_["a.deb"])},
        PlanEntry{"pool/b.deb", {PlanOrigin::Scrivanta, 0}, packages_["b.deb"].size(), sha256_of(packages_["b.deb"])}};
    // The grant mirrors the plan file by file: same origin, path, size and digest, with the digest
    // in lower-case hex instead of raw bytes.
    for (const auto& e : entries_) {
      grant_.files.push_back({std::string(origin_text(e.origin.kind)), e.path,
                              "https://cdn.updates.test/files/" + fs::path(e.path).filename().string(), e.size,
                              protocol::hex_lower(e.digest)});
    }
  }
  // An empty version gives an offer with no upgrade, which still carries an index. A version
  // without an index of its own borrows the 2.0 one: "1.9" is offered with index-2.0.tar, while
  // "2.1" gets index-2.1.tar.
  Offer offer(const std::string& next) const {
    Offer o;
    o.upgrade_available = !next.empty();
    if (!next.empty()) o.firmware_version_next = next;
    const std::string suite = indexes_.contains(next) ? next : "2.0";
    o.index = FileRef{index_url(suite), indexes_.at(suite).size(), sha256_hex_of(indexes_.at(suite)), std::nullopt};
    o.release_notes = protocol::json::Value(std::string("Fixes the pen"));
    return o;
  }

  // Copies of what a run left behind. The flow and the sink are locals of run(), so a test can't
  // read them afterwards.
  struct Ran {
    std::optional<RunReport> report;
    std::vector<std::pair<E, std::string>> anomalies;
    std::vector<ProgressRecord> events;
    std::uint64_t bytes_sent = 0;
    std::uint64_t needed_bytes = 0;
  };
  // Loads one road into the device and the shared server, drives the run to its end and collects
  // the results. The device comes from the caller, who reads its calls afterwards.
  Ran run(const Road& r, ScriptedDevice& device, LogCapture&) {
    device.statuses = r.statuses;
    device.begins = r.begins;
    device.passes = r.passes;
    device.commits = r.commits;
    device.presences = r.presences;
    device.notes = r.notes;
    device.entries = r.plan_empty ? std::vector<PlanEntry>{} : entries_;
    // The server outlives a road within a test, so offers and counted requests are cleared here;
    // otherwise offer_requests would add up over the whole table.
    server_->offers.clear();
    server_->offer_requests.clear();
    for (const auto& next : r.offered) server_->offers.push_back(offer(next));
    server_->answers = {grant_};
    downloader_->failures[index_url("2.0")] = r.index_failures;
    // Each road starts with an empty update cache.
    fs::remove_all(updater_->cache_dir);
    RecordingSink sink;
    OfflineFlow flow(updater_, device, sink);
    // Starts the flow with its index already prepared. Path, digest and size all describe the same
    // 1000 bytes, and with the bundle in hand the run has no need to ask for an offer.
    if (r.held_index_of_1000_bytes) {
      const fs::path held = dir_.path() / "held-index";
      write_file(held, std::string(1000, 'i'));
      flow.index_bundle = PreparedBundle{held, {held}, sha256_of(std::string(1000, 'i')), 1000};
    }
    ReadingConfirmation confirmation;
    Ran ran;
    ran.report = drive(rt_, clock_, run_offline_update(flow, confirmation));
    ran.anomalies = sink.anomalies();
    ran.events = sink.events();
    ran.bytes_sent = flow.bytes_sent;
    // Reads as 0 while the flow doesn't know the need, so a check for a figure above 0 also proves
    // that it became known.
    ran.needed_bytes = flow.needed_known ? flow.needed_bytes : 0;
    return ran;
  }

  // Members are destroyed in reverse order, so the directory and the clock, whose address updater_
  // is given below, must stay declared above updater_.
  TempDir dir_;
  runtime::ManualClock clock_;
  runtime::Runtime rt_{{.worker_threads = 2}};
  std::shared_ptr<ScriptedServer> server_ = std::make_shared<ScriptedServer>();
  std::shared_ptr<ScriptedDownloader> downloader_ = std::make_shared<ScriptedDownloader>();
  std::shared_ptr<OfflineUpdater> updater_ =
      OfflineUpdater::create(server_, downloader_, dir_.path() / "drafting-offline", "desk",
                             {.clock = &clock_, .hosts = {{"updates.test", "cdn.updates.test"}}});
  std::map<std::string, std::string> indexes_;
  std::string index_;
  std::map<std::string, std::string> packages_;
  std::vector<PlanEntry> entries_;
  ArchivesGrant grant_;
};

TEST_F(Roads, Table) {
  const auto idle = at(DeviceState::Idle);
  const auto verifying_index = with(at(DeviceState::Verifying), "2.0", JobKind::Index, 1);
  // Job numbers match the scripted begins: accepting(1) opens the index job and accepting(2) the
  // archives job.
  const auto verifying_archives = with(at(DeviceState::Verifying), "2.0", JobKind::Archives, 2);
  const auto need_archives = with(at(DeviceState::NeedArchives), "2.0", JobKind::Index, 1);
  // The first road lists this twice: one read ends the archives transfer and leads into the
  // confirmation wait, the other is the wait's own first read, after which it polls again and gets
  // staged.
  const auto confirm = with(at(DeviceState::AwaitingConfirm), "2.0", JobKind::Archives, 2);
  const auto staged = with(at(DeviceState::Staged), "2.0", JobKind::Archives, 2);
  // With a presence that stays on link 1, this state never leads to a new link, and the run gives
  // up with DeviceDisconnected.
  const auto installing = with(at(DeviceState::Installing), "2.0", JobKind::Archives, 2);
  const auto installed = recorded(at(DeviceState::Idle, std::nullopt, "2.0"), RecordKind::Success, "2.0");
  // The reason changes what Staged means. Without it the run goes on to await the install and asks
  // for no offer. With it the run asks first: 2.1 beats the staged 2.0 and a new index is sent,
  // while 1.9 or no upgrade leaves the run at ReadyOnDevice.
  const auto declined = with(at(DeviceState::Staged, E::UserDeclined), "2.0", JobKind::Archives, 2);
  // A short way out after an index transfer: the device drops back to idle with a reason, and the
  // run stops as EndedOnDevice before notes or archives.
  const auto expired = at(DeviceState::Idle, E::Expired);
  const Pass all{{kAll}};
  // Nothing is acknowledged, and the pass ends at the same 100 bytes that begin reported. The run
  // must stop after six such passes; the seventh is there so that the limit ends it and not the
  // end of the script.
  std::vector<Pass> idle_passes(7, Pass{{}, ScriptedDevice::ChunksEnd(accepting(1, 100))});

  // In the no-space road, 268437456 is 268435456 (2 to the power 28) plus 2000, twice the 1000
  // bytes held. In the last road the first step sends the index and has its notes refused, the
  // second finds no plan and sends the index again, and the third still finds none and fails.
  const std::vector<Road> roads = {
      {.label = "the index, the plan, the archives and verification to the install reboot on a new link",
       .statuses = {idle, verifying_index, need_archives, verifying_archives, confirm, confirm, staged, installing,
                    installed},
       .begins = {accepting(1), accepting(2)},
       .passes = {all},
       .commits = {verifying_index, verifying_archives},
       .presences = {{true, 1}, {true, 1}, {true, 2}},
       .steps = {"send_release_notes", "run_transfer", "confirmation_wait", "await_install_result"},
       .stop = RunStop::of(RunStop::Kind::Installed),
       .notes_calls = 1,
       .logged = {"offline update: the device kept the release notes",
                  "offline update: device is back after the install reboot"}},
      {.label = "staged and declined, a newer offer",
       .statuses = {declined, verifying_index, expired},
       .begins = {accepting(1)},
       .passes = {all},
       .commits = {verifying_index},
       .offered = {"2.1"},
       .steps = {"ensure_offer", "send_release_notes"},
       .stop = RunStop::of(RunStop::Kind::EndedOnDevice)},
      {.label = "staged and declined, an older offer",
       .statuses = {declined},
       .offered = {"1.9"},
       .steps = {"ensure_offer"},
       .stop = RunStop::of(RunStop::Kind::ReadyOnDevice)},
      {.label = "staged and declined, nothing offered",
       .statuses = {declined},
       .offered = {""},
       .steps = {"ensure_offer"},
       .stop = RunStop::of(RunStop::Kind::ReadyOnDevice)},
      {.label = "a record that is not this install's",
       .statuses = {with(at(DeviceState::Staged), "2.0", JobKind::Archives, 2),
                    recorded(at(DeviceState::Idle, std::nullopt, "3.0"), RecordKind::Success, "3.0")},
       .presences = {{true, 1}, {true, 2}},
       .steps = {"await_install_result"},
       .stop = RunStop::failed(E::InstallFailed),
       .offer_requests = 0,
       .logged = {"offline update: the device's install record is not this install's"}},
      {.label = "a device that keeps its old link for 30 minutes",
       .statuses = {installing},
       .presences = {{true, 1}},
       .steps = {"await_install_result"},
       .stop = RunStop::failed(E::DeviceDisconnected),
       .offer_requests = 0},
      {.label = "no space for a 1000-byte bundle",
       .statuses = {idle},
       .begins = {at(DeviceState::Idle, E::NoSpace)},
       .held_index_of_1000_bytes = true,
       .steps = {"send_release_notes"},
       .stop = RunStop::failed(E::NoSpace, 268437456),
       .offer_requests = 0},
      {.label = "begin refused twice",
       .statuses = {idle},
       .begins = {at(DeviceState::Idle, E::StaleTransfer)},
       .steps = {"send_release_notes"},
       .stop = RunStop::failed(E::StaleTransfer),
       .anomalies = {{E::StaleTransfer, "Begin refused twice"}}},
      {.label = "six passes without progress",
       .statuses = {idle},
       .begins = {accepting(1, 100)},
       .passes = idle_passes,
       .steps = {"send_release_notes"},
       .stop = RunStop::failed(E::HostInternal),
       .anomalies = {{E::HostInternal, "transfer made no progress in 6 passes"}},
       .chunk_calls = std::vector<std::string>(6, "chunks 1 @100")},
      {.label = "a link lost mid-pass resumes at the device's checkpoint",
       .statuses = {idle, verifying_index, expired},
       .begins = {accepting(1), accepting(1, 1024)},
       .passes = {{{512, 1024}, failure(kGone)}, all},
       .commits = {verifying_index},
       .presences = {{false, 0}, {true, 2}},
       .steps = {"send_release_notes"},
       .stop = RunStop::of(RunStop::Kind::EndedOnDevice),
       .logged = {"offline update: transfer interrupted", "offline update: device is back; resuming from its state"},
       .chunk_calls = {"chunks 1 @0", "chunks 1 @1024"}},
      {.label = "the index URL gone twice",
       .statuses = {idle},
       .offered = {"2.0", "2.0"},
       .index_failures = {DownloadError::http(410), DownloadError::http(410)},
       .steps = {"send_release_notes"},
       .stop = RunStop::failed(E::ServerRefused),
       .offer_requests = 2},
      {.label = "notes unsupported once and never sent twice",
       .statuses = {idle, verifying_index, need_archives, verifying_index, need_archives},
       .begins = {accepting(1)},
       .passes = {all},
       .commits = {verifying_index},
       .notes = {failure(kNoNotes)},
       .plan_empty = true,
       .steps = {"send_release_notes", "run_transfer", "run_transfer"},
       .stop = RunStop::failed(E::HostInternal),
       .anomalies = {{E::HostInternal, "the device has no plan even after the index was sent again"}},
       .notes_calls = 1,
       .logged = {"offline update: the device doesn't take release notes",
                  "offline update: the device lost its verified job; sending the index again"}},
  };
  // Device and log capture are new for each road, so call and message counts start at zero. The
  // clock is shared and runs on from one road to the next.
  for (const auto& r : roads) {
    ScriptedDevice device("usb:DEV1", &clock_);
    LogCapture logs;
    const Ran ran = run(r, device, logs);
    ASSERT_TRUE(ran.report) << r.label;
    EXPECT_EQ(ran.report->steps, r.steps) << r.label;
    EXPECT_EQ(ran.report->stop, r.stop) << r.label << ": " << ran.report->stop.debug();
    EXPECT_EQ(ran.anomalies, r.anomalies) << r.label;
    EXPECT_EQ(server_->offer_requests.size(), r.offer_requests) << r.label;
    EXPECT_EQ(device.count("notes"), r.notes_calls) << r.label;
    for (const auto& message : r.logged) EXPECT_EQ(logs.count(message), 1u) << r.label << ": " << message;
    if (!r.chunk_calls.empty()) {
      std::vector<std::string> chunks;
      for (const auto& call : device.calls())
        if (call.starts_with("chunks")) chunks.push_back(call);
      // Order and offsets both count: after a link lost past byte 1024, the second pass must start
      // at 1024 and not at 0.
      EXPECT_EQ(chunks, r.chunk_calls) << r.label;
    }
    // Commit only once the device held every byte: every commit follows a pass or a begin
    // that reported the whole bundle.
    const auto calls = device.calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (!calls[i].starts_with("commit")) continue;
      // Steps back over status reads and presence checks, which may fall between a transfer and
      // its commit. For "chunks 1 @0", "status", "commit", j goes from 2 to 1 and the call
      // examined is the chunks pass.
      std::size_t j = i;
      while (j > 0 && (calls[j - 1] == "status" || calls[j - 1] == "presence")) --j;
      ASSERT_GT(j, 0u) << r.label;
      EXPECT_TRUE(calls[j - 1].starts_with("chunks") || calls[j - 1].starts_with("commit")) << r.label << " " << i;
    }
    // The need is checked in two places, in the stop and in the flow's own figure, and the two
    // must agree.
    if (r.stop == RunStop::failed(E::NoSpace, 268437456)) {
      EXPECT_EQ(ran.needed_bytes, 268437456u) << r.label;
    }
  }
}

// No confirmation here: the device goes from verifying the archives straight to staged, then
// disappears and comes back on link 5. The sizes and digests are real, so bytes can be compared
// end to end.
TEST_F(Roads, TheFullRoadSendsBothBundlesWhole) {
  const Road full = {
      .statuses = {at(DeviceState::Idle), with(at(DeviceState::Verifying), "2.0", JobKind::Index, 1),
                   with(at(DeviceState::NeedArchives), "2.0", JobKind::Index, 1),
                   with(at(DeviceState::Verifying), "2.0", JobKind::Archives, 2),
                   with(at(DeviceState::Staged), "2.0", JobKind::Archives, 2),
                   recorded(at(DeviceState::Idle, std::nullopt, "2.0"), RecordKind::Success, "2.0")},
      .begins = {accepting(1), accepting(2)},
      .passes = {{{ScriptedDevice::kAll}}},
      .commits = {with(at(DeviceState::Verifying), "2.0", JobKind::Index, 1),
                  with(at(DeviceState::Verifying), "2.0", JobKind::Archives, 2)},
      .presences = {{false, 0}, {true, 5}},
  };
  ScriptedDevice device("usb:DEV1", &clock_);
  LogCapture logs;
  const Ran ran = run(full, device, logs);
  ASSERT_TRUE(ran.report);
  EXPECT_EQ(ran.report->stop, RunStop::of(RunStop::Kind::Installed)) << ran.report->stop.debug();
  // The device got the index and then the archives bundle; the archives bundle holds both packages.
  const std::string received = device.received_bytes();
  // The cached file's name is derived from the checked plan, so the test works it out the same way
  // the entries lead to it.
  const fs::path archives = updater_->cache_dir / archives_bundle_name(*check_plan(entries_));
  ASSERT_TRUE(fs::exists(archives));
  EXPECT_EQ(received, file_text(archives));  // the second pass overwrote the first from offset 0
  // The device's buffer holds just the last bundle, so the total sent is what shows that the index
  // went out whole as well.
  EXPECT_EQ(ran.bytes_sent, index_.size() + fs::file_size(archives));
  const auto notes = device.notes_received();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("Fixes the pen"), std::string::npos);
  // The phases the run went through, in order, each once.
  std::vector<Phase> phases;
  // Neighbouring events of one phase collapse into one entry, but a return to an earlier phase
  // would add another and fail. The index transfer must therefore stay under Preparing, with no
  // Sending or Verifying before the download.
  for (const auto& e : ran.events)
    if (phases.empty() || phases.back() != e.phase) phases.push_back(e.phase);
  EXPECT_EQ(phases, (std::vector<Phase>{Phase::Preparing, Phase::Downloading, Phase::Sending, Phase::Verifying,
                                        Phase::Installing}));
  // Each transfer ends with an event at its total.
  std::vector<std::uint32_t> totals;
  // Events with a total of 0 would also satisfy done == total, so they are left out. A final event
  // reported twice would add a third total and fail the comparison.
  for (const auto& e : ran.events)
    if ((e.phase == Phase::Preparing || e.phase == Phase::Sending) && e.bytes_total > 0 &&
        e.bytes_done == e.bytes_total)
      totals.push_back(e.bytes_total);
  EXPECT_EQ(totals, (std::vector<std::uint32_t>{static_cast<std::uint32_t>(index_.size()),
                                                static_cast<std::uint32_t>(fs::file_size(archives))}));
}

// A confirmation wait that answers with the status it was given: every turn leads back into
// the table.
class Bouncing final : public ConfirmationWait {
 public:
  // Returns at once without reading the device or letting time pass, so nothing but the turn limit
  // can stop the run.
  asio::awaitable<StepOutcome> wait(OfflineFlow&, OfflineStatus s) override { co_return s; }
};

// Sixteen turns go to the confirmation wait, the last of them at index 15. The seventeenth entry,
// "unsettled", records that the limit was reached, and the run reports it as an anomaly as well as
// a failed stop.
TEST_F(Roads, TheSeventeenthTurnEndsTheRun) {
  ScriptedDevice device("usb:DEV1", &clock_);
  device.statuses = {at(DeviceState::AwaitingConfirm)};
  RecordingSink sink;
  OfflineFlow flow(updater_, device, sink);
  Bouncing bouncing;
  auto report = drive(rt_, clock_, run_offline_update(flow, bouncing));
  ASSERT_TRUE(report);
  ASSERT_EQ(report->steps.size(), 17u);
  EXPECT_EQ(report->steps[15], "confirmation_wait");
  EXPECT_EQ(report->steps.back(), "unsettled");
  EXPECT_EQ(report->stop, RunStop::failed(E::HostInternal));
  EXPECT_EQ(sink.anomalies(),
            (std::vector<std::pair<E, std::string>>{{E::HostInternal, "offline update state loop didn't settle"}}));
}

// Devices that answer anything at all: states, reasons, kinds and records past the known ones,
// counts beyond the size, empty identity texts and failures of every kind at every step. Every
// run ends, within its turns, with an outcome of its own.
TEST_F(Roads, AnyAnswersEndTheRunWithinItsBounds) {
  // A fixed seed makes each round repeatable, since the standard fixes this generator's sequence.
  // Adding, removing or reordering a pick changes the answers of everything drawn after it.
  std::mt19937 random(20261219);
  // Gives 0 to n - 1, so n must not be 0.
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  const std::vector<std::string> texts = {"", "1.0", "2.0", "3.0", "release-9"};
  const auto any_status = [&]() -> Answer {
    // Three answers in ten are failures, one of each kind; the other seven go on to build a
    // status.
    switch (pick(10)) {
      case 0: return failure(kGone);
      case 1: return failure(DeviceError{DeviceLinkError::Wire{"garbled"}});
      case 2: return failure(DeviceError{DeviceLinkError::Unsupported{"no"}});
      default: break;
    }
    OfflineStatus s;
    s.running_version = texts[pick(5)];
    s.target_version = texts[pick(5)];
    s.udid = pick(4) ? "U-1" : "";
    s.model = pick(6) ? "wendal-gen1" : "";
    s.distribution = pick(6) ? "trixie" : "";
    s.arch = pick(6) ? "arm64" : "";
    s.record_version = texts[pick(5)];
    s.record_kind = static_cast<std::uint8_t>(pick(6));
    // received and job_size are drawn separately, so a device may claim 2^40 bytes received of a
    // 1-byte job, or progress on a job of size 0.
    const std::uint64_t sizes[] = {0, 1, 1000, 2048, std::uint64_t(1) << 40};
    s.received = sizes[pick(5)];
    s.job_size = sizes[pick(5)];
    s.job_id = pick(3);
    s.job_kind = static_cast<std::uint8_t>(pick(6));
    s.device_state = static_cast<std::uint8_t>(pick(12));
    // A third of the statuses carry no reason; the rest take a byte from 0 to 49, whether or not
    // it names a known error.
    s.reason = static_cast<std::uint8_t>(pick(3) == 0 ? kNoReason : pick(50));
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    ScriptedDevice device("usb:DEV1", &clock_);
    Road road;
    for (int i = 0; i < 48; ++i) {
      road.statuses.push_back(any_status());
      road.begins.push_back(any_status());
      road.commits.push_back(any_status());
      // Set on the device directly, because a Road has no field for resumes and run() leaves them
      // as they are.
      device.resumes.push_back(any_status());
      road.presences.push_back({pick(3) != 0, pick(3)});
      Pass pass;
      // Up to three acknowledgements, each either the whole bundle or an offset from 0 to 2999, in
      // no particular order, so they may go backwards.
      for (std::uint32_t n = pick(4); n > 0; --n) pass.acks.push_back(pick(2) ? kAll : pick(3000));
      // Half the passes end with a status, where a drawn failure becomes a default status; a
      // quarter end with the link gone; the last quarter keep the ending a Pass has by default.
      if (pick(2)) {
        pass.end = std::expected<ScriptedDevice::ChunksEnd, DeviceError>(any_status().value_or(OfflineStatus{}));
      } else if (pick(2)) {
        pass.end = failure(kGone);
      }
      road.passes.push_back(pass);
      road.notes.push_back(
          pick(2) ? std::expected<NotesOutcome, DeviceError>(NotesOutcome{NotesOutcome::Kind::Unknown, pick(9)})
                  : failure(kNoNotes));
    }
    road.plan_empty = pick(2) == 0;
    // Three rounds in four offer 2.0. The others draw from texts, which includes no upgrade at all
    // and "release-9", which isn't a dotted version.
    road.offered = {pick(4) ? std::string("2.0") : texts[pick(5)]};
    LogCapture logs;
    // The manual clock carries on between rounds, so the time a run took is measured from here.
    const auto from = clock_.now();
    const Ran ran = run(road, device, logs);
    ASSERT_TRUE(ran.report) << "round " << round;
    // The extra entry is the "unsettled" one, added when a run uses up its turns.
    EXPECT_LE(ran.report->steps.size(), kMaxTurns + 1) << "round " << round;
    // Three hours of the manual clock, not of real time: it bounds the polling and reconnect waits
    // a run may add up.
    EXPECT_LT(clock_.now() - from, std::chrono::hours(3)) << "round " << round;
  }
}

}  // namespace
}  // namespace scrivanta::update_orchestrator::drafting_offline
