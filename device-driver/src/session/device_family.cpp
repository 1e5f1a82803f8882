#include "scrivanta/device_driver/device_family.hpp"

namespace scrivanta::device_driver {

std::string_view family_slug(DeviceFamily family) {
  if (family == DeviceFamily::dorvik_pad) return "dorvik";
  return protocol::name_of(family);
}

std::uint8_t registry_family_code(DeviceFamily family) {
  switch (family) {
    case DeviceFamily::korrin: return 4;
    case DeviceFamily::sarnetor: return 1;
    case DeviceFamily::wendal: return 2;
    case DeviceFamily::ostrel: return 3;
    default: return 0;
  }
}

}  // namespace scrivanta::device_driver
