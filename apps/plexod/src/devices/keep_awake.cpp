/*
 * Wraps a sleep inhibitor as a factory: each call takes one guard for the given reason, and
 * returns null when that guard has no child.
 */
#include "scrivanta/plexod/devices/keep_awake.hpp"

#include <utility>

namespace scrivanta::plexod::devices {

KeepAwakeFactory keep_awake_factory(std::shared_ptr<const platform::SleepInhibitor> inhibitor) {
  return [inhibitor = std::move(inhibitor)](std::string_view reason) -> KeepAwakeHandle {
    platform::SleepInhibitGuard guard = inhibitor->inhibit(reason);
    if (!guard.child()) return nullptr;
    return std::make_unique<platform::SleepInhibitGuard>(std::move(guard));
  };
}

}  // namespace scrivanta::plexod::devices
