/*
 * Checks parsing, ordering and range matching of semantic versions through tables of literal
 * inputs. Parsed versions feed both the precedence comparison and the requirement match, so a
 * parser fault shows up in the later tests too. A refused input yields an empty result, which must
 * be tested before it is dereferenced.
 */
#include "scrivanta/protocol/semver.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using scrivanta::protocol::compare_precedence;
using scrivanta::protocol::parse_requirement;
using scrivanta::protocol::parse_semver;
using scrivanta::protocol::requirement_matches;

TEST(SemVerTest, ReadsVersionsAndRefusesMalformedOnes) {
  struct Case {
    const char* text;
    bool valid;
  };
  // A numeric pre-release identifier may not have a leading zero, so "01" is refused, while "0a"
  // contains a letter and passes.
  const Case cases[] = {
      {"1.0.1", true},      {"1.0.1-beta.1+local", true},
      {"0.0.0", true},      {"1.0", false},
      {"v1.0.1", false},    {"01.0.1", false},
      {"1.0.1-", false},    {"1.0.1+", false},
      {" 1.0.1", false},    {"1.0.1-01", false},
      {"", false},          {"1.0.1-alpha..1", false},
      {"1.0.1-0a.1", true},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.text);
    EXPECT_EQ(v.has_value(), c.valid) << c.text;
    if (v) {
      EXPECT_EQ(v->text(), c.text);
    }
  }
}

TEST(SemVerTest, PrecedenceIgnoresBuildAndRanksPreReleasesBelowTheRelease) {
  // Must stay in ascending order, because each entry is compared with its neighbour in both
  // directions. beta.2 before beta.11 shows that numeric identifiers compare as numbers; as text,
  // "11" would come first.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                           "1.1.0",       "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = parse_semver(ordered[i]);
    auto b = parse_semver(ordered[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(compare_precedence(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(compare_precedence(*b, *a), 0);
  }
  EXPECT_EQ(compare_precedence(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), 0);
}

TEST(SemVerTest, RequirementsHoldEveryComparator) {
  struct Case {
    const char* requirement;
    const char* version;
    bool matches;
  };
  // 1.5.0-beta ranks between 1.0.0 and 2.0.0, yet the plain range refuses it. It matches once a
  // comparator names a pre-release of the same 1.5.0.
  const Case cases[] = {
      {">=1.0.0, <2.0.0", "1.4.2", true},
      {">=1.0.0, <2.0.0", "2.0.0", false},
      {"=1.2.3", "1.2.3", true},
      {">1.2.3", "1.2.3", false},
      {"<=1.2.3", "1.2.3", true},
      {">=1.0.0, <2.0.0", "1.5.0-beta", false},
      {">=1.5.0-alpha, <2.0.0", "1.5.0-beta", true},
  };
  for (const auto& c : cases) {
    auto req = parse_requirement(c.requirement);
    ASSERT_TRUE(req) << c.requirement << ": " << req.error();
    EXPECT_EQ(requirement_matches(*req, *parse_semver(c.version)), c.matches) << c.requirement << " vs " << c.version;
  }
  EXPECT_FALSE(parse_requirement(">=1.0"));
  EXPECT_FALSE(parse_requirement("~1.0.0"));
}

}  // namespace
