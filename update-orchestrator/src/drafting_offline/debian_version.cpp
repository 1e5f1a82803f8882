#include "scrivanta/update_orchestrator/drafting_offline/debian_version.hpp"

#include <limits>

namespace scrivanta::update_orchestrator::drafting_offline {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The weight of the byte at `i` in a non-digit stretch: the end and digits weigh 0, "~" less,
// letters their own value and every other byte more than any letter.
int weight(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const char c = s[i];
  if (is_digit(c)) return 0;
  if (c == '~') return -1;
  const int value = static_cast<unsigned char>(c);
  return is_letter(c) ? value : value + 256;
}

}  // namespace

DebianVersion parse_debian_version(std::string_view text) {
  DebianVersion version;
  std::string_view rest = text;
  if (const auto colon = text.find(':'); colon != std::string_view::npos && colon > 0) {
    const std::string_view epoch = text.substr(0, colon);
    bool digits = true;
    for (const char c : epoch) digits = digits && is_digit(c);
    if (digits) {
      constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
      std::uint64_t value = 0;
      for (const char c : epoch) {
        const auto d = static_cast<std::uint64_t>(c - '0');
        value = value > (kMax - d) / 10 ? kMax : value * 10 + d;
      }
      version.epoch = value;
      rest = text.substr(colon + 1);
    }
  }
  if (const auto dash = rest.rfind('-'); dash != std::string_view::npos) {
    version.upstream = rest.substr(0, dash);
    version.revision = rest.substr(dash + 1);
  } else {
    version.upstream = rest;
  }
  return version;
}

VersionOrder compare_version_part(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() || j < b.size()) {
    while ((i < a.size() && !is_digit(a[i])) || (j < b.size() && !is_digit(b[j]))) {
      const int wa = weight(a, i);
      const int wb = weight(b, j);
      if (wa != wb) return wa < wb ? VersionOrder::Less : VersionOrder::Greater;
      if (i < a.size() && !is_digit(a[i])) ++i;
      if (j < b.size() && !is_digit(b[j])) ++j;
    }
    while (i < a.size() && a[i] == '0') ++i;
    while (j < b.size() && b[j] == '0') ++j;
    int first_difference = 0;
    while (i < a.size() && is_digit(a[i]) && j < b.size() && is_digit(b[j])) {
      if (first_difference == 0) first_difference = a[i] - b[j];
      ++i;
      ++j;
    }
    if (i < a.size() && is_digit(a[i])) return VersionOrder::Greater;
    if (j < b.size() && is_digit(b[j])) return VersionOrder::Less;
    if (first_difference != 0) return first_difference < 0 ? VersionOrder::Less : VersionOrder::Greater;
  }
  return VersionOrder::Equal;
}

VersionOrder compare_debian_versions(const DebianVersion& a, const DebianVersion& b) {
  if (a.epoch != b.epoch) return a.epoch < b.epoch ? VersionOrder::Less : VersionOrder::Greater;
  if (const auto upstream = compare_version_part(a.upstream, b.upstream); upstream != VersionOrder::Equal)
    return upstream;
  return compare_version_part(a.revision, b.revision);
}

bool debian_version_is_newer(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || !is_digit(a.front()) || !is_digit(b.front())) return false;
  return compare_debian_versions(parse_debian_version(a), parse_debian_version(b)) == VersionOrder::Greater;
}

}  // namespace scrivanta::update_orchestrator::drafting_offline
