#pragma once
// Debian package version order: epoch, upstream version, revision, compared the way the
// package tools compare them ("~" sorts before everything, even the end of a text).
//
//   debian_version_is_newer("1:1.0", "2.0");   // true: the epoch decides first

#include <cstdint>
#include <string_view>

namespace scrivanta::update_orchestrator::drafting_offline {

// A version text split into its three parts, borrowed from the text.
struct DebianVersion {
  std::uint64_t epoch = 0;  // 0 when the text has none; too large a value saturates
  std::string_view upstream;
  std::string_view revision;  // empty when the text has none
  friend bool operator==(const DebianVersion&, const DebianVersion&) = default;
};

enum class VersionOrder { Less, Equal, Greater };

// Never fails: a text without a valid epoch keeps its ":" in the upstream part.
DebianVersion parse_debian_version(std::string_view text);

// Orders two upstream parts, or two revision parts.
VersionOrder compare_version_part(std::string_view a, std::string_view b);

// Orders two whole parsed versions: epoch, then upstream, then revision.
VersionOrder compare_debian_versions(const DebianVersion& a, const DebianVersion& b);

// Whether `a` orders strictly after `b`; false whenever either text is empty or does not begin
// with an ASCII digit.
bool debian_version_is_newer(std::string_view a, std::string_view b);

}  // namespace scrivanta::update_orchestrator::drafting_offline
