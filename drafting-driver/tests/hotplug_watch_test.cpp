// The hot-plug forwarder on scripted access-layer events: which devices it reports, with which
// locator, and when it ends.

#include <gtest/gtest.h>

#include "scrivanta/drafting_driver/usb_source.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::drafting_driver {
namespace {

namespace rt = scrivanta::runtime;
using Kind = UsbHotplugEvent::Kind;

UsbPresence device(std::uint16_t product, std::optional<std::string> serial, std::string identity) {
  return UsbPresence{0x39B6, product, std::move(serial), std::move(identity)};
}

class HotplugWatch : public ::testing::Test {
 protected:
  void TearDown() override { runtime.shutdown(); }
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
};

TEST_F(HotplugWatch, ForwardsDraftingDevicesByLocator) {
  auto [raw_tx, raw_rx] = rt::make_queue<UsbRawHotplug>(16);
  auto [tx, rx] = rt::make_queue<UsbHotplugEvent>(16);
  const std::vector<UsbRawHotplug> script = {
      {true, device(0x0041, "KB", "b1")},                // a keyboard: nothing
      {true, device(0x0013, "SN", "b2")},                // Attached 39b6:0013:SN
      {false, device(0, std::nullopt, "b2")},            // left, serial unreadable: the recorded key
      {false, device(0, std::nullopt, "b1")},            // never matched: nothing
      {false, device(0, std::nullopt, "b0")},            // present at the start: Detached
      {true, device(0x0021, std::nullopt, "b3")},        // no serial: the identity stands in
      {true, {0x1234, 0x0013, std::string("X"), "b4"}},  // another vendor: nothing
  };
  for (const auto& e : script) ASSERT_TRUE(raw_tx.try_send(e));
  raw_tx = {};  // the stream ends after these
  auto task = rt::spawn(runtime, usb_hotplug_watch({device(0x0031, "OS", "b0")}, std::move(raw_rx), std::move(tx)));
  auto ended = runtime.block_on(task.join());
  ASSERT_TRUE(ended && *ended);
  std::vector<UsbHotplugEvent> got;
  while (auto e = rx.try_receive()) got.push_back(*e);
  EXPECT_EQ(got, (std::vector<UsbHotplugEvent>{{Kind::Attached, "39b6:0013:SN"},
                                               {Kind::Detached, "39b6:0013:SN"},
                                               {Kind::Detached, "39b6:0031:OS"},
                                               {Kind::Attached, "39b6:0021:b3"}}));
}

TEST_F(HotplugWatch, EndsWhenTheReceiverIsGone) {
  auto [raw_tx, raw_rx] = rt::make_queue<UsbRawHotplug>(4);
  auto [tx, rx] = rt::make_queue<UsbHotplugEvent>(4);
  rx = {};
  ASSERT_TRUE(raw_tx.try_send({true, device(0x0013, "SN", "b2")}));
  auto task = rt::spawn(runtime, usb_hotplug_watch({}, std::move(raw_rx), std::move(tx)));
  auto ended = runtime.block_on(task.join());
  EXPECT_TRUE(ended && *ended);
}

}  // namespace
}  // namespace scrivanta::drafting_driver
