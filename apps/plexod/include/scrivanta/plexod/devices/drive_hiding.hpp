#pragma once
// The drafting devices' USB drives on the computer's side: finding a device's mounted volume,
// ejecting it before the device is told to hide its drive (hide_drive), and the mount watcher,
// which tracks each device's mount path while some drafting device is in drive mode and ejects
// the drive of an Ostrel whose writer chose not to show it (at most five ejects, then the
// removal is reported as failed until the writer chooses again).
//
// The USB-drive state (the writer's choices, the removal state, drive activity and its change
// notifier) belongs to the USB-drive family; it reaches this code through DriveWatchState.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/platform/os/volumes.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::plexod::devices {

namespace dd = scrivanta::device_driver;
namespace um = scrivanta::platform::usb_mounts;

inline constexpr std::string_view kMountTarget = "scrivanta_plexod::msd_mounts";
inline constexpr std::chrono::seconds kMountPassWait{4};
inline constexpr std::uint32_t kEjectAttemptLimit = 4;  // more attempts than this: given up
inline constexpr std::chrono::seconds kPauseAfterEject{6};
inline constexpr std::chrono::seconds kPauseStepAfterFailure{8};
inline constexpr std::string_view kDriveModeControl = "drive-mode-control";

// One mounted USB volume of a drafting model, with the device id it belongs to.
struct DriveVolume {
  std::string device_id;  // "<family word>:<serial>"
  std::string serial;
  std::string mount_path;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  bool operator==(const DriveVolume&) const = default;
};

// The volumes of the drafting models (vendor 0x39B6, products 0x0013, 0x0021, 0x0031); the others
// are dropped.
std::vector<DriveVolume> drive_volumes(const std::vector<um::UsbVolume>& volumes);

struct NoVolume {};
struct AmbiguousVolume {};
using VolumeLookup = std::variant<NoVolume, AmbiguousVolume, DriveVolume>;

// The one volume of the device (ids compared without regard to ASCII case). Two or more, or one
// whose serial is empty or all '0', is ambiguous.
VolumeLookup find_drive_volume(const std::vector<DriveVolume>& volumes, std::string_view device_id);

// What the computer's USB volumes offer: the listing and the eject.
class DriveVolumes {
 public:
  virtual ~DriveVolumes() = default;
  virtual boost::asio::awaitable<std::expected<std::vector<um::UsbVolume>, um::UsbVolumesError>> list() = 0;
  virtual boost::asio::awaitable<std::expected<void, um::EjectError>> eject(um::UsbVolume volume) = 0;
};
// The platform's scan and eject on the runtime's blocking pool (called from the runtime).
std::shared_ptr<DriveVolumes> system_drive_volumes(um::VolumeSources sources = {});

// ---- hide_drive ----

struct DriveHidden {};    // no mounted volume, or it was ejected
struct DriveInUse {};     // the computer is using the drive
struct DriveHideFailed {  // with the text the writer may be told
  std::string text;
};
using HideOutcome = std::variant<DriveHidden, DriveInUse, DriveHideFailed>;

// Before a device hides its drive: ejects its mounted volume, never an ambiguous one. Runs in
// the caller's task and opens no drive activity.
boost::asio::awaitable<HideOutcome> hide_drive(DriveVolumes& volumes, std::string device_id);

// The hider the USB-drive state is given at start-up.
class DriveHider {
 public:
  explicit DriveHider(std::shared_ptr<DriveVolumes> volumes) : volumes_(std::move(volumes)) {}
  boost::asio::awaitable<HideOutcome> hide_drive(std::string device_id) {
    return devices::hide_drive(*volumes_, std::move(device_id));
  }

 private:
  std::shared_ptr<DriveVolumes> volumes_;
};

// ---- The mount watcher ----

enum class DriveChoice : std::uint8_t { Shown, NotShown, Unset };

// What the watcher uses of the USB-drive state.
class DriveWatchState {
 public:
  virtual ~DriveWatchState() = default;
  // The ids of the Ostrels whose writer chose not shown since the last call.
  virtual boost::asio::awaitable<std::vector<std::string>> take_pending_choices() = 0;
  virtual boost::asio::awaitable<DriveChoice> read_drive_choice(std::string device_id) = 0;
  virtual boost::asio::awaitable<void> set_removal_failed(std::string device_id, bool failed) = 0;
  // An eject in progress for the device, from just before the choice is read again until the
  // eject has finished; `ejected` tells whether it worked.
  virtual void begin_drive_activity(const std::string& device_id) = 0;
  virtual void end_drive_activity(const std::string& device_id, bool ejected) = 0;
  // Completes when the state's change notifier fires (a change since the last wait counts).
  virtual boost::asio::awaitable<void> changed() = 0;
};

// A USB-drive state without choices (every device's choice is without a value, so nothing is
// ejected; mount paths are still tracked), for a service without the USB-drive family.
std::shared_ptr<DriveWatchState> no_drive_choices();

// The long-lived watcher; runs until the runtime stops.
boost::asio::awaitable<void> run_mount_watcher(std::shared_ptr<dd::DeviceManager> manager,
                                               std::shared_ptr<DriveWatchState> state,
                                               std::shared_ptr<DriveVolumes> volumes, runtime::Clock& clock);

void spawn_mount_watcher(const boost::asio::any_io_executor& executor, std::shared_ptr<dd::DeviceManager> manager,
                         std::shared_ptr<DriveWatchState> state, std::shared_ptr<DriveVolumes> volumes,
                         runtime::Clock& clock = runtime::steady_clock());

}  // namespace scrivanta::plexod::devices
