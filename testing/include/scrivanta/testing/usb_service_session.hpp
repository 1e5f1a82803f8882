#pragma once
// The real service in a private home beside a umockdev testbed, with a simulated keyboard ready to
// plug in. The home passes umockdev's preload library and the testbed's folder on to the service,
// so the service's libusb finds the simulated devices; the test program runs under the preload
// already (run_under_umockdev_preload before main).
//
//   UsbServiceSession road("kmroad");
//   road.keyboard.configure(...);                 // before the service can greet it
//   ASSERT_TRUE(road.start());
//   road.keyboard.plug({.serial = "KB-0042"}, Announce::Yes);
//   RpcClient client(road.home.socket(), 90s);
//   ASSERT_TRUE(client.handshake());
//   std::string id;
//   ASSERT_TRUE(eventually([&] { return !(id = listed_device_id(client, "KB-0042")).empty(); }, 60s));
//
// The session ends the service first, then what serves its devices, the keyboard and the testbed.
// A further simulated device (plug(), served by a handler) must outlive the session: declare it
// before the session.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/umockdev_sim_keyboard.hpp"
#include "scrivanta/testing/umockdev_usb.hpp"

namespace scrivanta::testing {

class UsbServiceSession {
 public:
  explicit UsbServiceSession(std::string instance, ServiceFolders folders = ServiceFolders::UnderHome);
  UsbServiceSession(const UsbServiceSession&) = delete;
  UsbServiceSession& operator=(const UsbServiceSession&) = delete;
  ~UsbServiceSession();

  // Starts the service under the home and waits until it is up; a failure says why (the
  // preload missing from this program, or the service's error output).
  ::testing::AssertionResult start(const std::vector<std::string>& args = {});
  // The service start() started.
  ServiceProcess& service();

  // Plugs a device described by `spec`, served by `handler` from before the service can see it;
  // the session keeps it plugged in until the service has ended.
  ServedUsbDevice plug(const UsbDeviceSpec& spec, UmockdevSimKeyboard::FrameHandler handler,
                       Announce announce = Announce::No);

  UmockdevTestbed bed;
  ServiceHome home;
  UsbSimKeyboard keyboard{bed};

 private:
  std::string missing_;
  std::vector<ServedUsbDevice> plugged_;
  std::unique_ptr<ServiceProcess> service_;
};

// The device id devices.list gives the device with `serial`; empty while it lists none.
std::string listed_device_id(RpcClient& client, std::string_view serial);

}  // namespace scrivanta::testing
