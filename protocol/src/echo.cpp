#include "scrivanta/protocol/echo.hpp"

#include <fmt/format.h>

namespace scrivanta::protocol {

std::string_view echo_head(std::string_view value, std::size_t limit) {
  if (value.size() <= limit) return value;
  std::size_t end = limit;
  // Back to the first byte of the character the cut falls in (a continuation byte is 10xxxxxx);
  // a text that is not UTF-8 at all is cut where the limit falls.
  for (std::size_t back = 0; back < 4 && end > 0; ++back) {
    if ((static_cast<unsigned char>(value[end]) & 0xC0) != 0x80) break;
    --end;
  }
  if ((static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) end = limit;
  return value.substr(0, end);
}

std::string echoed(std::string_view value, std::size_t limit) {
  if (!echo_cuts(value, limit)) return std::string(value);
  return fmt::format("{}…({} bytes)", echo_head(value, limit), value.size());
}

}  // namespace scrivanta::protocol
