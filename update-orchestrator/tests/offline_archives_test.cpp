// Preparing the archives bundle with a scripted release server and downloader: the call
// policy's reasons, busy waits on a manual clock, grant checks against the plan, the regrant
// after 410, and the bundle written from the cache.

#include <gtest/gtest.h>

#include <future>

#include "offline_fakes.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/bundles.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/ustar.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using download::DownloadError;
using fakes::RecordingSink;
using fakes::ScriptedDevice;
using fakes::ScriptedDownloader;
using fakes::ScriptedServer;
using fakes::sha256_hex_of;
using fakes::sha256_of;
using scrivanta::testing::eventually;
using scrivanta::testing::file_text;
using scrivanta::testing::LogCapture;
using scrivanta::testing::TempDir;
using namespace std::chrono_literals;

// Stands in for the real device waits: neither coroutine suspends, so a test spends no time in
// them. Each call is recorded first and then allowed or refused by its count, which lets a test
// decide how often the step may go on after a failure.
class NoWaits final : public DeviceWaits {
 public:
  // Both overrides only forward to plain functions, so the counting stays outside the coroutines.
  // The flow and the device error are ignored; only the failure count the step passes in is kept.
  asio::awaitable<std::expected<void, RunStop>> await_device_back(OfflineFlow&, DeviceError,
                                                                  unsigned failures) override {
    co_return back(failures);
  }
  asio::awaitable<std::expected<void, RunStop>> poll_status_until(OfflineFlow&, OfflineUpdateError waiting) override {
    co_return polled(waiting);
  }
  std::expected<void, RunStop> back(unsigned failures) {
    returns.push_back(failures);
    // The call is already in the list when the size is compared, so comebacks is the number of
    // calls that succeed. With comebacks = 1 the first call returns and the second one ends the
    // run.
    if (returns.size() > comebacks) return std::unexpected(RunStop{OfflineUpdateError::DeviceDisconnected});
    return {};
  }
  std::expected<void, RunStop> polled(OfflineUpdateError waiting) {
    polls.push_back(waiting);
    // Expired differs from the reason handed in as waiting, so a test can tell that the step
    // passed on the stop of the poll and not the device's refusal.
    if (polls.size() > comebacks) return std::unexpected(RunStop{OfflineUpdateError::Expired});
    return {};
  }
  std::size_t comebacks = 1;
  std::vector<unsigned> returns;
  std::vector<OfflineUpdateError> polls;
};

// The reason a step ended with; none when it did not end the run.
std::optional<OfflineUpdateError> stop_of(const std::expected<std::optional<PreparedBundle>, RunStop>& result) {
  // A bundle and an empty optional both count as success here, so this can't tell a prepared
  // bundle from a plan with nothing to send.
  if (result) return std::nullopt;
  return result.error().reason;
}

const UpdateIdentity kIdentity{"U-1", "wendal-gen1", "1.0", "buster", "arm64"};

// Holds one scripted world per test: a server that hands out grants, a downloader that serves
// three small files, and a device whose plan lists the same files. A test changes one of these,
// calls run() on a fresh OfflineFlow and then reads back what the fakes recorded.
class OfflineArchives : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_shared<ScriptedServer>();
    downloader_ = std::make_shared<ScriptedDownloader>();
    // The updater gets the address of clock_, so busy waits pass only when a test advances that
    // clock. Both host names are listed because the grants point at cdn.updates.test.
    updater_ = OfflineUpdater::create(server_, downloader_, dir_.path() / "drafting-offline", "desk",
                                      {.clock = &clock_, .hosts = {{"updates.test", "cdn.updates.test"}}});
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
             {"a.deb", "alpha package"}, {"b.deb", "bravo package, longer"}, {"c.deb", "charlie"}}) {
      downloader_->files["https://cdn.updates.test/files/" + name] = content;
      contents_[name] = content;
    }
    // The plan's sizes and digests come from the same texts the downloader serves, 13 + 21 + 7 =
    // 41 bytes; the bundle test below expects that total. The origins are deliberately mixed, and
    // tests index into this order: 0 is a.deb, 1 is b.deb, 2 is c.deb.
    device_.entries = {entry(PlanOrigin::Debian, "pool/a.deb", "alpha package"),
                       entry(PlanOrigin::Scrivanta, "pool/b.deb", "bravo package, longer"),
                       entry(PlanOrigin::DebianSecurity, "pool/c.deb", "charlie")};
  }
  static PlanEntry entry(PlanOrigin origin, std::string path, std::string_view content) {
    return PlanEntry{std::move(path), {origin, 0}, content.size(), sha256_of(content)};
  }
  // Builds the grant that agrees with the plan as it stands at the time of the call, so change
  // device_.entries before calling it. Tests for bad grants start from this one and spoil a single
  // field.
  ArchivesGrant full_grant() const {
    ArchivesGrant grant;
    for (const auto& e : device_.entries) {
      // Only the file name goes into the URL, because the downloader's table is keyed that way;
      // the full plan path travels in the grant's path field.
      const std::string name = fs::path(e.path).filename().string();
      grant.files.push_back({std::string(origin_text(e.origin.kind)), e.path, "https://cdn.updates.test/files/" + name,
                             e.size, protocol::hex_lower(e.digest)});
    }
    return grant;
  }
  // The result leaves through a reference, so block_on only has to run a coroutine that returns
  // nothing. The caller's optional must live until block_on returns.
  static asio::awaitable<void> store(OfflineFlow& flow, DeviceWaits& waits,
                                     std::optional<std::expected<std::optional<PreparedBundle>, RunStop>>& out) {
    out.emplace(co_await prepare_archives(flow, waits, "2.0.0", kIdentity));
  }
  // Runs the step on a second thread, which leaves the test thread free to advance the manual
  // clock while the step sleeps. The flow is captured by reference, so declare it before the
  // future: the future is then destroyed first, and its destructor waits for the task.
  std::future<std::expected<std::optional<PreparedBundle>, RunStop>> start(OfflineFlow& flow) {
    return std::async(std::launch::async, [this, &flow] {
      std::optional<std::expected<std::optional<PreparedBundle>, RunStop>> out;
      EXPECT_TRUE(runtime_.block_on(store(flow, waits_, out)));
      // If the coroutine never stored a result, the caller gets Internal instead of an access to
      // an empty optional; the expectation above has already failed the test.
      return out.value_or(std::unexpected(RunStop{OfflineUpdateError::Internal}));
    });
  }
  std::expected<std::optional<PreparedBundle>, RunStop> run(OfflineFlow& flow) { return start(flow).get(); }

  TempDir dir_;
  runtime::ManualClock clock_;
  runtime::Runtime runtime_{{.worker_threads = 2}};
  std::shared_ptr<ScriptedServer> server_;
  std::shared_ptr<ScriptedDownloader> downloader_;
  std::shared_ptr<OfflineUpdater> updater_;
  std::map<std::string, std::string> contents_;
  ScriptedDevice device_;
  RecordingSink sink_;
  NoWaits waits_;
};

// Each case is an error that ends the step after a single request, with no retry. Anomaly marks
// the ones that must also be reported to the sink: a server outage or a full device is ordinary
// trouble, while a refusal, a rejected attestation or an unusable answer is not.
TEST_F(OfflineArchives, CallPolicyReasons) {
  struct Case {
    std::string label;
    TeswickError error;
    OfflineUpdateError reason;
    bool anomaly;
  };
  const std::vector<Case> cases = {
      {"unknown family", TeswickError::unknown_family("x", "y"), OfflineUpdateError::NotConfigured, false},
      {"unavailable", TeswickError::unavailable("HTTP 500"), OfflineUpdateError::ServerUnavailable, false},
      {"offers off", TeswickError::offers_disabled(), OfflineUpdateError::OffersDisabled, false},
      {"network update", TeswickError::refused(403, "offline_unsupported", "network_update_required"),
       OfflineUpdateError::NetworkUpdateRequired, false},
      {"refused", TeswickError::refused(403, "nope", std::nullopt), OfflineUpdateError::ServerRefused, true},
      {"attestation", TeswickError::attestation_rejected(), OfflineUpdateError::ServerRefused, true},
      {"bad answer", TeswickError::bad_answer("answer too large"), OfflineUpdateError::ServerRefused, true},
      {"device, no reason", TeswickError::device_refused(std::nullopt), OfflineUpdateError::HostInternal, false},
      {"device, attest unavailable", TeswickError::device_refused(OfflineUpdateError::AttestUnavailable),
       OfflineUpdateError::AttestUnavailable, true},
      {"device, no space", TeswickError::device_refused(OfflineUpdateError::NoSpace), OfflineUpdateError::NoSpace,
       false},
  };
  for (const auto& c : cases) {
    server_->answers = {std::unexpected(c.error)};
    server_->requests.clear();
    // A fresh sink and log capture per case keep the counts from adding up over the loop.
    RecordingSink sink;
    OfflineFlow flow(updater_, device_, sink);
    LogCapture logs;
    EXPECT_EQ(stop_of(run(flow)), c.reason) << c.label;
    EXPECT_EQ(logs.count("offline update: update server call failed"), 1u) << c.label;
    EXPECT_EQ(sink.anomalies().size(), c.anomaly ? 1u : 0u) << c.label;
    EXPECT_EQ(server_->requests.size(), 1u) << c.label;
  }
}

// Three waits show how the server's hint is used: with no hint the wait is 10 s, a hint of 600 is
// cut to 120 s, and a hint of 5 is taken as it is. The fourth busy answer ends the run, which
// makes four requests in all.
TEST_F(OfflineArchives, BusyServersAreAskedAgainThreeTimes) {
  server_->answers = {std::unexpected(TeswickError::busy(std::nullopt)), std::unexpected(TeswickError::busy(600)),
                      std::unexpected(TeswickError::busy(5)), std::unexpected(TeswickError::busy(5))};
  OfflineFlow flow(updater_, device_, sink_);
  auto done = start(flow);
  for (const auto wait : {10s, 120s, 5s}) {
    // The step runs on another thread, so the clock may move only once its sleep is registered.
    // Advancing earlier would start the sleep from the later time, and the wait would not end
    // where the loop expects.
    ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
    // One second short of the wait the sleeper must still be there, which rules out a shorter
    // wait; the last second then releases it. For the capped hint that is 119 s and then 1 s.
    clock_.advance(wait - 1s);
    EXPECT_EQ(clock_.sleepers(), 1u);
    clock_.advance(1s);
  }
  EXPECT_EQ(stop_of(done.get()), OfflineUpdateError::ServerBusy);
  EXPECT_EQ(server_->requests.size(), 4u);
}

TEST_F(OfflineArchives, DeviceRefusalsPollAndLinksReconnect) {
  // A refusal with Locked is polled and not final, unlike the device refusals in the policy table.
  // With one comeback the first poll lets the step ask again, and the second refusal leads to the
  // poll that stops with Expired.
  server_->answers = {std::unexpected(TeswickError::device_refused(OfflineUpdateError::Locked)),
                      std::unexpected(TeswickError::device_refused(OfflineUpdateError::Locked))};
  waits_.comebacks = 1;
  OfflineFlow flow(updater_, device_, sink_);
  EXPECT_EQ(stop_of(run(flow)), OfflineUpdateError::Expired);  // the poll's own outcome
  EXPECT_EQ(waits_.polls, (std::vector<OfflineUpdateError>{OfflineUpdateError::Locked, OfflineUpdateError::Locked}));
  EXPECT_EQ(server_->requests.size(), 2u);

  server_->answers = {std::unexpected(TeswickError::link_failed({DeviceLinkError::Unsupported{"old firmware"}}))};
  server_->requests.clear();
  // Ten allowed returns are more than the step uses, so the limit of three seen below belongs to
  // the step and not to the fake.
  waits_.comebacks = 10;
  OfflineFlow again(updater_, device_, sink_);
  EXPECT_EQ(stop_of(run(again)), OfflineUpdateError::NetworkUpdateRequired);
  EXPECT_EQ(server_->requests.size(), 4u);  // three reconnections, then the end
  // The number handed to the wait counts failures from one upwards. The first half of the test
  // only polled, so this list holds nothing from it.
  EXPECT_EQ(waits_.returns, (std::vector<unsigned>{1, 2, 3}));
}

// A grant is compared with the plan before it is used: a planned file that is absent gives one
// message, a different size or digest gives the other. Both end the run as ServerRefused, because
// the device's plan decides what may be sent.
TEST_F(OfflineArchives, GrantsMustMatchThePlan) {
  auto missing = full_grant();
  missing.files.pop_back();
  auto disagree = full_grant();
  // A single byte more than planned is enough for a refusal.
  disagree.files[1].size += 1;
  auto other_digest = full_grant();
  other_digest.files[0].sha256 = sha256_hex_of("something else");
  for (const auto& [grant, detail] : std::vector<std::pair<ArchivesGrant, std::string>>{
           {missing, "archive grant is missing a planned file"},
           {disagree, "archive grant disagrees with the device's plan"},
           {other_digest, "archive grant disagrees with the device's plan"}}) {
    server_->answers = {grant};
    RecordingSink sink;
    OfflineFlow flow(updater_, device_, sink);
    EXPECT_EQ(stop_of(run(flow)), OfflineUpdateError::ServerRefused) << detail;
    ASSERT_FALSE(sink.anomalies().empty());
    // The run's reason is the same in all three cases, so the anomaly text is the only way to see
    // which check fired.
    EXPECT_EQ(sink.anomalies().back().second, detail);
  }
}

TEST_F(OfflineArchives, EmptyAndHostilePlans) {
  device_.entries.clear();
  OfflineFlow flow(updater_, device_, sink_);
  const auto nothing = run(flow);
  // An empty plan is a success without a bundle: the expected holds a value, and the optional
  // inside it is empty. The server isn't asked at all.
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
  EXPECT_TRUE(server_->requests.empty());

  // The path climbs out of its directory, so the plan must be refused before a request is made.
  // The reason is HostInternal, and the message from the plan check arrives with the prefix
  // "device plan: ".
  device_.entries = {entry(PlanOrigin::Debian, "../../etc/shadow", "x")};
  OfflineFlow hostile(updater_, device_, sink_);
  EXPECT_EQ(stop_of(run(hostile)), OfflineUpdateError::HostInternal);
  EXPECT_EQ(sink_.anomalies().back().second, "device plan: unsafe plan path \"../../etc/shadow\"");
  EXPECT_TRUE(server_->requests.empty());
}

TEST_F(OfflineArchives, ARegrantAfter410FetchesOnlyWhatIsMissing) {
  // The first grant spells its digests in upper case and must still match the plan, so the
  // comparison can't depend on the case of the hex digits.
  auto upper = full_grant();
  for (auto& f : upper.files)
    std::transform(f.sha256.begin(), f.sha256.end(), f.sha256.begin(), [](unsigned char c) { return std::toupper(c); });
  server_->answers = {upper, full_grant()};
  // One 410 for b.deb makes the step ask for a second grant. By then a.deb is already in the
  // cache, so it is fetched once, while b.deb is fetched twice: the failed try and the one after
  // the regrant.
  downloader_->failures["https://cdn.updates.test/files/b.deb"] = {DownloadError::http(410)};
  OfflineFlow flow(updater_, device_, sink_);
  const auto done = run(flow);
  // The text after the assertion is evaluated only when it fails, so error() isn't touched on a
  // successful result.
  ASSERT_TRUE(done) << api_text(done.error().reason);
  ASSERT_TRUE(done->has_value());
  const PreparedBundle& bundle = **done;
  EXPECT_EQ(server_->requests.size(), 2u);
  EXPECT_EQ(downloader_->fetches["https://cdn.updates.test/files/a.deb"], 1);
  EXPECT_EQ(downloader_->fetches["https://cdn.updates.test/files/b.deb"], 2);
  // What the host asks for is taken from the device's plan: the first requested file is the plan's
  // first entry, with its digest in lower-case hex.
  EXPECT_EQ(server_->requests[0].at(0).sha256, protocol::hex_lower(device_.entries[0].digest));
  // The flow keeps the same bundle that the step returns. The size and digest reported for it must
  // describe the finished tar on disk, so both are checked against the file itself.
  ASSERT_TRUE(flow.archives_bundle);
  EXPECT_EQ(flow.archives_bundle->path, bundle.path);
  EXPECT_EQ(bundle.size, fs::file_size(bundle.path));
  EXPECT_EQ(protocol::hex_lower(bundle.digest), sha256_hex_of(file_text(bundle.path)));
  // Three members for three planned files; the manifest is in the tar too but isn't counted here.
  EXPECT_EQ(bundle.member_files.size(), 3u);
  auto manifest = ustar::read_bundle(bundle.path, "manifest.json");
  ASSERT_TRUE(manifest && manifest->has_value());
  EXPECT_EQ(**manifest, R"({"bytes":41,"files":3,"kind":"archives","version":"2.0.0"})");
  // A member's name is the origin followed by the plan path, so files with equal paths from
  // different origins don't collide.
  auto b = ustar::read_bundle(bundle.path, "scrivanta/pool/b.deb");
  ASSERT_TRUE(b && b->has_value());
  EXPECT_EQ(**b, contents_["b.deb"]);
  // The finished bundle must be entered in the updater's held paths.
  EXPECT_EQ(updater_->held_paths->count(bundle.path), 1u);
  const auto last = sink_.events().back();
  EXPECT_EQ(last.phase, Phase::Downloading);
  // The count ends at 41 of 41 even though b.deb was tried twice, so a failed try leaves nothing
  // extra in the progress.
  EXPECT_EQ(last.bytes_done, 41u);
  EXPECT_EQ(last.bytes_total, 41u);

  // A second 410 ends the step.
  downloader_->failures["https://cdn.updates.test/files/c.deb"] = {DownloadError::http(410), DownloadError::http(410)};
  // Cached files are named by their digest. Without removing this one, c.deb would come from the
  // cache and the scripted 410 answers would never be reached.
  fs::remove(updater_->cache_dir / protocol::hex_lower(device_.entries[2].digest));
  server_->requests.clear();
  OfflineFlow twice(updater_, device_, sink_);
  EXPECT_EQ(stop_of(run(twice)), OfflineUpdateError::ServerRefused);
  // Two requests are the first grant and the single regrant; the second 410 gets no third.
  EXPECT_EQ(server_->requests.size(), 2u);
}

}  // namespace
}  // namespace scrivanta::update_orchestrator::drafting_offline
