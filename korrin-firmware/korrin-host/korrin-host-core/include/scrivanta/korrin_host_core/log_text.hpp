#pragma once

// Texts that came from a device or a peer go into log fields only with their control characters
// escaped, so a serial or an error message cannot forge log lines or terminal sequences.

#include <string>
#include <string_view>

namespace korrin::host {

// Backslash, and every byte below 0x20 and 0x7f, as an escape (\n, \r, \t, \\, \u{1b}); other
// bytes unchanged.
std::string escape_control_characters(std::string_view text);

}  // namespace korrin::host
