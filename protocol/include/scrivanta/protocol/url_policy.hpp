#pragma once

// The one policy for the URLs and application targets that launcher actions carry. Keymap
// validation applies it when a keymap is accepted; the launcher consults it again before it starts
// anything.

#include <optional>
#include <string>
#include <string_view>

namespace scrivanta::protocol {

// The URL's scheme in ASCII lower case: after skipping leading ASCII white space and control
// characters, the text before the first ":", when it is an ASCII letter followed by letters,
// digits, "+", "-" or "."; none otherwise.
std::optional<std::string> url_scheme(std::string_view url);

// "javascript", "vbscript", "data": never launched, even when confirmed.
bool is_unsafe_scheme(std::string_view url);
// "http", "https", "mailto", "nordelle", "scrivanta-plexo": opened without confirmation.
bool is_trusted_scheme(std::string_view url);
// "file", "chrome", "ssh", "smb": a keymap binding them must carry its own confirmation.
bool scheme_needs_confirmation(std::string_view url);

// A URL that can be handed to a launcher as one argument: no ASCII control character anywhere
// (tab included, so "java\tscript:" cannot pass for a text without a scheme) and no leading "-"
// that a program would take for an option.
bool is_well_formed_launch_url(std::string_view url);

enum class UrlLaunchVerdict {
  Open,               // open it
  NeverLaunchable,    // unsafe scheme
  NeedsConfirmation,  // untrusted scheme (or none) and the binding did not confirm it
  Malformed,          // control characters or a leading "-"
};

// What the launcher does with a launcher-url action: never an unsafe scheme, never a malformed
// URL; a trusted scheme opens; anything else only with the binding's confirmation.
UrlLaunchVerdict launch_url_verdict(std::string_view url, bool confirmed_unsafe_scheme);

// A target a keymap may hold for a launcher-app action: not empty and not starting with "-".
bool is_acceptable_launch_target(std::string_view target);
// A desktop id as the launcher passes it on: [A-Za-z0-9._-]+, not starting with "-".
bool is_desktop_id(std::string_view target);

}  // namespace scrivanta::protocol
