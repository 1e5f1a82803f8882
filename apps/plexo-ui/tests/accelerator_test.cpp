/*
 * Feeds accelerator texts to parse_accelerator and compares the modifier mask and key name, or
 * expects a refusal with the common error prefix.
 */
#include "scrivanta/plexo_ui/accelerator.hpp"

#include <gtest/gtest.h>

namespace scrivanta::plexo_ui {
namespace {

TEST(Accelerator, ParsesTheTextAndKeyCodeForms) {
  struct Case {
    std::string_view text;
    std::uint32_t modifiers;
    std::string keysym;  // "" when refused
  };
  // Modifier names ignore case, and "KeyK" and "Digit1" reduce to "k" and "1". Refused are a
  // missing key, an unknown or repeated modifier, an empty part, and function keys just outside F1
  // to F24.
  const Case cases[] = {
      {"Ctrl+Alt+C", kControlMask | kAltMask, "c"},
      {"ctrl+alt+c", kControlMask | kAltMask, "c"},
      {"Ctrl+Shift+KeyK", kControlMask | kShiftMask, "k"},
      {"Super+Digit1", kSuperMask, "1"},
      {"F5", 0, "F5"},
      {"Shift+F12", kShiftMask, "F12"},
      {"CommandOrControl+Space", kControlMask, "space"},
      {"Alt+ArrowUp", kAltMask, "Up"},
      {"Ctrl+Alt+", 0, ""},
      {"Ctrl+Alt", 0, ""},
      {"Hyper+C", 0, ""},
      {"Ctrl+Ctrl+C", 0, ""},
      {"Ctrl++C", 0, ""},
      {"F0", 0, ""},
      {"F25", 0, ""},
      {"KeyAB", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_accelerator(c.text);
    // For a refused row the modifiers column is not compared.
    if (c.keysym.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_TRUE(parsed.error().starts_with("invalid accelerator ")) << parsed.error();
    } else {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(parsed->modifiers, c.modifiers);
      EXPECT_EQ(parsed->keysym, c.keysym);
    }
  }
}

}  // namespace
}  // namespace scrivanta::plexo_ui
