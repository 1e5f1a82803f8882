/*
 * Decodes UTF-8 one character at a time and classifies code points. lossy walks a string with
 * decode, copying valid sequences and putting U+FFFD in place of invalid ones; since decode
 * reports a length of at least 1 even on failure, the walk ends. Validation, white space and
 * trimming are left to the protocol library.
 */
#include "utf8_text.hpp"

#include <locale.h>
#include <wctype.h>

#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::platform::utf8 {

// The index must be below s.size(). For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC, with length
// 3.
Decoded decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t j = 1;
  for (; j <= need; ++j) {
    // A broken sequence consumes only the bytes accepted so far: E2 82 41 gives length 2, so 41 is
    // decoded next as a letter.
    if (i + j >= s.size()) return {0xFFFD, j, false};
    const auto b = static_cast<unsigned char>(s[i + j]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, j, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, surrogates and values above U+10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, j, false};
  return {cp, need + 1, true};
}

bool is_valid(std::string_view s) { return !protocol::validate_utf8(s).has_value(); }

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += d.length;
  }
  return out;
}

bool is_white_space(char32_t c) { return protocol::is_unicode_white_space(c); }

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  static const locale_t unicode_ctype = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (unicode_ctype == static_cast<locale_t>(0)) return true;  // without tables, count as a letter
  return iswalnum_l(static_cast<wint_t>(c), unicode_ctype) != 0;
}

std::string_view trim(std::string_view s) { return protocol::trim_unicode_white_space(s); }

}  // namespace scrivanta::platform::utf8
