#pragma once
// Removal of aged files from the logs folder.

#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace scrivanta::platform {

inline constexpr std::chrono::seconds kLogRetention{1'209'600};  // 14 days
// What the logs folder may take on the disk, and what one log file may grow to before the next
// lines go to a new one: a client that makes the service log a line per call must not be able to
// fill the disk within the retention.
inline constexpr std::uint64_t kLogFolderLimitBytes = 256ull << 20;
inline constexpr std::uint64_t kLogFileLimitBytes = 32ull << 20;

// An open folder listing that skips entries it cannot read and "." and "..".
class DirListing {
 public:
  static std::optional<DirListing> open(const std::filesystem::path& folder);
  DirListing(DirListing&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
  DirListing& operator=(DirListing&&) = delete;
  DirListing(const DirListing&) = delete;
  ~DirListing();

 private:
  explicit DirListing(DIR* dir) : dir_(dir) {}
  friend std::optional<std::string> next_readable_entry(DirListing& listing);
  DIR* dir_;
};

// The next entry's name; nothing at the end of the listing (and on every later call).
std::optional<std::string> next_readable_entry(DirListing& listing);

// Removes every regular file (symbolic links and folders are left alone, sub-folders are not
// entered) whose modification time is earlier than `now` less the retention; returns the number
// removed. An unreadable folder gives 0.
std::size_t prune_old_logs(const std::filesystem::path& logs_folder,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Removes regular files of the folder (as prune_old_logs picks them), oldest modification first,
// until the rest take at most `limit_bytes`; `keep` (the file being written) is never removed.
// Returns the number removed; an unreadable folder gives 0.
std::size_t prune_logs_past_size(const std::filesystem::path& logs_folder, std::uint64_t limit_bytes,
                                 const std::filesystem::path& keep = {});

}  // namespace scrivanta::platform
