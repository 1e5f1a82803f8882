// Download rules without a network: URL and redirect rules, safe versions and names, digests,
// the deadline reader on a manual clock, file downloads and the bundle cache over stand-in
// sources, and file claims.

#include "scrivanta/update_orchestrator/download.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"

namespace scrivanta::update_orchestrator::download {
namespace {

using scrivanta::testing::file_text;
using scrivanta::testing::TempDir;
using scrivanta::testing::write_file;
using namespace std::chrono_literals;

// Tests the download rules one by one, without a server. The pure checks for URLs, redirects,
// versions, names and digests run over tables of input and expected text. FakeBody stands in for a
// response body and lets the deadline reader be tested on a manual clock, while FakeSource stands
// in for the transfer under download_file, writing through the real HashingWriter so that digests
// and files are real. The cache tests pass a lambda that returns the whole body. File tests work
// in a temporary folder and check permissions and leftover files as well as the result.
const std::string kDomain = "updates.scrivanta.net";

TEST(DownloadError, TheFiveTexts) {
  EXPECT_EQ(DownloadError::io("/c/f", "Permission denied (os error 13)").display(),
            "io at /c/f: Permission denied (os error 13)");
  EXPECT_EQ(DownloadError::sha_mismatch("ab", "cd").display(),
            "bundle sha256 mismatch: manifest declared ab, downloaded bytes hash to cd");
  EXPECT_EQ(DownloadError::fetch("download cancelled").display(), "fetch failed: download cancelled");
  const auto http = DownloadError::http(503, 7);
  // The retry time is kept in the error but left out of its text.
  EXPECT_EQ(http.display(), "fetch failed: HTTP 503");
  EXPECT_EQ(http.retry_after, 7u);
  EXPECT_EQ(DownloadError::too_large(1073741824).display(), "download exceeds 1073741824 bytes");
}

TEST(BundleUrl, OnlyHttpsOnTheUpdateDomain) {
  struct Case {
    std::string url;
    std::string refusal;  // "" = allowed
  };
  const Case cases[] = {
      {"https://updates.scrivanta.net/korrin/b.fwbundle", ""},
      {"https://cdn.updates.scrivanta.net/b", ""},
      {"https://updates.scrivanta.net:8443/b", ""},
      {"HTTPS://UPDATES.Scrivanta.NET/b", ""},
      {"https://user:pw@updates.scrivanta.net/b?x=1", ""},
      {"http://updates.scrivanta.net/b", "fetch failed: refusing non-HTTPS bundle URL: http://updates.scrivanta.net/b"},
      {"https://evilupdates.scrivanta.net/b",
       "fetch failed: refusing bundle URL outside the update domain: https://evilupdates.scrivanta.net/b"},
      {"https://updates.scrivanta.net.evil.example/b",
       "fetch failed: refusing bundle URL outside the update domain: https://updates.scrivanta.net.evil.example/b"},
      {"https://evil.example/updates.scrivanta.net",
       "fetch failed: refusing bundle URL outside the update domain: https://evil.example/updates.scrivanta.net"},
      {"https://updates.scrivanta.net@evil.example/b?token=s3cret#f",
       "fetch failed: refusing bundle URL outside the update domain: https://evil.example/b"},
      {"https:///b", "fetch failed: refusing bundle URL outside the update domain: https:///b"},
      {"ftp://updates.scrivanta.net/b", "fetch failed: refusing non-HTTPS bundle URL: ftp://updates.scrivanta.net/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto verdict = check_bundle_url(c.url, kDomain);
    if (c.refusal.empty()) {
      EXPECT_TRUE(verdict) << verdict.error().display();
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error().display(), c.refusal);
    }
  }
  // The blank makes the URL unparsable, a refusal with its own text. Its end comes from the URL
  // parser, so only the beginning is compared.
  const auto unparsable = check_bundle_url("https://updates.scrivanta.net/a b", kDomain);
  ASSERT_FALSE(unparsable);
  EXPECT_TRUE(
      unparsable.error().display().starts_with("fetch failed: invalid bundle URL https://updates.scrivanta.net/a b: "))
      << unparsable.error().display();
  // The built-in domain is the default.
  EXPECT_TRUE(check_bundle_url("https://" + std::string(kUpdateDomain) + "/b"));
}

TEST(RedirectPolicy, FourHopsOnTheDomainAtMost) {
  // The list stands for the URLs requested so far, the first one included. Five entries therefore
  // mean that four redirects have already been followed.
  const std::vector<std::string> chain = {"https://updates.scrivanta.net/0", "https://updates.scrivanta.net/1",
                                          "https://updates.scrivanta.net/2", "https://updates.scrivanta.net/3",
                                          "https://updates.scrivanta.net/4"};
  const std::string next = "https://cdn.updates.scrivanta.net/x";
  // With one to four URLs requested, the next hop is the first to the fourth redirect, and all of
  // these are allowed.
  for (std::size_t requested = 1; requested <= 4; ++requested) {
    SCOPED_TRACE(requested);
    EXPECT_TRUE(redirect_policy(std::span(chain).first(requested), next, kDomain));
  }
  EXPECT_EQ(redirect_policy(chain, next, kDomain).error(), "too many redirects");
  // The count is tested before the target: even a foreign host gets the "too many" text once the
  // chain is full.
  EXPECT_EQ(redirect_policy(chain, "https://evil.example/x", kDomain).error(), "too many redirects");
  // Plain http, a foreign host, a name that merely ends like the domain and a text that is no URL
  // all give the same refusal.
  for (const std::string target :
       {"http://updates.scrivanta.net/x", "https://evil.example/x", "https://xupdates.scrivanta.net/x", "not a url"}) {
    SCOPED_TRACE(target);
    const auto verdict = redirect_policy(std::span(chain).first(1), target, kDomain);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), "redirect to a host outside the update domain");
  }
}

TEST(SafeVersion, OnlyPlainVersionTexts) {
  struct Case {
    std::string text;
    bool safe;
  };
  // The version becomes part of a file name, so separators and empty parts are refused. The NUL
  // entry gives its length of 6 explicitly; without it the string would end at "1.2.3" and be
  // accepted. The last two entries mark the length limit: "1.2.3-" has 6 characters, so 58 more
  // make 64, which passes, and 59 make 65, which does not.
  const Case cases[] = {
      {"1.2.3", true},
      {"1.2.3-rc.1+b7", true},
      {"10.20.30", true},
      {"1.2", false},
      {"1.2.3/x", false},
      {"1..2.3", false},
      {"1.2.3_beta", false},
      {"1.2.3\\x", false},
      {"", false},
      {"a.b.c", false},
      {"1.2.3-..", false},
      {std::string("1.2.3\0", 6), false},
      {"1.2.3-" + std::string(58, 'a'), true},
      {"1.2.3-" + std::string(59, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_safe_bundle_version(c.text), c.safe);
  }
}

TEST(Names, CachePathsAndTemporaryNames) {
  manifest::UpdateManifest m;
  // The file name uses "dorvik" and not the full enumerator name, so the two must not be assumed
  // equal.
  m.device_family = protocol::DeviceFamily::dorvik_pad;
  m.latest_version = "1.4.0-rc.1";
  EXPECT_EQ(bundle_cache_path("/cache", m), fs::path("/cache/dorvik-firmware-bundle-1.4.0-rc.1.fwbundle"));
  m.device_family = protocol::DeviceFamily::ostrel;
  // An unsafe version is replaced by the word "invalid" as a whole. The path thus stays inside the
  // cache folder even if a caller skipped the version check.
  m.latest_version = "../x";
  EXPECT_EQ(bundle_cache_path("/cache", m), fs::path("/cache/ostrel-firmware-bundle-invalid.fwbundle"));

  // A temporary name is the target's name, the process id, a running number and a suffix, as in
  // "file.bin.<pid>-<n>.downloading". Staying in the target's folder keeps the later rename on one
  // file system.
  const auto a = temp_sibling_path("/d/file.bin", "downloading");
  const auto b = temp_sibling_path("/d/file.bin", "writing");
  const std::string prefix = "file.bin." + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(a.filename().string().starts_with(prefix)) << a;
  ASSERT_TRUE(b.filename().string().starts_with(prefix)) << b;
  EXPECT_EQ(a.parent_path(), fs::path("/d"));
  // stoull stops at the first character that is no digit, here the dot before the suffix.
  const auto n_a = std::stoull(a.filename().string().substr(prefix.size()));
  const auto n_b = std::stoull(b.filename().string().substr(prefix.size()));
  // Both suffixes draw from one counter, so two names made in the same process differ even for the
  // same target. Nothing else may ask for a name between the two calls above, or the difference
  // would not be 1.
  EXPECT_EQ(n_b, n_a + 1);
  EXPECT_TRUE(a.filename().string().ends_with(".downloading"));
  EXPECT_TRUE(b.filename().string().ends_with(".writing"));
}

TEST(Digests, MatchSha256sumAndCompareWithoutLetterCase) {
  TempDir dir;
  const std::string content(20000, 'q');
  write_file(dir.path() / "f", content);
  // The sha256sum tool gives a reference that does not depend on the code under test.
  scrivanta::testing::ChildProcess sum("/usr/bin/sha256sum", {(dir.path() / "f").string()}, {}, dir.path() / "out",
                                       dir.path() / "err");
  const auto finished = sum.wait();
  ASSERT_EQ(finished.exit_code, 0);
  // The tool prints the digest first and the file name after it. A SHA-256 digest is 32 bytes, so
  // 64 hex digits.
  const std::string expected = file_text(dir.path() / "out").substr(0, 64);
  EXPECT_EQ(sha256_hex(content), expected);
  EXPECT_EQ(sha256_file_hex(dir.path() / "f"), expected);
  const auto missing = sha256_file_hex(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, DownloadError::Kind::Io);
  EXPECT_EQ(missing.error().path, (dir.path() / "missing").string());

  struct Case {
    std::string a, b;
    bool equal;
  };
  // Blanks count, so a digest with a stray space does not match. In the last pair the second bytes
  // differ by 0x20, exactly as an ASCII letter does from its other case, yet they must stay
  // unequal: bytes outside ASCII are not folded.
  const Case cases[] = {{"abc", "abc", true},  {"ABC", "abc", true},           {"aBc", "AbC", true},
                        {"abc", "abd", false}, {"abc", "abc ", false},         {" abc", "abc", false},
                        {"", "", true},        {"\xc3\x89", "\xc3\xa9", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + "|" + c.b);
    EXPECT_EQ(digest_eq(c.a, c.b), c.equal);
  }

  // The result has two layers: whether the file could be read, and whether it matched. Both are
  // checked here, as a bare truth test of the outer one would accept a mismatch.
  auto matches = cached_file_matches(dir.path() / "f", expected, content.size());
  ASSERT_TRUE(matches);
  EXPECT_TRUE(*matches);
  // A wrong size is a mismatch even when the digest is right; without a size, the digest alone
  // decides.
  EXPECT_FALSE(*cached_file_matches(dir.path() / "f", expected, content.size() + 1));
  EXPECT_TRUE(*cached_file_matches(dir.path() / "f", expected, std::nullopt));
  EXPECT_FALSE(*cached_file_matches(dir.path() / "f", sha256_hex("other"), std::nullopt));
}

// A body that hands out its bytes in pieces of at most `piece`, failing once with Interrupted
// when asked to.
class FakeBody final : public ByteReader {
 public:
  FakeBody(std::string data, std::size_t piece, bool interrupt_once = false)
      : data_(std::move(data)), piece_(piece), interrupt_(interrupt_once) {}
  // Gives the smallest of the buffer size, the piece size and the rest of the data. Once the data
  // is used up this is 0, which stands for the end of the body.
  std::expected<std::size_t, ReadError> read(std::span<std::uint8_t> buffer) override {
    ++reads;
    // The interruption happens before any byte is taken, so a retry loses nothing. The call is
    // still counted in reads.
    if (interrupt_) {
      interrupt_ = false;
      return std::unexpected(ReadError{ReadError::Kind::Interrupted, "interrupted"});
    }
    const std::size_t n = std::min({buffer.size(), piece_, data_.size() - at_});
    std::copy_n(data_.data() + at_, n, buffer.data());
    at_ += n;
    // Records the size of the buffer offered, not the bytes handed out, so a test can see how much
    // the reader was prepared to accept.
    largest_ask = std::max(largest_ask, buffer.size());
    return n;
  }
  int reads = 0;
  std::size_t largest_ask = 0;

 private:
  std::string data_;
  std::size_t piece_;
  bool interrupt_;
  // Grows by what was handed out and so does not pass the size of data_; the subtraction in read
  // relies on that, as it is unsigned.
  std::size_t at_ = 0;
};

TEST(DeadlineReader, TimesOutOnTheClockAndStaysWithinItsLimit) {
  runtime::ManualClock clock;
  // The piece size of 1000 is larger than the body, so the reader's own bounds decide how much
  // each read brings.
  FakeBody body(std::string(100, 'b'), 1000, true);
  DeadlineReader reader(body, Deadline(clock, 120s), 40);
  std::string out;
  // An interrupted read is retried at once; a read appends at most 32 bytes.
  EXPECT_EQ(reader.read_limited(out), 32u);
  // One read was interrupted and one delivered the 32 bytes, both within a single call of
  // read_limited.
  EXPECT_EQ(body.reads, 2);
  EXPECT_EQ(reader.read_limited(out), 8u);  // the limit's rest
  EXPECT_EQ(body.largest_ask, 32u);
  const int reads = body.reads;
  EXPECT_EQ(reader.read_limited(out), 0u);  // no bytes remain: the body is not touched
  EXPECT_EQ(body.reads, reads);
  // Of the 100 bytes in the body, 32 + 8 = 40 arrived, which is the limit.
  EXPECT_EQ(out, std::string(40, 'b'));

  FakeBody waiting(std::string(10, 'w'), 10);
  DeadlineReader late(waiting, Deadline(clock, 120s), 100);
  // The filler 0xEE makes it visible which bytes the reader has overwritten.
  std::vector<std::uint8_t> buffer(16, 0xEE);
  clock.advance(119s);
  // At 119 of 120 seconds the read still succeeds. Its 10 bytes cover indexes 0 to 9, so index 12
  // can hold a zero only if the reader cleared the part from index 4 on.
  EXPECT_EQ(late.read_buf(buffer, 4), 10u);
  EXPECT_EQ(buffer[12], 0);  // the uninitialised part was zero-filled first
  clock.advance(1s);
  // The body is used up, so a read that got through would return 0. The timeout shows that the
  // deadline is tested first, and that reaching 120 seconds exactly is already too late.
  const auto timed_out = late.read_buf(buffer, 16);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, ReadError::Kind::TimedOut);
  EXPECT_EQ(timed_out.error().text, "not finished within 120s");
}

// A streaming source that writes `body` and records whether it ran; `cancel_during` sets the
// caller's flag from inside the transfer (as a user's cancel arriving mid-body).
struct FakeSource {
  std::string body;
  // Not owned; null means that the transfer is not cancelled.
  std::atomic<bool>* cancel_during = nullptr;
  // Returned after the whole body has been written, so the caller has a filled temporary file to
  // clean up.
  std::optional<DownloadError> failure;
  int calls = 0;
  // Stays 0 when the source did not run, which the tests use as a sign that the URL was refused
  // first.
  std::uint64_t limit_seen = 0;

  // The returned function holds a pointer to this object, so the object must outlive it and must
  // not be moved meanwhile.
  StreamingSource fn() {
    return [this](std::string_view, HashingWriter& writer, std::uint64_t limit,
                  const std::atomic<bool>&) -> std::expected<void, DownloadError> {
      ++calls;
      limit_seen = limit;
      // The body goes out in two halves so that the cancel falls between two writes. A failed
      // write ends the transfer with the writer's own error.
      if (auto w = writer.write(std::string_view(body).substr(0, body.size() / 2)); !w) return w;
      // The source itself ignores the flag and goes on to report success, so the refusal has to
      // come from its caller.
      if (cancel_during) cancel_during->store(true);
      if (auto w = writer.write(std::string_view(body).substr(body.size() / 2)); !w) return w;
      if (failure) return std::unexpected(*failure);
      return {};
    };
  }
};

// An empty list also results when the folder does not exist, so it says nothing about whether the
// folder was made.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const auto name = entry.path().filename().string();
    if (name.find(".downloading") != std::string::npos) names.push_back(name);
  }
  return names;
}

TEST(DownloadFile, EachOutcomeLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string body = "twelve bytes";
  const std::string sha = sha256_hex(body);
  std::string upper = sha;
  for (char& c : upper)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  int guard_calls = 0;
  const UrlGuard allow = [&](std::string_view) -> std::expected<void, DownloadError> {
    ++guard_calls;
    return {};
  };
  const UrlGuard refuse = [](std::string_view) -> std::expected<void, DownloadError> {
    return std::unexpected(DownloadError::fetch("refusing host"));
  };

  struct Case {
    std::string name;
    std::string served;
    std::string expected_sha;
    std::optional<std::uint64_t> size;
    bool cancel = false;
    bool refuse_url = false;
    std::optional<DownloadError> source_failure{};
    std::string error{};  // "" = success
  };
  // A body of the wrong length is reported with both sizes, as for "ten bytes!" with 10 of 12.
  // "twelve bytez" also has 12 bytes, so only the two digests appear. The failing source delivers
  // the right body first, which shows that its error counts more than a matching digest.
  const Case cases[] = {
      {"the declared file", body, sha, 12, false, false, std::nullopt, ""},
      {"a digest in upper case", body, upper, 12, false, false, std::nullopt, ""},
      {"no size declared", body, sha, std::nullopt, false, false, std::nullopt, ""},
      {"10 of 12 bytes", "ten bytes!", sha, 12, false, false, std::nullopt,
       "bundle sha256 mismatch: manifest declared " + sha + " (12 bytes), downloaded bytes hash to " +
           sha256_hex("ten bytes!") + " (10 bytes)"},
      {"another body", "twelve bytez", sha, 12, false, false, std::nullopt,
       "bundle sha256 mismatch: manifest declared " + sha + ", downloaded bytes hash to " + sha256_hex("twelve bytez")},
      {"cancelled while the source ran", body, sha, 12, true, false, std::nullopt, "fetch failed: download cancelled"},
      {"the guard refuses", body, sha, 12, false, true, std::nullopt, "fetch failed: refusing host"},
      {"the source fails", body, sha, 12, false, false, DownloadError::http(503, 7), "fetch failed: HTTP 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case has a target of its own, so no earlier file can be found and kept.
    const fs::path target = dir.path() / "files" / (c.name + ".bin");
    std::atomic<bool> cancel{false};
    FakeSource source{c.served, c.cancel ? &cancel : nullptr, c.source_failure};
    const auto result = download_file(source.fn(), "https://x/y", c.expected_sha, c.size, target, 1024,
                                      c.refuse_url ? refuse : allow, cancel);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(*result, target);
      EXPECT_EQ(file_text(target), body);
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      // The mask leaves just the permission bits: the owner may read and write, others have no
      // access.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), c.error);
      EXPECT_FALSE(fs::exists(target));
    }
    // With the URL refused the source did not run, so the value is 0. Otherwise the limit is the
    // declared 12, or the cap of 1024 when no size is declared.
    EXPECT_EQ(source.limit_seen, c.refuse_url ? 0u : (c.size ? 12u : 1024u));
    EXPECT_TRUE(leftovers(target.parent_path()).empty());
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "files").c_str(), &st), 0);
  // The test did not create this folder, so its mode is the one download_file gave it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DownloadFile, AMatchingFileIsKeptAndAnotherReplaced) {
  TempDir dir;
  const std::string body = "twelve bytes";
  const fs::path target = dir.path() / "kept.bin";
  write_file(target, body);
  std::atomic<bool> cancel{false};
  int guard_calls = 0;
  const UrlGuard guard = [&](std::string_view) -> std::expected<void, DownloadError> {
    ++guard_calls;
    return {};
  };
  FakeSource source{body, nullptr, std::nullopt};
  ASSERT_TRUE(download_file(source.fn(), "https://x/y", sha256_hex(body), 12, target, 1024, guard, cancel));
  // The file on disk is compared before anything else: neither the guard nor the source is asked
  // when it already matches.
  EXPECT_EQ(source.calls, 0);
  EXPECT_EQ(guard_calls, 0);

  // The old content is longer than the new one, so a file overwritten in place without being cut
  // would keep a tail and fail the comparison below.
  write_file(target, "old and longer content");
  ASSERT_TRUE(download_file(source.fn(), "https://x/y", sha256_hex(body), 12, target, 1024, guard, cancel));
  EXPECT_EQ(source.calls, 1);
  EXPECT_EQ(file_text(target), body);

  // The cap bounds the limit when the size is larger.
  FakeSource big{body, nullptr, std::nullopt};
  (void)download_file(big.fn(), "https://x/y", sha256_hex(body), 5000, dir.path() / "big.bin", 100, guard, cancel);
  // The smaller of 5000 and 100 is passed on. The outcome of that download does not matter here,
  // so its result is dropped.
  EXPECT_EQ(big.limit_seen, 100u);

  // A bare file name has an empty parent path, so there is no folder to prepare and the call is
  // refused.
  const auto no_parent =
      download_file(source.fn(), "https://x/y", sha256_hex(body), 12, "relative.bin", 1024, guard, cancel);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().display(), "fetch failed: no parent dir for relative.bin");
}

TEST(FetchBundleToCache, WritesAPrivateFileOrNothing) {
  TempDir dir;
  const fs::path cache = dir.path() / "cache" / "firmware";
  const std::string body = "bundle bytes";
  manifest::UpdateManifest m;
  m.device_family = protocol::DeviceFamily::korrin;
  m.latest_version = "1.4.0";
  m.bundle_url = "https://updates.scrivanta.net/korrin/1.4.0.fwbundle";
  m.bundle_sha256 = sha256_hex(body);
  // The manifest's digest is put into upper case, so the success below also covers the comparison
  // without letter case.
  for (char& c : m.bundle_sha256)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  int fetched = 0;
  // Counts the fetches and insists on the original URL. The case with an http URL would fail this
  // check if it got as far as the fetcher.
  const WholeBodyFetcher fetcher = [&](std::string_view url) -> std::expected<std::string, DownloadError> {
    ++fetched;
    EXPECT_EQ(url, m.bundle_url);
    return body;
  };
  const auto cached = fetch_bundle_to_cache(fetcher, m, cache, kDomain);
  ASSERT_TRUE(cached) << cached.error().display();
  EXPECT_EQ(*cached, cache / "korrin-firmware-bundle-1.4.0.fwbundle");
  EXPECT_EQ(file_text(*cached), body);
  // lstat does not follow a link, so the mode is that of the folder itself.
  struct stat st {};
  ASSERT_EQ(::lstat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(cached->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(fetch_bundle_to_cache(fetcher, m, cache, kDomain));
  EXPECT_EQ(fetched, 2);  // never reused

  struct Case {
    std::string name;
    manifest::UpdateManifest manifest;
    std::string error;
  };
  // Returns an edited copy, so each case differs from the working manifest in one field and m
  // stays usable for the later steps.
  auto changed = [&](auto edit) {
    manifest::UpdateManifest copy = m;
    edit(copy);
    return copy;
  };
  const Case cases[] = {
      {"an http URL", changed([](auto& x) { x.bundle_url = "http://updates.scrivanta.net/b"; }),
       "fetch failed: refusing non-HTTPS bundle URL: http://updates.scrivanta.net/b"},
      {"an unsafe version", changed([](auto& x) { x.latest_version = "1.4.0/../../x"; }),
       "fetch failed: refusing bundle with non-semver version 1.4.0/../../x"},
      {"another digest", changed([](auto& x) { x.bundle_sha256 = std::string(64, '0'); }),
       "bundle sha256 mismatch: manifest declared " + std::string(64, '0') + ", downloaded bytes hash to " +
           sha256_hex(body)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = fetch_bundle_to_cache(fetcher, c.manifest, cache, kDomain);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.error);
    EXPECT_TRUE(leftovers(cache).empty());
  }

  // A rename that fails (a non-empty folder holds the cache name) removes the temporary file.
  manifest::UpdateManifest blocked = changed([](auto& x) { x.latest_version = "2.0.0"; });
  write_file(bundle_cache_path(cache, blocked) / "inside", "x");
  const auto not_renamed = fetch_bundle_to_cache(fetcher, blocked, cache, kDomain);
  ASSERT_FALSE(not_renamed);
  EXPECT_EQ(not_renamed.error().kind, DownloadError::Kind::Io);
  // The error names the final path, not the temporary one that was being renamed.
  EXPECT_EQ(not_renamed.error().path, bundle_cache_path(cache, blocked).string());
  EXPECT_TRUE(leftovers(cache).empty());

  // The cache folder must be a private folder, not a link to one.
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, dir.path() / "linked");
  const auto linked = fetch_bundle_to_cache(fetcher, m, dir.path() / "linked", kDomain);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, DownloadError::Kind::Io);
  // The folder behind the link stays empty, so nothing was written through the link before the
  // refusal.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // A folder of ours that others may read is narrowed first.
  fs::create_directories(dir.path() / "open");
  // Sets the mode explicitly, because the process's umask would normally take write access away
  // from a newly created folder.
  fs::permissions(dir.path() / "open", fs::perms::all);
  ASSERT_TRUE(fetch_bundle_to_cache(fetcher, m, dir.path() / "open", kDomain));
  ASSERT_EQ(::lstat((dir.path() / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FileClaims, TheLastDropRemovesTheEntry) {
  auto registry = std::make_shared<drafting_offline::FileClaimRegistry>();
  // Each owner has a flag of its own that turns true when its claims end, whether by destruction
  // or by drop.
  auto ended_a = std::make_shared<std::atomic<bool>>(false);
  auto ended_b = std::make_shared<std::atomic<bool>>(false);
  auto a = std::make_unique<drafting_offline::FileClaims>(registry, ended_a);
  auto b = std::make_unique<drafting_offline::FileClaims>(registry, ended_b);
  a->claim("/cache/offline/file.deb");
  a->claim("/cache/offline/other.deb");
  b->claim("/cache//offline/./file.deb/../file.deb");  // another spelling is another path
  b->claim("/cache/offline/file.deb");
  // Two owners hold this exact spelling, one claim each; the longer spelling above is counted
  // under its own key.
  EXPECT_EQ(registry->count("/cache/offline/file.deb"), 2u);
  // Destroying the owner gives back both of its paths. The shared file still has one claim, while
  // other.deb had no further owner.
  a.reset();
  EXPECT_TRUE(ended_a->load());
  EXPECT_FALSE(ended_b->load());
  EXPECT_EQ(registry->count("/cache/offline/file.deb"), 1u);
  // A path without claims has no entry at all, which is reported as nullopt and not as a count of
  // 0.
  EXPECT_EQ(registry->count("/cache/offline/other.deb"), std::nullopt);
  // An explicit drop does the same as destruction. The object lives on until the end of the test,
  // so its destructor must cope with claims that were already dropped.
  b->drop();
  EXPECT_TRUE(ended_b->load());
  EXPECT_EQ(registry->count("/cache/offline/file.deb"), std::nullopt);
  registry->release("/never/claimed");  // passed over
}

}  // namespace
}  // namespace scrivanta::update_orchestrator::download
