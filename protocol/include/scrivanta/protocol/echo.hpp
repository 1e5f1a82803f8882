#pragma once
// A value that came from outside (a client's id, name, version or path, a method name) as an
// error answer or a log line shows it: whole while it is short, otherwise its first bytes, cut
// at the start of a character, marked as cut and followed by the length it had. However large
// the value a client sends, the text that names it stays small.
//
//   fmt::format("no Focus Profile with id `{}`", protocol::echoed(id));
//   // "no Focus Profile with id `aaaa…(60000 bytes)`" for an id of 60,000 bytes

#include <cstddef>
#include <string>
#include <string_view>

namespace scrivanta::protocol {

// How much of an echoed value an answer or a log line shows.
inline constexpr std::size_t kEchoLimit = 256;

// The value itself when it has at most `limit` bytes; otherwise at most `limit` bytes of its
// start (never half a UTF-8 character), "…" and "(<n> bytes)" with its whole length.
std::string echoed(std::string_view value, std::size_t limit = kEchoLimit);

// Whether echoed() would cut `value`.
inline bool echo_cuts(std::string_view value, std::size_t limit = kEchoLimit) { return value.size() > limit; }

// The start of the value that echoed() keeps (all of it when it is not cut), unmarked: for a
// name that must stay a bare name, such as a log field's.
std::string_view echo_head(std::string_view value, std::size_t limit = kEchoLimit);

}  // namespace scrivanta::protocol
