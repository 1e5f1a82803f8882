#pragma once
// The service's USB device loops. For each USB source a discovery loop opens and registers the
// devices present at its start and then follows the source's hot-plug stream, and a reconcile
// task repairs every 5 s what the stream missed. Both run under the device-loop supervisor, which
// restarts them 2 s after they end; their loop state (and every claim in it) outlives restarts.
//
// A discovery loop handles its events strictly one after another, so an attach attempt (an open
// and up to 3 s of greeting) delays the later events of its own source, never the other's.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/plexod/devices/usb_access_tracker.hpp"
#include "scrivanta/plexod/devices/usb_attach.hpp"
#include "scrivanta/plexod/devices/usb_loop_source.hpp"
#include "scrivanta/plexod/devices/usb_loop_state.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::platform::device_bonds {
class DeviceBondStore;
}
namespace scrivanta::drafting_driver {
class DriveChoiceProvider;
class VolumeEjector;
}  // namespace scrivanta::drafting_driver

namespace scrivanta::plexod::devices {

inline constexpr std::chrono::seconds kWatchRetryPause{2};
inline constexpr std::chrono::seconds kWatchRenewPause{1};
inline constexpr std::chrono::seconds kReconcilePeriod{5};
// An Opening claim older than this belongs to an opener that died mid-flight.
inline constexpr std::chrono::seconds kStaleClaimAge{30};

// The startup listing, then the hot-plug stream, re-established after it fails or ends.
asio::awaitable<void> run_usb_discovery_loop(UsbLoopParts parts);

// What a Detached event does: forgets the key in the access tracker, removes its claim and
// detaches the session that claim named.
asio::awaitable<void> handle_usb_detach(UsbLoopParts parts, std::string device_key);

// Every 5 s: prunes the tracker, sweeps Opening claims older than 30 s and attaches the listed
// devices that have no claim. Registered claims of devices missing from the listing stay: detach
// events and the transport watch remove those.
asio::awaitable<void> run_usb_reconcile(UsbLoopParts parts);

// Starts the supervised discovery loop (task name: the source's log target) and reconcile task
// (`<log target>-reconcile`) of one source; answers their supervisors' handles.
std::vector<runtime::AbortHandle> spawn_usb_source_loops(UsbLoopParts parts);

struct UsbDeviceLoops {
  std::vector<UsbLoopStateHandle> states;  // the keyboard source's, then the drafting source's
  std::vector<runtime::AbortHandle> tasks;
};

// What the drafting sessions ask about their USB drives: the user's choice, and the eject of a
// mounted drive before it is hidden (none: the device decides, and nothing is ejected).
struct DraftingDriveParts {
  std::shared_ptr<drafting_driver::DriveChoiceProvider> choice;
  std::shared_ptr<drafting_driver::VolumeEjector> ejector;
};

// Builds the keyboard source and the drafting source, in that order, each with an empty loop
// state, and starts their four supervised tasks; returns at once. The drafting sessions get the
// device-bond store (none: sessions without bond proofs) and the drive parts.
UsbDeviceLoops spawn_usb_device_loops(std::shared_ptr<dd::DeviceManager> manager,
                                      std::shared_ptr<platform::device_bonds::DeviceBondStore> bonds,
                                      std::shared_ptr<UsbAccessTracker> usb_access, runtime::Clock& clock,
                                      DraftingDriveParts drive = {});

}  // namespace scrivanta::plexod::devices
