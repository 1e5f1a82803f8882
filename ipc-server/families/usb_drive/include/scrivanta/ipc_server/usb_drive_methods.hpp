#pragma once
// The registration of the four device.usbDrive.* methods over a UsbDriveState (DriveChoices in
// usb_drive_state.hpp holds the get and set bodies and the devices' choice documents); the
// subscribe method relays the device's document (ids "usb-drive-<uuid>", events
// "device.usbDrive.event" with params {subscription, version, device_id, shown, removal_failed}).
//
//   auto methods = usb_drive::UsbDriveUnsubscribe::make(state);     // its own registry
//   dispatcher::register_usb_drive(std::move(methods), router, DeviceTimeLimits{});

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/api/device_state.hpp"
#include "scrivanta/ipc_server/macro_methods.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/relay_event.hpp"
#include "scrivanta/ipc_server/state_doc.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"

namespace scrivanta::ipc_server::usb_drive {

using UsbDriveDoc = state_doc::StateDoc<api::UsbDriveStatus>;

class UsbDriveState {
 public:
  virtual ~UsbDriveState() = default;
  virtual boost::asio::awaitable<dispatcher::HandlerResult> get(dispatcher::json::Value params,
                                                                const dispatcher::ConnectionInfo& connection) = 0;
  virtual boost::asio::awaitable<dispatcher::HandlerResult> set(dispatcher::json::Value params,
                                                                const dispatcher::ConnectionInfo& connection) = 0;
  // The device's USB-drive choice document, or the error to answer (for a device it does not
  // know, or a failed load).
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<UsbDriveDoc>, protocol::JsonRpcError>> document(
      std::string device_id, std::string method) = 0;
};

struct UsbDriveSubscribeState {
  std::shared_ptr<UsbDriveState> state;
  std::shared_ptr<subscription::SubscriptionRegistry> registry;
};

struct UsbDriveUnsubscribeState {
  std::shared_ptr<subscription::SubscriptionRegistry> registry;
  std::string method = "device.usbDrive.unsubscribe";
};

struct UsbDriveMethods {
  std::shared_ptr<UsbDriveState> get_state;
  std::shared_ptr<UsbDriveState> set_state;
  UsbDriveSubscribeState subscribe_state;
  UsbDriveUnsubscribeState unsubscribe_state;
};

struct UsbDriveUnsubscribe {
  // The bundle over one state, with a fresh registry used by this family alone.
  static UsbDriveMethods make(std::shared_ptr<UsbDriveState> state);
};

}  // namespace scrivanta::ipc_server::usb_drive

namespace scrivanta::ipc_server::dispatcher {

// device.usbDrive.get (Public), .set (Requires(DeviceWrite), bound = seventh limit + 5 s),
// .subscribe and .unsubscribe (Public), in that order.
void register_usb_drive(usb_drive::UsbDriveMethods methods, MethodRouter& router, const DeviceTimeLimits& limits);

}  // namespace scrivanta::ipc_server::dispatcher
