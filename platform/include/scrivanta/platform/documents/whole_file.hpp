#pragma once
// Reading a whole file into memory, the one way every stored file of ours is read.
//
// POSIX calls rather than streams, so that a folder or an unreadable file at the path is an error
// value with its kind (NotFound tells a missing file apart) and the OS text, where a stream would
// throw or report nothing useful.
//
//   auto bytes = read_whole_file(path);
//   if (!bytes && bytes.error().kind == IoErrorKind::NotFound) { /* no file yet */ }

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include "scrivanta/platform/io_error.hpp"

namespace scrivanta::platform {

// The file's bytes, read to its end (interrupted reads are resumed).
std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path);

// The same read stopped after the first `most` bytes, for a file of which only a short start is
// of use (a sysfs attribute, a small configuration file of the desktop's): a huge file at the
// path costs no more than that.
std::expected<std::string, IoError> read_file_head(const std::filesystem::path& path, std::size_t most);

}  // namespace scrivanta::platform
