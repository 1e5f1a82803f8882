/*
 * Lets code that holds a general device session reach its family surface, with a missing surface
 * reported as an error instead of a null pointer.
 */
#include "scrivanta/korrin_driver/korrin_family_surface.hpp"

namespace scrivanta::korrin_driver {

namespace dd = scrivanta::device_driver;

std::shared_ptr<dd::FamilySurface> KorrinFamilySurface::as_family_surface() {
  // The aliasing constructor shares ownership with the object itself, so the returned pointer
  // keeps it alive.
  return std::shared_ptr<dd::FamilySurface>(shared_from_this(), static_cast<dd::FamilySurface*>(this));
}

dd::OpResult<std::shared_ptr<dd::FamilySurface>> korrin_family(dd::DeviceSession& session) {
  if (auto surface = session.as_family_surface()) return surface;
  return std::unexpected(dd::missing_surface(kKorrinFamily));
}

}  // namespace scrivanta::korrin_driver
