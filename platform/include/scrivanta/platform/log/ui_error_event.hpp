#pragma once
// Errors the web front-end caught, as crash-report events. The conversion decides what of such
// an error may leave the computer: the error's type name, its message (secrets and private paths
// redacted, then shortened), how it was caught, and per stack frame only a function name, a
// script's base name, the line and the column, each checked so that no path, address, query or
// free text of the page travels with it. Whether the event is sent is the consent gate's call.
//
//   auto event = ui_error_to_event(report);
//   reporter->capture(std::move(event));

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/platform/log/crash_report.hpp"

namespace scrivanta::platform {

// How the front-end caught the error.
enum class UiErrorMechanism { onerror, unhandledrejection, react };

struct UiFrame {
  std::optional<std::string> function;
  std::optional<std::string> file;  // a script address or path
  std::optional<std::uint64_t> line;
  std::optional<std::uint64_t> column;
  bool operator==(const UiFrame&) const = default;
};

struct UiErrorReport {
  std::string kind;  // the error's type name
  std::string message;
  UiErrorMechanism mechanism = UiErrorMechanism::onerror;
  std::vector<UiFrame> frames;  // as the front-end lists them
  bool operator==(const UiErrorReport&) const = default;
};

inline constexpr std::size_t kUiErrorMaxFrames = 64;
inline constexpr std::size_t kUiErrorMaxMessageChars = 1024;

// "onerror", "unhandledrejection", "react".
std::string_view ui_error_mechanism_name(UiErrorMechanism mechanism);

// The trimmed name when it is 1 to 128 bytes of ASCII letters, digits and "_$.<> []".
std::optional<std::string> checked_function_name(std::string_view name);
// The script's base name (query and fragment cut, folders dropped) when it is a .js, .mjs, .cjs,
// .jsx, .ts or .tsx file name of at most 128 bytes of ASCII letters, digits, "-", "." and "_".
std::optional<std::string> checked_script_name(std::string_view file);
// The name when it is an identifier of 1 to 64 bytes (ASCII letters, digits, "_", "$"; no digit
// first); "Error" otherwise.
std::string checked_type_name(std::string_view kind);

// A new "error" event of the crash-report client for the JavaScript platform with exactly one
// exception: the checked type, the redacted message cut to 1024 characters, the mechanism
// ("ui.<name>", handled only for react) and, when the report has frames, its first 64 frames in
// reverse order. Cannot fail; reads and sends nothing.
CrashEvent ui_error_to_event(const UiErrorReport& report);

}  // namespace scrivanta::platform
