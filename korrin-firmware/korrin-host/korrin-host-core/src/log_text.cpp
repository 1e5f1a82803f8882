/*
 * Turns raw text into a form fit for logs or for use as a serial: one function escapes and keeps
 * everything, the other drops what its ASCII allow-list lacks.
 */
#include "scrivanta/korrin_host_core/log_text.hpp"

#include <fmt/format.h>

#include "scrivanta/korrin_host_core/serial_id.hpp"

namespace korrin::host {

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += ch;
    }
  }
  return out;
}

std::optional<std::string> sanitize_serial(std::string_view raw) {
  std::string out;
  for (char ch : raw) {
    if (out.size() == kMaxSerialLength) break;
    const bool safe = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' ||
                      ch == '_' || ch == '-';
    if (safe) out += ch;
  }
  // Also true when nothing was kept: "/" and ".." give nullopt, "../x" gives "..x".
  if (out.find_first_not_of('.') == std::string::npos) return std::nullopt;
  return out;
}

}  // namespace korrin::host
