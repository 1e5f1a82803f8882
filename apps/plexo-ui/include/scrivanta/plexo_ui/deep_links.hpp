#pragma once
// Links of the application's scheme: what a launch's arguments announce, and what one
// announcement gives the front-end.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::plexo_ui {

// The arguments (after the program name) that are URLs of the configured scheme, as the
// deep-link facility announces them on "deep-link://new-url". Other arguments are not links.
std::vector<std::string> announced_links(const std::vector<std::string>& arguments);

struct DeepLinkForward {
  bool surface = false;           // the payload parsed: bring the main window forward
  std::vector<std::string> open;  // emitted on "deep-link://open" when not empty
};

// One announcement: a JSON array of URL texts. Anything else, or one element that is not a URL,
// drops the whole announcement. Keeps the URLs whose parsed scheme is "scrivanta-plexo", in their
// normalised form (lower-case scheme).
DeepLinkForward forward_deep_link(const protocol::json::Value& payload);

// A program's path as a desktop entry's Exec names it: as it stands when it holds none of the
// characters the entry's command lines reserve (launchers such as xdg-open take the first word
// as the program and do not undo quotes), else in double quotes with ", `, $ and \ escaped; then
// with the entry's string escapes (every \ doubled, newline, tab and carriage return as \n, \t,
// \r) and every % doubled. The install step writes the installed entry's Exec the same way.
std::string desktop_exec_program(std::string_view path);

// The desktop entry that makes this program the handler of the scheme.
std::string scheme_handler_desktop_entry(std::string_view executable);

}  // namespace scrivanta::plexo_ui
