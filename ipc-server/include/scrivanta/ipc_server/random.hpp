#pragma once
// Random bytes from the operating system, and version-4 UUIDs made of them.

#include <array>
#include <cstdint>
#include <string>

namespace scrivanta::ipc_server::detail {

// 16 random bytes with the version bits set to 4 and the variant bits to 10.
std::array<std::uint8_t, 16> uuid_v4_bytes();
// 32 lower-case hexadecimal digits without hyphens.
std::string uuid_v4_simple();
// The same for ids that are no secret (trace ids): the bytes come from the operating system as
// well, but through a small per-thread pool, so that a request does not cost a system call.
// Tokens keep using uuid_v4_simple, whose bytes never sit in memory before their use.
std::string uuid_v4_simple_pooled();
// The 36-character hyphenated lower-case form.
std::string uuid_v4_hyphenated();

}  // namespace scrivanta::ipc_server::detail
