#pragma once

// The quoted, escaped rendering of texts and characters that diagnostic forms and some error
// messages use.

#include <string>
#include <string_view>

namespace scrivanta::protocol {

// The text in double quotes: a double quote, a backslash, LF, CR, tab and NUL as \", \\, \n, \r,
// \t and \0; control characters, format characters, separators other than the space, private-use
// and non-characters, and combining marks as \u{hex}; every other character as itself. Bytes
// that are not UTF-8 come out as \x with two upper-case hex digits (the form used for paths).
std::string debug_quoted(std::string_view text);

// One character in single quotes, escaped by the same rules, with the single quote escaped as \'
// and the double quote left as is.
std::string debug_quoted_char(char32_t c);

// Whether the rendering above writes the character as itself.
bool is_debug_printable(char32_t c);

}  // namespace scrivanta::protocol
