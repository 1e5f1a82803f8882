#pragma once
// The review of a keymap offered for import: macros whose typed text looks like a shell command or
// is long enough to hide one, and launcher actions that start a command interpreter or open a URL
// whose scheme is not trusted. It only reports: nothing is changed, stored or run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scrivanta/protocol/keymap/action.hpp"
#include "scrivanta/protocol/keymap/key_name.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"

namespace scrivanta::input_router::import_guardrails {

struct ShellPatternMacro {
  std::string pattern;  // "pipe-to-shell", "destructive delete", "eval", "command substitution", "shell execution"
  bool operator==(const ShellPatternMacro&) const = default;
};
struct LongMacroText {
  bool operator==(const LongMacroText&) const = default;
};
struct InterpreterLaunchTarget {
  std::string interpreter;
  bool operator==(const InterpreterLaunchTarget&) const = default;
};
struct UrlSchemeOutsideAllowlist {
  std::optional<std::string> scheme;  // lower-cased
  bool denied = false;
  bool operator==(const UrlSchemeOutsideAllowlist&) const = default;
};
using FlagKind = std::variant<ShellPatternMacro, LongMacroText, InterpreterLaunchTarget, UrlSchemeOutsideAllowlist>;

// "shell-pattern-macro", "long-macro-text", "interpreter-launch-target", "url-scheme-outside-allowlist".
std::string_view kind_name(const FlagKind& kind);

enum class Severity { Suspicious, Notice };
std::string_view severity_name(Severity severity);  // "suspicious", "notice"

struct BindingLocation {
  std::uint8_t layer_index = 0;
  protocol::KeyName position = protocol::KeyName::TopEscape;
  bool operator==(const BindingLocation&) const = default;
};
struct MacroLocation {
  std::string macro_id;
  bool operator==(const MacroLocation&) const = default;
};
using FlagLocation = std::variant<BindingLocation, MacroLocation>;

struct ImportFlag {
  FlagKind kind;
  Severity severity = Severity::Suspicious;
  FlagLocation location;
  std::string summary;
  std::string evidence;
  bool operator==(const ImportFlag&) const = default;
};

// For each macro in order its pattern flag, its long-text flag and the flags of its chain; then
// for each layer and binding in order the flags of the binding's chain. Pure; never fails.
std::vector<ImportFlag> review_keymap_import(const protocol::Keymap& keymap);

// Appends at most one flag for a launcher-app or launcher-url action; other kinds are ignored.
void check_action(const protocol::Action& action, const FlagLocation& location, std::vector<ImportFlag>& flags);

// The text a macro types: its keystrokes joined, separators as single spaces, trimmed.
std::string typed_text(const protocol::MacroDefinition& macro);

}  // namespace scrivanta::input_router::import_guardrails
