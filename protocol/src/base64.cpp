/*
 * Converts bytes to padded Base64 text and back, refusing text that differs from what the encoder
 * would write. The decoder checks length and padding first, then handles unpadded quads in one
 * loop and a padded last quad on its own, stopping at the first error. Both directions read
 * constant tables built from kAlphabet at compile time, so they share no mutable state.
 */
#include "scrivanta/protocol/base64.hpp"

#include <fmt/core.h>

#include <array>
#include <cstring>

namespace scrivanta::protocol {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Lies outside the symbol values 0 to 63 and has both top bits set, which the decoder's combined
// test relies on. '=' maps to it too, since the alphabet lacks it.
constexpr std::uint8_t kNone = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& t : table) t = kNone;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kTable = make_table();

// The two symbols of every 12 bits, so that three bytes are written with two look-ups.
struct SymbolPairs {
  // Indexed by a 12-bit value: 1232 is 19 * 64 + 16, so its entry is "TQ".
  char pair[4096][2];
  constexpr SymbolPairs() : pair{} {
    for (int i = 0; i < 4096; ++i) {
      pair[i][0] = kAlphabet[i >> 6];
      pair[i][1] = kAlphabet[i & 63];
    }
  }
};
constexpr SymbolPairs kPairs;

}  // namespace

std::string Base64Error::display() const {
  switch (kind) {
    case Kind::InvalidLength: return "invalid input length";
    case Kind::InvalidSymbol: return fmt::format("invalid symbol {} at offset {}", byte, offset);
    case Kind::InvalidLastSymbol: return fmt::format("invalid last symbol {} at offset {}", byte, offset);
    case Kind::InvalidPadding: return "invalid padding";
  }
  return "invalid padding";
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  using Kind = Base64Error::Kind;
  if (text.size() % 4 != 0) return std::unexpected(Base64Error{Kind::InvalidLength, 0, 0});
  std::size_t padding = 0;
  // The length check leaves a non-empty text at least four characters, so looking back two or
  // three places stays inside it.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  if (padding == 2 && text.size() >= 3 && text[text.size() - 3] == '=') {
    return std::unexpected(Base64Error{Kind::InvalidPadding, 0, 0});
  }
  const std::size_t body = text.size() - padding;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // Either padding leaves out exactly the last quad: for "TWE=" body is 3 and whole is 3 - 3 = 0.
  const std::size_t whole = padding == 0 ? body : body - (4 - padding);  // quads without padding
  std::size_t i = 0;
  for (; i < whole; i += 4) {
    const std::uint8_t a = kTable[in[i]], b = kTable[in[i + 1]], c = kTable[in[i + 2]], d = kTable[in[i + 3]];
    // One test covers four symbols: values below 64 leave the top two bits clear, kNone sets them.
    // Only on a hit does the loop search for the first offending character.
    if (((a | b | c | d) & 0xC0) != 0) {
      for (std::size_t k = i; k < i + 4; ++k) {
        if (kTable[in[k]] == kNone) {
          return std::unexpected(Base64Error{in[k] == '=' ? Kind::InvalidPadding : Kind::InvalidSymbol, k, in[k]});
        }
      }
    }
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  if (padding != 0) {
    // The last quad: 2 symbols + "==" (one byte) or 3 symbols + "=" (two bytes).
    const std::size_t symbols = 4 - padding;
    std::uint32_t v = 0;
    for (std::size_t k = i; k < i + symbols; ++k) {
      const std::uint8_t s = kTable[in[k]];
      if (s == kNone) {
        return std::unexpected(Base64Error{in[k] == '=' ? Kind::InvalidPadding : Kind::InvalidSymbol, k, in[k]});
      }
      v = (v << 6) | s;
    }
    const std::size_t last = i + symbols - 1;
    if (symbols == 2) {
      // Two symbols hold 12 bits for one byte, so the low four must be zero, or several texts
      // would decode to the same byte. "TQ==" gives 1232 and 1232 >> 4 is 77; "TR==" gives 1233
      // and is refused.
      if ((v & 0x0F) != 0) return std::unexpected(Base64Error{Kind::InvalidLastSymbol, last, in[last]});
      out.push_back(static_cast<std::uint8_t>(v >> 4));
    } else {
      if ((v & 0x03) != 0) return std::unexpected(Base64Error{Kind::InvalidLastSymbol, last, in[last]});
      out.push_back(static_cast<std::uint8_t>(v >> 10));
      out.push_back(static_cast<std::uint8_t>(v >> 2));
    }
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // Written through a pointer into a buffer of the final size: a proxied answer of the cloud API
  // is tens of kilobytes, and a push_back per symbol cost more than the encoding itself.
  const std::size_t size = (bytes.size() + 2) / 3 * 4;
  std::string out;
  // The callback has to write all size characters, because it reports size as the final length and
  // unwritten ones would be indeterminate.
  out.resize_and_overwrite(size, [&](char* buf, std::size_t) {
    const std::uint8_t* in = bytes.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, buf += 4) {
      const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
      std::memcpy(buf, kPairs.pair[v >> 12], 2);
      std::memcpy(buf + 2, kPairs.pair[v & 0xFFF], 2);
    }
    if (const std::size_t rest = bytes.size() - i; rest != 0) {
      std::uint32_t v = std::uint32_t{in[i]} << 16;
      if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
      buf[0] = kAlphabet[(v >> 18) & 63];
      buf[1] = kAlphabet[(v >> 12) & 63];
      buf[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
      buf[3] = '=';
    }
    return size;
  });
  return out;
}

}  // namespace scrivanta::protocol
