/*
 * Hands out partition names and mount points one at a time, on demand. DiskListing owns the open
 * directory stream, PartitionNames draws entries from it and keeps those that are partitions, and
 * MountPointsOf looks names up in a mount table. An empty optional or a null pointer marks the
 * end.
 */
#include "scrivanta/platform/os/partitions.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "utf8_text.hpp"

namespace scrivanta::platform::usb_mounts {

std::expected<DiskListing, IoError> DiskListing::open(const std::filesystem::path& disk_dir) {
  DIR* dir = ::opendir(disk_dir.c_str());
  if (!dir) return std::unexpected(IoError::from_errno(errno));
  return DiskListing(disk_dir, dir);
}

DiskListing::DiskListing(DiskListing&& other) noexcept : folder_(std::move(other.folder_)), dir_(other.dir_) {
  // Leaves one owner for the stream, so that it is closed once. A moved-from listing reports its
  // end at once.
  other.dir_ = nullptr;
}

DiskListing& DiskListing::operator=(DiskListing&& other) noexcept {
  if (this != &other) {
    // The stream held until now has no other owner and would leak if it were overwritten unclosed.
    if (dir_) ::closedir(dir_);
    folder_ = std::move(other.folder_);
    dir_ = other.dir_;
    other.dir_ = nullptr;
  }
  return *this;
}

DiskListing::~DiskListing() {
  if (dir_) ::closedir(dir_);
}

std::optional<std::string> DiskListing::next_entry() {
  if (!dir_) return std::nullopt;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir_);
    if (!entry) return std::nullopt;  // the end, or a listing that cannot go on
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    return std::string(name);
  }
}

std::optional<std::string> PartitionNames::next() {
  while (!ended_) {
    auto name = listing_->next_entry();
    if (!name) {
      // Remembered so that later calls return empty without reading the stream again.
      ended_ = true;
      break;
    }
    const std::filesystem::path marker = listing_->folder() / *name / "partition";
    struct stat st {};
    // stat follows links, so a link to a regular file counts too. A failed stat skips just this
    // entry.
    if (::stat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!utf8::is_valid(*name)) continue;
    return name;
  }
  return std::nullopt;
}

const std::string* MountPointsOf::next() {
  while (at_ < names_.size()) {
    // The index moves on before the result is known, so the next call starts at the following name
    // whether or not this one was mounted.
    auto it = table_->find("/dev/" + names_[at_++]);
    // Points into the table, not to a copy, so it must not outlive that table entry.
    if (it != table_->end()) return &it->second;
  }
  return nullptr;
}

}  // namespace scrivanta::platform::usb_mounts
