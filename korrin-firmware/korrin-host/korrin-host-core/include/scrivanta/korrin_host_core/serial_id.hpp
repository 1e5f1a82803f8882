#pragma once

// Serial numbers reported by a device (its USB serial string, its Device Information
// characteristic) become device ids and folder names, so they are bounded and reduced to a safe
// alphabet before they leave the host library.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korrin::host {

inline constexpr std::size_t kMaxSerialLength = 64;

// The serial reduced to [A-Za-z0-9._-] (other bytes dropped) and cut to kMaxSerialLength bytes;
// none when nothing is left or only dots are (".." must never name a folder).
std::optional<std::string> sanitize_serial(std::string_view raw);

}  // namespace korrin::host
