/*
 * Checks hex text in both directions: bytes to lowercase digits, and digits of either case back to
 * bytes. The decoding table fixes which error wins when a text has several faults: the length
 * limit first, then the odd length, then the first bad character. Errors are compared both as
 * values and by their message.
 */
#include <gtest/gtest.h>

#include "scrivanta/protocol/hex.hpp"

namespace scrivanta::protocol {
namespace {

TEST(HexLower, WritesTwoDigitsPerByte) {
  EXPECT_EQ(hex_lower(std::string_view{}), "");
  const std::uint8_t bytes[] = {0x00, 0xAB};
  EXPECT_EQ(hex_lower(bytes), "00ab");
  // Ten bytes that between them use all sixteen digits, in the high and the low half of a byte.
  const std::uint8_t all[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFF, 0x10};
  EXPECT_EQ(hex_lower(all), "0123456789abcdefff10");
}

TEST(HexDecode, Cases) {
  using V = std::vector<std::uint8_t>;
  struct Case {
    std::string text;
    std::expected<V, HexDecodeError> result;
    // Compared only when decoding fails; rows that succeed leave it empty.
    std::string message;
  };
  // "00 ab" has five characters and fails on its length before the space is seen, while "00 abc"
  // has six and gets as far as the space. Byte 0xC3 is reported as U+00C3, which is written as C3
  // 83 in UTF-8. The literal for 0x85 is split so that the following 0 does not become part of the
  // escape.
  const Case cases[] = {
      {"00aB", V{0x00, 0xAB}, ""},
      {"", V{}, ""},
      {"FFfe10", V{0xFF, 0xFE, 0x10}, ""},
      {"abc", std::unexpected(HexDecodeError::odd_length()), "hex string has odd length"},
      {"a", std::unexpected(HexDecodeError::odd_length()), "hex string has odd length"},
      {"zz", std::unexpected(HexDecodeError::invalid_character(U'z')), "invalid hex character: 'z'"},
      {"0x10", std::unexpected(HexDecodeError::invalid_character(U'x')), "invalid hex character: 'x'"},
      {"00 ab", std::unexpected(HexDecodeError::odd_length()), "hex string has odd length"},
      {"00 abc", std::unexpected(HexDecodeError::invalid_character(U' ')), "invalid hex character: ' '"},
      {"0g", std::unexpected(HexDecodeError::invalid_character(U'g')), "invalid hex character: 'g'"},
      // The first byte of a pair is examined before the second.
      {"gh", std::unexpected(HexDecodeError::invalid_character(U'g')), "invalid hex character: 'g'"},
      {"0'", std::unexpected(HexDecodeError::invalid_character(U'\'')), "invalid hex character: '\\''"},
      // A byte above 127 is the character with that code point.
      {"\xc3\xa9", std::unexpected(HexDecodeError::invalid_character(0xC3)), "invalid hex character: '\xc3\x83'"},
      {"\x85"
       "0",
       std::unexpected(HexDecodeError::invalid_character(0x85)), "invalid hex character: '\\u{85}'"},
      {"\t0", std::unexpected(HexDecodeError::invalid_character(U'\t')), "invalid hex character: '\\t'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = hex_decode(c.text);
    EXPECT_EQ(got, c.result);
    if (!got) {
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

TEST(HexDecode, LengthLimit) {
  const std::string at_limit(kMaxHexTextLength, 'a');
  auto ok = hex_decode(at_limit);
  ASSERT_TRUE(ok.has_value());
  // Two digits make one byte, so 1,048,576 characters give half as many bytes.
  EXPECT_EQ(ok->size(), 524288u);
  EXPECT_EQ((*ok)[0], 0xAA);

  // Too long is reported before the content is looked at, and before the odd length.
  for (std::size_t len : {kMaxHexTextLength + 1, kMaxHexTextLength + 2}) {
    // The lengths are 1,048,577, which is odd, and 1,048,578, which is even; "z" is no hex digit.
    // Both must still give the length error.
    auto too_long = hex_decode(std::string(len, 'z'));
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error(), HexDecodeError::length_exceeded(len));
    EXPECT_EQ(too_long.error().message(),
              "hex string length " + std::to_string(len) + " exceeds the 1048576-character maximum");
  }
}

}  // namespace
}  // namespace scrivanta::protocol
