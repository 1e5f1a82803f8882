#pragma once
// SHA-256 as 64 lower-case hexadecimal digits, over the platform's digest.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace scrivanta::update_orchestrator::detail {

std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace scrivanta::update_orchestrator::detail
