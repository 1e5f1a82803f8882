#include <gtest/gtest.h>

#include "scrivanta/protocol/idna.hpp"

namespace scrivanta::protocol {
namespace {

// Sample strings of the Punycode definition, and texts no decoder may take.
TEST(Punycode, DecodesWhatItEncodesAndNothingElse) {
  struct Case {
    std::string_view text;
    std::optional<std::u32string_view> decoded;
  } cases[] = {
      {"", U""},
      {"bcher-kva", U"b\u00fccher"},
      {"ls8h", U"\U0001F4A9"},
      {"egbpdaj6bu4bxfgehfvwxn",
       U"\u0644\u064a\u0647\u0645\u0627\u0628\u062a\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064a\u061f"},
      {"ihqwcrb4cv8a8dqg056pqjye", U"\u4ed6\u4eec\u4e3a\u4ec0\u4e48\u4e0d\u8bf4\u4e2d\u6587"},
      {"3B-ww4c5e180e575a65lsy2b", U"3\u5e74B\u7d44\u91d1\u516b\u5148\u751f"},
      {"BCHER-KVA", U"B\u00fcCHER"},  // digits in either case; the basic code points as given
      {"-> $1.00 <--", U"-> $1.00 <-"},
      {"zz-", U"zz"},
      {"a", U"\u0080"},
      {"bcher-kv", std::nullopt},           // ends in the middle of a number
      {"-", std::nullopt},                  // a delimiter with no basic code points is a digit
      {"zzzzzzzzzzzzzzzzz", std::nullopt},  // overflows
      {"99999999999", std::nullopt},        // beyond U+10FFFF
      {"bcher_kva", std::nullopt},          // "_" is no digit
      {"\xc3\xbc-kva", std::nullopt},       // a basic code point outside ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto decoded = punycode_decode(c.text);
    ASSERT_EQ(decoded.has_value(), c.decoded.has_value());
    if (decoded) {
      EXPECT_TRUE(*decoded == *c.decoded);
    }
  }
}

}  // namespace
}  // namespace scrivanta::protocol
