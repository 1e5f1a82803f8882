#pragma once
// The device families (the protocol's enumeration), the slug each contributes to a device id,
// and the small family code the firmware registry (identity check, capability table) uses.

#include "scrivanta/protocol/enums.hpp"

#include <cstdint>
#include <string_view>

namespace scrivanta::device_driver {

using protocol::DeviceFamily;

// The prefix of a device id: the family's name, except "dorvik" for the dorvik-pad.
std::string_view family_slug(DeviceFamily family);
// korrin 4, sarnetor 1, wendal 2, ostrel 3; 0 for the families the registry does not list.
std::uint8_t registry_family_code(DeviceFamily family);

}  // namespace scrivanta::device_driver
