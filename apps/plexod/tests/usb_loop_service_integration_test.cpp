// The USB device loops of the real service: a keyboard simulated below libusb with umockdev is
// plugged in while a client follows devices.subscribe over the service's Unix socket; it is
// announced attached once the service has greeted and registered it, and detached when unplugged.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/testing/uds_connection.hpp"
#include "scrivanta/testing/usb_service_session.hpp"

namespace {

// libusb must start inside umockdev's preloaded environment, in this program and in the service
// it starts (which inherits the preload and the testbed's folder).
[[maybe_unused]] const bool kPreloaded = (scrivanta::testing::run_under_umockdev_preload(), true);

using namespace std::chrono_literals;
using scrivanta::testing::rpc_request;
using scrivanta::testing::UdsConnection;
using scrivanta::testing::UsbServiceSession;

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The next devices.event notification of `kind`, skipping everything else; none within the limit.
std::optional<std::string> next_device_event(UdsConnection& client, std::string_view kind) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  const std::string wanted = "\"kind\":\"" + std::string(kind) + "\"";
  while (std::chrono::steady_clock::now() < deadline) {
    auto message = client.next(20s);
    if (!message) return std::nullopt;
    if (has(*message, "\"devices.event\"") && has(*message, wanted)) return message;
  }
  return std::nullopt;
}

TEST(UsbLoopsOfTheService, APluggedKeyboardIsAnnouncedAfterItsHelloAndDetachedWhenUnplugged) {
  UsbServiceSession road("usbloop");
  auto& home = road.home;
  auto& keyboard = road.keyboard;
  ASSERT_TRUE(road.start());
  auto& service = road.service();

  UdsConnection client(home.socket());
  ASSERT_TRUE(client.connected());
  const std::string subscribed = client.call(rpc_request(1, "devices.subscribe"));
  ASSERT_TRUE(has(subscribed, "\"result\"")) << subscribed;

  // The service is watching already: the keyboard is served before it can be seen.
  keyboard.plug({.serial = "KB-0042"});
  auto attached = next_device_event(client, "attached");
  ASSERT_TRUE(attached) << service.err() << home.log_text();
  EXPECT_TRUE(has(*attached, "korrin:KB-0042")) << *attached;
  // The service greeted the keyboard before it registered it.
  const auto hello = korrin::wire::wire_id(korrin::wire::PrimaryEndpoint::HostHello);
  bool greeted = false;
  for (const auto& frame : keyboard.received()) greeted = greeted || frame.endpoint == hello;
  EXPECT_TRUE(greeted) << [&] {
    std::string seen;
    for (const auto& frame : keyboard.received()) seen += std::to_string(frame.endpoint) + " ";
    return "frames seen: " + seen + "\n" + home.log_text();
  }();

  road.bed.remove_usb_device(keyboard.device());
  auto detached = next_device_event(client, "detached");
  ASSERT_TRUE(detached) << home.log_text();
  EXPECT_TRUE(has(*detached, "korrin:KB-0042")) << *detached;
  // The log writer runs on its own thread: its lines can trail the events.
  for (const char* line : {"registered device with manager", "detached USB session"}) {
    EXPECT_TRUE(scrivanta::testing::eventually([&] { return has(home.log_text(), line); })) << line << "\n"
                                                                                            << home.log_text();
  }
}

}  // namespace
