#pragma once
// Semantic Versioning 2.0.0 versions and the two-comparator requirements of the handshake.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace scrivanta::protocol {

struct SemVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build metadata identifiers

  // "1.0.1", "1.0.1-beta.1+local".
  std::string text() const;
};

// MAJOR.MINOR.PATCH without leading zeros, optional "-pre" and "+build"; nothing around it.
std::expected<SemVersion, std::string> parse_semver(std::string_view text);

// Precedence of two versions, build metadata ignored: <0, 0 or >0.
int compare_precedence(const SemVersion& a, const SemVersion& b);

struct SemComparator {
  enum class Op : std::uint8_t { Exact, Greater, GreaterEq, Less, LessEq };
  Op op = Op::Exact;
  SemVersion version;
};

// Comparators separated by commas, each an operator (=, >, >=, <, <=) and a full version.
std::expected<std::vector<SemComparator>, std::string> parse_requirement(std::string_view text);

// Every comparator holds; a pre-release version matches only when a comparator names the same
// major.minor.patch with a pre-release of its own.
bool requirement_matches(const std::vector<SemComparator>& requirement, const SemVersion& version);

}  // namespace scrivanta::protocol
