#pragma once

// The keycap set fitted to a keyboard.

#include <cstdint>
#include <optional>
#include <string_view>

namespace scrivanta::protocol {

namespace json {
class Type;
template <class T>
struct TypeTag;
}  // namespace json

enum class KeycapProfile : std::uint8_t { Mac = 0, Pc = 1, Custom = 2 };

// "mac", "pc", "custom".
std::string_view keycap_profile_name(KeycapProfile p);
// The three names, and "blank" (the older name of custom); case-sensitive.
std::optional<KeycapProfile> keycap_profile_from_name(std::string_view name);
// Mac, Pc, Custom.
std::string_view keycap_profile_diagnostic(KeycapProfile p);

// Written as "mac", "pc" or "custom"; read from those names and "blank" (as custom), as a text
// or as an object whose single key is the name. Any other name fails with "unknown variant `x`,
// expected one of `mac`, `pc`, `blank`, `custom`".
const json::Type& json_type(json::TypeTag<KeycapProfile>);

}  // namespace scrivanta::protocol
