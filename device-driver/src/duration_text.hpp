#pragma once
// Durations in the short notation log lines and error texts use: "10s", "250ms", "1.5s".

#include <chrono>
#include <string>

#include <fmt/format.h>

namespace scrivanta::device_driver::detail {

inline std::string short_duration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const auto ns = d.count();
  if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
  if (ns >= 1'000'000'000) return fmt::format("{}s", static_cast<double>(ns) / 1e9);
  if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  if (ns >= 1'000'000) return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
  if (ns % 1'000 == 0) return fmt::format("{}µs", ns / 1'000);
  return fmt::format("{}ns", ns);
}

}  // namespace scrivanta::device_driver::detail
