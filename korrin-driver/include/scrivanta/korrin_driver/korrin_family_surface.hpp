#pragma once

// The Korrin keyboards' own surface: the family operations the device manager forwards, under the
// family's name. A Korrin session derives from KorrinFamilySurface, which makes the session its
// own family surface; the service gives the manager korrin_family as its family-surface lookup,
// so a device without the surface is told so by the family's name.

#include <memory>
#include <string_view>

#include "scrivanta/device_driver/session.hpp"

namespace scrivanta::korrin_driver {

inline constexpr std::string_view kKorrinFamily = "Korrin family";

class KorrinFamilySurface : public scrivanta::device_driver::FamilySurface {
 public:
  std::shared_ptr<scrivanta::device_driver::FamilySurface> as_family_surface() final;
};

// The session's family surface, or Unsupported "this device has no Korrin family surface".
scrivanta::device_driver::OpResult<std::shared_ptr<scrivanta::device_driver::FamilySurface>> korrin_family(
    scrivanta::device_driver::DeviceSession& session);

}  // namespace scrivanta::korrin_driver
