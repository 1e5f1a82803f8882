// The Debian version order: the split of a version text, the part comparison and the "is newer"
// test, with every valid pair checked against dpkg's own order.

#include "scrivanta/update_orchestrator/drafting_offline/debian_version.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {
namespace {

using scrivanta::testing::ChildProcess;
using scrivanta::testing::TempDir;
using scrivanta::testing::write_file;

// Checks the version functions in two ways: hand-written tables for the split, the part comparison
// and the newer test, then a run over pairs of versions judged by the real dpkg. The tables pin
// down results that dpkg is not asked about here, such as empty texts and oversized epochs.
// order_name is the link between the two sides: it turns an enum result into the same words that
// the shell script in dpkg_orders echoes, so both can be compared as text. The last test needs
// /bin/sh and dpkg on the machine; the tables need neither.
const char* order_name(VersionOrder o) {
  switch (o) {
    case VersionOrder::Less: return "lt";
    case VersionOrder::Equal: return "eq";
    case VersionOrder::Greater: return "gt";
  }
  // Reached only for a value outside the three enumerators; without a default label, compilers can
  // still warn about an unhandled one.
  return "?";
}

TEST(DebianVersion, ParseSplitsEpochUpstreamAndRevision) {
  struct Case {
    std::string text;
    std::uint64_t epoch;
    std::string upstream;
    std::string revision;
  };
  // An epoch counts only when digits alone stand before the first colon, so "a:1.0" and ":1.0"
  // stay whole as upstream text, and "1:2:3" keeps its second colon. The revision starts after the
  // last hyphen: "1.2.3-4-5" gives "1.2.3-4" and "5". An epoch beyond 64 bits sticks at the
  // maximum instead of wrapping: 18446744073709551616 is one too many and would otherwise become
  // 0.
  const std::vector<Case> cases = {
      {"1.0", 0, "1.0", ""},
      {"1:1.0", 1, "1.0", ""},
      {"0:2.0", 0, "2.0", ""},
      {"1.2.3-4-5", 0, "1.2.3-4", "5"},
      {"2:1.0-1.1", 2, "1.0", "1.1"},
      {"a:1.0", 0, "a:1.0", ""},
      {":1.0", 0, ":1.0", ""},
      {"1a:1.0", 0, "1a:1.0", ""},
      {"99999999999999999999:1", 18446744073709551615u, "1", ""},
      {"18446744073709551615:1", 18446744073709551615u, "1", ""},
      {"18446744073709551616:1", 18446744073709551615u, "1", ""},
      {"1:2:3", 1, "2:3", ""},
      {"1.0-", 0, "1.0", ""},
      {"", 0, "", ""},
  };
  for (const auto& c : cases) {
    const auto v = parse_debian_version(c.text);
    EXPECT_EQ(v.epoch, c.epoch) << c.text;
    EXPECT_EQ(v.upstream, c.upstream) << c.text;
    EXPECT_EQ(v.revision, c.revision) << c.text;
  }
}

TEST(DebianVersion, PartComparison) {
  struct Case {
    std::string a;
    std::string b;
    VersionOrder want;
  };
  // A tilde sorts even before the end of the text, letters sort before other signs, and letters
  // among themselves go by character code, so "a" (97) beats "B" (66). Digit runs compare as
  // numbers: 10 is above 9, and "007" equals "7".
  const std::vector<Case> cases = {
      {"", "", VersionOrder::Equal},          {"1.10", "1.9", VersionOrder::Greater},
      {"1.0~rc1", "1.0", VersionOrder::Less}, {"1.0", "1.0a", VersionOrder::Less},
      {"1.0a", "1.0+", VersionOrder::Less},   {"007", "7", VersionOrder::Equal},
      {"~", "", VersionOrder::Less},          {"~~", "~", VersionOrder::Less},
      {"a", "B", VersionOrder::Greater},      {"1.0", "1.00", VersionOrder::Equal},
      {"10", "9", VersionOrder::Greater},     {"1..0", "1.0", VersionOrder::Greater},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(order_name(compare_version_part(c.a, c.b)), order_name(c.want)) << c.a << " vs " << c.b;
  }
}

TEST(DebianVersion, IsNewerEdgeCases) {
  struct Case {
    std::string a;
    std::string b;
    bool newer;
  };
  // The newer test is stricter than the plain order. By order alone "release-1.0" would beat "0.1"
  // and "1.0" would beat "", yet both must give false. In the last entry the epoch sticks at
  // 18446744073709551615, one above its rival, which decides before 1 is compared with 9.
  const std::vector<Case> cases = {
      {"1:1.0", "2.0", true},
      {"2.0", "1:1.0", false},
      {"0:2.0", "2.0", false},
      {"2.0", "0:2.0", false},
      {"1.0-2", "1.0-1", true},
      {"1.0-1", "1.0", true},
      {"1.0-1.1", "1.0-1", true},
      {"2.0~beta1", "2.0", false},
      {"2.0", "2.0~beta1", true},
      {"release-1.0", "0.1", false},
      {"9.0", "release-1.0", false},
      {"", "1.0", false},
      {"1.0", "", false},
      {"1.0", "1.0", false},
      {"1.2.3-4-5", "1.2.3-4-4", true},
      {"99999999999999999999:1", "18446744073709551614:9", true},
  };
  for (const auto& c : cases) EXPECT_EQ(debian_version_is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// dpkg's verdict on each pair, in one shell run.
std::vector<std::string> dpkg_orders(const std::vector<std::pair<std::string, std::string>>& pairs) {
  TempDir dir;
  std::ostringstream list;
  // The shell's read splits each line at the blank, so a version with a space in it or an empty
  // one would shift the fields.
  for (const auto& [a, b] : pairs) list << a << ' ' << b << '\n';
  write_file(dir.path() / "pairs", list.str());
  const std::string script =
      "while read a b; do "
      "if dpkg --compare-versions \"$a\" lt \"$b\"; then echo lt; "
      "elif dpkg --compare-versions \"$a\" eq \"$b\"; then echo eq; "
      "else echo gt; fi; done < \"$1\"";
  // The argument after the script text becomes $0, which makes the path of the pairs file $1.
  ChildProcess sh("/bin/sh", {"-c", script, "sh", (dir.path() / "pairs").string()}, {"PATH=/usr/bin:/bin"},
                  dir.path() / "out", dir.path() / "err");
  // The 40 versions below give 1600 pairs with up to two dpkg runs each, hence the generous limit.
  const auto finished = sh.wait(std::chrono::seconds(120));
  // An ASSERT cannot stand here, because it returns without a value and this function has a
  // result.
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
  std::vector<std::string> orders;
  std::istringstream lines(finished.out);
  for (std::string line; std::getline(lines, line);) orders.push_back(line);
  return orders;
}

TEST(DebianVersion, AgreesWithDpkgOnEveryPair) {
  const std::vector<std::string> versions = {
      "0",
      "1",
      "1.0",
      "1.00",
      "1.0~rc1",
      "1.0~rc2",
      "1.0~~",
      "1.0~",
      "1.0a",
      "1.0+",
      "1.0+b1",
      "1.0.1",
      "1.0-1",
      "1.0-2",
      "1.0-1.1",
      "1.0-1~bpo1",
      "1.0-10",
      "1.9",
      "1.10",
      "007",
      "7",
      "1:0.9",
      "1:1.0",
      "0:1.0",
      "2:0",
      "1.2.3-4-5",
      "1.2.3-4-4",
      "2.0~beta1",
      "2.0",
      "2.0.0",
      "2.0a~",
      "2.0A",
      "2.0z",
      "10.0+dfsg",
      "10.0+dfsg-1",
      "3.1.4-1+deb12u1",
      "3.1.4-1+deb12u2",
      "3.1.4-1",
      "1.0.0~git20240101",
      "5:1",
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  // Pairs come in both directions and with themselves, so a comparison that is not symmetric shows
  // up.
  for (const auto& a : versions)
    for (const auto& b : versions) pairs.emplace_back(a, b);
  const auto want = dpkg_orders(pairs);
  // The loop indexes both lists together, so a short answer from the shell must end the test here.
  ASSERT_EQ(want.size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [a, b] = pairs[i];
    const auto ours = compare_debian_versions(parse_debian_version(a), parse_debian_version(b));
    EXPECT_EQ(order_name(ours), want[i]) << a << " vs " << b;
    // The listed versions all begin with a digit, so the newer test has to match dpkg's "gt"
    // exactly.
    EXPECT_EQ(debian_version_is_newer(a, b), want[i] == "gt") << a << " vs " << b;
  }
}

}  // namespace
}  // namespace scrivanta::update_orchestrator::drafting_offline
