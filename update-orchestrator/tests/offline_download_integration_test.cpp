// Verified downloads into the update cache against the loopback HTTPS stub: digest-named files
// reused without network, busy answers waited for on a manual clock, 410 as gone, the failure
// reasons, damaged downloads, a flow dropped mid-transfer, and two flows sharing one file.

#include "scrivanta/update_orchestrator/drafting_offline/granted_download.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "offline_fakes.hpp"
#include "release_script.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "update_stub.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {
namespace {

namespace fs = std::filesystem;
namespace json = protocol::json;
namespace asio = boost::asio;
using fakes::RecordingSink;
using fakes::ScriptedDevice;
using fakes::sha256_hex_of;
using scrivanta::testing::eventually;
using scrivanta::testing::file_text;
using scrivanta::testing::LogCapture;
using scrivanta::testing::TempDir;
using update_stub::Answer;
using update_stub::Stub;
using namespace std::chrono_literals;

// Sends real downloads from download_granted_file through HttpDownloader to a local stub server
// and compares what comes back with what is left in the cache. A test first calls script, which
// sets the stub's answers by path and clears the request log, then run or start, and last reads
// the result, the log, the sink and the cache directory. The stub and the script number are shared
// by the whole suite; the cache, clock, runtime and updater are new for each test. Downloads run
// on another thread, so one that sleeps on the clock needs start, asleep and clock_.advance from
// the test thread.
class OfflineDownloads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stub_ = new Stub("release_stub.py"); }
  static void TearDownTestSuite() {
    delete stub_;
    stub_ = nullptr;
  }

  // The cache lies in this test's own temporary directory, so a file cached by one test can't
  // answer a download in another.
  void SetUp() override {
    auto downloader = std::make_shared<HttpDownloader>(HttpDownloaderOptions{
        .hosts = {{"updates.test", "cdn.updates.test"}}, .ca_file = stub_->ca(), .resolve = stub_->resolve()});
    updater_ = OfflineUpdater::create(nullptr, downloader, cache(), "desk",
                                      {.clock = &clock_, .hosts = {{"updates.test", "cdn.updates.test"}}});
  }

  fs::path cache() const { return dir_.path() / "drafting-offline"; }

  // The number goes up with each script, also from test to test, because the same stub serves them
  // all. Removing the log afterwards makes requests() count only from here on.
  void script(const std::map<std::string, std::vector<Answer>>& routes) {
    update_stub::write_script(*stub_, routes, ++generation_);
    fs::remove(stub_->dir() / "requests.jsonl");
  }

  // Counts the log's lines, one for each request. The tests that expect 0 rely on a log that
  // hasn't been written since script() reading as empty text.
  std::size_t requests() const {
    std::istringstream lines(file_text(stub_->dir() / "requests.jsonl"));
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) ++n;
    return n;
  }
  std::string url(const std::string& path) const { return stub_->https("cdn.updates.test", path); }

  // The strings are taken by value so that they live in the coroutine while it is suspended. flow
  // and out are references and must outlive it.
  static asio::awaitable<void> store(OfflineFlow& flow, std::string url, std::string digest, std::uint64_t size,
                                     std::optional<GrantedDownload>& out) {
    out.emplace(co_await download_granted_file(flow, std::move(url), std::move(digest), size));
  }
  // Starts the download on the runtime; the manual clock moves only when the test moves it.
  std::future<GrantedDownload> start(OfflineFlow& flow, std::string u, std::string digest, std::uint64_t size) {
    // launch::async gives the download its own thread at once, leaving the test thread free to
    // move the clock. The strings are copied in, but flow is held by reference and must live until
    // the future is ready.
    return std::async(std::launch::async, [this, &flow, u, digest, size] {
      std::optional<GrantedDownload> out;
      EXPECT_TRUE(runtime_.block_on(store(flow, u, digest, size, out)));
      // If the coroutine never filled out, the test gets Internal, which no test here expects,
      // instead of reading an empty optional.
      return out.value_or(GrantedDownload(OfflineUpdateError::Internal));
    });
  }
  // Blocks the test thread, so nothing moves the clock meanwhile. Use it only for answers that
  // don't make the download wait; for the others use start.
  GrantedDownload run(OfflineFlow& flow, std::string u, std::string digest, std::uint64_t size) {
    return start(flow, std::move(u), std::move(digest), size).get();
  }
  // Waits until the download sleeps on the clock (or ends); answers whether it sleeps.
  bool asleep(std::future<GrantedDownload>& f) {
    // A download that has already ended also stops the polling, so the caller gets false soon
    // instead of after the full timeout.
    EXPECT_TRUE(eventually([&] { return clock_.sleepers() > 0 || f.wait_for(0s) == std::future_status::ready; }));
    return clock_.sleepers() > 0;
  }

  TempDir dir_;
  // The updater is given a pointer to this clock. Members are destroyed in reverse order, so the
  // clock has to stay declared before updater_.
  runtime::ManualClock clock_;
  runtime::Runtime runtime_{{.worker_threads = 2}};
  std::shared_ptr<OfflineUpdater> updater_;
  ScriptedDevice device_;
  RecordingSink sink_;
  static Stub* stub_;
  static unsigned generation_;
};
Stub* OfflineDownloads::stub_ = nullptr;
unsigned OfflineDownloads::generation_ = 0;

// 14 bytes long; the size cases in ResultTable are built around that.
const std::string kContent = "package bytes\n";

TEST_F(OfflineDownloads, DigestsMustBeSha256) {
  OfflineFlow flow(updater_, device_, sink_);
  script({{"/f", {{200, kContent}}}});
  // One digit short at 63, the right length of 64 but with a letter that isn't hex, and empty.
  for (const auto& bad :
       std::vector<std::string>{sha256_hex_of(kContent).substr(1), std::string(63, 'a') + "g", std::string()}) {
    EXPECT_EQ(run(flow, url("/f"), bad, kContent.size()), GrantedDownload(OfflineUpdateError::ServerRefused)) << bad;
  }
  // One anomaly for each bad digest, while the log stays empty: the digest is checked before
  // anything is sent.
  EXPECT_EQ(sink_.anomalies().size(), 3u);
  EXPECT_EQ(sink_.anomalies().at(0).second, "download digest isn't a SHA-256");
  EXPECT_EQ(requests(), 0u);
}

TEST_F(OfflineDownloads, CachedUnderTheLowerCaseDigestAndReused) {
  OfflineFlow flow(updater_, device_, sink_);
  script({{"/f", {{200, kContent}}}});
  std::string upper = sha256_hex_of(kContent);
  // toupper is undefined for negative char values, hence the unsigned char parameter.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const auto first = run(flow, url("/f"), upper, kContent.size());
  const fs::path want = cache() / sha256_hex_of(kContent);
  ASSERT_EQ(first, GrantedDownload(want));
  EXPECT_EQ(file_text(want), kContent);
  EXPECT_EQ(requests(), 1u);
  // Asks with the lower-case spelling this time; both spellings must lead to the same file.
  const auto again = run(flow, url("/f"), sha256_hex_of(kContent), kContent.size());
  EXPECT_EQ(again, GrantedDownload(want));
  EXPECT_EQ(requests(), 1u);  // no network the second time
  struct stat st {};
  ASSERT_EQ(::stat(cache().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner alone may enter the
  // directory or read the file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(want.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The flow got this path twice but holds it once.
  EXPECT_EQ(updater_->held_paths->count(want), 1u);
}

TEST_F(OfflineDownloads, BusyAnswersAreWaitedForOnTheClock) {
  OfflineFlow flow(updater_, device_, sink_);
  // Without Retry-After the wait is 10 s, a given value of 3 is followed, and 600 is cut to 120 s.
  // The fourth answer delivers the file.
  script(
      {{"/f", {{503, ""}, {429, "", {{"Retry-After", "3"}}}, {503, "", {{"Retry-After", "600"}}}, {200, kContent}}}});
  auto done = start(flow, url("/f"), sha256_hex_of(kContent), kContent.size());
  for (const auto wait : {10s, 3s, 120s}) {
    ASSERT_TRUE(asleep(done));
    // Stops one second short to show that the wait isn't shorter than expected. For the first
    // answer the clock moves 9 s, the download still sleeps, and the tenth second wakes it.
    clock_.advance(wait - 1s);
    EXPECT_EQ(clock_.sleepers(), 1u) << "woke before " << wait.count() << " s";
    clock_.advance(1s);
  }
  EXPECT_EQ(done.get(), GrantedDownload(cache() / sha256_hex_of(kContent)));
  EXPECT_EQ(requests(), 4u);
  const auto events = sink_.events();
  // One event for each of the three waits; the successful answer adds none.
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.reason, OfflineUpdateError::ServerBusy);

  // A new path and digest, so the cached file can't answer. The single 503 is given to every
  // request, and the wait is 10 s each time.
  script({{"/g", {{503, ""}}}});
  auto busy = start(flow, url("/g"), sha256_hex_of("g"), 1);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(asleep(busy));
    clock_.advance(10s);
  }
  EXPECT_EQ(busy.get(), GrantedDownload(OfflineUpdateError::ServerBusy));
  EXPECT_EQ(requests(), 4u);  // the first answer and three retries
}

TEST_F(OfflineDownloads, ResultTable) {
  OfflineFlow flow(updater_, device_, sink_);
  // An empty log means that no log line is checked for the case.
  struct Case {
    std::string label;
    Answer answer;
    GrantedDownload want;
    std::string log;
  };
  // The bodies are wrong in three ways: 7 bytes instead of 14, 14 bytes that differ only in case
  // so that the digest alone tells, and 15 bytes, one over the granted size. None of these answers
  // may lead to a wait, since run() doesn't move the clock.
  const std::vector<Case> cases = {
      {"410", {410, ""}, Gone{}, ""},
      {"404", {404, ""}, OfflineUpdateError::ServerRefused, "offline update anomaly"},
      {"500", {500, ""}, OfflineUpdateError::ServerUnavailable, "offline update: download failed"},
      {"short",
       {200, "package"},
       OfflineUpdateError::DownloadDamaged,
       "offline update: a download didn't match its digest"},
      {"other bytes",
       {200, "PACKAGE BYTES\n"},
       OfflineUpdateError::DownloadDamaged,
       "offline update: a download didn't match its digest"},
      {"longer",
       {200, kContent + "x"},
       OfflineUpdateError::DownloadDamaged,
       "offline update: a download didn't match its digest"},
  };
  for (const auto& c : cases) {
    // The same digest can be used in every round because no case succeeds and so nothing gets
    // cached.
    script({{"/r", {c.answer}}});
    LogCapture logs;
    EXPECT_EQ(run(flow, url("/r"), sha256_hex_of(kContent), kContent.size()), c.want) << c.label;
    if (!c.log.empty()) {
      EXPECT_EQ(logs.count(c.log), 1u) << c.label;
    }
  }
  // The 404 is the second case, so finding it last also shows that the 500 and the damaged bodies
  // reported no anomaly.
  EXPECT_EQ(sink_.anomalies().back().second, "file download HTTP 404");
  // A URL outside the update hosts never reaches the network.
  script({{"/r", {{200, kContent}}}});
  // The stub would answer this path with the right bytes, so the failure comes from the host name
  // alone.
  EXPECT_EQ(run(flow, stub_->https("evil.test", "/r"), sha256_hex_of(kContent), kContent.size()),
            GrantedDownload(OfflineUpdateError::ServerUnavailable));
  EXPECT_EQ(requests(), 0u);
  // No temporary file stays behind, and nothing took the digest's name.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(cache())) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(OfflineDownloads, AFlowDroppedMidTransferStopsAndLeavesNoTemporaryFile) {
  const std::string body(400, 'd');
  // The body is sent in small pieces, so the transfer is still running when the flow is ended
  // below.
  script({{"/slow", {{.status = 200, .body = body, .drip = 20}}}});
  auto flow = std::make_unique<OfflineFlow>(updater_, device_, sink_);
  auto done = start(*flow, url("/slow"), sha256_hex_of(body), body.size());
  // Wait for the transfer's temporary file, then end the flow.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    // The cache directory may not exist yet. With the error code the iterator is then simply empty
    // and the next poll tries again, where the other overload would throw.
    for (const auto& e : fs::directory_iterator(cache(), ec)) {
      if (e.path().filename().string().ends_with(".downloading")) return true;
    }
    return false;
  }));
  // Setting this flag is what tells the running download to stop; the flow object itself has to
  // stay until the download has returned.
  const auto ended = flow->ended;
  ended->store(true);
  // Must come before the reset, because the download still uses the flow by reference.
  EXPECT_EQ(done.get(), GrantedDownload(OfflineUpdateError::ServerUnavailable));
  flow.reset();
  EXPECT_TRUE(fs::is_empty(cache()));
  EXPECT_EQ(updater_->downloads_in_flight.load(), 0u);
}

TEST_F(OfflineDownloads, TwoFlowsWantingOneDigestShareOneFile) {
  script({{"/f", {{200, kContent}}}});
  ScriptedDevice other("usb:DEV2");
  OfflineFlow a(updater_, device_, sink_);
  OfflineFlow b(updater_, other, sink_);
  // Both downloads may overlap or run one after the other, and either way both must end with the
  // same path.
  auto first = start(a, url("/f"), sha256_hex_of(kContent), kContent.size());
  auto second = start(b, url("/f"), sha256_hex_of(kContent), kContent.size());
  const fs::path want = cache() / sha256_hex_of(kContent);
  EXPECT_EQ(first.get(), GrantedDownload(want));
  EXPECT_EQ(second.get(), GrantedDownload(want));
  EXPECT_EQ(file_text(want), kContent);
  // One hold for each flow, against the single hold one flow keeps however often it asks.
  EXPECT_EQ(updater_->held_paths->count(want), 2u);
  discard_file(*updater_, want);
  EXPECT_TRUE(fs::exists(want));  // the other flow holds it
}

}  // namespace
}  // namespace scrivanta::update_orchestrator::drafting_offline
