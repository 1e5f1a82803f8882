/*
 * Keeps a file that can't be used under a new name beside it, then replaces or removes the
 * original. The original is touched only once the kept file exists, so a failure to keep it leaves
 * it where it was. A success is logged and returns the path of the kept file.
 */
#include "scrivanta/platform/documents/set_aside.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "scrivanta/platform/documents/atomic_write.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/try.hpp"
#include "stores/file_names.hpp"

namespace scrivanta::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "scrivanta_platform::malformed";
constexpr std::string_view kKeepFailed = "it can\u2019t be used, and keeping it aside failed";
constexpr std::string_view kReplaceFailed = "it can\u2019t be used, and replacing it failed";

enum class CopyResult { Done, Exists };

// The copy is private whatever the original's mode: it may hold a secret that is not readable
// by others in its original place.
std::expected<CopyResult, IoError> copy_to(const std::string& content, const fs::path& candidate) {
  // O_EXCL makes the creation itself the test for a free name, so a file kept earlier, or by a
  // concurrent caller, is not overwritten.
  const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return CopyResult::Exists;
    return std::unexpected(IoError::from_errno(errno));
  }
  if (auto w = write_all(fd, content); !w) {
    ::close(fd);
    return std::unexpected(w.error());
  }
  // Synced before returning, because the original is replaced or removed next and this may then be
  // the only copy.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(e));
    }
  }
  ::close(fd);
  return CopyResult::Done;
}

std::expected<fs::path, IoError> keep_aside(const fs::path& path) {
  std::optional<std::string> content;  // read once, only when a link fails
  for (int n = 1; n <= kSetAsideCandidates; ++n) {
    const fs::path candidate = set_aside_candidate(path, n);
    // A hard link keeps the file without copying and fails with EEXIST if the name is taken. After
    // another failure, such as a file system without hard links, the content is copied to the same
    // candidate name instead.
    if (::link(path.c_str(), candidate.c_str()) == 0) return candidate;
    if (errno == EEXIST) continue;
    if (!content) {
      auto read = SCRIVANTA_TRY(read_whole_file(path));
      content = std::move(read);
    }
    auto copied = SCRIVANTA_TRY(copy_to(*content, candidate));
    if (copied == CopyResult::Done) return candidate;
  }
  return std::unexpected(
      IoError::custom(IoErrorKind::AlreadyExists, fmt::format("too many files set aside beside {}", path.native())));
}

}  // namespace

fs::path set_aside_candidate(const fs::path& path, int n) {
  fs::path candidate = path;
  // For app.json, n = 1 gives app.json.malformed and n = 2 gives app.json.malformed-2.
  candidate += n == 1 ? std::string(".malformed") : fmt::format(".malformed-{}", n);
  return candidate;
}

std::expected<fs::path, IoError> set_aside_and_rebuild(const fs::path& path, std::string_view problem,
                                                       std::optional<std::string_view> replacement) {
  if (!detail::split_file_name(path)) return std::unexpected(detail::names_no_file(path));
  auto aside = keep_aside(path);
  if (!aside) return std::unexpected(aside.error().wrapped(kKeepFailed));
  if (replacement) {
    // The kept name may be a hard link to the very same inode. The replacement comes in by rename,
    // which leaves that inode alone; writing into the file in place would change the kept one as
    // well.
    if (auto w = write_atomically(path, *replacement, FileVisibility::Private); !w) {
      return std::unexpected(w.error().wrapped(kReplaceFailed));
    }
  } else if (::unlink(path.c_str()) != 0) {
    const IoError e = IoError::from_errno(errno);
    return std::unexpected(
        e.wrapped(fmt::format("it can\u2019t be used, and removing it once kept as {} failed", aside->native())));
  }
  log_event(LogLevel::Warn, kLogTarget, "a file Plexo couldn't use was set aside and rebuilt",
            {{"file", path.native()}, {"aside", aside->native()}, {"problem", std::string(problem)}});
  return *aside;
}

}  // namespace scrivanta::platform
