#pragma once
// Host names with "xn--" labels as a web page's URL parser reads them. A page decodes each such
// label from Punycode and takes the host only when the result is a label IDNA allows; a name it
// refuses is no origin a page could be handed.

#include <optional>
#include <string>
#include <string_view>

namespace scrivanta::protocol {

// The code points a Punycode text (what follows "xn--") stands for, decoded the way RFC 3492
// decodes: the basic code points before the last "-", then the insertions its digits encode
// (digits in either letter case). None when a digit is not one, the text ends in the middle of
// a number, a number overflows, or a code point is no Unicode scalar value.
std::optional<std::u32string> punycode_decode(std::string_view text);

// True when a web page's URL parser takes `name` (ASCII, in lower case, labels split on ".") as a
// host as it stands: every label that starts with "xn--" decodes to a label that is not empty,
// holds a code point outside ASCII, does not itself start with "xn--", and that Unicode's IDNA
// processing (non-transitional, with the joiner and bidirectional rules, hyphens not checked)
// takes without an error and encodes back to the same label. A name without such labels passes
// as it stands. The IDNA tables are read from ICU, loaded on the first name that needs them; a
// name that needs them while ICU cannot be loaded is refused.
bool is_page_readable_name(std::string_view name);

}  // namespace scrivanta::protocol
