// The keyboards' USB source against devices simulated below libusb with umockdev: the filter and
// the locators of the listing, the hot-plug stream with its attach-key table, and the open with
// its five attempts.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "../../korrin-firmware/korrin-host/korrin-host-core/tests/stepped_clock.hpp"
#include "scrivanta/korrin_driver/korrin_session.hpp"
#include "scrivanta/korrin_driver/korrin_usb_source.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/testing/umockdev_sim_keyboard.hpp"
#include "scrivanta/testing/umockdev_usb.hpp"

namespace scrivanta::korrin_driver {
namespace {

// libusb must start inside umockdev's preloaded environment: the program runs itself again with
// the preload library before main.
[[maybe_unused]] const bool kPreloaded = (scrivanta::testing::run_under_umockdev_preload(), true);

using namespace std::chrono_literals;
namespace rt = scrivanta::runtime;
using korrin::host::testing::SteppedClock;
using scrivanta::testing::LogCapture;
using scrivanta::testing::UmockdevTestbed;
using scrivanta::testing::UsbSimKeyboard;

// Each test drives a real source on a two-thread runtime over a simulated bus. TearDown shuts the
// runtime down while the source, the clock and the bus still exist, so a task left running, such
// as a watch, never outlives what it uses.
class UsbSourceTest : public ::testing::Test {
 protected:
  void TearDown() override { runtime.shutdown(); }

  // Spawns the operation on the runtime's workers and blocks the test thread until it ends. The
  // join's result has two layers, the join itself and the task's value, and both must be present
  // before the value is moved out.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto task = rt::spawn(runtime, std::move(op));
    auto result = runtime.block_on(task.join());
    if (!result || !*result) ADD_FAILURE() << "task did not finish";
    return std::move(result->value());
  }
  // The next hot-plug event, waiting at most a generous real-time deadline.
  std::optional<UsbHotplugEvent> next(rt::Receiver<UsbHotplugEvent>& events) {
    // The deadline runs on the real steady clock, not on the fixture's stepped one: that one moves
    // only when a test steps it, so a missing event would block forever.
    auto got = run(rt::timeout(rt::steady_clock(), 30s, events.receive()));
    if (!got) {
      ADD_FAILURE() << "no hot-plug event within 30 s";
      return std::nullopt;
    }
    return *got;
  }
  // Sorted so that expectations don't depend on the order of enumeration. A failed listing is
  // recorded as a test failure and then read as empty, so an expected empty list can't hide an
  // error.
  std::vector<std::string> sorted_listing() {
    auto listed = run(source.list_attached());
    EXPECT_TRUE(listed) << listed.error().text;
    auto out = listed.value_or(std::vector<std::string>{});
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declaration order matters: members are destroyed in reverse, so the simulated bus goes last,
  // after the source and the runtime whose executor the source was given.
  UmockdevTestbed bed;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  // Shared with the source, whose pauses between open attempts pass only when a test calls
  // step_to.
  std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
  KorrinUsbSource source{{.executor = runtime.executor(), .clock = clock}};
};

// Vendor and product must match together: 0x046D with the keyboard's product 0x0041 is refused,
// and so are neighbouring products such as 0x0040 and 0x0241 under the right vendor.
TEST(UsbFilter, OnlyTheKeyboardAndItsRecoveryModeAreKeyboards) {
  struct Case {
    std::uint16_t vendor, product;
    bool keyboard;
  };
  for (const Case& c : std::vector<Case>{{0x39B6, 0x0041, true},
                                         {0x39B6, 0x0141, true},
                                         {0x39B6, 0x0040, false},
                                         {0x39B6, 0x0241, false},
                                         {0x39B6, 0x0013, false},
                                         {0x1209, 0x0001, false},
                                         {0x046D, 0x0041, false}})
    EXPECT_EQ(is_korrin_keyboard(c.vendor, c.product), c.keyboard) << c.vendor << ":" << c.product;
  EXPECT_EQ(usb_locator({{1, 5}, 0x39B6, 0x0041, "K123"}), "39b6:0041:K123");
  // The serial is copied verbatim, colons included, so only the first two colons of a locator
  // separate fields.
  EXPECT_EQ(usb_locator({{1, 5}, 0x39B6, 0x0141, "a:b"}), "39b6:0141:a:b");
  // Without a serial the bus position takes its place, padded to three digits: {1, 5} becomes "Bus
  // 001 Device 005". Such a locator names a port position, not a lasting identity.
  EXPECT_EQ(usb_locator({{1, 5}, 0x39B6, 0x0041, std::nullopt}), "39b6:0041:Bus 001 Device 005");
}

TEST(UsbFilter, PermissionRefusalsAreFoundInTheChain) {
  namespace host = korrin::host;
  // The access error sits below the "Failed to open" context, so the check has to look through the
  // wrapping. A busy device wrapped the same way doesn't count, nor does a plain message with no
  // USB error in it.
  EXPECT_TRUE(refused_for_permission(host::error::usb_context(host::UsbError{-3, "Access denied"}, "Failed to open")));
  EXPECT_FALSE(refused_for_permission(host::error::usb_context(host::UsbError{-6, "Busy"}, "Failed to claim")));
  EXPECT_FALSE(refused_for_permission(host::HostError(host::Message{"Korrin KB-1 not found on USB"})));
}

TEST_F(UsbSourceTest, ListingKeepsKeyboardsOnly) {
  // An empty bus is a successful listing with no entries, not an error.
  EXPECT_TRUE(sorted_listing().empty());
  bed.add_usb_device({.vendor_id = 0x046D, .product_id = 0xC077, .serial = "MOUSE"});
  bed.add_usb_device({.vendor_id = 0x39B6, .product_id = 0x0041, .serial = "KB-1"});
  bed.add_usb_device({.vendor_id = 0x39B6, .product_id = 0x0141, .serial = "KB-R"});
  bed.add_usb_device({.vendor_id = 0x1209, .product_id = 0x0001, .serial = "PID"});
  bed.add_usb_device({.vendor_id = 0x39B6, .product_id = 0x0041, .serial = std::nullopt});
  // Byte order puts "Bus" before "KB-1", and product 0041 before 0141. The keyboard without a
  // serial was the fifth device added and sits at address 6, as the first one gets address 2.
  EXPECT_EQ(sorted_listing(),
            (std::vector<std::string>{"39b6:0041:Bus 001 Device 006", "39b6:0041:KB-1", "39b6:0141:KB-R"}));
}

TEST_F(UsbSourceTest, HotplugNamesEveryDepartureByItsArrival) {
  // Only the serial is given: the testbed's defaults are the keyboard's own 39b6:0041. This device
  // and the mouse are present before the watch starts, so neither yields an Attached event.
  auto seeded = bed.add_usb_device({.serial = "KB-OLD"});
  auto mouse = bed.add_usb_device({.vendor_id = 0x046D, .product_id = 0xC077, .serial = "MOUSE"});
  // Capturing begins before the watch, or the start message counted below would be missed.
  LogCapture logs;
  auto watched = run(source.watch());
  ASSERT_TRUE(watched) << watched.error().text;
  auto& events = *watched;

  auto fresh = bed.add_usb_device({.serial = "KB:NEW"});
  bed.announce_added(*fresh);
  EXPECT_EQ(next(events), (UsbHotplugEvent{UsbHotplugEvent::Kind::Attached, "39b6:0041:KB:NEW"}));
  auto recovery = bed.add_usb_device({.product_id = 0x0141, .serial = "KB-R"});
  bed.announce_added(*recovery);
  EXPECT_EQ(next(events), (UsbHotplugEvent{UsbHotplugEvent::Kind::Attached, "39b6:0141:KB-R"}));

  // The mouse leaves unannounced by any event; the keyboard that follows proves nothing came between.
  bed.remove_usb_device(*mouse);
  // This keyboard never had an Attached event; its departure can be named only because the watch
  // recorded the devices already present when it started.
  bed.remove_usb_device(*seeded);
  EXPECT_EQ(next(events), (UsbHotplugEvent{UsbHotplugEvent::Kind::Detached, "39b6:0041:KB-OLD"}));
  bed.remove_usb_device(*recovery);
  EXPECT_EQ(next(events), (UsbHotplugEvent{UsbHotplugEvent::Kind::Detached, "39b6:0141:KB-R"}));
  // Departures come in a different order from the arrivals, so each key must be looked up by
  // device and not taken in sequence.
  bed.remove_usb_device(*fresh);
  EXPECT_EQ(next(events), (UsbHotplugEvent{UsbHotplugEvent::Kind::Detached, "39b6:0041:KB:NEW"}));

  EXPECT_EQ(logs.count("USB hotplug task started; filtering on VID 0x39b6 PID 0x0041"), 1u);
  auto unmatched = logs.with_message(
      "USB detach for a device with no cached attach key; skipping (can't recover the serial-based key from a "
      "DeviceId \u2014 emitting a fallback would leak the session)");
  // The one unmatched departure is the mouse, second on the bus and so at address 3. It was
  // filtered out and has no attach key.
  ASSERT_EQ(unmatched.size(), 1u);
  EXPECT_EQ(unmatched[0].field("id"), "Bus 001 Device 003");
  EXPECT_EQ(logs.with_message("USB attach: korrin").at(0).field("key"), "39b6:0041:KB:NEW");
  // One each for KB-OLD, KB-R and KB:NEW; the mouse's removal isn't counted.
  EXPECT_EQ(logs.count("USB detach: korrin"), 3u);
}

TEST_F(UsbSourceTest, OpenBuildsTheSessionFromTheLocator) {
  UsbSimKeyboard keyboard(bed);
  auto& device = keyboard.plug({.serial = "KB:0042"});
  auto opened = run(source.open("39b6:0041:KB:0042"));
  ASSERT_TRUE(opened) << opened.error().text;
  // The source hands out a general session handle; the cast reaches the keyboard's own operations
  // and gives null if another type was built.
  auto* session = dynamic_cast<KorrinSession*>(opened->get());
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->device_id(), "korrin:usb:39b6:0041:KB:0042");
  EXPECT_EQ(session->serial(), "KB:0042");
  EXPECT_EQ(session->transport(), dd::Transport::Usb);
  EXPECT_TRUE(session->is_alive());
  auto ping = run(session->ping());
  EXPECT_TRUE(ping) << ping.error().text;
  // One open means the first attempt succeeded. The clock is never stepped here, so an attempt
  // after a pause could not have run.
  EXPECT_EQ(device.opens(), 1u);
}

// The whole road with a hot-plug watch open beside the session: the keyboard is listed, opened
// and greeted, answers a snapshot and a family operation, and its unplugging reaches the watch as
// its departure while the session's link ends.
TEST_F(UsbSourceTest, ListOpenGreetSnapshotOperateAndUnplugBesideAWatch) {
  UsbSimKeyboard keyboard(bed);
  auto& device = keyboard.plug({.serial = "KB-0042"});
  auto watched = run(source.watch());
  ASSERT_TRUE(watched) << watched.error().text;
  EXPECT_EQ(sorted_listing(), std::vector<std::string>{"39b6:0041:KB-0042"});

  auto opened = run(source.open("39b6:0041:KB-0042"));
  ASSERT_TRUE(opened) << opened.error().text;
  auto* session = dynamic_cast<KorrinSession*>(opened->get());
  ASSERT_NE(session, nullptr);
  auto hello = run(session->host_hello(3, 1));
  ASSERT_TRUE(hello) << hello.error().text;
  auto snapshot = run(session->snapshot());
  ASSERT_TRUE(snapshot) << snapshot.error().text;
  EXPECT_EQ(snapshot->serial, std::optional<std::string>("KB-0042"));
  auto timer = run(session->timer_state());
  ASSERT_TRUE(timer) << timer.error().text;

  // The departure comes from the watch, as the device loop takes it; the session it ends closes
  // at once, whatever its link's transfer in flight is waiting on inside the simulated bus.
  bed.remove_usb_device(device);
  EXPECT_EQ(next(*watched), (UsbHotplugEvent{UsbHotplugEvent::Kind::Detached, "39b6:0041:KB-0042"}));
  // The session is closed on another thread so that a hang shows up as a failed expectation after
  // 30 s. The handle moves into the lambda, so `session` must not be used from here on.
  auto closed = std::async(std::launch::async, [handle = std::move(*opened)]() mutable { handle.reset(); });
  EXPECT_EQ(closed.wait_for(30s), std::future_status::ready) << "closing the unplugged keyboard's session hung";
  closed.wait();
}

TEST_F(UsbSourceTest, OpenGivesUpAfterFiveAttemptsWithTheLastError) {
  auto recovery = bed.add_usb_device({.product_id = 0x0141, .serial = "KB-R"});
  // Spawned directly and not through run(), which would block the very thread that has to step the
  // clock.
  auto task = rt::spawn(runtime, source.open("39b6:0141:KB-R"));
  // Five attempts have four pauses between them, 150 ms each, so the clock is stepped to 150, 300,
  // 450 and 600 ms.
  for (int pause = 1; pause <= 4; ++pause) clock->step_to(std::chrono::milliseconds(150 * pause));
  auto result = runtime.block_on(task.join());
  ASSERT_TRUE(result && *result);
  auto& opened = result->value();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, dd::OperationErrorKind::Message);
  // A search pinned to position 0 is a prefix check: the attempt count comes first, then the last
  // attempt's error, whose further text is left open.
  EXPECT_EQ(opened.error().text.rfind("open USB after 5 attempts: Korrin is in RECOVERY MODE (PID 0x0141)", 0), 0u)
      << opened.error().text;
  EXPECT_EQ(recovery->opens(), 0u) << "a keyboard in recovery mode is never opened";

  // A locator without a serial after its second colon looks for any keyboard: none is there.
  auto task2 = rt::spawn(runtime, source.open("39b6:0041:"));
  // step_to takes an absolute time and the clock already stands at 600 ms, so these pauses end at
  // 750, 900, 1050 and 1200 ms.
  for (int pause = 1; pause <= 4; ++pause) clock->step_to(std::chrono::milliseconds(600 + 150 * pause));
  auto second = runtime.block_on(task2.join());
  ASSERT_TRUE(second && *second);
  ASSERT_FALSE(second->value());
  EXPECT_EQ(second->value().error().text.rfind("open USB after 5 attempts: ", 0), 0u);
}

}  // namespace
}  // namespace scrivanta::korrin_driver
