#pragma once

// The five keystroke modifiers, in their sort order.

#include <cstdint>
#include <optional>
#include <string_view>

namespace scrivanta::protocol {

namespace json {
class Type;
template <class T>
struct TypeTag;
}  // namespace json

enum class Modifier : std::uint8_t { Cmd = 0, Ctrl = 1, Alt = 2, Shift = 3, Meta = 4 };

// "cmd", "ctrl", "alt", "shift", "meta": the JSON names.
std::string_view modifier_name(Modifier m);
// The modifier with exactly that JSON name.
std::optional<Modifier> modifier_from_name(std::string_view name);
// "Cmd", "Ctrl", "Alt", "Shift", "Meta": shown to users, and the diagnostic form.
std::string_view modifier_display_name(Modifier m);
// The modifier a word of a human-written keystroke names, in any ASCII case: cmd/command,
// ctrl/control, alt/opt/option, shift, meta/super/win/windows.
std::optional<Modifier> modifier_from_word(std::string_view word);

// Written as its name; read from the name or from an object whose single key is the name
// ("unknown variant `x`, expected one of `cmd`, `ctrl`, `alt`, `shift`, `meta`").
const json::Type& json_type(json::TypeTag<Modifier>);

}  // namespace scrivanta::protocol
