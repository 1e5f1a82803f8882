/*
 * Checks that a trace id is taken from either a bare 32-digit hex text or a four-part traceparent,
 * and comes back in lower case. Surrounding white space is dropped first, Unicode blanks included.
 * Any other form, and an id of zeros alone, gives no value instead of a partial result.
 */
#include <gtest/gtest.h>

#include "scrivanta/protocol/trace_id.hpp"

namespace scrivanta::protocol {
namespace {

TEST(ParseTraceId, Cases) {
  const std::string id = "0af7651916cd43dd8448eb211c80319c";
  const std::string upper = "0AF7651916CD43DD8448EB211C80319C";
  const std::string zeros(32, '0');
  struct Case {
    std::string name, text;
    std::optional<std::string> result;
  };
  // A traceparent has parts of 2, 32, 16 and 2 hex digits, 55 characters with its dashes. The
  // three_parts, five_parts, wrong_part_lengths and empty_parts rows also total 55 characters, so
  // a check of the whole length alone would let them through. The version, parent and flags must
  // be hex, but their values are not judged: version ff and a zero parent still yield the id.
  const Case cases[] = {
      {"bare", id, id},
      {"upper_case_becomes_lower", upper, id},
      {"mixed_case", "0aF7651916cd43DD8448eb211c80319C", id},
      {"spaces_around", "  " + id + " ", id},
      {"unicode_white_space_around", "\u3000\t" + id + "\u00a0\n", id},
      {"all_zeros", zeros, std::nullopt},
      {"one_non_zero", std::string(31, '0') + "1", std::string(31, '0') + "1"},
      {"33_hex_digits", id + "a", std::nullopt},
      {"31_hex_digits", id.substr(1), std::nullopt},
      {"empty", "", std::nullopt},
      {"blank", "   ", std::nullopt},
      {"non_hex_in_bare", "0af7651916cd43dd8448eb211c80319g", std::nullopt},
      {"inner_blank", "0af7651916cd43dd 448eb211c80319c", std::nullopt},
      {"uuid_with_dashes", "0af76519-16cd-43dd-8448-eb211c80319c", std::nullopt},
      {"traceparent", "00-" + id + "-b7ad6b7169203331-01", id},
      {"traceparent_upper_trace_id", "00-" + upper + "-b7ad6b7169203331-01", id},
      {"traceparent_version_ff", "ff-" + id + "-b7ad6b7169203331-01", id},
      {"traceparent_zero_parent", "00-" + id + "-0000000000000000-01", id},
      {"traceparent_other_flags", "00-" + id + "-b7ad6b7169203331-ff", id},
      {"traceparent_spaces_around", " 00-" + id + "-b7ad6b7169203331-00 ", id},
      {"traceparent_zero_trace_id", "00-" + zeros + "-b7ad6b7169203331-01", std::nullopt},
      {"traceparent_parent_with_g", "00-" + id + "-b7ad6b716920333g-01", std::nullopt},
      {"traceparent_bad_version", "0x-" + id + "-b7ad6b7169203331-01", std::nullopt},
      {"traceparent_bad_flags", "00-" + id + "-b7ad6b7169203331-0z", std::nullopt},
      {"traceparent_bad_trace_id", "00-" + id.substr(0, 31) + "x-b7ad6b7169203331-01", std::nullopt},
      {"three_parts", "00-" + id + "-b7ad6b716920333101x", std::nullopt},
      {"five_parts", "00-" + id + "-b7ad6b71692033-1-01", std::nullopt},
      {"wrong_part_lengths", "000-" + id.substr(1) + "-b7ad6b7169203331-01", std::nullopt},
      {"empty_parts", "00-" + id + "--b7ad6b716920333101", std::nullopt},
      {"traceparent_56_chars", "00-" + id + "-b7ad6b7169203331-011", std::nullopt},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message; EXPECT_EQ then lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_trace_id(c.text), c.result);
  }
}

}  // namespace
}  // namespace scrivanta::protocol
