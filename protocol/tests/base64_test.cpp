// Base64 text of byte strings of every length around the three-byte group, read back strictly.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "scrivanta/protocol/base64.hpp"

namespace scrivanta::protocol {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The text taken six bits at a time from the bytes read as one stream of bits, then padded with
// "=" to a multiple of four.
std::string six_bits_at_a_time(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kSymbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  const std::size_t bits = bytes.size() * 8;
  for (std::size_t at = 0; at < bits; at += 6) {
    unsigned symbol = 0;
    for (std::size_t b = at; b < at + 6; ++b) {
      const unsigned bit = b < bits ? (bytes[b / 8] >> (7 - b % 8)) & 1u : 0u;
      symbol = (symbol << 1) | bit;
    }
    text += kSymbols[symbol];
  }
  while (text.size() % 4 != 0) text += '=';
  return text;
}

TEST(Base64, StandardVectors) {
  const struct {
    std::string_view bytes, text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(bytes_of(c.bytes)), c.text) << c.bytes;
    EXPECT_EQ(base64_decode(c.text), bytes_of(c.bytes)) << c.text;
  }
}

// Every length from empty to a few dozen groups (each remainder after the last whole group, and
// each symbol of the alphabet in every position), for several fillings.
TEST(Base64, EveryLengthMatchesTheBitStreamAndReadsBack) {
  const auto fillings = {
      +[](std::size_t i) { return static_cast<std::uint8_t>(i); },
      +[](std::size_t) { return std::uint8_t{0xFF}; },
      +[](std::size_t) { return std::uint8_t{0x00}; },
      +[](std::size_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); },
  };
  for (const auto fill : fillings) {
    for (std::size_t length = 0; length <= 200; ++length) {
      std::vector<std::uint8_t> bytes(length);
      for (std::size_t i = 0; i < length; ++i) bytes[i] = fill(i);
      const std::string text = base64_encode(bytes);
      ASSERT_EQ(text, six_bits_at_a_time(bytes)) << length << " bytes";
      ASSERT_EQ(text.size(), (length + 2) / 3 * 4) << length << " bytes";
      ASSERT_EQ(base64_decode(text), bytes) << length << " bytes";
    }
  }
  // A proxied answer's size, past the cap of any short-string room.
  std::vector<std::uint8_t> large(65536 + 1);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  EXPECT_EQ(base64_encode(large), six_bits_at_a_time(large));
}

}  // namespace
}  // namespace scrivanta::protocol
