#pragma once
// The outdated-device watch: drafting units that still run outdated firmware show up on USB with
// legacy identities, which the USB device loops never take up. The watch lists them in the
// outdated-devices state document (devices.outdated.*) and keeps that list current as USB devices
// come and go.
//
// Two tasks: the watcher, which scans and publishes, and the hot-plug listener, which tells it to
// scan again when a device with a legacy vendor and product id arrives, or one it saw arrive
// leaves. The listener's signals go through a channel of one place and the watcher waits 500 ms
// before it scans, so a burst of events costs one scan. A scan whose USB listing fails publishes
// nothing: the document keeps the last list it had instead of showing no units.
//
//   spawn_outdated_watcher(executor, ctx.startup_documents.outdated);   // the system's USB

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/state_doc.hpp"
#include "scrivanta/korrin_host_usb/usb_devices.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::plexod::devices {

inline constexpr std::chrono::milliseconds kOutdatedCoalesce{500};
inline constexpr std::string_view kOutdatedTarget = "scrivanta_drafting_driver::outdated";

using OutdatedDoc = ipc_server::state_doc::StateDoc<ipc_server::state_doc::OutdatedDevices>;

// What the watch reads of the computer's USB: the attached devices (with their descriptor
// strings) and a watch of arrivals and departures. Errors are texts for the log alone.
class OutdatedUsb {
 public:
  virtual ~OutdatedUsb() = default;
  // Called on the blocking pool.
  virtual std::expected<std::vector<korrin::host::ListedUsbDevice>, std::string> list() = 0;
  virtual std::expected<std::unique_ptr<korrin::host::UsbHotplugWatch>, std::string> watch() = 0;
};

// The system's USB, through libusb and sysfs.
std::shared_ptr<OutdatedUsb> system_outdated_usb();

// Whether the ids are one of the two legacy pairs (0x303A:0x4002, 0x0525:0xA4A5).
bool is_legacy_usb_pair(std::uint16_t vendor_id, std::uint16_t product_id);

// The outdated units among the listed devices, all "ostrel" first, duplicates kept.
std::vector<ipc_server::state_doc::OutdatedUnit> outdated_units(
    const std::vector<korrin::host::ListedUsbDevice>& devices);

// The watcher task: runs until the hot-plug stream ends (or, when no watch can start, after one
// scan). Must run on the runtime (it lists on the blocking pool).
boost::asio::awaitable<void> run_outdated_watcher(std::shared_ptr<OutdatedDoc> doc, std::shared_ptr<OutdatedUsb> usb,
                                                  runtime::Clock& clock);

// Starts the watcher as a detached task and returns at once.
void spawn_outdated_watcher(const boost::asio::any_io_executor& executor, std::shared_ptr<OutdatedDoc> doc,
                            std::shared_ptr<OutdatedUsb> usb = system_outdated_usb(),
                            runtime::Clock& clock = runtime::steady_clock());

}  // namespace scrivanta::plexod::devices
