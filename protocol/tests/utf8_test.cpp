/*
 * Checks the UTF-8 helpers on raw bytes: validation, white-space trimming, counting, encoding and
 * decoding, quoting for debug output, and ASCII case folding. Malformed input is an expected case
 * here: validation reports where and how it fails, trimming stops at it and quoting shows the bad
 * byte as an escape. Encoding and decoding are checked against each other in a round trip.
 */
#include <gtest/gtest.h>

#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/protocol/utf8_debug.hpp"

namespace scrivanta::protocol {
namespace {

TEST(Utf8, ValidationErrors) {
  struct Case {
    std::string bytes;
    // Holds the index where the faulty sequence starts, then the number of bytes to blame. No
    // number means the input ended inside a sequence that was correct so far, so more bytes could
    // still complete it.
    std::optional<Utf8Error> error;
    std::string message;
  };
  // In "\xe2\x82z" the first two bytes begin a three-byte character and z breaks it, so the length
  // is 2. In the row with index 25, 7 digits, a two-byte character and 16 digits come before the
  // fault: 7 + 2 + 16 = 25. Some literals are split because a hex escape takes in every hex digit
  // that follows, so "\xa9" directly before "0" would be read as one longer escape.
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"plain ascii", std::nullopt, ""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt, ""},
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", std::nullopt, ""},  // U+FFFF and U+10FFFF
      {"\xff", Utf8Error{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\x80", Utf8Error{2, 1}, "invalid utf-8 sequence of 1 bytes from index 2"},    // lone continuation
      {"\xc0\xaf", Utf8Error{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong lead
      {"\xc1\xbf", Utf8Error{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf5\x80\x80\x80", Utf8Error{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xe0\x80\x80", Utf8Error{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong 3-byte
      {"\xed\xa0\x80", Utf8Error{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xf0\x80\x80\x80", Utf8Error{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong 4-byte
      {"\xf4\x90\x80\x80", Utf8Error{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xc3", Utf8Error{1, std::nullopt}, "incomplete utf-8 byte sequence from index 1"},
      {"\xe2\x82", Utf8Error{0, std::nullopt}, "incomplete utf-8 byte sequence from index 0"},
      {"\xf0\x9f\x98", Utf8Error{0, std::nullopt}, "incomplete utf-8 byte sequence from index 0"},
      {"\xe0", Utf8Error{0, std::nullopt}, "incomplete utf-8 byte sequence from index 0"},
      // A wrong byte that is present makes the sequence invalid, even where the input then ends.
      {"\xe0\x80", Utf8Error{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc3z", Utf8Error{0, 1}, "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xe2\x82z", Utf8Error{0, 2}, "invalid utf-8 sequence of 2 bytes from index 0"},
      {"ok\xf0\x9f\x98z", Utf8Error{2, 3}, "invalid utf-8 sequence of 3 bytes from index 2"},
      {"\xf0\x9fz", Utf8Error{0, 2}, "invalid utf-8 sequence of 2 bytes from index 0"},
      // Long ASCII runs with the fault on either side of every eight-byte step, and sequences
      // that straddle one.
      {"0123456\xff", Utf8Error{7, 1}, "invalid utf-8 sequence of 1 bytes from index 7"},
      {"01234567\xff", Utf8Error{8, 1}, "invalid utf-8 sequence of 1 bytes from index 8"},
      {"012345678\xff", Utf8Error{9, 1}, "invalid utf-8 sequence of 1 bytes from index 9"},
      {"0123456789abcde\x80tail", Utf8Error{15, 1}, "invalid utf-8 sequence of 1 bytes from index 15"},
      {"0123456789abcdef\xc3", Utf8Error{16, std::nullopt}, "incomplete utf-8 byte sequence from index 16"},
      {"0123456\xc3\xa9"
       "0123456789abcdef\xe2\x82z",
       Utf8Error{25, 2}, "invalid utf-8 sequence of 2 bytes from index 25"},
      {"0123456\xf0\x9f\x98\x80"
       "0123456789abcdef",
       std::nullopt, ""},
      {"\xc3\xa9"
       "0123456789abcdef"
       "\xc3\xa9",
       std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = validate_utf8(c.bytes);
    EXPECT_EQ(got, c.error);
    // Valid rows have no error to ask for a message, so their empty message is not compared.
    if (got) {
      EXPECT_EQ(got->message(), c.message);
    }
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in, both, start, end;
  };
  // A trimmed character may take several bytes, as U+3000 takes three, so trimming from the end
  // has to find where a character starts and not drop single bytes.
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\n\v\f\r", "", "", ""},
      {" a b ", "a b", "a b ", " a b"},
      {"\u0085\u00a0\u1680x\u2000\u200a\u2028\u2029\u202f\u205f\u3000", "x",
       "x\u2000\u200a\u2028\u2029\u202f\u205f\u3000", "\u0085\u00a0\u1680x"},
      // Not White_Space: zero-width space, BOM, U+180E.
      {"\u200bx\ufeff", "\u200bx\ufeff", "\u200bx\ufeff", "\u200bx\ufeff"},
      {"\u180e", "\u180e", "\u180e", "\u180e"},
      // An invalid byte stops the trimming.
      {" \xff ", "\xff", "\xff ", " \xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_white_space(c.in), c.both);
    EXPECT_EQ(trim_unicode_white_space_start(c.in), c.start);
    EXPECT_EQ(trim_unicode_white_space_end(c.in), c.end);
  }
}

TEST(Utf8, CountsAndEncodesCharacters) {
  EXPECT_EQ(utf8_char_count(""), 0u);
  EXPECT_EQ(utf8_char_count("\xc3\xa9"), 1u);
  // Eight bytes but three characters: 1 + 3 + 4.
  EXPECT_EQ(utf8_char_count("a\xe2\x82\xac\xf0\x9f\x98\x80"), 3u);
  // These cover each encoded length from one to four bytes, ending at the highest code point.
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) {
    // Must be fresh for each character, because append_utf8 adds to what is already there and the
    // size is compared below.
    std::string s;
    append_utf8(s, c);
    auto decoded = decode_utf8_char(s);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->first, c);
    EXPECT_EQ(decoded->second, s.size());
  }
}

TEST(Utf8Debug, QuotesTextsAndCharacters) {
  struct Case {
    std::string in, out;
  };
  const Case texts[] = {
      {"a", "\"a\""},
      {"", "\"\""},
      {"say \"hi\"\n", "\"say \\\"hi\\\"\\n\""},
      {"back\\slash\ttab\rcr", "\"back\\\\slash\\ttab\\rcr\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"it's", "\"it's\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
      {"\u00a0\u200b\u2028\ufeff", "\"\\u{a0}\\u{200b}\\u{2028}\\u{feff}\""},
      {"e\u0301", "\"e\\u{301}\""},
      {"bad\xff", "\"bad\\xFF\""},
  };
  for (const auto& c : texts) EXPECT_EQ(debug_quoted(c.in), c.out);
  EXPECT_EQ(debug_quoted_char(U'g'), "'g'");
  // The quote that gets a backslash is the one that delimits: the single quote here, the double
  // quote in texts.
  EXPECT_EQ(debug_quoted_char(U'\''), "'\\''");
  EXPECT_EQ(debug_quoted_char(U'"'), "'\"'");
  EXPECT_EQ(debug_quoted_char(U' '), "' '");
  EXPECT_EQ(debug_quoted_char(0x80), "'\\u{80}'");
  EXPECT_EQ(debug_quoted_char(0xAD), "'\\u{ad}'");
  // The argument is a code point and not a byte, so 0xFF is a printable letter written as two
  // UTF-8 bytes, unlike the stray \xff byte in the table above.
  EXPECT_EQ(debug_quoted_char(0xFF), "'\xc3\xbf'");
}

}  // namespace
// Only A-Z fold: other bytes, UTF-8 included, must match exactly, and lengths must agree.
TEST(Utf8, AsciiCaseFolding) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // "[" and "{" differ by 0x20, just as "A" and "a" do, and so do the last bytes of the \xC3 pair.
  // Folding by that bit without checking for A-Z would make both pairs equal.
  const Case cases[] = {
      {"Set-Cookie", "set-cookie", true}, {"LOCATION", "location", true},  {"", "", true},
      {"bearer", "Bearer ", false},       {"\xC3\x89", "\xC3\xA9", false}, {"[", "{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_equal_ignoring_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_EQ(ascii_lower("Mixed-Case \xC3\x89"), "mixed-case \xC3\x89");
}

}  // namespace scrivanta::protocol
