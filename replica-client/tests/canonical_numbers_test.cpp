// Canonical number texts against an independent formatter (Python's shortest repr digits and
// the four layout rules), over a generated table of seeded random numbers of every magnitude.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "scrivanta/replica_client/codec.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"

namespace codec = scrivanta::replica_client::codec;
using scrivanta::testing::ChildProcess;
using scrivanta::testing::TempDir;

namespace {

// Builds 4021 decimal number texts, 21 picked by hand and 4000 random, and checks that
// codec::append_canonical_number writes them just as a separate Python script does. The texts go
// to the script in a file with one text per line, and its answers come back the same way. Position
// is the only link between the two lists, so the order of the texts must not change between the
// listing and the comparison.
std::vector<std::string> generated_texts() {
  std::vector<std::string> texts = {"0",
                                    "-0",
                                    "1",
                                    "1.0",
                                    "100",
                                    "1e21",
                                    "1e20",
                                    "0.000001",
                                    "1e-7",
                                    "-2.5",
                                    "1e400",
                                    "-1e-400",
                                    "5e-324",
                                    "1e-6",
                                    "123e-9",
                                    "9.5e20",
                                    "99999999999999999999",
                                    "12345678901234567890",
                                    "0.1",
                                    "0.2",
                                    "0.30000000000000004"};
  std::mt19937_64 rng(20261219);
  std::uniform_int_distribution<int> exponent(-330, 310);
  // Nineteen digits is more than the 17 that suffice to tell any two doubles apart, so the long
  // texts force both sides to round.
  std::uniform_int_distribution<int> digit_count(1, 19);
  std::uniform_int_distribution<int> digit(0, 9);
  std::uniform_int_distribution<int> shape(0, 3);
  for (int i = 0; i < 4000; ++i) {
    std::string t;
    if (rng() & 1) t.push_back('-');
    const int k = digit_count(rng);
    std::string ds;
    for (int j = 0; j < k; ++j) ds.push_back(static_cast<char>('0' + digit(rng)));
    switch (shape(rng)) {
      case 0: t += ds; break;                                                    // integer
      // A lone digit gets a zero after the point: 7 becomes 7.0. Digits may start with zeros, so
      // 0042 gives 0.042 here and stays 0042 in the integer shape.
      case 1: t += ds.substr(0, 1) + "." + (k > 1 ? ds.substr(1) : "0"); break;  // fraction
      case 2: t += ds + "e" + std::to_string(exponent(rng)); break;              // exponent
      // Division cuts towards zero, so the exponents here run from -33 to 31.
      default: t += "0." + ds + "E" + std::to_string(exponent(rng) / 10); break;
    }
    texts.push_back(t);
  }
  return texts;
}

TEST(ReplicaCanonicalNumbers, MatchAnIndependentFormatter) {
  TempDir dir;
  const auto in = dir.path() / "numbers.txt";
  const auto out = dir.path() / "canonical.txt";
  const auto texts = generated_texts();
  std::string listing;
  for (const auto& t : texts) listing += t + "\n";
  scrivanta::testing::write_file(in, listing);

  ChildProcess python("/usr/bin/python3",
                      {std::string(SCRIVANTA_TEST_SOURCE_DIR) + "/canonical_numbers.py", in.string(), out.string()}, {},
                      dir.path() / "py.out", dir.path() / "py.err");
  const auto finished = python.wait();
  ASSERT_EQ(finished.exit_code, 0) << finished.err;

  std::istringstream expected(scrivanta::testing::file_text(out));
  std::string line;
  std::size_t i = 0;
  std::size_t compared = 0;
  while (std::getline(expected, line)) {
    // An extra line from the script would otherwise index past the end of texts.
    ASSERT_LT(i, texts.size());
    std::string ours;
    codec::append_canonical_number(ours, texts[i]);
    EXPECT_EQ(ours, line) << "number text " << texts[i];
    ++i;
    ++compared;
  }
  // Too few lines would end the loop without a failure; the count catches that.
  EXPECT_EQ(compared, texts.size());
}

}  // namespace
