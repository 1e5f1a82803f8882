/*
 * Turns free text, such as the value of the instance variable, into a short lower-case name of
 * ASCII letters, digits and dashes, or into nothing.
 */
#include "scrivanta/platform/instance_name.hpp"

#include <cstdlib>

#include "utf8_text.hpp"

namespace scrivanta::platform {

std::optional<std::string> sanitize_instance_name(std::string_view raw) {
  if (!utf8::is_valid(raw)) return std::nullopt;
  const std::string_view trimmed = utf8::trim(raw);
  std::string kept;
  for (char c : trimmed) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool allowed = c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
    if (!allowed) continue;  // bytes of non-ASCII characters are never allowed
    // Counts kept characters, not input bytes: "My App!" becomes "myapp", and anything after the
    // 32nd kept one is dropped.
    if (kept.size() == 32) break;
    kept += c;
  }
  if (kept.empty() || kept == "default") return std::nullopt;
  return kept;
}

std::optional<std::string> instance_name() {
  const char* value = std::getenv(std::string(kInstanceVariable).c_str());
  if (value == nullptr) return std::nullopt;
  return sanitize_instance_name(value);
}

}  // namespace scrivanta::platform
