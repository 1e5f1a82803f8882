/*
 * Turns text or a single character into a quoted form for debug output, in which invisible
 * characters and broken UTF-8 show as escapes. debug_quoted decodes character by character and
 * debug_quoted_char takes one directly; both pass it to append_escaped, which asks
 * is_debug_printable whether it may stand as it is.
 */
#include "scrivanta/protocol/utf8_debug.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::protocol {

namespace {

// Characters written escaped: control (Cc), format (Cf), separators other than U+0020 (Zs, Zl, Zp),
// private use (Co), non-characters, and combining marks that would attach to the quote or the
// previous escape. Ranges are inclusive and sorted.
constexpr std::pair<char32_t, char32_t> kEscaped[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0300, 0x036F},   {0x0483, 0x0489},
    {0x0591, 0x05BD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x20D0, 0x20F0},
    {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

// in_char tells which quote encloses the output, and only that one is escaped: '"' stays bare
// between single quotes, and "'" between double quotes.
void append_escaped(std::string& out, char32_t c, bool in_char) {
  switch (c) {
    case U'"': out += in_char ? "\"" : "\\\""; return;
    case U'\'': out += in_char ? "\\'" : "'"; return;
    case U'\\': out += "\\\\"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    case U'\0': out += "\\0"; return;
    default: break;
  }
  if (is_debug_printable(c)) {
    append_utf8(out, c);
  } else {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  }
}

}  // namespace

bool is_debug_printable(char32_t c) {
  if (c > 0x10FFFF) return false;
  // Plane-by-plane non-characters: U+xFFFE and U+xFFFF.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  // Finds the first range that starts after c; the range before it is the only one that can hold
  // c. For U+00A9 that is 0x7F to 0xA0, which ends earlier, so the character is printable.
  auto it = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), c,
                             [](char32_t v, const std::pair<char32_t, char32_t>& r) { return v < r.first; });
  if (it == std::begin(kEscaped)) return true;
  --it;
  return c > it->second;
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    if (auto decoded = decode_utf8_char(text)) {
      append_escaped(out, decoded->first, false);
      text.remove_prefix(decoded->second);
    } else {
      // A byte that starts no valid sequence is written alone, as \xFF for instance, and decoding
      // resumes at the next byte, so the loop always advances.
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
    }
  }
  out.push_back('"');
  return out;
}

std::string debug_quoted_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, true);
  out.push_back('\'');
  return out;
}

}  // namespace scrivanta::protocol
