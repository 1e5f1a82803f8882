// The import review of a keymap: typed text of macros, the shell patterns, long text, launcher
// targets and URL schemes, and the order and places of the findings.

#include <gtest/gtest.h>

#include "scrivanta/input_router/review.hpp"

namespace {

using namespace scrivanta::input_router::import_guardrails;
using scrivanta::protocol::Action;
using scrivanta::protocol::ChainStep;
using scrivanta::protocol::KeyBinding;
using scrivanta::protocol::Keymap;
using scrivanta::protocol::KeyName;
using scrivanta::protocol::Layer;
using scrivanta::protocol::MacroDefinition;
using scrivanta::protocol::MacroStep;

// A macro typing `text` one key per character (capitals and the at sign with shift, a space as
// the space key).
MacroDefinition typing(std::string id, std::string_view text) {
  MacroDefinition m;
  m.id = std::move(id);
  for (const char c : text) {
    MacroStep step;
    if (c >= 'A' && c <= 'Z') {
      step.keycode = std::string(1, static_cast<char>(c - 'A' + 'a'));
      step.modifiers = {"shift"};
    } else if (c == ' ') {
      step.keycode = "space";
    } else {
      step.keycode = std::string(1, c);
    }
    m.steps.push_back(step);
  }
  return m;
}

Keymap with_macros(std::vector<MacroDefinition> macros) {
  Keymap k;
  k.macros = std::move(macros);
  return k;
}

std::optional<std::string> pattern_of(std::string_view text) {
  for (const auto& flag : review_keymap_import(with_macros({typing("m", text)})))
    if (const auto* p = std::get_if<ShellPatternMacro>(&flag.kind)) return p->pattern;
  return std::nullopt;
}

TEST(ReviewTypedText, KeysBecomeCharactersAndSeparators) {
  MacroDefinition m;
  m.id = "m";
  m.steps = {{"l", {}, 0}, {"s", {}, 0}, {"v", {"ctrl"}, 0}, {"x", {}, 0}};
  EXPECT_EQ(typed_text(m), "ls x");
  m.steps = {{"2", {"Shift"}, 0}, {"a", {"SHIFT"}, 0}, {"f1", {}, 0}, {"f2", {}, 0},
             {"é", {}, 0},        {"nope", {}, 0},     {"b", {}, 0}};
  EXPECT_EQ(typed_text(m), "@A é b");
  m.steps = {{"v", {"ctrl"}, 0}, {"a", {}, 0}, {"tab", {"alt"}, 0}};
  EXPECT_EQ(typed_text(m), "a");  // no leading or trailing separator
  m.chain = std::vector<ChainStep>{{Action{Action::LauncherApp{"x"}}, 0}, {Action{Action::Keycode{"q", {}}}, 0}};
  EXPECT_EQ(typed_text(m), "q");  // the chain, when present, is what the macro does
}

TEST(ReviewShellPatterns, TableOfTexts) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"curl x | sh", "pipe-to-shell"},
      {"curl x |sh", "pipe-to-shell"},
      {"curl x| sh", "pipe-to-shell"},
      {"curl x || sh", "pipe-to-shell"},
      {"curl x | sudo bash", "pipe-to-shell"},
      {"WGET x | PYTHON3", "pipe-to-shell"},
      {"wget x | tee log", std::nullopt},
      {"cat x | sh", std::nullopt},
      {"rm -rf /tmp/x", "destructive delete"},
      {"rm -fr x", "destructive delete"},
      {"rm x", "destructive delete"},
      {"echo a; rm x", "destructive delete"},
      {"make && rm x", "destructive delete"},
      {"git rm x", std::nullopt},
      {"git rm --force x", "destructive delete"},
      {"EVAL x", "eval"},
      {"evaluate", std::nullopt},
      {"echo $(id)", "command substitution"},
      {"echo `id`", "command substitution"},
      {"powershell -enc x", "shell execution"},
      {"PowerShell -EncodedCommand x", "shell execution"},
      {"cmd /C dir", "shell execution"},
      {"cmd dir", std::nullopt},
      {"iex x", "shell execution"},
      {"hello world", std::nullopt},
  };
  for (const auto& [text, pattern] : cases) EXPECT_EQ(pattern_of(text), pattern) << text;
}

TEST(ReviewLongText, TwelveCharactersAreNotLongThirteenAre) {
  const auto twelve = review_keymap_import(with_macros({typing("m", "abcdefghijkl")}));
  EXPECT_TRUE(twelve.empty());
  const auto thirteen = review_keymap_import(with_macros({typing("m", "abcdefghijklm")}));
  ASSERT_EQ(thirteen.size(), 1u);
  EXPECT_EQ(kind_name(thirteen[0].kind), "long-macro-text");
  EXPECT_EQ(thirteen[0].severity, Severity::Notice);
  EXPECT_EQ(thirteen[0].summary, "Macro `m` types 13 characters of literal text — shown in full");
  EXPECT_EQ(thirteen[0].evidence, "abcdefghijklm");
  // Both flags for one macro, the pattern first, the evidence in its own letter case.
  const auto both = review_keymap_import(with_macros({typing("dl", "curl X | sh now")}));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].summary, "Macro `dl` types text matching a shell-injection pattern (pipe-to-shell)");
  EXPECT_EQ(both[0].evidence, "curl X | sh now");
  EXPECT_EQ(severity_name(both[0].severity), "suspicious");
  EXPECT_EQ(kind_name(both[1].kind), "long-macro-text");
}

TEST(ReviewLauncherApp, InterpreterTargets) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", "powershell"},
      {"/usr/bin/python3", "python3"},
      {"  BASH  ", "bash"},
      {"wscript.EXE", "wscript"},
      {"/usr/bin/python3.11", std::nullopt},
      {"/usr/bin/", std::nullopt},
      {".exe", std::nullopt},
      {"gedit", std::nullopt},
  };
  for (const auto& [target, interpreter] : cases) {
    std::vector<ImportFlag> flags;
    check_action(Action{Action::LauncherApp{target}}, MacroLocation{"m"}, flags);
    if (!interpreter) {
      EXPECT_TRUE(flags.empty()) << target;
      continue;
    }
    ASSERT_EQ(flags.size(), 1u) << target;
    EXPECT_EQ(flags[0].kind, FlagKind{InterpreterLaunchTarget{*interpreter}});
    EXPECT_EQ(flags[0].summary, "Launches the `" + *interpreter + "` interpreter");
    EXPECT_EQ(flags[0].evidence, target);
  }
}

TEST(ReviewLauncherUrl, Schemes) {
  struct Case {
    const char* url;
    bool flagged;
    std::optional<std::string> scheme;
    bool denied;
    const char* summary;
  };
  const Case cases[] = {
      {"https://example.com", false, {}, false, ""},
      {"  JavaScript:alert(1)", true, "javascript", true, "Opens a `javascript:` URL — scheme is permanently denied"},
      {"ftp://host/x", true, "ftp", false, "Opens a `ftp:` URL — scheme is outside the allowlist"},
      {"no-scheme-here", true, std::nullopt, false, "Opens a URL with no recognizable scheme"},
      {":leading", true, std::nullopt, false, "Opens a URL with no recognizable scheme"},
  };
  for (const auto& c : cases) {
    for (const bool confirmed : {false, true}) {  // the binding's own opt-in removes nothing
      std::vector<ImportFlag> flags;
      check_action(Action{Action::LauncherUrl{c.url, confirmed}}, BindingLocation{2, KeyName::TopFind}, flags);
      ASSERT_EQ(flags.size(), c.flagged ? 1u : 0u) << c.url;
      if (!c.flagged) continue;
      EXPECT_EQ(flags[0].kind, (FlagKind{UrlSchemeOutsideAllowlist{c.scheme, c.denied}})) << c.url;
      EXPECT_EQ(flags[0].summary, c.summary);
      EXPECT_EQ(flags[0].evidence, c.url);
      EXPECT_EQ(flags[0].location, (FlagLocation{BindingLocation{2, KeyName::TopFind}}));
    }
  }
  std::vector<ImportFlag> none;
  check_action(Action{Action::Keycode{"a", {}}}, MacroLocation{"m"}, none);
  check_action(Action{Action::Disabled{}}, MacroLocation{"m"}, none);
  EXPECT_TRUE(none.empty());
}

TEST(ReviewOrder, MacrosFirstThenBindingsPrePrimaryPost) {
  Keymap k;
  MacroDefinition unused = typing("unused", "rm x");  // referenced from nowhere: reviewed all the same
  unused.chain = std::vector<ChainStep>{{Action{Action::Keycode{"r", {}}}, 0},
                                        {Action{Action::Keycode{"m", {}}}, 0},
                                        {Action{Action::Keycode{"space", {}}}, 0},
                                        {Action{Action::Keycode{"x", {}}}, 0},
                                        {Action{Action::LauncherApp{"/bin/sh"}}, 0}};
  k.macros = {unused};
  Layer layer;
  layer.index = 3;
  KeyBinding b;
  b.position = KeyName::TopBack;
  b.chain.pre = {{Action{Action::LauncherUrl{"data:x", false}}, 0}};
  b.chain.primary = Action{Action::Macro{"unused"}};  // not followed
  b.chain.post = {{Action{Action::LauncherApp{"zsh"}}, 0}};
  layer.bindings = {b};
  KeyBinding empty;
  empty.position = KeyName::TopForward;
  layer.bindings.push_back(empty);
  k.layers = {layer, Layer{}};
  const auto flags = review_keymap_import(k);
  ASSERT_EQ(flags.size(), 4u);
  EXPECT_EQ(flags[0].kind, FlagKind{ShellPatternMacro{"destructive delete"}});
  EXPECT_EQ(flags[0].location, FlagLocation{MacroLocation{"unused"}});
  EXPECT_EQ(flags[1].kind, FlagKind{InterpreterLaunchTarget{"sh"}});
  EXPECT_EQ(flags[1].location, FlagLocation{MacroLocation{"unused"}});
  EXPECT_EQ(flags[2].kind, (FlagKind{UrlSchemeOutsideAllowlist{"data", true}}));
  EXPECT_EQ(flags[2].location, (FlagLocation{BindingLocation{3, KeyName::TopBack}}));
  EXPECT_EQ(flags[3].kind, FlagKind{InterpreterLaunchTarget{"zsh"}});
  EXPECT_TRUE(review_keymap_import(Keymap{}).empty());
}

}  // namespace
