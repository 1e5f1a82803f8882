#pragma once
// Keeping secrets and the user's name out of log lines, diagnostics answers and crash reports.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivanta::platform {

inline constexpr std::string_view kRedacted = "<redacted>";
inline constexpr std::string_view kUserPlaceholder = "<user>";
// Every client token starts with this prefix; the redaction recognises client tokens by it.
inline constexpr std::string_view kClientTokenPrefix = "spct_";

// Replaces secret values by "<redacted>": the values after a bearer marker, after the
// Authorization, Cookie, Set-Cookie and X-CSRFToken header names (any letter case, white space
// around the colon), client tokens, and the values of the secret keys (tokens, passwords,
// authorization codes, states and verifiers, redirect targets that carry them) as key=value and
// as a JSON string member ("key": "value", white space allowed around the colon). Always returns
// a new text.
std::string redact_secrets(std::string_view text);

// Redacts the value after every occurrence of `marker` (exact, case-sensitive); the value ends
// before white space, a double quote, an apostrophe or a comma.
std::string redact_after_marker(std::string_view text, std::string_view marker);

enum class PathMatchKind {
  Exact,     // components compared byte for byte, no drive letter
  AnyDrive,  // "<letter>:" first, components compared ignoring ASCII case
  OneDrive,  // as AnyDrive, but only the entry's drive letter
};

struct PathRedactionEntry {
  std::vector<std::string> components;
  PathMatchKind kind = PathMatchKind::Exact;
  char drive = 0;  // upper-case letter, OneDrive only

  bool operator==(const PathRedactionEntry&) const = default;
};

struct PathRedactionContext {
  std::vector<PathRedactionEntry> entries;
  std::optional<std::string> user_name;

  // The four built-in entries plus what the home folder adds.
  static PathRedactionContext for_home(std::optional<std::string_view> home);
};

// The process-wide context, built once from the home folder on first use.
const PathRedactionContext& path_redaction_context();

// Replaces the user-name segment of private paths (/home/<user>, /Users/<user>, /media/<user>,
// C:\Users\<user>, and the home folder's own parent) by "<user>".
std::string redact_paths(const PathRedactionContext& context, std::string_view text);

}  // namespace scrivanta::platform
