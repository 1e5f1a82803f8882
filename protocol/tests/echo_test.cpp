// Values from outside as answers and log lines echo them: short ones whole, long ones cut at a
// character's start and marked with their length.

#include "scrivanta/protocol/echo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using scrivanta::protocol::echoed;

TEST(Echo, ShortValuesWholeLongOnesCutAndMarked) {
  struct Case {
    const char* name;
    std::string value;
    std::size_t limit;
    std::string shown;
  };
  const std::string euro = "\xe2\x82\xac";  // three bytes
  const std::vector<Case> cases = {
      {"empty", "", 8, ""},
      {"at the limit", "abcdefgh", 8, "abcdefgh"},
      {"one byte past it", "abcdefghi", 8, "abcdefgh…(9 bytes)"},
      {"a character across the cut is left out whole", "abcdef" + euro + "x", 8, "abcdef…(10 bytes)"},
      {"a character ending at the cut stays", "abcde" + euro + "x", 8, "abcde" + euro + "…(9 bytes)"},
      {"bytes that are not UTF-8 are cut at the limit", std::string(20, '\x80'), 4,
       std::string(4, '\x80') + "…(20 bytes)"},
      {"a large value at the default limit", std::string(60000, 'a'), scrivanta::protocol::kEchoLimit,
       std::string(256, 'a') + "…(60000 bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(echoed(c.value, c.limit), c.shown) << c.name;
    EXPECT_EQ(scrivanta::protocol::echo_cuts(c.value, c.limit), c.value.size() > c.limit) << c.name;
  }
}

}  // namespace
