#pragma once
// Downloads of the update orchestration: which URLs a firmware bundle may come from and where a
// redirect may lead, a channel's bundle fetched into the firmware cache and checked against the
// digest its signed manifest declares, and files streamed to disk with a running SHA-256, a
// byte cap, reuse of a matching file and cancellation.
//
//   BundleFetcher fetcher;                                    // built once, at start
//   auto path = download::fetch_bundle_to_cache(
//       [&](std::string_view url) { return fetcher.fetch(url); }, manifest, cache_dir);
//
// Every operation here blocks; callers run them on blocking worker threads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/platform/http/client.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/update_orchestrator/manifest.hpp"

namespace scrivanta::update_orchestrator::download {

namespace fs = std::filesystem;

// The maker's firmware update service. A host is on the update domain when it is this name or
// ends with "." and this name.
inline constexpr std::string_view kUpdateDomain = "updates.scrivanta.net";

struct DownloadError {
  enum class Kind {
    Io,           // "io at {path}: {error}"
    ShaMismatch,  // "bundle sha256 mismatch: manifest declared {declared}, downloaded bytes hash to {got}"
    Fetch,        // "fetch failed: {text}"
    Http,         // "fetch failed: HTTP {status}"
    TooLarge,     // "download exceeds {limit} bytes"
  };
  Kind kind = Kind::Fetch;
  std::string path;                          // Io
  std::string error;                         // Io: the operating system's text
  std::string declared;                      // ShaMismatch
  std::string got;                           // ShaMismatch
  std::string text;                          // Fetch
  std::optional<std::uint64_t> retry_after;  // Http: the Retry-After seconds, when the server sent them
  std::uint16_t status = 0;                  // Http
  std::uint64_t limit = 0;                   // TooLarge

  static DownloadError io(const fs::path& path, std::string error);
  static DownloadError io_errno(const fs::path& path, int error_number);
  static DownloadError fetch(std::string text);
  static DownloadError sha_mismatch(std::string declared, std::string got);
  static DownloadError http(std::uint16_t status, std::optional<std::uint64_t> retry_after = std::nullopt);
  static DownloadError too_large(std::uint64_t limit);

  std::string display() const;
  friend bool operator==(const DownloadError&, const DownloadError&) = default;
};

// A URL as error texts quote it: without user information, query and fragment.
std::string url_for_display(std::string_view url);

// Whether the URL's parsed host is the update domain or one of its sub-domains.
bool host_on_domain(std::string_view host, std::string_view domain);

// The URL rule for bundles: parses, https, a host on the update domain. Failures are Fetch:
// "invalid bundle URL {}: {}", "refusing non-HTTPS bundle URL: {}", "refusing bundle URL outside
// the update domain: {}".
std::expected<void, DownloadError> check_bundle_url(std::string_view url, std::string_view domain = kUpdateDomain);

// The redirect rule of firmware downloads, for the HTTP client's redirect hook: with 5 URLs of
// the chain requested, "too many redirects"; a target that is not https on the update domain,
// "redirect to a host outside the update domain".
std::expected<void, std::string> redirect_policy(std::span<const std::string> requested, std::string_view target,
                                                 std::string_view domain = kUpdateDomain);
inline constexpr std::size_t kMaxRequestedInChain = 5;

// 1 to 64 bytes of ASCII letters, digits, ".", "+" and "-", no "..", and three numeric pieces
// before the first "-" or "+": safe inside a file name.
bool is_safe_bundle_version(std::string_view version);

// "<family>-firmware-bundle-<version>.fwbundle" in the cache folder ("dorvik" for dorvik-pad).
fs::path bundle_cache_path(const fs::path& cache_dir, const manifest::UpdateManifest& manifest);

// "<name>.<pid>-<n>.<tag>" beside the target, n from one process-wide counter starting at 0.
fs::path temp_sibling_path(const fs::path& target, std::string_view tag);

std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
// The file's content hashed in 8192-byte pieces; Io for the path when it cannot be read.
std::expected<std::string, DownloadError> sha256_file_hex(const fs::path& path);

// Same length and equal bytes once ASCII A-Z are folded to lower case; nothing else is folded
// or trimmed.
bool digest_eq(std::string_view a, std::string_view b);

// Whether the file at `path` has the expected size (when one is given; a different size is a
// mismatch without hashing) and SHA-256.
std::expected<bool, DownloadError> cached_file_matches(const fs::path& path, std::string_view expected_sha256,
                                                       std::optional<std::uint64_t> expected_size);

// Makes `dir` (and missing parents) 0700, and checks with lstat that it is a folder of this
// user, not a link, with no access for others (a folder of ours that is more open is narrowed).
std::expected<void, DownloadError> ensure_private_dir(const fs::path& dir);

// A new file of this user alone (0600), opened for writing: never an existing file, never
// through a link. Answers the descriptor.
std::expected<int, DownloadError> create_private_file(const fs::path& path);

// The sink of a streamed download: an 8192-byte buffer in front of the file, and a SHA-256 and a
// count of exactly the bytes handed to the file, in order.
class HashingWriter {
 public:
  // Takes the open descriptor (closed on destruction).
  HashingWriter(int fd, fs::path path);
  ~HashingWriter();
  HashingWriter(const HashingWriter&) = delete;
  HashingWriter& operator=(const HashingWriter&) = delete;

  std::expected<void, DownloadError> write(std::span<const std::uint8_t> bytes);
  std::expected<void, DownloadError> write(std::string_view bytes);
  std::expected<void, DownloadError> flush();
  std::expected<void, DownloadError> sync();
  std::uint64_t bytes_written() const { return count_; }
  // The digest of everything written so far, as lower-case hex; the writer takes no more bytes.
  std::string finish_hex();
  void close();

 private:
  std::expected<void, DownloadError> write_out(const std::uint8_t* data, std::size_t size);

  int fd_;
  fs::path path_;
  std::vector<std::uint8_t> buffer_;
  std::optional<platform::crypto::Hasher> hasher_;
  std::uint64_t count_ = 0;
};

// A fixed deadline on the monotonic clock for reading a response body.
class Deadline {
 public:
  Deadline(runtime::Clock& clock, runtime::Clock::duration budget)
      : clock_(&clock), budget_(budget), at_(clock.now() + budget) {}
  // Fails with "not finished within {budget}" once the deadline is reached.
  std::expected<void, std::string> check() const;
  runtime::Clock::duration budget() const { return budget_; }

 private:
  runtime::Clock* clock_;
  runtime::Clock::duration budget_;
  runtime::Clock::time_point at_;
};

// A pull reader of body bytes: the count read, 0 at the end.
struct ReadError {
  enum class Kind { TimedOut, Interrupted, Other };
  Kind kind = Kind::Other;
  std::string text;
};
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual std::expected<std::size_t, ReadError> read(std::span<std::uint8_t> buffer) = 0;
};

// A reader with a deadline, behind a remaining-byte limit: every read first checks the clock
// (past the deadline it fails with TimedOut even when data waits), and asks for at most the
// bytes that remain.
class DeadlineReader final : public ByteReader {
 public:
  DeadlineReader(ByteReader& inner, Deadline deadline, std::uint64_t limit)
      : inner_(inner), deadline_(deadline), remaining_(limit) {}
  std::expected<std::size_t, ReadError> read(std::span<std::uint8_t> buffer) override;
  // Reads once, at most 32 bytes, appended to `out` (an interrupted read is retried at once).
  std::expected<std::size_t, ReadError> read_limited(std::string& out);
  // Reads once into `buffer`, after zero-filling the part at and after `initialised`.
  std::expected<std::size_t, ReadError> read_buf(std::span<std::uint8_t> buffer, std::size_t initialised);
  std::uint64_t remaining() const { return remaining_; }

 private:
  ByteReader& inner_;
  Deadline deadline_;
  std::uint64_t remaining_;
};

// The whole-body fetch of a bundle (BundleFetcher::fetch, or a stand-in).
using WholeBodyFetcher = std::function<std::expected<std::string, DownloadError>(std::string_view url)>;

// Fetches the manifest's bundle into the cache folder (made private), compares its SHA-256 with
// the declared one and renames it into place; answers the cached path. Every call downloads
// again. A failure after the temporary file was made removes it.
std::expected<fs::path, DownloadError> fetch_bundle_to_cache(const WholeBodyFetcher& fetcher,
                                                             const manifest::UpdateManifest& manifest,
                                                             const fs::path& cache_dir,
                                                             std::string_view domain = kUpdateDomain);

// Streams one URL into the writer, at most `limit` bytes, watching `cancel`.
using StreamingSource = std::function<std::expected<void, DownloadError>(
    std::string_view url, HashingWriter& writer, std::uint64_t limit, const std::atomic<bool>& cancel)>;
using UrlGuard = std::function<std::expected<void, DownloadError>(std::string_view url)>;

// Downloads one file to `target` unless a file with the expected size and digest is already
// there; the body streams through a HashingWriter into a private temporary file beside the
// target, which is renamed into place only once size and digest match. Any failure after the
// temporary file was made removes it; the old target stays untouched until the rename.
std::expected<fs::path, DownloadError> download_file(const StreamingSource& source, std::string_view url,
                                                     std::string_view expected_sha256,
                                                     std::optional<std::uint64_t> expected_size, const fs::path& target,
                                                     std::uint64_t cap, const UrlGuard& guard,
                                                     const std::atomic<bool>& cancel);

struct FetcherOptions {
  std::string update_domain = std::string(kUpdateDomain);
  // Trust anchors instead of the system store, and fixed host answers (tests).
  fs::path ca_file{};
  std::vector<std::string> resolve{};
  // The clock of the body deadline; nullptr: the runtime's steady clock.
  runtime::Clock* clock = nullptr;
  // How the one HTTP client is made (a seam for tests); empty: platform::http::Client::create.
  std::function<std::expected<platform::http::Client, platform::http::HttpError>(platform::http::ClientOptions)>
      make_client{};
};

// Fetches a whole bundle into memory: the URL rule first, one HTTP client built on first use
// and kept (30 s without progress ends a transfer), redirects only under the firmware rule, and
// at most 64 MiB of body read within 120 s of the start of the call.
class BundleFetcher {
 public:
  static constexpr std::uint64_t kMaxBundleBytes = 67108864;
  static constexpr std::chrono::seconds kBodyBudget{120};
  static constexpr std::chrono::seconds kClientTimeout{30};

  explicit BundleFetcher(FetcherOptions options = {});
  std::expected<std::string, DownloadError> fetch(std::string_view url);
  // The same client and rules, streaming into a file's writer (for download_file).
  std::expected<void, DownloadError> stream(std::string_view url, HashingWriter& writer, std::uint64_t limit,
                                            const std::atomic<bool>& cancel);

 private:
  std::expected<const platform::http::Client*, DownloadError> client();
  platform::http::Request request(std::string_view url) const;

  FetcherOptions options_;
  std::mutex mutex_;
  std::optional<platform::http::Client> client_;
};

}  // namespace scrivanta::update_orchestrator::download

namespace scrivanta::update_orchestrator::drafting_offline {

// The files the offline-update flows hold open: a claim count per path, behind one lock.
class FileClaimRegistry {
 public:
  void claim(const std::filesystem::path& path);
  // Lowers the count, removing the entry at zero; a path not held is passed over.
  void release(const std::filesystem::path& path);
  std::optional<std::size_t> count(const std::filesystem::path& path) const;
  // Under the registry's lock: removes the file unless two or more claims hold it (the caller's
  // and another's); answers whether it was kept. A removal error is ignored.
  bool remove_unless_shared(const std::filesystem::path& path);

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::filesystem::path, std::size_t>> entries_;
};

// One flow's claims. drop() (and the destructor) sets the flow's "ended" flag first, then
// releases each claimed path in the order claimed, taking the registry's lock once per path.
class FileClaims {
 public:
  FileClaims(std::shared_ptr<FileClaimRegistry> registry, std::shared_ptr<std::atomic<bool>> ended)
      : registry_(std::move(registry)), ended_(std::move(ended)) {}
  ~FileClaims() { drop(); }
  FileClaims(const FileClaims&) = delete;
  FileClaims& operator=(const FileClaims&) = delete;

  void claim(const std::filesystem::path& path);
  bool holds(const std::filesystem::path& path) const;
  void drop();

 private:
  std::shared_ptr<FileClaimRegistry> registry_;
  std::shared_ptr<std::atomic<bool>> ended_;
  std::vector<std::filesystem::path> held_;
};

}  // namespace scrivanta::update_orchestrator::drafting_offline
