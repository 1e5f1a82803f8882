#pragma once
// Small companions of the envelope that several parts of the service share.

#include <optional>
#include <string_view>

#include "scrivanta/protocol/enums.hpp"

namespace scrivanta::protocol {

// A log line's level name: exactly one of TRACE, DEBUG, INFO, WARN, ERROR in any ASCII letter
// case; none for anything else (surrounding spaces, "WARNING", the empty text).
std::optional<LogLevel> parse_log_level_name(std::string_view name);

}  // namespace scrivanta::protocol
