#pragma once
// Whole-file replacement through a temporary sibling: readers see the old or the new content,
// never a mix.

#include <expected>
#include <filesystem>
#include <string_view>

#include "scrivanta/platform/io_error.hpp"

namespace scrivanta::platform {

enum class FileVisibility {
  Private,  // created 0600
  Shared,   // created 0666 less the umask
};

// Writes `bytes` to "<name>.tmp.<pid>.<n>" beside `target`, flushes it and renames it over the
// target. The folder must exist. On failure the target is untouched and the temporary removed.
std::expected<void, IoError> write_atomically(const std::filesystem::path& target, std::string_view bytes,
                                              FileVisibility visibility);

// "<name>.tmp.<pid>.<n>" with a counter of its own, for writers that write and flush the
// temporary file themselves. No file-system access.
std::filesystem::path temp_sibling_path(const std::filesystem::path& target);

// Flushes the folder holding `path` so that a rename into it is durable; never fails.
void sync_parent_dir(const std::filesystem::path& path);

// Writes all bytes to an open descriptor, retrying interrupted and short writes.
std::expected<void, IoError> write_all(int fd, std::string_view bytes);

}  // namespace scrivanta::platform
