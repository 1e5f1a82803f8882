#pragma once
// application/x-www-form-urlencoded pairs, as query strings and bodies carry them.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scrivanta::parcelon_client {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// "key=value" joined by "&": A-Z a-z 0-9 * - . _ stay, a space becomes "+", every other byte
// "%" and two upper-case hexadecimal digits.
std::string form_encode(const FormPairs& pairs);
void append_form_component(std::string& out, std::string_view text);

// Split at "&" (empty pieces skipped), each piece at its first "=" (none: an empty value); "+"
// is a space and "%XX" a byte; invalid UTF-8 is replaced by U+FFFD.
FormPairs form_decode(std::string_view text);
std::string form_decode_component(std::string_view text);

}  // namespace scrivanta::parcelon_client
