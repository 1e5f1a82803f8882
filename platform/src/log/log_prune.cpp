/*
 * Lists a log folder and deletes files from it, either those past the retention age or the oldest
 * until the total fits a size limit. Both ways look at regular files directly in the folder and do
 * not check names, so the folder must hold only logs.
 */
#include "scrivanta/platform/log/log_prune.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace scrivanta::platform {

std::optional<DirListing> DirListing::open(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  return DirListing(dir);
}

DirListing::~DirListing() {
  // Null once next_readable_entry has reached the end and closed it, so it is not closed twice.
  if (dir_ != nullptr) ::closedir(dir_);
}

std::optional<std::string> next_readable_entry(DirListing& listing) {
  while (listing.dir_ != nullptr) {
    // readdir returns null both at the end and on failure, and sets errno only on failure, so an
    // old value must be cleared first.
    errno = 0;
    const dirent* entry = ::readdir(listing.dir_);
    if (entry == nullptr) {
      if (errno != 0) continue;  // an entry that could not be read: try the next one
      ::closedir(listing.dir_);
      listing.dir_ = nullptr;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    return std::string(entry->d_name);
  }
  return std::nullopt;
}

std::size_t prune_old_logs(const std::filesystem::path& folder, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto cutoff_ns = duration_cast<nanoseconds>((now - kLogRetention).time_since_epoch()).count();
  auto listing = DirListing::open(folder);
  if (!listing) return 0;
  std::size_t removed = 0;
  while (auto name = next_readable_entry(*listing)) {
    const std::filesystem::path path = folder / *name;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is skipped, whatever it points to.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
    // A file exactly at the cutoff stays.
    if (mtime_ns < cutoff_ns && ::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

// With files of 40, 30 and 50 bytes, oldest first, and a limit of 100, removing the first leaves
// 80 and ends the work.
std::size_t prune_logs_past_size(const std::filesystem::path& folder, std::uint64_t limit_bytes,
                                 const std::filesystem::path& keep) {
  struct File {
    std::filesystem::path path;
    long long mtime_ns;
    std::uint64_t size;
  };
  auto listing = DirListing::open(folder);
  if (!listing) return 0;
  std::vector<File> files;
  std::uint64_t total = 0;
  while (auto name = next_readable_entry(*listing)) {
    std::filesystem::path path = folder / *name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
    total += static_cast<std::uint64_t>(st.st_size);
    files.push_back({std::move(path), mtime_ns, static_cast<std::uint64_t>(st.st_size)});
  }
  if (total <= limit_bytes) return 0;
  // Oldest first; files of one instant in name order, which is the order the writer made them.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
    return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : a.path.native() < b.path.native();
  });
  std::size_t removed = 0;
  for (const File& file : files) {
    if (total <= limit_bytes) break;
    // Its size still counts, so the folder may stay over the limit. Paths are compared as written,
    // so `keep` must be built from the same `folder`.
    if (!keep.empty() && file.path == keep) continue;
    // A file that cannot be removed still counts, and the next oldest is tried.
    if (::unlink(file.path.c_str()) == 0) {
      total -= file.size;
      ++removed;
    }
  }
  return removed;
}

}  // namespace scrivanta::platform
