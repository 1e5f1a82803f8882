// Device-supplied texts: serials become ids only bounded and in a safe alphabet, and log fields
// carry no raw control characters.

#include <gtest/gtest.h>

#include "scrivanta/korrin_host_core/log_text.hpp"
#include "scrivanta/korrin_host_core/serial_id.hpp"

namespace korrin::host {
namespace {

TEST(SanitizeSerial, KeepsOnlyTheSafeAlphabetWithinTheBound) {
  struct Case {
    std::string raw;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"KB-0042", "KB-0042"},
      {"kb_0042.rev2", "kb_0042.rev2"},
      {"../../etc/passwd", "....etcpasswd"},
      {"a/b", "ab"},
      {"x:..", "x.."},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"\x1b[31m\n", "31m"},
      {"\xc3\xa9t\xc3\xa9", "t"},
      {std::string(100, 'A'), std::string(kMaxSerialLength, 'A')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_serial(c.raw), c.id) << c.raw;
}

TEST(EscapeControlCharacters, EscapesWhatCouldForgeALine) {
  EXPECT_EQ(escape_control_characters("KB\n42\r\t\x1b[0m\\"), "KB\\n42\\r\\t\\u{1b}[0m\\\\");
  EXPECT_EQ(escape_control_characters("plain text"), "plain text");
}

}  // namespace
}  // namespace korrin::host
