/*
 * Checks the table of HID keys and the list of key positions against entries written out by hand.
 * The two are separate sets of names: lookup_key takes a key's name loosely and answers with its
 * table entry or null, while key_name_from_text takes a position's name exactly. So escape is a
 * key but not a position, and top-escape a position but not a key. The order of the table and the
 * numbers of the positions are pinned, so an entry added or moved shows up here.
 */
#include <gtest/gtest.h>

#include <set>

#include "scrivanta/protocol/keymap/key_name.hpp"
#include "scrivanta/protocol/keymap/key_table.hpp"

namespace scrivanta::protocol {
namespace {

TEST(KeyTable, HoldsTheEntriesInOrder) {
  const auto table = hid_key_table();
  ASSERT_EQ(table.size(), 87u);
  EXPECT_EQ(table[0].name, "a");
  EXPECT_EQ(table[0].usage, 0x04);
  EXPECT_EQ(table[25].name, "z");
  // Index and usage run in step here: a starts at 0x04, so z at index 25 has 0x04 + 25 = 0x1D, and
  // 0 at index 35 has 0x04 + 35 = 0x27.
  EXPECT_EQ(table[25].usage, 0x1D);
  EXPECT_EQ(table[26].name, "1");
  EXPECT_EQ(table[35].name, "0");
  EXPECT_EQ(table[35].usage, 0x27);
  EXPECT_EQ(table[86].name, "right-meta");
  EXPECT_EQ(table[86].usage, 0xE7);
  // A set drops repeats, so it reaches 87 only if no two entries share a usage.
  std::set<std::uint8_t> usages;
  for (const auto& def : table) usages.insert(def.usage);
  EXPECT_EQ(usages.size(), 87u);
  EXPECT_EQ(usages.count(0x32), 0u);  // non-US hash has no entry
}

TEST(KeyTable, Lookup) {
  struct Case {
    std::string text;
    std::optional<std::string_view> name;
    std::uint8_t usage = 0;
  };
  // Case is ignored, a single space stands for a dash and some keys have further names, but a
  // leading or doubled space is refused, as are names of positions such as num1.
  const Case cases[] = {
      {"Return", "enter", 0x28},
      {"ESC", "escape", 0x29},
      {"Page Up", "page-up", 0x4B},
      {"CapsLock", "caps-lock", 0x39},
      {"capslock", "caps-lock", 0x39},
      {"A", "a", 0x04},
      {"F16", "f16", 0x6B},
      {"f13", "f13", 0x68},
      {"\\", "backslash", 0x31},
      {"`", "grave", 0x35},
      {"'", "quote", 0x34},
      {"-", "minus", 0x2D},
      {"right", "arrow-right", 0x4F},
      {"DEL", "delete", 0x4C},
      {"RIGHT-CONTROL", "right-control", 0xE4},
      {"f17", std::nullopt},
      {"num1", std::nullopt},
      {"top-escape", std::nullopt},
      {" page up", std::nullopt},
      {"page  up", std::nullopt},
      {"", std::nullopt},
      {"function", std::nullopt},
      {"joystick-up", std::nullopt},
      {"\xc3\x89SC", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const KeyDef* def = lookup_key(c.text);
    if (!c.name) {
      EXPECT_EQ(def, nullptr);
      continue;
    }
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->name, *c.name);
    EXPECT_EQ(def->usage, c.usage);
  }
}

TEST(KeyTable, PrintableAndShiftedCharacters) {
  struct Case {
    std::string_view key;
    std::optional<char> printable, shifted;
  };
  // Space counts as a key without a character, like enter and tab.
  const Case cases[] = {
      {"a", 'a', 'A'},
      {"z", 'z', 'Z'},
      {"1", '1', '!'},
      {"2", '2', '@'},
      {"0", '0', ')'},
      {"minus", '-', '_'},
      {"equals", '=', '+'},
      {"left-bracket", '[', '{'},
      {"right-bracket", ']', '}'},
      {"backslash", '\\', '|'},
      {"semicolon", ';', ':'},
      {"quote", '\'', '"'},
      {"grave", '`', '~'},
      {"comma", ',', '<'},
      {"period", '.', '>'},
      {"slash", '/', '?'},
      {"space", std::nullopt, std::nullopt},
      {"enter", std::nullopt, std::nullopt},
      {"tab", std::nullopt, std::nullopt},
      {"caps-lock", std::nullopt, std::nullopt},
      {"f1", std::nullopt, std::nullopt},
      {"page-up", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const KeyDef* def = lookup_key(c.key);
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->printable_char(), c.printable);
    EXPECT_EQ(def->shifted_char(), c.shifted);
  }
  // Adds one for each entry with a character, over the whole table, so a character on a key not
  // listed above is noticed too: 26 letters, 10 digits and the 11 punctuation keys make 47.
  int printable = 0;
  for (const auto& def : hid_key_table()) printable += def.printable_char().has_value();
  EXPECT_EQ(printable, 26 + 10 + 11);
}

TEST(KeyName, NamesAndPositions) {
  EXPECT_EQ(all_positions().size(), 98u);
  // A position's number is its index in the list, 0 to 97 without a gap, and both its text and its
  // number lead back to it.
  for (std::size_t i = 0; i < 98; ++i) {
    const KeyName k = all_positions()[i];
    EXPECT_EQ(position_number(k), i);
    EXPECT_EQ(key_name_from_text(key_name_text(k)), k);
    EXPECT_EQ(key_name_from_position(static_cast<std::uint8_t>(i)), k);
  }
  EXPECT_EQ(key_name_text(KeyName::TopEscape), "top-escape");
  EXPECT_EQ(key_name_text(KeyName::NumBackspace), "num-backspace");
  EXPECT_EQ(position_number(KeyName::NumBackspace), 30);
  EXPECT_EQ(key_name_text(KeyName::Tab), "tab");
  EXPECT_EQ(position_number(KeyName::Tab), 31);
  EXPECT_EQ(position_number(KeyName::Special), 77);
  EXPECT_EQ(position_number(KeyName::Insert), 78);
  EXPECT_EQ(position_number(KeyName::JoystickClick), 88);
  EXPECT_EQ(key_name_text(KeyName::TallyglassToggle), "tallyglass-toggle");
  // 98 is one past the last position and gives nothing.
  EXPECT_EQ(key_name_from_position(98), std::nullopt);
  EXPECT_EQ(key_name_from_text("Top-Escape"), std::nullopt);
  EXPECT_EQ(key_name_from_text("escape"), std::nullopt);
}

}  // namespace
}  // namespace scrivanta::protocol
