#pragma once

// Stand-ins for the shared text checks while they are being written elsewhere in the driver; each
// gives the same answer the shared one will.

#include <cstddef>
#include <string>
#include <string_view>

namespace scrivanta::drafting_driver::local {

// The longest prefix of at most 64 bytes that ends on a UTF-8 character boundary.
inline std::string clip_text_64(std::string_view text) {
  if (text.size() <= 64) return std::string(text);
  std::size_t end = 64;
  // Back up over continuation bytes (10xxxxxx) to the start of the character that would be cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace scrivanta::drafting_driver::local
