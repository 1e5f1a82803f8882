#pragma once
// Keeping the computer awake during long device work (the drafting devices' offline updates): a
// factory that starts the platform's sleep inhibitor with a reason and hands out the inhibition
// as an owned handle. The handle is empty when the inhibitor could not start (the inhibitor logs
// that); dropping it ends the inhibition. The factory keeps no state of its own.
//
//   KeepAwakeFactory keep_awake = keep_awake_factory();
//   KeepAwakeHandle awake = keep_awake("Updating your Ostrel");   // until `awake` goes

#include <functional>
#include <memory>
#include <string_view>

#include "scrivanta/platform/os/inhibit.hpp"

namespace scrivanta::plexod::devices {

using KeepAwakeHandle = std::unique_ptr<platform::SleepInhibitGuard>;
using KeepAwakeFactory = std::function<KeepAwakeHandle(std::string_view reason)>;

KeepAwakeFactory keep_awake_factory(
    std::shared_ptr<const platform::SleepInhibitor> inhibitor = platform::SleepInhibitor::create());

}  // namespace scrivanta::plexod::devices
