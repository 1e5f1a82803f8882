#pragma once
// The USB-drive choice as the device tasks use it: the mount watcher's view of it, and the port
// the drafting sessions ask for a device's choice and have the computer let go of a drive through.
//
//   auto choices = usb_drive::DriveChoices::create({.store = ..., .manager = manager,
//                                                   .ejector = hider_ejector(ctx.drive_hider)});
//   ctx.drive_watch_state = drive_watch_state(choices);            // the mount watcher
//   auto port = usb_drive_port(choices);                           // the drafting USB source

#include <memory>

#include "scrivanta/drafting_driver/drafting_session.hpp"
#include "scrivanta/drafting_driver/usb_drive.hpp"
#include "scrivanta/ipc_server/usb_drive_state.hpp"
#include "scrivanta/plexod/devices/drive_hiding.hpp"

namespace scrivanta::plexod::devices {

// The ejector of the USB-drive state: the hider's eject of the device's one mounted volume.
ipc_server::usb_drive::DriveEjector hider_ejector(std::shared_ptr<DriveHider> hider);

// What the mount watcher reads and tells of the choices.
std::shared_ptr<DriveWatchState> drive_watch_state(std::shared_ptr<ipc_server::usb_drive::DriveChoices> choices);

// The drafting sessions' side: the device's choice, and the eject before a drive is hidden.
struct UsbDrivePort {
  std::shared_ptr<drafting_driver::DriveChoiceProvider> choice;
  std::shared_ptr<drafting_driver::VolumeEjector> ejector;
};
UsbDrivePort usb_drive_port(std::shared_ptr<ipc_server::usb_drive::DriveChoices> choices);

}  // namespace scrivanta::plexod::devices
