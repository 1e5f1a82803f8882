#include "scrivanta/protocol/trace_id.hpp"

#include <algorithm>
#include <array>

#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::protocol {

namespace {

constexpr std::size_t kTraceIdLength = 32;
constexpr std::size_t kTraceparentLength = 55;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_hex(std::string_view text) { return std::all_of(text.begin(), text.end(), is_hex_digit); }

std::optional<std::string_view> traceparent_trace_id(std::string_view text) {
  std::array<std::string_view, 4> parts;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const auto dash = text.find('-', start);
    const auto part = text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (count == parts.size()) return std::nullopt;
    parts[count++] = part;
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (count != 4) return std::nullopt;
  if (parts[0].size() != 2 || parts[1].size() != 32 || parts[2].size() != 16 || parts[3].size() != 2) {
    return std::nullopt;
  }
  // The other fields only have to be well formed: any version, parent id and flags are accepted.
  if (!all_hex(parts[0]) || !all_hex(parts[2]) || !all_hex(parts[3])) return std::nullopt;
  return parts[1];
}

}  // namespace

std::optional<std::string> parse_trace_id(std::string_view text) {
  text = trim_unicode_white_space(text);
  std::string_view id;
  if (text.size() == kTraceIdLength) {
    id = text;
  } else if (text.size() == kTraceparentLength) {
    auto part = traceparent_trace_id(text);
    if (!part) return std::nullopt;
    id = *part;
  } else {
    return std::nullopt;
  }
  if (!all_hex(id)) return std::nullopt;
  std::string out(id);
  bool any_non_zero = false;
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (c != '0') any_non_zero = true;
  }
  if (!any_non_zero) return std::nullopt;
  return out;
}

}  // namespace scrivanta::protocol
