#pragma once
// Secret comparison whose time depends only on the length: every byte pair is combined and the
// decision is made once, at the end.

#include <cstdint>
#include <string_view>

namespace scrivanta::ipc_server::detail {

// Equal lengths are required by the callers, which compare lengths first in ordinary time.
inline bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<std::uint8_t>(diff | (static_cast<std::uint8_t>(a[i]) ^ static_cast<std::uint8_t>(b[i])));
  }
  return diff == 0;
}

}  // namespace scrivanta::ipc_server::detail
