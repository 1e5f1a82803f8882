#include "scrivanta/protocol/utf8.hpp"

#include <fmt/format.h>

#include <cstring>

namespace scrivanta::protocol {

std::string Utf8Error::message() const {
  if (error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Width of the sequence a lead byte announces; 0 for a byte that cannot start one.
std::size_t sequence_width(std::uint8_t b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// The second byte's allowed range depends on the lead byte: it rules out overlong forms,
// surrogates and values above U+10FFFF.
bool second_byte_ok(std::uint8_t lead, std::uint8_t second) {
  switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return is_continuation(second);
  }
}

}  // namespace

std::optional<std::pair<char32_t, std::size_t>> decode_utf8_char(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::size_t width = sequence_width(b(0));
  if (width == 0 || width > text.size()) return std::nullopt;
  if (width == 1) return std::pair{static_cast<char32_t>(b(0)), std::size_t{1}};
  if (!second_byte_ok(b(0), b(1))) return std::nullopt;
  for (std::size_t i = 2; i < width; ++i) {
    if (!is_continuation(b(i))) return std::nullopt;
  }
  char32_t c = b(0) & (0x7F >> width);
  for (std::size_t i = 1; i < width; ++i) c = (c << 6) | (b(i) & 0x3F);
  return std::pair{c, width};
}

namespace {

// Decodes the sequence that ends text; none when the text does not end in a valid sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_last(std::string_view text) {
  std::size_t start = text.size();
  for (std::size_t n = 1; n <= 4 && n <= text.size(); ++n) {
    start = text.size() - n;
    if (!is_continuation(static_cast<std::uint8_t>(text[start]))) break;
  }
  auto decoded = decode_utf8_char(text.substr(start));
  if (!decoded || start + decoded->second != text.size()) return std::nullopt;
  return decoded;
}

}  // namespace

std::optional<Utf8Error> validate_utf8(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, which is nearly all that frames and requests hold, are passed over eight
    // bytes at a time; the first byte with its high bit set is then looked at on its own.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    // Fewer than eight bytes left: the word that ends the input holds them (and bytes already
    // passed, which are ASCII or end a sequence passed).
    if (n >= 8 && n - i < 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + n - 8, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) break;
    }
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const std::size_t width = sequence_width(lead);
    if (width == 0) return Utf8Error{i, 1};
    // A byte that is missing because the input ended makes the sequence incomplete; a byte that is
    // present but wrong makes it invalid, its length being the bytes accepted before it.
    if (i + 1 >= n) return Utf8Error{i, std::nullopt};
    if (!second_byte_ok(lead, bytes[i + 1])) return Utf8Error{i, 1};
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      if (!is_continuation(bytes[i + k])) return Utf8Error{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

std::optional<Utf8Error> validate_utf8(std::string_view bytes) {
  return validate_utf8(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool is_unicode_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_white_space_start(std::string_view text) {
  while (!text.empty()) {
    auto decoded = decode_utf8_char(text);
    if (!decoded || !is_unicode_white_space(decoded->first)) break;
    text.remove_prefix(decoded->second);
  }
  return text;
}

std::string_view trim_unicode_white_space_end(std::string_view text) {
  while (!text.empty()) {
    auto decoded = decode_last(text);
    if (!decoded || !is_unicode_white_space(decoded->first)) break;
    text.remove_suffix(decoded->second);
  }
  return text;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  return trim_unicode_white_space_end(trim_unicode_white_space_start(text));
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  for (char ch : text) {
    if (!is_continuation(static_cast<std::uint8_t>(ch))) ++count;
  }
  return count;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace scrivanta::protocol
