#pragma once
// Keeping an unusable file beside itself ("<name>.malformed", then "-2" to "-1000") before a
// fresh file takes its place. The caller holds the file's sibling lock.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "scrivanta/platform/io_error.hpp"

namespace scrivanta::platform {

inline constexpr int kSetAsideCandidates = 1000;

// The n-th set-aside name (1 gives "<name>.malformed", n >= 2 gives "<name>.malformed-<n>").
std::filesystem::path set_aside_candidate(const std::filesystem::path& path, int n);

// Hard-links (or, where links fail, copies with mode 0600) the file to the first free candidate,
// then writes `replacement` privately and atomically in its place, or removes the file when there
// is none. Logs one WARN and returns the set-aside path.
std::expected<std::filesystem::path, IoError> set_aside_and_rebuild(const std::filesystem::path& path,
                                                                    std::string_view problem,
                                                                    std::optional<std::string_view> replacement);

}  // namespace scrivanta::platform
