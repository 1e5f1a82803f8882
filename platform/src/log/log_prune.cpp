#include "scrivanta/platform/log/log_prune.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace scrivanta::platform {

std::optional<DirListing> DirListing::open(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  return DirListing(dir);
}

DirListing::~DirListing() {
  if (dir_ != nullptr) ::closedir(dir_);
}

std::optional<std::string> next_readable_entry(DirListing& listing) {
  while (listing.dir_ != nullptr) {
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
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
    if (mtime_ns < cutoff_ns && ::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace scrivanta::platform
