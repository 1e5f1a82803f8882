#pragma once
// The two clock readings stored documents use: RFC 3339 text and Unix milliseconds.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace scrivanta::platform::time {

// Now as "YYYY-MM-DDTHH:MM:SS[.fraction]Z" (fraction only when the nanoseconds are not zero,
// trailing zeros removed); none when the year falls outside 0000..9999.
std::optional<std::string> now_rfc3339();
// Milliseconds since the Unix epoch; 0 for a clock before 1970.
std::uint64_t now_unix_ms();

// The same conversions for a given instant of the real-time clock.
std::optional<std::string> rfc3339(std::chrono::system_clock::time_point t);
std::optional<std::string> rfc3339(std::int64_t unix_seconds, std::uint32_t nanoseconds);
std::uint64_t unix_ms(std::chrono::system_clock::time_point t);

}  // namespace scrivanta::platform::time
