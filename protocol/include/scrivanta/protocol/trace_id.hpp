#pragma once

// Trace ids: 32 lower-case hexadecimal digits, never all zeros.

#include <optional>
#include <string>
#include <string_view>

namespace scrivanta::protocol {

// Reads the trace a request carries: a bare 32-digit id, or a W3C traceparent
// (version-traceid-parentid-flags, 55 characters) of which only the trace id is kept. White space
// around the text is ignored; upper-case digits come back in lower case. None for anything else,
// and for an all-zero id.
std::optional<std::string> parse_trace_id(std::string_view text);

}  // namespace scrivanta::protocol
