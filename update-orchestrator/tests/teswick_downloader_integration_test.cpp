// The offline update's blocking download client against the loopback HTTPS stub: the host
// policy before any connection, redirects under the redirect decision, statuses with their
// Retry-After hints, the byte limit, a failing sink and cancellation.

#include "scrivanta/update_orchestrator/drafting_offline/http_downloader.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "update_stub.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {
namespace {

using download::DownloadError;
using scrivanta::testing::eventually;
using update_stub::Stub;

// Runs HttpDownloader against a local stub server and checks three things: the returned byte count
// or error, what reached the sink, and what the stub saw. The stub is shared by the fixture's
// tests, so its request records add up across them, and tests that search those records use a
// distinctive query string. Downloader and sink are made afresh in each test. Retry-After parsing
// is tested apart from the stub at the end. These two names are the allowed hosts; evil.test is
// left out on purpose to provoke refusals.
const UpdateHosts kHosts{{"updates.test", "cdn.updates.test"}};

// Collects the body in memory. The mutex is needed because the cancellation test polls data() from
// the main thread while a worker thread appends.
class StringSink final : public Sink {
 public:
  std::expected<void, std::string> write_all(std::string_view chunk) override {
    std::lock_guard lock(mutex_);
    if (fail_) return std::unexpected(std::string("disk full"));
    data_.append(chunk);
    return {};
  }
  // Returns a copy made under the lock, so the caller can inspect it while writing goes on.
  std::string data() const {
    std::lock_guard lock(mutex_);
    return data_;
  }
  // Must be called before the transfer starts, because the flag is set without taking the lock.
  void fail() { fail_ = true; }

 private:
  mutable std::mutex mutex_;
  std::string data_;
  bool fail_ = false;
};

class TeswickDownloader : public ::testing::Test {
 protected:
  // The stub is started once for the whole suite and deleted after its last test. A test may use
  // stub() only in between, as the pointer is null outside that span.
  static void SetUpTestSuite() { stub_ = new Stub(); }
  static void TearDownTestSuite() {
    delete stub_;
    stub_ = nullptr;
  }
  static const Stub& stub() { return *stub_; }
  static HttpDownloader downloader() {
    // The stub's own CA file and name resolution let the test host names reach it over verified
    // HTTPS. Designated initializers must follow the declaration order of the options.
    return HttpDownloader({.hosts = kHosts, .ca_file = stub().ca(), .resolve = stub().resolve()});
  }
  static Stub* stub_;
};
Stub* TeswickDownloader::stub_ = nullptr;

// The path carries hops - 1: chain(4) gives "/chain/3?final=/bytes/3", which the tests count as
// four redirects before the three-byte body. hops must be at least 1.
std::string chain(int hops) { return "/chain/" + std::to_string(hops - 1) + "?final=/bytes/3"; }

TEST_F(TeswickDownloader, OutcomesByAnswer) {
  struct Case {
    std::string label;
    std::string url;
    std::uint64_t limit;
    std::optional<DownloadError> error;  // none: success with `body`
    std::string body;
  };
  // The limit is inclusive: 64 bytes pass with a limit of 64, while 65 bytes fail with an error
  // that names the limit, not the size received. In the Retry-After rows %2B is an encoded plus,
  // so the header reads "+7" and gives 7 seconds; a date gives no hint but keeps the status 503.
  const std::vector<Case> cases = {
      {"a whole body", stub().https("updates.test", "/bytes/5"), 100, std::nullopt, "xxxxx"},
      {"exactly the limit", stub().https("updates.test", "/bytes/64"), 64, std::nullopt, std::string(64, 'x')},
      {"one byte over", stub().https("updates.test", "/bytes/65"), 64, DownloadError::too_large(64), ""},
      {"four redirects", stub().https("updates.test", chain(4)), 100, std::nullopt, "xxx"},
      {"onto the second domain",
       stub().https("updates.test", "/to?url=" + stub().https("cdn.updates.test", "/bytes/2")), 100, std::nullopt,
       "xx"},
      {"404", stub().https("updates.test", "/status/404"), 100, DownloadError::http(404, std::nullopt), ""},
      {"503 with Retry-After 120", stub().https("updates.test", "/retry/503?after=120"), 100,
       DownloadError::http(503, 120), ""},
      {"429 with +7", stub().https("updates.test", "/retry/429?after=%2B7"), 100, DownloadError::http(429, 7), ""},
      {"503 with a date", stub().https("updates.test", "/retry/503?after=Wed,%2021%20Oct%202015%2007:28:00%20GMT"), 100,
       DownloadError::http(503, std::nullopt), ""},
      {"410", stub().https("updates.test", "/status/410"), 100, DownloadError::http(410, std::nullopt), ""},
      {"outside the hosts", stub().https("evil.test", "/bytes/1"), 100,
       DownloadError::fetch("refusing URL outside the update hosts: " + stub().https("evil.test", "/bytes/1")), ""},
      {"plain http", stub().http("updates.test", "/bytes/1"), 100,
       DownloadError::fetch("refusing non-HTTPS URL: " + stub().http("updates.test", "/bytes/1")), ""},
  };
  for (const auto& c : cases) {
    auto d = downloader();
    StringSink sink;
    const auto got = d.fetch(c.url, sink, c.limit);
    if (!c.error) {
      ASSERT_TRUE(got) << c.label << ": " << got.error().display();
      EXPECT_EQ(*got, c.body.size()) << c.label;
      EXPECT_EQ(sink.data(), c.body) << c.label;
    } else {
      ASSERT_FALSE(got) << c.label;
      // Compares the whole error, so a wrong status, hint or text fails, not just a wrong kind.
      EXPECT_EQ(got.error(), *c.error) << c.label << ": " << got.error().display();
    }
  }
  // Refused URLs never reached the stub.
  EXPECT_EQ(stub().requests_at("evil.test", true, "/"), 0u);
  EXPECT_EQ(stub().requests_at("updates.test", false, "/"), 0u);
}

TEST_F(TeswickDownloader, RedirectsStopAtTheFifthOrOutsideTheHosts) {
  struct Case {
    std::string label;
    std::string url;
    std::string reason;
  };
  // chain(5) is one hop more than the longest chain that succeeds in the test above. The plain
  // http target names an allowed host, yet it is refused with the same reason as a foreign one, so
  // the scheme counts as well as the host.
  const std::vector<Case> cases = {
      {"a fifth redirect", stub().https("updates.test", chain(5)), "too many redirects"},
      {"a foreign target", stub().https("updates.test", "/to?url=" + stub().https("evil.test", "/bytes/1")),
       "redirect outside the update hosts"},
      {"a plain target", stub().https("updates.test", "/to?url=" + stub().http("updates.test", "/bytes/1")),
       "redirect outside the update hosts"},
  };
  for (const auto& c : cases) {
    auto d = downloader();
    StringSink sink;
    const auto got = d.fetch(c.url, sink, 100);
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error().kind, DownloadError::Kind::Fetch) << c.label;
    EXPECT_NE(got.error().text.find(c.reason), std::string::npos) << c.label << ": " << got.error().text;
    // An empty sink shows that nothing from the redirect answers themselves was written.
    EXPECT_EQ(sink.data(), "") << c.label;
  }
  // Checking the error alone wouldn't show whether the foreign host had been contacted before the
  // refusal.
  EXPECT_EQ(stub().requests_at("evil.test", true, "/"), 0u);
}

TEST_F(TeswickDownloader, AStalledBodyEndsAfterTheReadTimeout) {
  // One second keeps the test short; the shared downloader() helper leaves this timeout at its
  // default.
  HttpDownloader d(
      {.read_timeout = std::chrono::seconds(1), .hosts = kHosts, .ca_file = stub().ca(), .resolve = stub().resolve()});
  StringSink sink;
  const auto got = d.fetch(stub().https("updates.test", "/stall/10"), sink, 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, download::DownloadError::Kind::Fetch);
  EXPECT_TRUE(got.error().text.starts_with("read body: ")) << got.error().text;
  // The ten bytes sent before the stall stay in the sink. A caller must therefore discard partial
  // output when fetch() returns an error.
  EXPECT_EQ(sink.data(), std::string(10, 'x'));
}

TEST_F(TeswickDownloader, SendsNoUserAgent) {
  auto d = downloader();
  StringSink sink;
  ASSERT_TRUE(d.fetch(stub().https("updates.test", "/bytes/1?agent-check"), sink, 10));
  // The stub's log holds the request target followed by the agent, with "-" where none was sent.
  // The query marks this request among those of other tests.
  EXPECT_NE(stub().agents().find("/bytes/1?agent-check -\n"), std::string::npos) << stub().agents();
}

TEST_F(TeswickDownloader, AFailingSinkEndsTheTransfer) {
  auto d = downloader();
  StringSink sink;
  sink.fail();
  const auto got = d.fetch(stub().https("updates.test", "/bytes/10"), sink, 100);
  ASSERT_FALSE(got);
  // The sink's own text is passed on behind "write: ", and a local write failure is reported as a
  // fetch error.
  EXPECT_EQ(got.error(), DownloadError::fetch("write: disk full"));
}

TEST_F(TeswickDownloader, CancellationBeforeAndDuringTheBody) {
  // Both blocks use the same downloader, which shows that a cancelled call doesn't spoil the next
  // one.
  auto d = downloader();
  {
    StringSink sink;
    const std::atomic<bool> cancelled{true};
    const std::string url = stub().https("updates.test", "/bytes/7?cancelled-before");
    const auto got = d.fetch_cancellable(url, sink, 100, cancelled);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "fetch failed: download cancelled");
    EXPECT_EQ(stub().requests_to("cancelled-before"), 0u);  // nothing was sent
  }
  {
    StringSink sink;
    // Atomic because this thread sets it while the worker reads it. The result needs no lock,
    // since it is read only after join().
    std::atomic<bool> cancel{false};
    std::optional<std::expected<std::uint64_t, DownloadError>> result;
    std::thread worker(
        [&] { result = d.fetch_cancellable(stub().https("updates.test", "/slow/100000"), sink, 1000000, cancel); });
    // Waiting for some bytes makes sure the cancellation hits a running body. EXPECT is used
    // rather than ASSERT because an early return would destroy a thread that hasn't been joined,
    // which terminates the program.
    EXPECT_TRUE(eventually([&] { return sink.data().size() >= 3; }));
    cancel = true;
    worker.join();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().display(), "fetch failed: download cancelled");
    EXPECT_GE(sink.data().size(), 3u);  // what arrived before stays written
    // The byte limit of 1000000 lies far above the 100000 bytes on offer, so neither the limit nor
    // a normal end can explain a shorter result.
    EXPECT_LT(sink.data().size(), 100000u);
  }
}

TEST(TeswickRetryAfter, Parsing) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::uint64_t> seconds;
  };
  // Spaces and tabs around the value are dropped and a single leading plus is allowed; the rest
  // must be digits. 2^64 - 1 is the largest value read, and one more yields nothing instead of
  // being clamped or wrapping round to 0.
  const std::vector<Case> cases = {
      {"120", 120},
      {" 120 ", 120},
      {"+120", 120},
      {"\t7\t", 7},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"1\x01", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& c : cases) {
    // The view borrows the string in the case, which outlives the call. A missing header is passed
    // as nullopt, distinct from an empty one, though both give no seconds.
    const auto got = retry_after_seconds(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt);
    EXPECT_EQ(got, c.seconds) << c.header.value_or("<none>");
  }
}

}  // namespace
}  // namespace scrivanta::update_orchestrator::drafting_offline
