// The import review of a keymap: what its macros type and what its launcher actions start.

#include "scrivanta/input_router/review.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "scrivanta/protocol/keymap/key_table.hpp"
#include "scrivanta/protocol/url_policy.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::input_router::import_guardrails {

namespace {

constexpr std::size_t kLongTextCharacters = 12;

constexpr std::array<std::string_view, 4> kDownloaders = {"curl", "wget", "iwr", "invoke-webrequest"};
constexpr std::array<std::string_view, 14> kShells = {"sh",   "zsh",    "ksh",     "iex",       "bash",
                                                      "dash", "fish",   "pwsh",    "perl",      "ruby",
                                                      "node", "python", "python3", "powershell"};
constexpr std::array<std::string_view, 21> kInterpreters = {
    "sh",   "bash",    "zsh",     "dash",  "ksh",       "fish",   "csh",     "tcsh", "cmd",  "command", "powershell",
    "pwsh", "wscript", "cscript", "mshta", "osascript", "python", "python3", "perl", "ruby", "node"};
constexpr std::array<std::string_view, 5> kExecutableExtensions = {".exe", ".com", ".bat", ".cmd", ".ps1"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::vector<std::string_view> tokens_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

bool pipe_to_shell(const std::vector<std::string_view>& tokens) {
  if (std::none_of(tokens.begin(), tokens.end(), [](std::string_view t) { return one_of(kDownloaders, t); }))
    return false;
  bool after_pipe = false;
  for (const std::string_view token : tokens) {
    std::string_view candidate;
    if (token.front() == '|') {
      candidate = token.substr(token.find_first_not_of('|') == std::string_view::npos ? token.size()
                                                                                      : token.find_first_not_of('|'));
      if (candidate.empty()) {
        after_pipe = true;
        continue;
      }
    } else if (after_pipe) {
      candidate = token;
    } else {
      after_pipe = token.back() == '|';
      continue;
    }
    while (!candidate.empty() && candidate.back() == '|') candidate.remove_suffix(1);
    if (one_of(kShells, candidate)) return true;
    if (candidate == "sudo") continue;  // the state stays on
    after_pipe = token.back() == '|';
  }
  return false;
}

bool destructive_delete(const std::vector<std::string_view>& tokens, std::string_view lower) {
  const auto rm = std::find(tokens.begin(), tokens.end(), std::string_view("rm"));
  if (rm == tokens.end()) return false;
  const auto at = static_cast<std::size_t>(rm - tokens.begin());
  bool command_position = at == 0;
  if (!command_position) {
    const std::string_view before = tokens[at - 1];
    command_position = before.ends_with(';') || before.ends_with('|') || before.ends_with("&&");
  }
  if (!command_position)
    command_position = lower.find("; rm ") != std::string_view::npos || lower.find(";rm ") != std::string_view::npos;
  for (std::size_t k = at + 1; k < tokens.size() && k <= at + 3; ++k) {
    const std::string_view t = tokens[k];
    if (t.front() == '-' && t.find('r') != std::string_view::npos && t.find('f') != std::string_view::npos) return true;
  }
  return command_position;
}

std::optional<std::string_view> shell_pattern(std::string_view lower) {
  const auto tokens = tokens_of(lower);
  auto has = [&](std::string_view word) { return std::find(tokens.begin(), tokens.end(), word) != tokens.end(); };
  if (pipe_to_shell(tokens)) return "pipe-to-shell";
  if (destructive_delete(tokens, lower)) return "destructive delete";
  if (has("eval")) return "eval";
  if (lower.find("$(") != std::string_view::npos || lower.find('`') != std::string_view::npos)
    return "command substitution";
  const bool encoded = std::any_of(tokens.begin(), tokens.end(),
                                   [](std::string_view t) { return t.size() >= 2 && t.starts_with("-e"); });
  if (has("invoke-expression") || has("iex") || (has("powershell") && encoded) || (has("cmd") && has("/c")))
    return "shell execution";
  return std::nullopt;
}

bool all_shift(const std::vector<std::string>& modifiers) {
  return std::all_of(modifiers.begin(), modifiers.end(),
                     [](const std::string& m) { return protocol::ascii_lower(m) == "shift"; });
}

// The character a keycode step types, as UTF-8, or none for a separator.
std::optional<std::string> typed_character(const protocol::Action::Keycode& keycode) {
  if (!all_shift(keycode.modifiers)) return std::nullopt;
  if (const protocol::KeyDef* key = protocol::lookup_key(keycode.key)) {
    const auto c = keycode.modifiers.empty() ? key->printable_char() : key->shifted_char();
    if (!c) return std::nullopt;
    return std::string(1, *c);
  }
  auto decoded = protocol::decode_utf8_char(keycode.key);
  if (decoded && decoded->second == keycode.key.size()) return keycode.key;
  return std::nullopt;
}

std::string_view interpreter_of(std::string_view target) {
  const std::size_t slash = target.find_last_of("/\\");
  std::string_view name =
      protocol::trim_unicode_white_space(slash == std::string_view::npos ? target : target.substr(slash + 1));
  if (name.empty()) return {};
  std::string lower = protocol::ascii_lower(name);
  if (lower.size() > 3)
    for (const std::string_view ext : kExecutableExtensions)
      if (lower.ends_with(ext)) {
        lower.resize(lower.size() - 4);
        break;
      }
  for (const std::string_view interpreter : kInterpreters)
    if (lower == interpreter) return interpreter;
  return {};
}

}  // namespace

std::string_view kind_name(const FlagKind& kind) {
  switch (kind.index()) {
    case 0: return "shell-pattern-macro";
    case 1: return "long-macro-text";
    case 2: return "interpreter-launch-target";
    default: return "url-scheme-outside-allowlist";
  }
}

std::string_view severity_name(Severity severity) { return severity == Severity::Notice ? "notice" : "suspicious"; }

std::string typed_text(const protocol::MacroDefinition& macro) {
  std::string text;
  for (const auto& step : macro.to_chain()) {
    std::optional<std::string> c;
    if (const auto* keycode = std::get_if<protocol::Action::Keycode>(&step.action.value)) c = typed_character(*keycode);
    if (c) {
      text += *c;
    } else if (!text.empty() && text.back() != ' ') {
      text += ' ';
    }
  }
  return std::string(protocol::trim_unicode_white_space(text));
}

void check_action(const protocol::Action& action, const FlagLocation& location, std::vector<ImportFlag>& flags) {
  if (const auto* app = std::get_if<protocol::Action::LauncherApp>(&action.value)) {
    const std::string_view interpreter = interpreter_of(app->target);
    if (interpreter.empty()) return;
    flags.push_back(ImportFlag{InterpreterLaunchTarget{std::string(interpreter)}, Severity::Suspicious, location,
                               fmt::format("Launches the `{}` interpreter", interpreter), app->target});
    return;
  }
  const auto* link = std::get_if<protocol::Action::LauncherUrl>(&action.value);
  if (!link || protocol::is_trusted_scheme(link->url)) return;
  const bool denied = protocol::is_unsafe_scheme(link->url);
  std::string_view rest = link->url;
  while (!rest.empty() && (static_cast<unsigned char>(rest.front()) < 33 || rest.front() == 127)) rest.remove_prefix(1);
  std::optional<std::string> scheme;
  if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos && colon != 0)
    scheme = protocol::ascii_lower(rest.substr(0, colon));
  std::string summary = !scheme  ? std::string("Opens a URL with no recognizable scheme")
                        : denied ? fmt::format("Opens a `{}:` URL — scheme is permanently denied", *scheme)
                                 : fmt::format("Opens a `{}:` URL — scheme is outside the allowlist", *scheme);
  flags.push_back(ImportFlag{UrlSchemeOutsideAllowlist{scheme, denied}, Severity::Suspicious, location,
                             std::move(summary), link->url});
}

std::vector<ImportFlag> review_keymap_import(const protocol::Keymap& keymap) {
  std::vector<ImportFlag> flags;
  for (const auto& macro : keymap.macros) {
    const MacroLocation location{macro.id};
    const std::string text = typed_text(macro);
    if (auto pattern = shell_pattern(protocol::ascii_lower(text))) {
      flags.push_back(ImportFlag{
          ShellPatternMacro{std::string(*pattern)}, Severity::Suspicious, location,
          fmt::format("Macro `{}` types text matching a shell-injection pattern ({})", macro.id, *pattern), text});
    }
    if (const std::size_t count = scalar_count(text); count > kLongTextCharacters) {
      flags.push_back(ImportFlag{
          LongMacroText{}, Severity::Notice, location,
          fmt::format("Macro `{}` types {} characters of literal text — shown in full", macro.id, count), text});
    }
    if (macro.chain)
      for (const auto& step : *macro.chain) check_action(step.action, location, flags);
  }
  for (const auto& layer : keymap.layers) {
    for (const auto& binding : layer.bindings) {
      const BindingLocation location{layer.index, binding.position};
      for (const auto& step : binding.chain.pre) check_action(step.action, location, flags);
      if (binding.chain.primary) check_action(*binding.chain.primary, location, flags);
      for (const auto& step : binding.chain.post) check_action(step.action, location, flags);
    }
  }
  return flags;
}

}  // namespace scrivanta::input_router::import_guardrails
