#pragma once
// File-name helpers with one rule for "names no file": an empty path, a root, or a path whose
// last component is "..".

#include <filesystem>
#include <optional>
#include <string>

#include "scrivanta/platform/io_error.hpp"

namespace scrivanta::platform::detail {

struct NamedPath {
  std::filesystem::path parent;  // empty when the path has no folder part
  std::string name;
};

std::optional<NamedPath> split_file_name(const std::filesystem::path& path);

// "<path> names no file", kind invalid input.
IoError names_no_file(const std::filesystem::path& path);

}  // namespace scrivanta::platform::detail
