#pragma once

// Stand-ins for the shared text checks while they are being written elsewhere in the driver; each
// gives the same answer the shared one will.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::drafting_driver::local {

// The longest prefix of at most 64 bytes that ends on a UTF-8 character boundary.
inline std::string clip_text_64(std::string_view text) {
  if (text.size() <= 64) return std::string(text);
  std::size_t end = 64;
  // Back up over continuation bytes (10xxxxxx) to the start of the character that would be cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// A device name: trimmed of white space, 1 to 192 bytes, no control characters (below U+0020,
// U+007F to U+009F).
inline std::optional<std::string> device_name_check(std::string_view text) {
  std::string_view trimmed = protocol::trim_unicode_white_space_end(protocol::trim_unicode_white_space_start(text));
  if (trimmed.empty() || trimmed.size() > 192) return std::nullopt;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const auto c = static_cast<unsigned char>(trimmed[i]);
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    // U+0080 to U+009F are the two bytes 0xC2 0x80..0x9F.
    if (c == 0xC2 && i + 1 < trimmed.size() && static_cast<unsigned char>(trimmed[i + 1]) <= 0x9F) return std::nullopt;
  }
  return std::string(trimmed);
}

// A firmware version text: trimmed, 1 to 64 bytes of printable ASCII without the space.
inline std::optional<std::string> firmware_version_check(std::string_view text) {
  std::string_view trimmed = protocol::trim_unicode_white_space_end(protocol::trim_unicode_white_space_start(text));
  if (trimmed.empty() || trimmed.size() > 64) return std::nullopt;
  for (char ch : trimmed) {
    if (ch < 0x21 || ch > 0x7E) return std::nullopt;
  }
  return std::string(trimmed);
}

}  // namespace scrivanta::drafting_driver::local
