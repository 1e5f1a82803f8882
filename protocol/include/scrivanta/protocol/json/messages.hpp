#pragma once
// The wording of reading errors, shared by every reader so that clients see one vocabulary:
//   invalid_type("unit value", "u16")          -> "invalid type: unit value, expected u16"
//   unknown_variant("Light", {"system", "light", "dark"})
//       -> "unknown variant `Light`, expected one of `system`, `light`, `dark`"
// The <found> texts: found_unsigned(5) "integer `5`", found_float(5.0) "floating point `5.0`",
// found_string("x") "string \"x\"", and the fixed "unit value", "sequence", "map", "number".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "scrivanta/protocol/json/error.hpp"

namespace scrivanta::protocol::json::messages {

std::string found_bool(bool b);
std::string found_unsigned(std::uint64_t u);
std::string found_signed(std::int64_t i);
std::string found_float(double f);
std::string found_string(std::string_view s);
inline constexpr std::string_view found_unit = "unit value";
inline constexpr std::string_view found_seq = "sequence";
inline constexpr std::string_view found_map = "map";
inline constexpr std::string_view found_number = "number";

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error unknown_field(std::string_view key, std::span<const std::string_view> expected);
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);
Error custom(std::string message);

// "with 1 element" / "with <n> elements"; "1 element in sequence" / "<n> elements in sequence".
std::string with_elements(std::string_view record_text, std::size_t n);
std::string elements_in_sequence(std::size_t n);

}  // namespace scrivanta::protocol::json::messages
