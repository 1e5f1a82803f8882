#pragma once
// Reading a whole file into memory, the one way every stored file of ours is read.
//
// POSIX calls rather than streams, so that a folder or an unreadable file at the path is an error
// value with its kind (NotFound tells a missing file apart) and the OS text, where a stream would
// throw or report nothing useful.
//
//   auto bytes = read_whole_file(path);
//   if (!bytes && bytes.error().kind == IoErrorKind::NotFound) { /* no file yet */ }

#include <expected>
#include <filesystem>
#include <string>

#include "scrivanta/platform/io_error.hpp"

namespace scrivanta::platform {

// The file's bytes, read to its end (interrupted reads are resumed).
std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path);

}  // namespace scrivanta::platform
