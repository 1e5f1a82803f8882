#pragma once
// Number texts: the JSON number grammar, the two ways of printing a double (the writer's
// shortest form with a decimal point or exponent, and the plain decimal form that reading
// errors quote) and integer/double conversions of number texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scrivanta::protocol::json::detail {

bool is_number_text(std::string_view text);

// "5.0", "0.1", "1e21", "1.5e-7", "-0.0": shortest round-trip digits.
void append_shortest_double(std::string& out, double value);
// Plain decimal notation of the shortest round-trip digits, never an exponent:
// "5", "0.1", "1000000000000000000000", "0.0000001", "-0".
std::string plain_double(double value);

std::optional<std::uint64_t> parse_u64_text(std::string_view text);
std::optional<std::int64_t> parse_i64_text(std::string_view text);
// Any JSON number text; beyond the double range the result is an infinity (or zero).
double parse_double_text(std::string_view text);

}  // namespace scrivanta::protocol::json::detail
