#pragma once

#include "scrivanta/device_driver/device_snapshot.hpp"
#include "scrivanta/device_driver/trace.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace scrivanta::device_driver::detail {

inline constexpr std::string_view kManagerTarget = "scrivanta_device_driver::manager";

// A battery reading as a log field: null, or its three members.
std::string battery_text(const std::optional<BatteryReading>& battery);

}  // namespace scrivanta::device_driver::detail
