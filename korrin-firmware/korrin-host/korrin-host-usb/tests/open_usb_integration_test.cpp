// The USB open and the USB link against devices simulated below libusb with umockdev: libusb
// enumerates the testbed's sysfs, opens its usbfs nodes and submits real URBs, which the
// simulated keyboard answers byte for byte.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <libusb-1.0/libusb.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>

#include "../../korrin-host-core/tests/log_capture.hpp"
#include "../src/libusb_bulk_io.hpp"
#include "scrivanta/korrin_host_core/command.hpp"
#include "scrivanta/korrin_host_usb/device_choice.hpp"
#include "scrivanta/korrin_host_usb/open_usb.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/sim_keyboard.hpp"
#include "scrivanta/testing/umockdev_sim_keyboard.hpp"
#include "scrivanta/testing/umockdev_usb.hpp"

namespace korrin::host {
namespace {

// libusb must start inside umockdev's preloaded environment: the program runs itself again with
// the preload library before main.
[[maybe_unused]] const bool kPreloaded = (scrivanta::testing::run_under_umockdev_preload(), true);

namespace rt = scrivanta::runtime;
using scrivanta::testing::UmockdevTestbed;
using scrivanta::testing::UsbDeviceSpec;
using scrivanta::testing::UsbEndpointSpec;
using scrivanta::testing::UsbInterfaceSpec;
using scrivanta::testing::UsbSimKeyboard;
using testing::LogCapture;

constexpr std::uint8_t kBulk = 2;
constexpr std::uint8_t kInterrupt = 3;

// Runs open_usb and other tasks on a real runtime against simulated devices; the test thread
// itself stays outside the runtime and blocks until a task is done.
class OpenUsb : public ::testing::Test {
 protected:
  void TearDown() override { runtime.shutdown(); }

  std::expected<OpenedUsbDevice, HostError> open(std::optional<std::string> serial = std::nullopt) {
    auto task = rt::spawn(runtime, open_usb(std::move(serial)));
    auto result = runtime.block_on(task.join());
    // The join result and the task's own value can each be empty. Beneath them lies the expected
    // that open_usb returned, so a refused open is an ordinary result here and not a test failure.
    if (!result || !*result) {
      ADD_FAILURE() << "open_usb did not finish";
      return std::unexpected(HostError(Message{"open_usb did not finish"}));
    }
    return std::move(result->value());
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto task = rt::spawn(runtime, std::move(op));
    auto result = runtime.block_on(task.join());
    if (!result || !*result) ADD_FAILURE() << "task did not finish";
    return std::move(result->value());
  }

  // Declared before `runtime`, so it is destroyed after it and the devices outlast the tasks that
  // use them.
  UmockdevTestbed bed;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
};

TEST_F(OpenUsb, NoKeyboardAttached) {
  // A device with foreign ids still becomes a candidate; the choice refuses it, and the message
  // names both the normal and the recovery product id.
  bed.add_usb_device({.vendor_id = 0x046d, .product_id = 0xc52b, .serial = "M-1"});
  auto opened = open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().full_display(),
            "Korrin USB device not found (looking for VID=0x39b6, PID=0x0041 or 0x0141)");
}

TEST_F(OpenUsb, RequestedSerialNotAttached) {
  auto first = bed.add_usb_device({.serial = "KB-1"});
  auto second = bed.add_usb_device({.serial = "KB-2"});
  auto opened = open("KB-9");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().full_display(), "Korrin KB-9 not found on USB");
  // The serials come from sysfs, so a request that matches none fails before either device is
  // opened.
  EXPECT_EQ(first->opens() + second->opens(), 0u);
}

TEST_F(OpenUsb, RequestedSerialPicksItsKeyboard) {
  auto first = bed.add_usb_device({.serial = "KB-1"});
  auto second = bed.add_usb_device({.serial = "KB-2"});
  LogCapture logs;
  auto opened = open("KB-2");
  ASSERT_TRUE(opened) << opened.error().full_display();
  EXPECT_EQ(opened->serial(), "KB-2");
  EXPECT_EQ(first->opens(), 0u);
  EXPECT_EQ(second->claimed_interfaces(), std::vector<std::uint8_t>{0});
  // A requested serial settles the choice, so the other keyboard is not reported as ignored.
  EXPECT_TRUE(logs.with_message("multiple Korrin USB devices attached; using the first one enumerated").empty());
}

// libusb lists the most recently attached device first, so the device attached last is the first
// one enumerated.
TEST_F(OpenUsb, TwoKeyboardsOneWarningAndTheFirstIsOpened) {
  auto second = bed.add_usb_device({.serial = std::nullopt});
  auto first = bed.add_usb_device({.serial = "KB-1"});
  LogCapture logs;
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().full_display();
  auto warnings = logs.with_message("multiple Korrin USB devices attached; using the first one enumerated");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, scrivanta::platform::LogLevel::Warn);
  EXPECT_EQ(warnings[0].target, "korrin_host_core");
  // The ignored keyboard has no serial, so its product id stands in for it.
  EXPECT_EQ(warnings[0].field("ignored"), R"(["PID 0x0041"])");
  EXPECT_EQ(opened->serial(), "KB-1");
  EXPECT_EQ(first->claimed_interfaces(), std::vector<std::uint8_t>{0});
  EXPECT_EQ(second->opens(), 0u);
}

TEST_F(OpenUsb, IgnoredSerialsAreEscapedInTheLog) {
  // The sysfs read strips one closing newline and nothing else, so the newline and the ESC inside
  // this serial get as far as the log field.
  bed.add_usb_device({.serial = "KB-2\n\x1b"});
  bed.add_usb_device({.serial = "KB-1"});
  LogCapture logs;
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().full_display();
  auto warnings = logs.with_message("multiple Korrin USB devices attached; using the first one enumerated");
  ASSERT_EQ(warnings.size(), 1u);
  // A raw string: the field holds a backslash and an n, not a line break.
  EXPECT_EQ(warnings[0].field("ignored"), R"(["KB-2\n\u{1b}"])");
}

TEST_F(OpenUsb, RecoveryModeKeyboardAloneIsNeverOpened) {
  auto recovery = bed.add_usb_device({.product_id = 0x0141, .serial = "KB-1"});
  auto opened = open();
  ASSERT_FALSE(opened);
  const std::string text = opened.error().full_display();
  EXPECT_EQ(text, recovery_mode_message(0x0141));
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this.
  EXPECT_EQ(text.rfind("Korrin is in RECOVERY MODE (PID 0x0141): it exposes a CDC-ACM recovery console", 0), 0u)
      << text;
  EXPECT_EQ(recovery->opens(), 0u);
}

// Only the first device kept is examined: a normal keyboard enumerated after it is not tried.
TEST_F(OpenUsb, RecoveryModeKeyboardEnumeratedFirstFailsTheOpen) {
  // Added first, hence enumerated second. With no serial requested the recovery keyboard at the
  // front is chosen, and the open fails rather than falling back to this one.
  auto normal = bed.add_usb_device({.serial = "KB-2"});
  auto recovery = bed.add_usb_device({.product_id = 0x0141});
  auto opened = open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().full_display(), recovery_mode_message(0x0141));
  EXPECT_EQ(recovery->opens(), 0u);
  EXPECT_EQ(normal->opens(), 0u);
}

TEST_F(OpenUsb, InterfaceLayouts) {
  struct Case {
    const char* name;
    UsbDeviceSpec spec;
    std::uint8_t interface;
    OpenedEndpoint out, in;
  };
  // In the second layout 0x83 replaces 0x81 as IN because the later bulk endpoint wins, and its
  // 512 shows that the packet size follows the chosen address. In the third, interface 0 has no
  // bulk OUT and is passed over, so interface 1 supplies both.
  const Case cases[] = {
      {"open-source vendor id", {.vendor_id = 0x1209, .product_id = 0x0001}, 0, {0x01, 64}, {0x81, 64}},
      {"two bulk IN: the later one",
       {.interfaces = {UsbInterfaceSpec{0, 0xFF, {{0x81, kBulk, 64}, {0x02, kBulk, 64}, {0x83, kBulk, 512}}}}},
       0,
       {0x02, 64},
       {0x83, 512}},
      {"second vendor interface",
       {.interfaces = {UsbInterfaceSpec{0, 0xFF, {{0x81, kBulk, 64}}},
                       UsbInterfaceSpec{1, 0xFF, {{0x02, kBulk, 1024}, {0x82, kBulk, 1024}}}}},
       1,
       {0x02, 1024},
       {0x82, 1024}},
  };
  // One testbed per process: each layout gets its own device, opened by its serial.
  std::vector<std::shared_ptr<scrivanta::testing::UmockdevUsbDevice>> devices;
  int n = 0;
  for (const auto& c : cases) {
    UsbDeviceSpec spec = c.spec;
    // Gives L-0, L-1 and L-2 in the order of `cases`; the second loop counts the same way, so
    // serial L-n belongs to `devices[n]`.
    spec.serial = "L-" + std::to_string(n++);
    devices.push_back(bed.add_usb_device(spec));
  }
  n = 0;
  for (const auto& c : cases) {
    auto opened = open("L-" + std::to_string(n));
    ASSERT_TRUE(opened) << c.name << ": " << opened.error().full_display();
    EXPECT_EQ(opened->interface_number(), c.interface) << c.name;
    EXPECT_EQ(opened->bulk_out().address, c.out.address) << c.name;
    EXPECT_EQ(opened->bulk_out().max_packet_size, c.out.max_packet_size) << c.name;
    EXPECT_EQ(opened->bulk_in().address, c.in.address) << c.name;
    EXPECT_EQ(opened->bulk_in().max_packet_size, c.in.max_packet_size) << c.name;
    EXPECT_EQ(devices[static_cast<std::size_t>(n)]->claimed_interfaces(), std::vector<std::uint8_t>{c.interface})
        << c.name;
    ++n;
  }
}

TEST_F(OpenUsb, InterruptEndpointsOnly) {
  // The class is right and both directions are there, but neither endpoint is bulk, so the search
  // finds nothing and the open fails before the claim.
  auto device =
      bed.add_usb_device({.interfaces = {UsbInterfaceSpec{0, 0xFF, {{0x01, kInterrupt, 64}, {0x81, kInterrupt, 64}}}}});
  auto opened = open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(
      opened.error().full_display(),
      "Korrin vendor-bulk interface (class 0xFF) with bulk IN+OUT endpoints not found \u2014 is the USB stack up?");
  EXPECT_TRUE(device->claimed_interfaces().empty());
  EXPECT_EQ(device->opens(), 1u);  // opened to read its configuration
}

TEST_F(OpenUsb, RefusedClaim) {
  auto device = bed.add_usb_device({.serial = "KB-1"});
  // libusb turns EBUSY from the claim ioctl into LIBUSB_ERROR_BUSY, which the test then finds as
  // the UsbError beneath the context message.
  device->fail_claims_with(EBUSY);
  auto opened = open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), "Failed to claim USB interface 0 (vendor bulk)");
  ASSERT_NE(opened.error().find<UsbError>(), nullptr);
  EXPECT_EQ(opened.error().find<UsbError>()->code, LIBUSB_ERROR_BUSY);
}

TEST_F(OpenUsb, SerialIsReducedToTheSafeAlphabet) {
  bed.add_usb_device({.serial = "KB/../1\x1b[2J"});
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().full_display();
  // Both slashes, the ESC and the bracket are dropped; dots, letters and digits stay.
  EXPECT_EQ(opened->serial(), "KB..12J");
}

// A keyboard is opened again by the serial the first open reported, though its descriptor says
// something else; the raw descriptor text finds it as well.
TEST_F(OpenUsb, ReopenedByTheSerialItReported) {
  // `spaced` is attached last and so enumerated first, which is why the open without a serial
  // below picks it and not this one.
  auto other = bed.add_usb_device({.serial = "KB-0041"});
  auto spaced = bed.add_usb_device({.serial = "KB 0042"});
  std::optional<std::string> reported;
  {
    // Lives only in this block: the keyboard has to be closed and its claim given back before it
    // is opened again.
    auto first = open();
    ASSERT_TRUE(first) << first.error().full_display();
    reported = first->serial();
  }
  ASSERT_EQ(reported, "KB0042");
  for (const std::string& asked : {*reported, std::string("KB 0042")}) {
    auto again = open(asked);
    ASSERT_TRUE(again) << asked << ": " << again.error().full_display();
    EXPECT_EQ(again->serial(), "KB0042") << asked;
  }
  // One open without a serial and one for each of the two spellings.
  EXPECT_EQ(spaced->opens(), 3u);
  EXPECT_EQ(other->opens(), 0u);
}

// The actor over the opened device: requests and answers, notifications, and the release of the
// interface once the link ends.
TEST_F(OpenUsb, ActorRunsOverTheUsbLink) {
  UsbSimKeyboard keyboard(bed);
  auto& device = keyboard.plug({.serial = "KB-0042"});
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().full_display();
  {
    ActorHandle host = start_actor(runtime.executor(), std::move(*opened));
    // Subscribed before the keyboard sends anything unasked, so the notification below cannot be
    // missed.
    auto subscriber = host.subscribe();

    auto version = run(korrin::host::version(host));
    ASSERT_TRUE(version) << version.error().full_display();
    EXPECT_EQ(version->major, keyboard.state().version.major);
    EXPECT_EQ(version->minor, keyboard.state().version.minor);
    auto limits = run(get_limits(host));
    ASSERT_TRUE(limits) << limits.error().full_display();
    EXPECT_EQ(*limits, keyboard.state().limits);

    // Each frame went out as one 0x00-delimited COBS transfer.
    const auto transfers = keyboard.served().transfers();
    ASSERT_GE(transfers.size(), 2u);
    EXPECT_EQ(transfers[0].front(), 0x00);
    EXPECT_EQ(transfers[0].back(), 0x00);

    const std::vector<std::uint8_t> note = {0x00};
    // No request is waiting for this frame, so it reaches the subscriber only if the link's reader
    // keeps reading on its own.
    keyboard.served().send_frame(keyboard.notification(wire::kNotifyKeycode, note));
    auto published = run(subscriber.receive());
    ASSERT_TRUE(published);
    EXPECT_EQ(published->endpoint, wire::kNotifyKeycode);
    EXPECT_EQ(published->src, wire::kPrimaryNode);
  }
  // The last handle is gone: the link's tasks end, the reader's pending transfer is cancelled and
  // the claim is given back.
  runtime.shutdown();
  EXPECT_EQ(device.released_interfaces(), std::vector<std::uint8_t>{0});
  EXPECT_GE(device.discarded(), 1u);
}

// A transfer the device stalls fails the request with the link's send error, at once.
TEST_F(OpenUsb, StalledBulkOutFailsTheRequest) {
  UsbSimKeyboard keyboard(bed);
  auto& device = keyboard.plug({.serial = "KB-0042"});
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().full_display();
  ActorHandle host = start_actor(runtime.executor(), std::move(*opened));
  // Set after the open, so it hits only what the link sends.
  device.fail_bulk_out_with(EPIPE);
  const auto endpoint = wire::wire_id(wire::PrimaryEndpoint::HostHeartbeat);
  // The limit of 30 seconds is long so that the stall, and not a timeout, ends the request.
  auto answer = run(host.request(wire::kPrimaryNode, endpoint, {}, std::chrono::seconds(30)));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), "USB transport send failed");
  ASSERT_NE(answer.error().find<OsError>(), nullptr) << answer.error().debug();
  // EPIPE on the transfer comes out as broken_pipe, the system error found beneath the link's own
  // send message.
  EXPECT_EQ(answer.error().find<OsError>()->code, std::make_error_code(std::errc::broken_pipe));
  EXPECT_EQ(keyboard.received_count(), 0u);
}

// The event thread held up where nothing completes (as when it waits on a call that does not come
// back): the close of a link whose reader's transfer was cancelled returns anyway, and the claim is
// given back and the handle closed once the thread is free again.
TEST_F(OpenUsb, AClosedLinkDoesNotWaitForACancelledTransferThatCannotComplete) {
  auto device = bed.add_usb_device({.serial = "KB-0042"});
  auto context = LibusbContext::create();
  ASSERT_TRUE(context) << context.error().display();
  // Opened and claimed by hand rather than through open_usb, since the test needs the context
  // itself to set the hook on. The default spec's ids are those of the device just added.
  libusb_device_handle* handle =
      libusb_open_device_with_vid_pid((*context)->get(), UsbDeviceSpec{}.vendor_id, UsbDeviceSpec{}.product_id);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(libusb_claim_interface(handle, 0), 0);

  // `armed` lets the hook start blocking, `holding` tells the test that the event thread is parked
  // in it, and `open` lets the thread go on.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool holding = false;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  (*context)->set_between_events_hook([gate] {
    std::unique_lock lock(gate->mutex);
    if (!gate->armed) return;
    gate->holding = true;
    gate->changed.notify_all();
    // The wait gives up the mutex, so the test can lock it to set `open` while the thread is
    // parked.
    gate->changed.wait(lock, [&] { return gate->open; });
  });
  // The context moves in and the test keeps no reference of its own, so dropping `io` can bring
  // the context to its end as well.
  auto io = std::make_shared<LibusbBulkIo>(std::move(*context), handle, 0, 0x01, 64, 0x81, 64);
  {
    std::unique_lock lock(gate->mutex);
    gate->armed = true;
    // The read must not be submitted before the thread is parked, or its completion could still be
    // handled.
    ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->holding; }));
  }

  // A read nobody answers, aborted: its cancel goes out, its callback cannot come.
  std::array<std::uint8_t, 64> buffer{};
  // The lambda captures nothing: its arguments are copied into the coroutine's frame, while
  // captures would be gone with the temporary lambda before the body ran.
  auto reader = rt::spawn(
      runtime,
      [](std::shared_ptr<LibusbBulkIo> io,
         std::span<std::uint8_t> into) -> boost::asio::awaitable<std::expected<std::size_t, std::error_code>> {
        co_return co_await io->bulk_in(into);
      }(io, buffer));
  // An abort before the transfer reached the device would leave nothing to cancel.
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return device->bulk_in_submitted() >= 1; }));
  reader.abort();
  (void)runtime.block_on(reader.join());

  // The close runs on a thread of its own so that a hang shows as a timeout; 30 seconds leaves
  // ample room over the 1000 ms of kDrainBound.
  auto closed = std::async(std::launch::async, [io = std::move(io)]() mutable { io.reset(); });
  const bool returned = closed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Not an ASSERT: the gate below must open even on failure, or the event thread would stay parked
  // and the future's destructor would wait for the close.
  EXPECT_TRUE(returned) << "the close waited for a transfer that could not complete";
  EXPECT_TRUE(device->released_interfaces().empty()) << "the claim went while its transfer was in flight";

  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->changed.notify_all();
  closed.wait();
  // The event thread does the release in its own time after the gate opens, hence the polling.
  EXPECT_TRUE(
      scrivanta::testing::eventually([&] { return device->released_interfaces() == std::vector<std::uint8_t>{0}; }));
  EXPECT_GE(device->discarded(), 1u);
}

}  // namespace
}  // namespace korrin::host
