/*
 * Decides which URLs a bundle may come from, names the cached files, and puts downloaded bytes
 * under their final name only once their SHA-256 has matched. fetch_bundle_to_cache takes the
 * whole body in memory and hashes it before creating a file, while download_file streams through a
 * HashingWriter that hashes as it writes. Both write to a temporary file next to the target, fsync
 * it and rename it. BundleFetcher does the HTTP side, with a body deadline and a redirect rule.
 * The claim registry at the end counts the users of a path under one mutex, so that a shared file
 * is not deleted.
 */
#include "scrivanta/update_orchestrator/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <boost/url/parse.hpp>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/protocol/url_parse.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "sha256_text.hpp"

namespace scrivanta::update_orchestrator::download {

namespace http = platform::http;

// ---- Errors ----

DownloadError DownloadError::io(const fs::path& path, std::string error) {
  DownloadError e;
  e.kind = Kind::Io;
  e.path = path.string();
  e.error = std::move(error);
  return e;
}

// The caller passes errno at once, before another call can change it. On Linux, ENOENT gives "No
// such file or directory (os error 2)".
DownloadError DownloadError::io_errno(const fs::path& path, int error_number) {
  return io(path, fmt::format("{} (os error {})", std::strerror(error_number), error_number));
}

DownloadError DownloadError::fetch(std::string text) {
  DownloadError e;
  e.kind = Kind::Fetch;
  e.text = std::move(text);
  return e;
}

DownloadError DownloadError::sha_mismatch(std::string declared, std::string got) {
  DownloadError e;
  e.kind = Kind::ShaMismatch;
  e.declared = std::move(declared);
  e.got = std::move(got);
  return e;
}

// retry_after travels with the error for the caller's use and does not appear in display().
DownloadError DownloadError::http(std::uint16_t status, std::optional<std::uint64_t> retry_after) {
  DownloadError e;
  e.kind = Kind::Http;
  e.status = status;
  e.retry_after = retry_after;
  return e;
}

DownloadError DownloadError::too_large(std::uint64_t limit) {
  DownloadError e;
  e.kind = Kind::TooLarge;
  e.limit = limit;
  return e;
}

std::string DownloadError::display() const {
  switch (kind) {
    case Kind::Io: return fmt::format("io at {}: {}", path, error);
    case Kind::ShaMismatch:
      return fmt::format("bundle sha256 mismatch: manifest declared {}, downloaded bytes hash to {}", declared, got);
    case Kind::Fetch: return "fetch failed: " + text;
    case Kind::Http: return fmt::format("fetch failed: HTTP {}", status);
    case Kind::TooLarge: return fmt::format("download exceeds {} bytes", limit);
  }
  return "fetch failed: " + text;
}

// ---- URLs ----

std::string url_for_display(std::string_view url) {
  // Query and fragment go first, as they can carry tokens, and so that an "@" inside them is not
  // taken for the end of the user info. The work is done on plain text because the URL shown may
  // be one that failed to parse.
  std::string_view shown = url.substr(0, url.find_first_of("?#"));
  const auto scheme_end = shown.find("://");
  if (scheme_end == std::string_view::npos) return std::string(shown);
  const auto authority_start = scheme_end + 3;
  const auto authority_end = std::min(shown.find('/', authority_start), shown.size());
  // The last "@" of the authority ends the user info: of "u@v@h" only "h" stays. An "@" in the
  // path lies outside the searched range and is kept.
  const auto at = shown.substr(authority_start, authority_end - authority_start).rfind('@');
  if (at == std::string_view::npos) return std::string(shown);
  return std::string(shown.substr(0, authority_start)) + std::string(shown.substr(authority_start + at + 1));
}

// Accepts the domain itself and its subdomains. The character before the suffix must be a dot: for
// domain "b.c", "a.b.c" passes, while "ab.c" ends the same way but has "a" there and fails. An
// empty domain matches nothing. The comparison is case-sensitive; parse() lowers the host, so the
// domain has to be given in lower case.
bool host_on_domain(std::string_view host, std::string_view domain) {
  if (domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

namespace {

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case, as encoded
  bool has_host = false;
};

// Both parsers must accept the URL. The first result serves only for its error message; scheme and
// host come from the second, so that the checks judge the same reading of the URL.
std::expected<ParsedUrl, std::string> parse(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(parsed.error().message());
  // The one parse every URL decision is taken on (it refuses a host that runs into the path).
  const auto checked = protocol::parse_url(url);
  if (!checked) return std::unexpected(std::string("the path after the host does not start with \"/\""));
  ParsedUrl out;
  out.scheme = protocol::ascii_lower(checked->scheme());
  // An authority with an empty host counts as no host, which the callers refuse.
  out.has_host = checked->has_authority() && !checked->encoded_host().empty();
  out.host = protocol::ascii_lower(checked->encoded_host());
  return out;
}

}  // namespace

// The messages show the URL through url_for_display, so user info and query do not reach them.
std::expected<void, DownloadError> check_bundle_url(std::string_view url, std::string_view domain) {
  const auto parsed = parse(url);
  if (!parsed)
    return std::unexpected(
        DownloadError::fetch(fmt::format("invalid bundle URL {}: {}", url_for_display(url), parsed.error())));
  if (parsed->scheme != "https") {
    return std::unexpected(DownloadError::fetch("refusing non-HTTPS bundle URL: " + url_for_display(url)));
  }
  if (!parsed->has_host || !host_on_domain(parsed->host, domain)) {
    return std::unexpected(
        DownloadError::fetch("refusing bundle URL outside the update domain: " + url_for_display(url)));
  }
  return {};
}

// Judges one hop: BundleFetcher::request installs this as the redirect hook, with the URLs
// requested so far and the next target. A target that does not parse gets the same refusal as a
// foreign host or a scheme other than https.
std::expected<void, std::string> redirect_policy(std::span<const std::string> requested, std::string_view target,
                                                 std::string_view domain) {
  if (requested.size() >= kMaxRequestedInChain) return std::unexpected(std::string("too many redirects"));
  const auto parsed = parse(target);
  if (!parsed || parsed->scheme != "https" || !parsed->has_host || !host_on_domain(parsed->host, domain)) {
    return std::unexpected(std::string("redirect to a host outside the update domain"));
  }
  return {};
}

// ---- Names ----

bool is_safe_bundle_version(std::string_view version) {
  // The version becomes part of a file name, so length and characters are bounded before its form
  // is looked at.
  if (version.empty() || version.size() > 64) return false;
  if (version.find("..") != std::string_view::npos) return false;
  for (char c : version) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' || c == '-';
    if (!ok) return false;  // also every "/", "\" and NUL
  }
  // find gives npos, the largest value, for a missing sign, so min picks the first one present:
  // "1.2.3-rc+5" is cut at 5 and leaves "1.2.3". With neither sign the whole text stays.
  std::string_view core = version.substr(0, std::min(version.find('-'), version.find('+')));
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return false;
    const auto piece = core.substr(0, dot);
    if (piece.empty()) return false;
    for (char c : piece)
      if (c < '0' || c > '9') return false;
    if (i < 2) core.remove_prefix(dot + 1);
  }
  return true;
}

fs::path bundle_cache_path(const fs::path& cache_dir, const manifest::UpdateManifest& manifest) {
  // Indexed by the number of the device family, so the order must follow that enum; a changed
  // order would give cached files another family's name. A number past the end falls back to the
  // first name.
  static constexpr std::array<std::string_view, 7> kFamilies = {"korrin",   "velsto", "tamsel", "dorvik",
                                                                "sarnetor", "wendal", "ostrel"};
  const auto index = static_cast<std::size_t>(manifest.device_family);
  const std::string_view family = index < kFamilies.size() ? kFamilies[index] : "korrin";
  // Keeps a version with path separators out of the path, even for a caller that has not checked
  // it; fetch_bundle_to_cache refuses such a version before it gets here.
  const std::string version =
      is_safe_bundle_version(manifest.latest_version) ? manifest.latest_version : std::string("invalid");
  return cache_dir / (std::string(family) + "-firmware-bundle-" + version + ".fwbundle");
}

// The name stays in the target's folder so that the later rename does not cross file systems. The
// process id separates processes and the counter separates calls within one: for "a.bin" in
// process 70 the first call gives "a.bin.70-0.downloading" with that tag.
fs::path temp_sibling_path(const fs::path& target, std::string_view tag) {
  static std::atomic<std::uint64_t> counter{0};
  const auto n = counter.fetch_add(1, std::memory_order_relaxed);
  return target.parent_path() / fmt::format("{}.{}-{}.{}", target.filename().string(), ::getpid(), n, tag);
}

// ---- Digests ----

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return detail::sha256_hex(bytes); }
std::string sha256_hex(std::string_view bytes) { return detail::sha256_hex(bytes); }

namespace {

// Owns one descriptor and closes it on every way out of a scope. It cannot be copied, since two
// owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over without closing it, for a caller that needs to see the result of
  // close itself.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

// Reads in blocks of 8 KiB, so the file's size does not affect memory use. Failures of the hasher
// are reported as Io errors at the same path.
std::expected<std::string, DownloadError> sha256_file_hex(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(DownloadError::io_errno(path, errno));
  auto hasher = platform::crypto::Hasher::start(platform::crypto::DigestAlgorithm::Sha256);
  if (!hasher) return std::unexpected(DownloadError::io(path, hasher.error().display()));
  std::array<std::uint8_t, 8192> buffer;
  while (true) {
    const auto n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before it took any bytes, so it is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(DownloadError::io_errno(path, errno));
    }
    if (n == 0) break;
    hasher->update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  }
  auto sum = hasher->finish();
  if (!sum) return std::unexpected(DownloadError::io(path, sum.error().display()));
  return protocol::hex_lower(*sum);
}

// Hex digests are equal regardless of ASCII letter case, "AB" and "ab" for example; texts of
// different lengths are not.
bool digest_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A missing file is an error here, not a false result, so callers look for the file first. A wrong
// size answers false without reading the contents.
std::expected<bool, DownloadError> cached_file_matches(const fs::path& path, std::string_view expected_sha256,
                                                       std::optional<std::uint64_t> expected_size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(DownloadError::io_errno(path, errno));
  if (expected_size && static_cast<std::uint64_t>(st.st_size) != *expected_size) return false;
  auto hex = sha256_file_hex(path);
  if (!hex) return std::unexpected(std::move(hex.error()));
  return digest_eq(*hex, expected_sha256);
}

// ---- Folders and files ----

namespace {

// Creates the missing folders of `dir`, each 0700.
std::expected<void, DownloadError> make_dirs(const fs::path& dir) {
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    // The root needs no creating, and a trailing slash yields an empty last part.
    if (part == built.root_path() || part.empty()) continue;
    // An existing entry is accepted whatever its kind, which also covers another process creating
    // the folder at the same moment. ensure_private_dir therefore looks at the final entry again.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(DownloadError::io_errno(dir, errno));
  }
  return {};
}

// The result is dropped on purpose: this runs while another error is being returned, and that one
// should reach the caller.
void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

}  // namespace

// O_EXCL makes an existing name fail with EEXIST, so no other file is opened or truncated, and
// O_NOFOLLOW refuses a link in the last position. The caller owns the returned descriptor and must
// close it.
std::expected<int, DownloadError> create_private_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(DownloadError::io_errno(path, errno));
  return fd;
}

std::expected<void, DownloadError> ensure_private_dir(const fs::path& dir) {
  if (auto made = make_dirs(dir); !made) return made;
  struct stat st {};
  // lstat describes the entry itself; stat would follow a link and report the folder behind it.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(DownloadError::io_errno(dir, errno));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return std::unexpected(DownloadError::io(dir, "not a folder (a link or another kind of file)"));
  }
  if (st.st_uid != ::geteuid()) return std::unexpected(DownloadError::io(dir, "the folder belongs to another user"));
  // Any permission for group or others is taken away: 0755 & 077 is 055, so the mode becomes 0700,
  // while 0700 & 077 is 0 and leaves the folder untouched.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(DownloadError::io_errno(dir, errno));
  }
  return {};
}

// ---- HashingWriter ----

namespace {
constexpr std::size_t kWriteBuffer = 8192;
}

// Takes over fd and closes it in the destructor. A hasher that does not start is not reported
// here; without it, the first write() fails.
HashingWriter::HashingWriter(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {
  buffer_.reserve(kWriteBuffer);
  if (auto h = platform::crypto::Hasher::start(platform::crypto::DigestAlgorithm::Sha256))
    hasher_.emplace(std::move(*h));
}

HashingWriter::~HashingWriter() { close(); }

// Does not flush: bytes still in the buffer are dropped, so a file worth keeping needs flush() or
// sync() first. Calling it again does nothing.
void HashingWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// write may take fewer bytes than offered, so the loop goes on from where it stopped until nothing
// is left.
std::expected<void, DownloadError> HashingWriter::write_out(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const auto n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(DownloadError::io_errno(path_, errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, DownloadError> HashingWriter::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0 || !hasher_) return std::unexpected(DownloadError::io(path_, "the file is closed"));
  // What is buffered goes out before a piece that does not fit, which keeps the file's order. With
  // 8000 bytes held, a piece of 500 first flushes the 8000 and is then buffered alone. The buffer
  // never holds more than kWriteBuffer bytes, so the subtraction cannot wrap.
  if (bytes.size() > kWriteBuffer - buffer_.size()) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  // A piece of a full buffer's size or more skips the copy; the buffer is empty at this point.
  if (bytes.size() >= kWriteBuffer) {
    if (auto written = write_out(bytes.data(), bytes.size()); !written) return written;
  } else {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  }
  // Only the bytes the file side took count, in the order taken.
  hasher_->update(bytes);
  // Counts buffered bytes as well, so the total can be ahead of what is in the file until a flush.
  count_ += bytes.size();
  return {};
}

std::expected<void, DownloadError> HashingWriter::write(std::string_view bytes) {
  return write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<void, DownloadError> HashingWriter::flush() {
  if (buffer_.empty()) return {};
  if (fd_ < 0) return std::unexpected(DownloadError::io(path_, "the file is closed"));
  auto written = write_out(buffer_.data(), buffer_.size());
  // Cleared after a failure too: part of the bytes may already be in the file, and writing them
  // again would duplicate that part.
  buffer_.clear();
  return written;
}

// fsync covers only what the kernel has been given, so the buffer has to be flushed first.
std::expected<void, DownloadError> HashingWriter::sync() {
  if (auto flushed = flush(); !flushed) return flushed;
  if (fd_ < 0) return std::unexpected(DownloadError::io(path_, "the file is closed"));
  if (::fsync(fd_) != 0) return std::unexpected(DownloadError::io_errno(path_, errno));
  return {};
}

// Works once: the hasher is gone afterwards, so a second call returns an empty text and write()
// refuses further bytes. A failed digest also gives an empty text.
std::string HashingWriter::finish_hex() {
  if (!hasher_) return {};
  auto sum = hasher_->finish();
  hasher_.reset();
  return sum ? protocol::hex_lower(*sum) : std::string();
}

// ---- Deadlines ----

std::expected<void, std::string> Deadline::check() const {
  // Reaching the end point exactly already counts as late. The text shows whole seconds, rounded
  // down.
  if (clock_->now() < at_) return {};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(budget_).count();
  return std::unexpected(fmt::format("not finished within {}s", seconds));
}

std::expected<std::size_t, ReadError> DeadlineReader::read(std::span<std::uint8_t> buffer) {
  // Checked before each read, even when nothing remains. An inner read that is already waiting is
  // not interrupted by it.
  if (auto in_time = deadline_.check(); !in_time)
    return std::unexpected(ReadError{ReadError::Kind::TimedOut, in_time.error()});
  // A used-up allowance looks like the end of the data to the caller.
  if (remaining_ == 0 || buffer.empty()) return 0;
  const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
  auto got = inner_.read(buffer.first(ask));
  if (!got) return got;
  // The min keeps the unsigned allowance from wrapping if the inner reader reports more than it
  // was asked for.
  remaining_ -= std::min<std::uint64_t>(*got, remaining_);
  return got;
}

// Appends at most 32 bytes per call. An interrupted read is repeated, and since each repeat passes
// the deadline check again, interruptions cannot stretch it past the budget.
std::expected<std::size_t, ReadError> DeadlineReader::read_limited(std::string& out) {
  std::array<std::uint8_t, 32> scratch;
  while (true) {
    auto got = read(scratch);
    if (!got && got.error().kind == ReadError::Kind::Interrupted) continue;
    if (!got) return got;
    out.append(reinterpret_cast<const char*>(scratch.data()), *got);
    return got;
  }
}

std::expected<std::size_t, ReadError> DeadlineReader::read_buf(std::span<std::uint8_t> buffer,
                                                               std::size_t initialised) {
  // The part not yet initialised is zeroed, so the inner reader is not handed indeterminate bytes;
  // the first `initialised` bytes stay as they are.
  if (initialised < buffer.size())
    std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(initialised), buffer.end(), 0);
  return read(buffer);
}

// ---- Fetching a bundle into the cache ----

std::expected<fs::path, DownloadError> fetch_bundle_to_cache(const WholeBodyFetcher& fetcher,
                                                             const manifest::UpdateManifest& manifest,
                                                             const fs::path& cache_dir, std::string_view domain) {
  // URL and version are judged before the folder is touched or anything is fetched.
  if (auto allowed = check_bundle_url(manifest.bundle_url, domain); !allowed) return std::unexpected(allowed.error());
  if (!is_safe_bundle_version(manifest.latest_version)) {
    return std::unexpected(DownloadError::fetch("refusing bundle with non-semver version " + manifest.latest_version));
  }
  if (auto private_dir = ensure_private_dir(cache_dir); !private_dir) return std::unexpected(private_dir.error());
  const fs::path cached = bundle_cache_path(cache_dir, manifest);
  const fs::path temporary = temp_sibling_path(cached, "downloading");

  auto body = fetcher(manifest.bundle_url);
  if (!body) return std::unexpected(std::move(body.error()));
  // Hashing comes before the temporary file is created, so a mismatch leaves nothing on disk.
  const std::string got = sha256_hex(*body);
  if (!digest_eq(got, manifest.bundle_sha256)) {
    return std::unexpected(DownloadError::sha_mismatch(manifest.bundle_sha256, got));
  }

  auto fd = create_private_file(temporary);
  if (!fd) return std::unexpected(std::move(fd.error()));
  Fd file(*fd);
  const auto fail = [&](DownloadError e) -> std::expected<fs::path, DownloadError> {
    file.reset();
    remove_quietly(temporary);
    return std::unexpected(std::move(e));
  };
  std::string_view rest = *body;
  while (!rest.empty()) {
    const auto n = ::write(file.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(DownloadError::io_errno(temporary, errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // incomplete file.
  if (::fsync(file.get()) != 0) return fail(DownloadError::io_errno(temporary, errno));
  // close can report a late write error, so its result is checked. release() comes first because
  // the descriptor must not be closed a second time, by `fail` or by the destructor.
  if (::close(file.release()) != 0) return fail(DownloadError::io_errno(temporary, errno));
  // Replaces an earlier bundle of the same name in one step, so a reader sees the old file or the
  // new one.
  if (::rename(temporary.c_str(), cached.c_str()) != 0) return fail(DownloadError::io_errno(cached, errno));
  return cached;
}

// ---- Downloading one file ----

std::expected<fs::path, DownloadError> download_file(const StreamingSource& source, std::string_view url,
                                                     std::string_view expected_sha256,
                                                     std::optional<std::uint64_t> expected_size, const fs::path& target,
                                                     std::uint64_t cap, const UrlGuard& guard,
                                                     const std::atomic<bool>& cancel) {
  struct stat st {};
  // lstat also finds a dangling link; the stat in cached_file_matches then fails and the link is
  // reported as an error instead of being replaced.
  if (::lstat(target.c_str(), &st) == 0) {
    auto matches = cached_file_matches(target, expected_sha256, expected_size);
    if (!matches) return std::unexpected(std::move(matches.error()));
    // A match ends the call before the guard and the network are used. A file that does not match
    // stays in place until the final rename replaces it.
    if (*matches) return target;
  } else if (errno != ENOENT) {
    return std::unexpected(DownloadError::io_errno(target, errno));
  }
  if (guard) {
    if (auto allowed = guard(url); !allowed) return std::unexpected(std::move(allowed.error()));
  }
  const fs::path parent = target.parent_path();
  if (parent.empty()) return std::unexpected(DownloadError::fetch("no parent dir for " + target.string()));
  if (auto made = make_dirs(parent); !made) return std::unexpected(DownloadError::io(parent, made.error().error));

  const fs::path temporary = temp_sibling_path(target, "downloading");
  auto fd = create_private_file(temporary);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // The writer owns the descriptor from here on; the name on disk still has to be removed by
  // `fail`.
  HashingWriter writer(*fd, temporary);
  const auto fail = [&](DownloadError e) -> std::expected<fs::path, DownloadError> {
    writer.close();
    remove_quietly(temporary);
    return std::unexpected(std::move(e));
  };

  // The smaller of declared size and cap: 500 declared under a cap of 1000 gives 500, while 2000
  // declared gives 1000.
  const std::uint64_t limit = expected_size && *expected_size <= cap ? *expected_size : cap;
  if (auto streamed = source(url, writer, limit, cancel); !streamed) return fail(std::move(streamed.error()));
  // Catches a cancel that came after the source had already finished successfully.
  if (cancel.load(std::memory_order_acquire)) return fail(DownloadError::fetch("download cancelled"));
  // The digest can be taken before the flush because the writer hashes bytes as it accepts them,
  // not as they reach the file.
  const std::string got = writer.finish_hex();
  if (auto flushed = writer.flush(); !flushed) return fail(std::move(flushed.error()));
  // Checked before the digest so that a short transfer is reported with both byte counts.
  if (expected_size && writer.bytes_written() != *expected_size) {
    return fail(DownloadError::sha_mismatch(fmt::format("{} ({} bytes)", expected_sha256, *expected_size),
                                            fmt::format("{} ({} bytes)", got, writer.bytes_written())));
  }
  if (!digest_eq(got, expected_sha256)) return fail(DownloadError::sha_mismatch(std::string(expected_sha256), got));
  if (auto synced = writer.sync(); !synced) return fail(std::move(synced.error()));
  // The rename is the last step, after sync and close; the writer's destructor then finds nothing
  // left to close.
  writer.close();
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(DownloadError::io_errno(target, errno));
  return target;
}

// ---- BundleFetcher ----

BundleFetcher::BundleFetcher(FetcherOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = &runtime::steady_clock();
  if (!options_.make_client)
    options_.make_client = [](http::ClientOptions o) { return http::Client::create(std::move(o)); };
}

// The client is built on first use, under the lock, so concurrent first calls build one. A failed
// attempt is not remembered and the next call tries again. The pointer leads into this object and
// must not outlive it.
std::expected<const http::Client*, DownloadError> BundleFetcher::client() {
  std::lock_guard lock(mutex_);
  if (!client_) {
    auto made = options_.make_client(
        {.user_agent = "scrivanta-plexod", .ca_file = options_.ca_file, .resolve = options_.resolve});
    if (!made) return std::unexpected(DownloadError::fetch("build http client: " + made.error().display()));
    client_.emplace(std::move(*made));
  }
  return &*client_;
}

http::Request BundleFetcher::request(std::string_view url) const {
  http::Request request{.method = http::Method::Get, .url = std::string(url)};
  request.max_redirects = 16;  // the redirect rule stops the chain first
  // The domain is captured by value, so the hook does not refer back to the fetcher.
  request.redirect_hook = [domain = options_.update_domain](std::span<const std::string> requested,
                                                            std::string_view target) {
    return redirect_policy(requested, target, domain);
  };
  request.connect_timeout = kClientTimeout;
  request.stall_timeout = kClientTimeout;
  request.total_timeout = std::chrono::milliseconds(0);  // the body deadline bounds the whole call
  return request;
}

namespace {

// Takes only a plain number of seconds: "120" gives 120, while a date, trailing characters or a
// number beyond 64 bits give none.
std::optional<std::uint64_t> retry_after_seconds(const http::Response& response) {
  const auto value = response.header("Retry-After");
  if (!value) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), seconds);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return seconds;
}

}  // namespace

std::expected<std::string, DownloadError> BundleFetcher::fetch(std::string_view url) {
  if (auto allowed = check_bundle_url(url, options_.update_domain); !allowed) return std::unexpected(allowed.error());
  // The budget starts here, so building the client counts against it as well.
  const Deadline deadline(*options_.clock, kBodyBudget);
  auto client = this->client();
  if (!client) return std::unexpected(std::move(client.error()));
  const std::string shown = url_for_display(url);

  std::string body;
  bool over = false;
  std::optional<std::string> read_failure;
  http::Request request = this->request(url);
  // One byte more than allowed is let through, so that the sink can tell a body of exactly the
  // maximum from a longer one and set `over` itself.
  request.body_limit = kMaxBundleBytes + 1;
  request.body_sink = [&](std::string_view piece) -> std::expected<void, std::string> {
    if (auto in_time = deadline.check(); !in_time) {
      read_failure = in_time.error();
      return std::unexpected(in_time.error());
    }
    // At least 1, because the sink refuses as soon as the body passes the maximum; only the byte
    // that proves the excess is kept.
    const auto room = static_cast<std::size_t>(kMaxBundleBytes + 1 - body.size());
    body.append(piece.substr(0, room));
    if (body.size() > kMaxBundleBytes) {
      over = true;
      return std::unexpected(std::string("body over the limit"));
    }
    return {};
  };
  auto response = (*client)->perform(request);
  const auto too_large = [&] {
    return DownloadError::fetch(fmt::format("bundle exceeds maximum size ({} bytes): {}", kMaxBundleBytes, shown));
  };
  // The sink's own reasons go first: after a refusal the client's response would not say as
  // precisely what happened.
  if (over) return std::unexpected(too_large());
  if (read_failure) return std::unexpected(DownloadError::fetch(fmt::format("read body {}: {}", shown, *read_failure)));
  if (!response) {
    if (response.error().kind == http::HttpError::Kind::TooLarge) return std::unexpected(too_large());
    // Bytes received mean the failure came while reading the body; a refused redirect belongs to
    // the request whatever had arrived.
    const bool in_body = !body.empty() && response.error().kind != http::HttpError::Kind::RedirectRefused;
    return std::unexpected(DownloadError::fetch(
        fmt::format("{} {}: {}", in_body ? "read body" : "GET", shown, response.error().display())));
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(DownloadError::fetch(fmt::format("GET {}: HTTP status {}", shown, response->status)));
  }
  return body;
}

// Only redirects are checked against the domain here. The first URL is left to the guard that
// download_file runs before calling its source.
std::expected<void, DownloadError> BundleFetcher::stream(std::string_view url, HashingWriter& writer,
                                                         std::uint64_t limit, const std::atomic<bool>& cancel) {
  const Deadline deadline(*options_.clock, kBodyBudget);
  auto client = this->client();
  if (!client) return std::unexpected(std::move(client.error()));
  std::optional<DownloadError> failure;
  http::Request request = this->request(url);
  request.body_limit = limit;
  request.cancel_flag = &cancel;
  request.body_sink = [&](std::string_view piece) -> std::expected<void, std::string> {
    // Runs only when a piece arrives; a connection that goes silent is left to the stall timeout.
    if (auto in_time = deadline.check(); !in_time) {
      failure = DownloadError::fetch(fmt::format("read body {}: {}", url_for_display(url), in_time.error()));
      return std::unexpected(in_time.error());
    }
    if (auto written = writer.write(piece); !written) {
      failure = written.error();
      return std::unexpected(written.error().display());
    }
    return {};
  };
  auto response = (*client)->perform(request);
  // A failure noted by the sink, such as a full disk, is returned as it was instead of as the
  // client's general error.
  if (failure) return std::unexpected(std::move(*failure));
  if (!response) {
    switch (response.error().kind) {
      case http::HttpError::Kind::Cancelled: return std::unexpected(DownloadError::fetch("download cancelled"));
      case http::HttpError::Kind::TooLarge: return std::unexpected(DownloadError::too_large(limit));
      default:
        return std::unexpected(
            DownloadError::fetch(fmt::format("GET {}: {}", url_for_display(url), response.error().display())));
    }
  }
  if (response->status < 200 || response->status > 299) {
    // The status and any Retry-After stay separate fields here, so a caller can plan another
    // attempt.
    return std::unexpected(
        DownloadError::http(static_cast<std::uint16_t>(response->status), retry_after_seconds(*response)));
  }
  return {};
}

}  // namespace scrivanta::update_orchestrator::download

namespace scrivanta::update_orchestrator::drafting_offline {

void FileClaimRegistry::claim(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  // A linear search; a path claimed again raises its count instead of getting a second entry.
  for (auto& [held, count] : entries_) {
    if (held == path) {
      ++count;
      return;
    }
  }
  entries_.emplace_back(path, 1);
}

void FileClaimRegistry::release(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == path) {  // compared as paths, component by component
      // The entry goes away with its last claim, so count() answers none and not zero. Releasing
      // an unknown path does nothing.
      if (--it->second == 0) entries_.erase(it);
      return;
    }
  }
}

std::optional<std::size_t> FileClaimRegistry::count(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  for (const auto& [held, count] : entries_) {
    if (held == path) return count;
  }
  return std::nullopt;
}

// True means the file was kept because at least two claims hold it; one claim, usually the
// caller's own, does not protect it. The lock is held across the unlink so that no new claim can
// slip in between. Claims stay as they are, and false does not tell whether a file was there.
bool FileClaimRegistry::remove_unless_shared(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  for (const auto& [held, count] : entries_) {
    if (held == path && count >= 2) return true;
  }
  ::unlink(path.c_str());
  return false;
}

bool FileClaims::holds(const std::filesystem::path& path) const {
  return std::find(held_.begin(), held_.end(), path) != held_.end();
}

// A path claimed twice is listed twice, which drop() matches with two releases.
void FileClaims::claim(const std::filesystem::path& path) {
  registry_->claim(path);
  held_.push_back(path);
}

// The end flag is set before the claims are released, so whoever sees a claim gone under the
// registry's lock can also see the flag. The list is cleared, so a second drop releases nothing
// more.
void FileClaims::drop() {
  if (ended_) ended_->store(true, std::memory_order_release);
  for (const auto& path : held_) registry_->release(path);
  held_.clear();
}

}  // namespace scrivanta::update_orchestrator::drafting_offline
