#include "scrivanta/protocol/jsonrpc_companions.hpp"

#include <array>
#include <utility>

namespace scrivanta::protocol {

namespace {
bool equals_ignoring_ascii_case(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}
}  // namespace

std::optional<LogLevel> parse_log_level_name(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, LogLevel>, 5> kNames{{
      {"TRACE", LogLevel::trace},
      {"DEBUG", LogLevel::debug},
      {"INFO", LogLevel::info},
      {"WARN", LogLevel::warn},
      {"ERROR", LogLevel::error},
  }};
  for (const auto& [upper, level] : kNames) {
    if (equals_ignoring_ascii_case(name, upper)) return level;
  }
  return std::nullopt;
}

}  // namespace scrivanta::protocol
