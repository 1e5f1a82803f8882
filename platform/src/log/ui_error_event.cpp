/*
 * Turns an error reported by the user interface into a crash event. The type, function and script
 * names arrive as free text, so each passes a checker that limits its length and characters; one
 * that fails is left out or replaced by a fixed word, not repaired. The message is kept, but
 * redacted and shortened. ui_error_to_event joins these parts in one exception record with its
 * mechanism and, if frames were reported, a stack trace.
 */
#include "scrivanta/platform/log/ui_error_event.hpp"

#include <algorithm>
#include <array>

#include "scrivanta/platform/log/crash_sender.hpp"
#include "scrivanta/platform/log/log_format.hpp"
#include "utf8_text.hpp"

namespace scrivanta::platform {
namespace {

using utf8::ascii_digit;
using utf8::ascii_letter;

constexpr std::array<std::string_view, 6> kScriptSuffixes{".js", ".mjs", ".cjs", ".jsx", ".ts", ".tsx"};

// The first `limit` characters of the text, never cutting inside one.
std::string first_characters(std::string_view text, std::size_t limit) {
  // Invalid bytes are replaced first, so the decoded lengths below add up to whole characters.
  const std::string valid = utf8::lossy(text);
  std::size_t at = 0;
  for (std::size_t count = 0; count < limit && at < valid.size(); ++count) at += utf8::decode(valid, at).length;
  return valid.substr(0, at);
}

}  // namespace

std::string_view ui_error_mechanism_name(UiErrorMechanism mechanism) {
  switch (mechanism) {
    case UiErrorMechanism::onerror: return "onerror";
    case UiErrorMechanism::unhandledrejection: return "unhandledrejection";
    case UiErrorMechanism::react: return "react";
  }
  // Reached only by a value outside the listed ones, since the switch has no default.
  return "onerror";
}

std::optional<std::string> checked_function_name(std::string_view name) {
  const std::string_view trimmed = utf8::trim(name);
  if (trimmed.empty() || trimmed.size() > 128) return std::nullopt;
  // Bytes outside ASCII fail this test too, and one bad character rejects the whole name.
  for (char c : trimmed) {
    const bool allowed =
        ascii_letter(c) || ascii_digit(c) || std::string_view("_$.<> []").find(c) != std::string_view::npos;
    if (!allowed) return std::nullopt;
  }
  return std::string(trimmed);
}

std::optional<std::string> checked_script_name(std::string_view file) {
  // The query goes first because it may hold slashes: "/ui/app.js?next=/a" must yield "app.js",
  // not "a".
  std::string_view text = file.substr(0, file.find_first_of("?#"));
  if (const auto slash = text.find_last_of("/\\"); slash != std::string_view::npos) text.remove_prefix(slash + 1);
  const bool script_suffix = std::any_of(kScriptSuffixes.begin(), kScriptSuffixes.end(),
                                         [&](std::string_view suffix) { return text.ends_with(suffix); });
  if (text.size() <= 2 || !script_suffix || text.size() > 128) return std::nullopt;
  for (char c : text) {
    if (!(ascii_letter(c) || ascii_digit(c) || c == '-' || c == '.' || c == '_')) return std::nullopt;
  }
  return std::string(text);
}

std::string checked_type_name(std::string_view kind) {
  auto identifier_start = [](char c) { return ascii_letter(c) || c == '_' || c == '$'; };
  // The caller gets a usable type in each case: "TypeError" passes, while "Type Error" becomes
  // "Error" because of the blank.
  if (kind.empty() || kind.size() > 64 || !identifier_start(kind.front())) return "Error";
  for (char c : kind) {
    if (!(identifier_start(c) || ascii_digit(c))) return "Error";
  }
  return std::string(kind);
}

CrashEvent ui_error_to_event(const UiErrorReport& report) {
  CrashEvent event = new_crash_event("error");
  event.platform = "javascript";

  ExceptionRecord exception;
  exception.type = checked_type_name(report.kind);
  // Redaction first: a secret or a user name must not survive because the cut split it.
  exception.value = first_characters(redact_log_line(report.message), kUiErrorMaxMessageChars);

  Mechanism mechanism;
  mechanism.type = "ui." + std::string(ui_error_mechanism_name(report.mechanism));
  mechanism.handled = report.mechanism == UiErrorMechanism::react;
  exception.mechanism = std::move(mechanism);

  if (!report.frames.empty()) {
    const std::size_t taken = std::min(report.frames.size(), kUiErrorMaxFrames);
    Stacktrace trace;
    trace.frames.reserve(taken);
    // Copies the first `taken` frames in reverse, so a, b, c become c, b, a; frames past the limit
    // are the last ones of the report. Testing i before the decrement ends the loop at 0 without
    // using a wrapped index.
    for (std::size_t i = taken; i-- > 0;) {
      const UiFrame& in = report.frames[i];
      StackFrame out;
      // A rejected name leaves its field unset, but the frame stays with its line and column.
      if (in.function) out.function = checked_function_name(*in.function);
      if (in.file) out.filename = checked_script_name(*in.file);
      out.lineno = in.line;
      out.colno = in.column;
      trace.frames.push_back(std::move(out));
    }
    exception.stacktrace = std::move(trace);
  }
  event.exception.push_back(std::move(exception));
  return event;
}

}  // namespace scrivanta::platform
