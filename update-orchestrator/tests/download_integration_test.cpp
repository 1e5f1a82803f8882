// Bundle fetches and file downloads against a loopback HTTPS stand-in for the update server:
// redirect chains, foreign and plain-text hops, error statuses, size limits, short and slow
// bodies, cancellation and the body deadline on a manual clock.

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/update_orchestrator/download.hpp"
#include "scrivanta/update_orchestrator/records.hpp"
#include "update_stub.hpp"

namespace scrivanta::update_orchestrator::download {
namespace {

using scrivanta::testing::ChildProcess;
using scrivanta::testing::eventually;
using scrivanta::testing::file_text;
using scrivanta::testing::TempDir;
using namespace std::chrono_literals;

// Drives BundleFetcher, download_file and the bundle cache through real HTTPS requests to one stub
// server that the whole suite shares. A test builds a fetcher from the stub's options, asks for
// paths whose names tell the stub how to answer, and then checks the result, the files left on
// disk and the requests the stub saw. Because the stub is shared, requests of one test can show up
// in another's counts, so many URLs carry a query tag of their own. Deadline tests run the
// transfer on a second thread and move a manual clock from the first.
const std::string kDomain = "updates.test";
using update_stub::Stub;

// Holds the one stub for all tests of the suite: it is built before the first test and deleted
// after the last. Tests reach it through a const reference, so they cannot replace it or call a
// changing method on it.
class Downloads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { stub_ = new Stub(); }
  static void TearDownTestSuite() {
    delete stub_;
    stub_ = nullptr;
  }
  static const Stub& stub() { return *stub_; }
  static Stub* stub_;
};
Stub* Downloads::stub_ = nullptr;

// Builds a path that redirects the given number of times before it reaches final_path. The number
// in the path counts down to 0, so chain(4) starts at /chain/3, passes 2, 1 and 0, and the fourth
// redirect leads to the final path. The argument must be at least 1.
std::string chain(int hops, std::string_view final_path = "/bytes/3") {
  std::string escaped;
  // Slashes are escaped so that the final path travels as one query value.
  for (char c : final_path) escaped += c == '/' ? std::string("%2F") : std::string(1, c);
  return "/chain/" + std::to_string(hops - 1) + "?final=" + escaped;
}

TEST_F(Downloads, BundleFetchesFollowTheRedirectRule) {
  BundleFetcher fetcher(stub().options());
  struct Case {
    std::string name;
    std::string url;
    std::string expected;  // the body, or the error text
    bool fails;
  };
  const std::string offsite = stub().https("updates.test", "/to?url=" + stub().https("evil.test", "/bytes/3?offsite"));
  const std::string to_http = stub().https("updates.test", "/to?url=" + stub().http("updates.test", "/bytes/3?plain"));
  const std::string five = stub().https("updates.test", chain(5));
  // The error texts name the URL that was first asked for, not the hop that was refused, and leave
  // out its query. That is why the fifth-redirect entry shows /chain/4 and the off-site entries
  // end at /to. A redirect to plain http gets the same text as one to a foreign host, even though
  // its host is on the domain.
  const Case cases[] = {
      {"no redirect", stub().https("updates.test", "/bytes/5"), "xxxxx", false},
      {"four redirects", stub().https("updates.test", chain(4)), "xxx", false},
      {"onto a sub-domain", stub().https("updates.test", "/to?url=" + stub().https("cdn.updates.test", "/bytes/2")),
       "xx", false},
      {"a fifth redirect", five,
       "fetch failed: GET " + stub().https("updates.test", "/chain/4") + ": redirect refused: too many redirects",
       true},
      {"a redirect elsewhere", offsite,
       "fetch failed: GET " + stub().https("updates.test", "/to") +
           ": redirect refused: redirect to a host outside the update domain",
       true},
      {"a redirect to http", to_http,
       "fetch failed: GET " + stub().https("updates.test", "/to") +
           ": redirect refused: redirect to a host outside the update domain",
       true},
      {"not found", stub().https("updates.test", "/status/404"),
       "fetch failed: GET " + stub().https("updates.test", "/status/404") + ": HTTP status 404", true},
      {"a server error", stub().https("updates.test", "/status/500"),
       "fetch failed: GET " + stub().https("updates.test", "/status/500") + ": HTTP status 500", true},
      {"a plain URL", stub().http("updates.test", "/bytes/1"),
       "fetch failed: refusing non-HTTPS bundle URL: " + stub().http("updates.test", "/bytes/1"), true},
      {"a foreign URL", stub().https("evil.test", "/bytes/1?direct"),
       "fetch failed: refusing bundle URL outside the update domain: " + stub().https("evil.test", "/bytes/1"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fetched = fetcher.fetch(c.url);
    if (!c.fails) {
      ASSERT_TRUE(fetched) << fetched.error().display();
      EXPECT_EQ(*fetched, c.expected);
    } else {
      ASSERT_FALSE(fetched);
      // Refusals before the request, refused redirects and HTTP statuses share this one kind when
      // a bundle is fetched whole, so the text alone tells them apart.
      EXPECT_EQ(fetched.error().kind, DownloadError::Kind::Fetch);
      EXPECT_EQ(fetched.error().display(), c.expected);
    }
  }
  // Refused hops never reached their hosts, and the fifth hop was not requested.
  EXPECT_EQ(stub().requests_at("evil.test", true, "/"), 0u);
  EXPECT_EQ(stub().requests_at("updates.test", false, "/"), 0u);
  // Of the two chains, only the five-hop one starts at 4; the four-hop one enters at 3. A test
  // that asked for these paths earlier on the shared stub could change the counts here.
  EXPECT_EQ(stub().requests_at("updates.test", true, "/chain/4?"), 1u);
  EXPECT_EQ(stub().requests_at("updates.test", true, "/chain/0?"), 2u);  // by the four-hop chain and the five-hop one
  // Five hops of the five-hop chain were requested, the bytes at its end were not.
  EXPECT_EQ(stub().requests_at("updates.test", true, "/bytes/3"), 1u);
}

TEST_F(Downloads, BundleFetchesStopAt64MiB) {
  BundleFetcher fetcher(stub().options());
  const auto exact = fetcher.fetch(stub().https("updates.test", "/bytes/67108864"));
  ASSERT_TRUE(exact) << exact.error().display();
  // 64 MiB is 64 * 1024 * 1024 = 67108864 bytes. A body of exactly that size must pass and one
  // byte more must fail, which pins the limit as inclusive.
  EXPECT_EQ(exact->size(), 67108864u);
  const std::string url = stub().https("updates.test", "/bytes/67108865");
  const auto over = fetcher.fetch(url);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "fetch failed: bundle exceeds maximum size (67108864 bytes): " + url);
}

TEST_F(Downloads, OneClientIsBuiltAndKept) {
  int built = 0;
  FetcherOptions options = stub().options();
  // The factory wraps the real one and counts its calls, so the requests below still go out as
  // usual.
  options.make_client = [&](platform::http::ClientOptions o) {
    ++built;
    return platform::http::Client::create(std::move(o));
  };
  BundleFetcher fetcher(options);
  // The URL rule has to run before the client is made; with the order turned round, the count
  // below would be 1.
  ASSERT_TRUE(fetcher.fetch(stub().http("updates.test", "/bytes/1")).has_value() == false);
  EXPECT_EQ(built, 0);  // a refused URL builds nothing
  ASSERT_TRUE(fetcher.fetch(stub().https("updates.test", "/bytes/1")));
  ASSERT_TRUE(fetcher.fetch(stub().https("updates.test", "/bytes/2")));
  EXPECT_EQ(built, 1);

  FetcherOptions failing = stub().options();
  // This factory fails on purpose, to show that its text is carried into the fetch error behind
  // "build http client: ".
  failing.make_client =
      [](platform::http::ClientOptions) -> std::expected<platform::http::Client, platform::http::HttpError> {
    return std::unexpected(platform::http::HttpError{platform::http::HttpError::Kind::Transfer, "no libcurl"});
  };
  BundleFetcher broken(failing);
  const auto refused = broken.fetch(stub().https("updates.test", "/bytes/1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "fetch failed: build http client: no libcurl");
}

// Without the test CA the stub's certificate is not trusted: the system store alone decides.
TEST_F(Downloads, AnUntrustedCertificateIsRefused) {
  FetcherOptions options = stub().options();
  options.ca_file.clear();
  BundleFetcher fetcher(options);
  const std::string url = stub().https("updates.test", "/bytes/1");
  // The tag makes this request countable on the shared stub, while the error is compared with the
  // bare URL because the query is dropped from it.
  const auto refused = fetcher.fetch(url + "?untrusted");
  ASSERT_FALSE(refused);
  // Only the beginning is compared, as the rest of the text depends on the TLS library.
  EXPECT_TRUE(refused.error().display().starts_with("fetch failed: GET " + url + ": TLS failed"))
      << refused.error().display();
  // The handshake fails before any HTTP request is sent, so the stub has nothing to count.
  EXPECT_EQ(stub().requests_to("untrusted"), 0u);
}

TEST_F(Downloads, ASlowBodyPastTheDeadlineFails) {
  // Time on this clock moves only when the test advances it, so the test does not wait two real
  // minutes.
  runtime::ManualClock clock;
  BundleFetcher fetcher(stub().options(&clock));
  const std::string url = stub().https("updates.test", "/slow/3000?deadline-fetch");
  // Written by the worker and read only after join, which orders the two accesses without a lock.
  // The optional shows whether the worker stored anything at all.
  std::optional<std::expected<std::string, DownloadError>> result;
  std::thread worker([&] { result = fetcher.fetch(url); });
  // The clock may move only once the request has arrived. Advanced too early, it would move the
  // start of the deadline along with it and the fetch would not time out.
  ASSERT_TRUE(eventually([&] { return stub().requests_to("deadline-fetch") == 1; }));
  // Exactly 120 seconds is already too late: the deadline is reached, not merely passed.
  clock.advance(120s);
  worker.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().display(),
            "fetch failed: read body " + stub().https("updates.test", "/slow/3000") + ": not finished within 120s");
}

// Lists the temporary download files in a folder. With the error code passed in, a folder that
// does not exist yet gives an empty list instead of an exception, which matters where a test polls
// while the worker is still creating it.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().find(".downloading") != std::string::npos)
      names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST_F(Downloads, FileDownloadsLeaveOnlyTheirTarget) {
  TempDir dir;
  BundleFetcher fetcher(stub().options());
  // Adapts the fetcher to the source type that download_file takes. It holds the fetcher by
  // reference, so the fetcher must live as long as the source.
  const StreamingSource source = [&](std::string_view url, HashingWriter& writer, std::uint64_t limit,
                                     const std::atomic<bool>& cancel) {
    return fetcher.stream(url, writer, limit, cancel);
  };
  // The domain is passed because the guard would otherwise fall back to the built-in update
  // domain, which the stub does not serve.
  const UrlGuard guard = [](std::string_view url) { return check_bundle_url(url, kDomain); };
  const std::string twelve = sha256_hex(std::string(12, 'x'));
  std::string upper = twelve;
  for (char& c : upper)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  struct Case {
    std::string name, path, sha;
    std::optional<std::uint64_t> size;
    std::string error;  // "" = success
  };
  // "10 of 12 bytes" is a complete answer that is simply too small, so it ends in a digest
  // mismatch that also shows both sizes. "/truncated/12/10" breaks off during the transfer and
  // ends in a fetch error instead. For 13 bytes the declared size of 12 is the limit, not the far
  // larger cap, so the text says 12.
  const Case cases[] = {
      {"twelve bytes", "/bytes/12", twelve, 12, ""},
      {"a digest differing in case", "/bytes/12", upper, 12, ""},
      {"after four redirects", chain(4, "/bytes/12"), twelve, 12, ""},
      {"10 of 12 bytes", "/bytes/10", twelve, 12,
       "bundle sha256 mismatch: manifest declared " + twelve + " (12 bytes), downloaded bytes hash to " +
           sha256_hex(std::string(10, 'x')) + " (10 bytes)"},
      {"more than declared", "/bytes/13", twelve, 12, "download exceeds 12 bytes"},
      {"a body cut short", "/truncated/12/10", twelve, 12,
       "fetch failed: GET " + stub().https("updates.test", "/truncated/12/10") + ": "},
      {"a fifth redirect", chain(5, "/bytes/12"), twelve, 12,
       "fetch failed: GET " + stub().https("updates.test", "/chain/4") + ": redirect refused: too many redirects"},
      {"busy", "/status/503", twelve, 12, "fetch failed: HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir.path() / "offline" / "file.bin";
    // A file left by the case before would match the digest and be kept without a transfer, so the
    // case would test nothing.
    fs::remove(target);
    std::atomic<bool> cancel{false};
    // The cap of 1073741824 bytes (1 GiB) plays no part in these cases, because the declared 12
    // bytes are the tighter limit.
    const auto result =
        download_file(source, stub().https("updates.test", c.path), c.sha, c.size, target, 1073741824, guard, cancel);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(file_text(target), std::string(12, 'x'));
    } else {
      ASSERT_FALSE(result);
      // Only the start is compared, since the entry for the cut-off body leaves out the part that
      // comes from the transport.
      EXPECT_TRUE(result.error().display().starts_with(c.error)) << result.error().display();
      EXPECT_FALSE(fs::exists(target));
    }
    EXPECT_TRUE(leftovers(target.parent_path()).empty());
  }
  std::atomic<bool> cancel{false};
  // Repeats the busy answer to look at the fields of the error. The displayed text holds the
  // status but not the retry time, so a caller that wants to wait must read retry_after.
  const auto busy = download_file(source, stub().https("updates.test", "/status/503"), twelve, 12,
                                  dir.path() / "offline" / "busy.bin", 1024, guard, cancel);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, DownloadError::Kind::Http);
  EXPECT_EQ(busy.error().status, 503);
  EXPECT_EQ(busy.error().retry_after, 7u);
}

TEST_F(Downloads, CancelAndDeadlineMidBodyLeaveNoTemporaryFile) {
  TempDir dir;
  runtime::ManualClock clock;
  BundleFetcher fetcher(stub().options(&clock));
  const StreamingSource source = [&](std::string_view url, HashingWriter& writer, std::uint64_t limit,
                                     const std::atomic<bool>& cancel) {
    return fetcher.stream(url, writer, limit, cancel);
  };
  const std::string sha = sha256_hex(std::string(3000, 'x'));
  const fs::path folder = dir.path() / "offline";

  struct Case {
    // The tag serves twice: as the query by which the stub counts the request and as the name of
    // the target file, so the two cases do not mix.
    std::string name, tag;
    bool cancel;
    std::string error;
  };
  const Case cases[] = {
      {"cancelled mid-body", "cancel-mid-body", true, "fetch failed: download cancelled"},
      {"past the deadline", "deadline-mid-body", false,
       "fetch failed: read body " + stub().https("updates.test", "/slow/3000") + ": not finished within 120s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> cancel{false};
    std::optional<std::expected<fs::path, DownloadError>> result;
    // The guard is nullptr here, so the transfer has to work without a URL check by the caller.
    std::thread worker([&] {
      result = download_file(source, stub().https("updates.test", "/slow/3000?" + c.tag), sha, 3000,
                             folder / (c.tag + ".bin"), 1073741824, nullptr, cancel);
    });
    // Mid-body: the request arrived and the temporary file exists.
    ASSERT_TRUE(eventually([&] { return stub().requests_to(c.tag) == 1 && !leftovers(folder).empty(); }));
    if (c.cancel) {
      // The clock stands still in this case, so the flag alone must end the transfer.
      cancel = true;
    } else {
      // The clock is shared by both cases, but only this one moves it. One second past the 120 is
      // enough.
      clock.advance(121s);
    }
    // The result and the folder may be looked at only after the worker has ended, since it removes
    // the temporary file on its way out.
    worker.join();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().display(), c.error);
    EXPECT_TRUE(leftovers(folder).empty());
    EXPECT_FALSE(fs::exists(folder / (c.tag + ".bin")));
  }
}

TEST_F(Downloads, ABundleReachesTheCacheThroughTheFetcher) {
  TempDir dir;
  BundleFetcher fetcher(stub().options());
  manifest::UpdateManifest m;
  m.device_family = protocol::DeviceFamily::velsto;
  m.latest_version = "2.1.0";
  // Two redirects lie before the body, so the cache function sees only the first URL and the
  // fetcher has to follow the rest under its own rule.
  m.bundle_url = stub().https("updates.test", chain(2, "/bytes/40"));
  m.bundle_sha256 = sha256_hex(std::string(40, 'x'));
  // The test domain is handed over explicitly; with the default, the stub's URL would be refused
  // before the fetch.
  const auto cached = fetch_bundle_to_cache([&](std::string_view url) { return fetcher.fetch(url); }, m,
                                            dir.path() / "firmware", kDomain);
  ASSERT_TRUE(cached) << cached.error().display();
  EXPECT_EQ(file_text(*cached), std::string(40, 'x'));
  EXPECT_EQ(cached->filename(), "velsto-firmware-bundle-2.1.0.fwbundle");
}

// A nonce that would smuggle a header in is refused before the request leaves; a tab is fine.
TEST_F(Downloads, ANonceWithALineBreakNeverReachesTheServer) {
  // Uses the HTTP client directly, with the stub's certificate authority and name resolution, so
  // that the nonce is the one thing that can make a request fail.
  auto client =
      platform::http::Client::create({.ca_file = stub().options().ca_file, .resolve = stub().options().resolve});
  ASSERT_TRUE(client);
  struct Case {
    std::string nonce, tag;
    bool sent;
  };
  // The tab entry is the control: it proves that the setup can reach the stub, so a count of 0 for
  // the others means that their nonce stopped the request. Besides line breaks, other control
  // characters such as 0x01 and 0x7f are refused too.
  const Case cases[] = {{"abc\tdef", "nonce-tab", true},
                        {"abc\r\nX-Injected: 1", "nonce-break", false},
                        {"abc\x01", "nonce-control", false},
                        {"abc\x7f", "nonce-delete", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    platform::http::Request request{.url = stub().https("updates.test", "/bytes/1?" + c.tag)};
    drafting_offline::set_nonce_header(request, c.nonce);
    const auto answered = client->perform(request);
    EXPECT_EQ(answered.has_value(), c.sent);
    // A missing answer alone could also come from a failed transfer; the stub's count shows that
    // nothing was sent.
    EXPECT_EQ(stub().requests_to(c.tag), c.sent ? 1u : 0u);
  }
}

}  // namespace
}  // namespace scrivanta::update_orchestrator::download
