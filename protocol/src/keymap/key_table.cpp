#include "scrivanta/protocol/keymap/key_table.hpp"

#include <array>

namespace scrivanta::protocol {

namespace {

constexpr std::string_view kEnterAliases[] = {"return"};
constexpr std::string_view kEscapeAliases[] = {"esc"};
constexpr std::string_view kMinusAliases[] = {"-"};
constexpr std::string_view kEqualsAliases[] = {"="};
constexpr std::string_view kLeftBracketAliases[] = {"["};
constexpr std::string_view kRightBracketAliases[] = {"]"};
constexpr std::string_view kBackslashAliases[] = {"\\"};
constexpr std::string_view kSemicolonAliases[] = {";"};
constexpr std::string_view kQuoteAliases[] = {"'"};
constexpr std::string_view kGraveAliases[] = {"`"};
constexpr std::string_view kCommaAliases[] = {","};
constexpr std::string_view kPeriodAliases[] = {"."};
constexpr std::string_view kSlashAliases[] = {"/"};
constexpr std::string_view kCapsLockAliases[] = {"capslock"};
constexpr std::string_view kInsertAliases[] = {"ins"};
constexpr std::string_view kPageUpAliases[] = {"pageup", "page up"};
constexpr std::string_view kDeleteAliases[] = {"del"};
constexpr std::string_view kPageDownAliases[] = {"pagedown", "page down"};
constexpr std::string_view kArrowRightAliases[] = {"right"};
constexpr std::string_view kArrowLeftAliases[] = {"left"};
constexpr std::string_view kArrowDownAliases[] = {"down"};
constexpr std::string_view kArrowUpAliases[] = {"up"};

const KeyDef kTable[] = {
    {"a", {}, 0x04},
    {"b", {}, 0x05},
    {"c", {}, 0x06},
    {"d", {}, 0x07},
    {"e", {}, 0x08},
    {"f", {}, 0x09},
    {"g", {}, 0x0A},
    {"h", {}, 0x0B},
    {"i", {}, 0x0C},
    {"j", {}, 0x0D},
    {"k", {}, 0x0E},
    {"l", {}, 0x0F},
    {"m", {}, 0x10},
    {"n", {}, 0x11},
    {"o", {}, 0x12},
    {"p", {}, 0x13},
    {"q", {}, 0x14},
    {"r", {}, 0x15},
    {"s", {}, 0x16},
    {"t", {}, 0x17},
    {"u", {}, 0x18},
    {"v", {}, 0x19},
    {"w", {}, 0x1A},
    {"x", {}, 0x1B},
    {"y", {}, 0x1C},
    {"z", {}, 0x1D},
    {"1", {}, 0x1E},
    {"2", {}, 0x1F},
    {"3", {}, 0x20},
    {"4", {}, 0x21},
    {"5", {}, 0x22},
    {"6", {}, 0x23},
    {"7", {}, 0x24},
    {"8", {}, 0x25},
    {"9", {}, 0x26},
    {"0", {}, 0x27},
    {"enter", kEnterAliases, 0x28},
    {"escape", kEscapeAliases, 0x29},
    {"backspace", {}, 0x2A},
    {"tab", {}, 0x2B},
    {"space", {}, 0x2C},
    {"minus", kMinusAliases, 0x2D},
    {"equals", kEqualsAliases, 0x2E},
    {"left-bracket", kLeftBracketAliases, 0x2F},
    {"right-bracket", kRightBracketAliases, 0x30},
    {"backslash", kBackslashAliases, 0x31},
    {"semicolon", kSemicolonAliases, 0x33},
    {"quote", kQuoteAliases, 0x34},
    {"grave", kGraveAliases, 0x35},
    {"comma", kCommaAliases, 0x36},
    {"period", kPeriodAliases, 0x37},
    {"slash", kSlashAliases, 0x38},
    {"caps-lock", kCapsLockAliases, 0x39},
    {"f1", {}, 0x3A},
    {"f2", {}, 0x3B},
    {"f3", {}, 0x3C},
    {"f4", {}, 0x3D},
    {"f5", {}, 0x3E},
    {"f6", {}, 0x3F},
    {"f7", {}, 0x40},
    {"f8", {}, 0x41},
    {"f9", {}, 0x42},
    {"f10", {}, 0x43},
    {"f11", {}, 0x44},
    {"f12", {}, 0x45},
    {"insert", kInsertAliases, 0x49},
    {"home", {}, 0x4A},
    {"page-up", kPageUpAliases, 0x4B},
    {"delete", kDeleteAliases, 0x4C},
    {"end", {}, 0x4D},
    {"page-down", kPageDownAliases, 0x4E},
    {"arrow-right", kArrowRightAliases, 0x4F},
    {"arrow-left", kArrowLeftAliases, 0x50},
    {"arrow-down", kArrowDownAliases, 0x51},
    {"arrow-up", kArrowUpAliases, 0x52},
    {"f13", {}, 0x68},
    {"f14", {}, 0x69},
    {"f15", {}, 0x6A},
    {"f16", {}, 0x6B},
    {"left-control", {}, 0xE0},
    {"left-shift", {}, 0xE1},
    {"left-alt", {}, 0xE2},
    {"left-meta", {}, 0xE3},
    {"right-control", {}, 0xE4},
    {"right-shift", {}, 0xE5},
    {"right-alt", {}, 0xE6},
    {"right-meta", {}, 0xE7},
};

static_assert(std::size(kTable) == kHidKeyTableSize);

bool equals_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::span<const KeyDef> hid_key_table() { return kTable; }

const KeyDef* lookup_key(std::string_view text) {
  for (const KeyDef& def : kTable) {
    if (equals_folded(def.name, text)) return &def;
    for (std::string_view alias : def.aliases) {
      if (equals_folded(alias, text)) return &def;
    }
  }
  return nullptr;
}

std::optional<char> KeyDef::printable_char() const {
  if (name.size() == 1) return name[0];
  for (std::string_view alias : aliases) {
    if (alias.size() == 1 && !is_ascii_alnum(alias[0])) return alias[0];
  }
  return std::nullopt;
}

std::optional<char> KeyDef::shifted_char() const {
  const auto c = printable_char();
  if (!c) return std::nullopt;
  if (*c >= 'a' && *c <= 'z') return static_cast<char>(*c - 'a' + 'A');
  static constexpr std::string_view kPlain = "1234567890-=[]\\;',./`";
  static constexpr std::string_view kShifted = "!@#$%^&*()_+{}|:\"<>?~";
  const auto at = kPlain.find(*c);
  if (at == std::string_view::npos) return std::nullopt;
  return kShifted[at];
}

}  // namespace scrivanta::protocol
