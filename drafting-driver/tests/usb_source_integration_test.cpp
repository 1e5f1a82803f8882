// The drafting devices' USB source against devices simulated below libusb with umockdev: listing,
// the exact-locator open with its interface choice and claim attempts, the session it builds, and
// the hot-plug watch following arrivals and departures.

#include <gtest/gtest.h>

#include <sched.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "memory_key_store.hpp"
#include "scrivanta/drafting_driver/bond.hpp"
#include "scrivanta/drafting_driver/proc_request.hpp"
#include "scrivanta/drafting_driver/state_push.hpp"
#include "scrivanta/drafting_driver/usb_source.hpp"
#include "scrivanta/korrin_host_core/command.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/sim_drafting.hpp"
#include "scrivanta/testing/umockdev_sim_keyboard.hpp"
#include "scrivanta/testing/umockdev_usb.hpp"

namespace scrivanta::drafting_driver {
namespace {

// libusb must start inside umockdev's preloaded environment.
[[maybe_unused]] const bool kPreloaded = (scrivanta::testing::run_under_umockdev_preload(), true);

namespace rt = scrivanta::runtime;
using scrivanta::testing::plug_served;
using scrivanta::testing::SimDrafting;
using scrivanta::testing::UmockdevTestbed;
using scrivanta::testing::UsbDeviceSpec;
using scrivanta::testing::UsbEndpointSpec;
using scrivanta::testing::UsbInterfaceSpec;

// Members are destroyed in reverse order: the source goes first, then the runtime, then the
// testbed, so the simulated bus outlives what uses it.
class DraftingUsb : public ::testing::Test {
 protected:
  // gtest calls this after the test body has returned, so the watches and sessions held there as
  // locals are already gone, while the testbed and the source still exist.
  void TearDown() override { runtime.shutdown(); }

  // Runs the operation on the runtime's workers and blocks the test thread until it ends. Only a
  // task that did not finish counts as a failure here; an error the operation itself returns comes
  // back inside T for the test to check.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto task = rt::spawn(runtime, std::move(op));
    auto result = runtime.block_on(task.join());
    if (!result || !*result) ADD_FAILURE() << "task did not finish";
    return std::move(result->value());
  }

  UmockdevTestbed bed;
  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  DraftingUsbSource source;
};

TEST(DraftingProducts, GateFamilyAndGeneration) {
  struct Case {
    std::uint16_t vendor, product;
    std::optional<dd::DeviceFamily> family;
    std::uint8_t generation;
  };
  // The rows show that both numbers count: 0x0041 and 0x0141 have the right vendor and are
  // refused, and 0x0013 is refused under vendor 0x1209.
  const Case cases[] = {
      {0x39B6, 0x0013, dd::DeviceFamily::sarnetor, 3},
      {0x39B6, 0x0021, dd::DeviceFamily::wendal, 1},
      {0x39B6, 0x0031, dd::DeviceFamily::ostrel, 1},
      {0x39B6, 0x0041, std::nullopt, 0},
      {0x39B6, 0x0141, std::nullopt, 0},
      {0x1209, 0x0013, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto product = drafting_product(c.vendor, c.product);
    // Compares presence only, and stops before a missing family could be dereferenced. The product
    // is printed in decimal on failure, so 0x0041 shows as 65.
    ASSERT_EQ(product.has_value(), c.family.has_value()) << c.product;
    if (product) {
      EXPECT_EQ(product->family, *c.family);
      EXPECT_EQ(product->generation, c.generation);
    }
  }
  // A locator is vendor and product as four lower-case hex digits each, then the serial. Without a
  // serial the bus and address text takes its place.
  EXPECT_EQ(drafting_locator({0x39B6, 0x0021, std::string("S"), "bus-001-addr-002"}), "39b6:0021:S");
  EXPECT_EQ(drafting_locator({0x39B6, 0x0021, std::nullopt, "bus-001-addr-002"}), "39b6:0021:bus-001-addr-002");
}

// umockdev's testbed lets its worker thread go without joining it; a thread still ending while
// the program exits corrupts the heap, so the testbed's end waits for it.
TEST(UmockdevTestbedEnd, LeavesNoThreadOfItsOwnRunning) {
  // Linux keeps one entry per live thread in this directory, so a thread's end can be seen from
  // its id alone, without a handle to join.
  const auto alive = [](int id) { return std::filesystem::exists("/proc/self/task/" + std::to_string(id)); };
  // For a thread that has already ended the file cannot be opened and the name is empty. That
  // differs from "gmain", so the thread is still checked at the end.
  const auto name = [](int id) {
    std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
    std::string text;
    std::getline(comm, text);
    return text;
  };
  // On one processor, and below this thread, the testbed's threads run only while it waits.
  cpu_set_t all;
  // The full mask is kept for the restore at the end of the test.
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first processor this thread may already use; with processors 2 to 5 allowed it takes
  // 2. Processor 0 cannot be assumed, since a mask with no permitted processor is refused.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  // Pid 0 means the calling thread. New threads inherit its mask, so this has to come before the
  // testbed is built.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // Declared outside the block so that the ids can still be looked up after the testbed has been
  // destroyed.
  std::vector<int> threads;
  {
    UmockdevTestbed bed;
    bed.add_usb_device({.vendor_id = 0x39B6, .product_id = 0x0013, .serial = "SN-1"});
    threads = bed.threads();
    ASSERT_FALSE(threads.empty());
    for (int id : threads) {
      EXPECT_TRUE(alive(id)) << id;
      // SCHED_IDLE accepts only priority 0, which the empty braces give.
      const sched_param lowest{};
      // "gmain" is GLib's own worker thread, which stays for the life of the process, so its
      // survival says nothing about the testbed.
      if (name(id) != "gmain") {
        EXPECT_EQ(sched_setscheduler(id, SCHED_IDLE, &lowest), 0) << id;
      }
    }
  }
  // The testbed's destructor has returned by now. Had it not waited, an idle-class thread sharing
  // this processor would very likely still have its entry.
  for (int id : threads) {
    if (name(id) != "gmain") {
      EXPECT_FALSE(alive(id)) << id;
    }
  }
  // Later tests run on this same thread, and the threads they start would inherit the
  // single-processor mask.
  sched_setaffinity(0, sizeof all, &all);
}

TEST_F(DraftingUsb, ListsOnlyDraftingDevices) {
  bed.add_usb_device({.vendor_id = 0x39B6, .product_id = 0x0041, .serial = "KB-1"});
  bed.add_usb_device({.vendor_id = 0x046d, .product_id = 0xc52b, .serial = "M-1"});
  // With only a keyboard of the same vendor and a foreign device attached, listing must succeed
  // with an empty list, not fail.
  auto empty = run(source.list_attached());
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());
  bed.add_usb_device({.vendor_id = 0x39B6, .product_id = 0x0013, .serial = "SN-1"});
  bed.add_usb_device({.vendor_id = 0x39B6, .product_id = 0x0031, .serial = "OS-7"});
  auto listed = run(source.list_attached());
  ASSERT_TRUE(listed) << listed.error().message;
  // The order of the listing is not part of what is tested, so it is sorted before the comparison.
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, (std::vector<std::string>{"39b6:0013:SN-1", "39b6:0031:OS-7"}));
}

TEST_F(DraftingUsb, OpenTakesOnlyAnExactLocator) {
  struct Case {
    int attached;
    std::string locator;
    std::string error;
  };
  // Even a single attached device is not opened under another locator.
  auto first = bed.add_usb_device({.vendor_id = 0x39B6, .product_id = 0x0013, .serial = "SN-1"});
  auto one = run(source.open("39b6:0013:SN-9"));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message, "drafting tool '39b6:0013:SN-9' not found among 1 attached");
  EXPECT_FALSE(one.error().access_denied);
  bed.add_usb_device({.vendor_id = 0x39B6, .product_id = 0x0021, .serial = "WD-2"});
  auto two = run(source.open("39b6:0013:SN-9"));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message, "drafting tool '39b6:0013:SN-9' not found among 2 attached");
  // Both searches turned the first device down by its locator without opening it.
  EXPECT_EQ(first->opens(), 0u);
}

TEST_F(DraftingUsb, OpenBuildsTheSessionOverTheVendorInterface) {
  SimDrafting device;
  device.configure([](SimDrafting::State& s) { s.family_code = 1; });
  // The first vendor interface has only a bulk IN endpoint; the second has both.
  auto usb = plug_served(bed,
                         {.vendor_id = 0x39B6,
                          .product_id = 0x0013,
                          .serial = "SN-1",
                          .interfaces = {UsbInterfaceSpec{0, 0xFF, {{0x82, 2, 64}}},
                                         UsbInterfaceSpec{1, 0xFF, {{0x03, 2, 64}, {0x84, 2, 64}}}}},
                         device.handler());
  auto opened = run(source.open("39b6:0013:SN-1"));
  ASSERT_TRUE(opened) << opened.error().message;
  auto& session = **opened;
  // Bit 7 of an endpoint address marks the IN direction. Interface 0 offers only 0x82, an IN
  // endpoint, while interface 1 pairs 0x03 (OUT) with 0x84 (IN), so 1 is the only interface
  // claimed.
  EXPECT_EQ(usb->claimed_interfaces(), (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(session.wire_id(), "sarnetor:usb:39b6:0013:SN-1");
  EXPECT_EQ(session.family(), dd::DeviceFamily::sarnetor);
  EXPECT_EQ(session.hardware_generation(), 3);
  EXPECT_EQ(session.serial(), "SN-1");
  // Family and serial alone form this id, without transport or product number. OneRoad records its
  // bond under an id of the same form.
  EXPECT_EQ(session.shared()->device_id, "sarnetor:SN-1");
  EXPECT_EQ(session.transport(), dd::Transport::Usb);
  // No host_hello has run yet, so the session holds just the identity tag, no capability bits and
  // a locked wire.
  EXPECT_EQ(session.capabilities(), (std::vector<std::uint8_t>{kIdentityTag}));
  EXPECT_EQ(session.capability_bits(), 0u);
  EXPECT_FALSE(session.shared()->wire_unlocked.load());
  EXPECT_EQ(session.bond_status(), dd::PairingState::NotApplicable);
  EXPECT_EQ(session.as_drafting_class().get(), static_cast<dd::DraftingClassSurface*>(&session));
  // The link reaches the device.
  auto beat = run(session.host_heartbeat());
  EXPECT_TRUE(beat) << beat.error().display();
  // The device's own record shows that the heartbeat crossed the bus, and that it was sent once.
  EXPECT_EQ(device.received_on(0x0d).size(), 1u);
}

TEST_F(DraftingUsb, OpenFailures) {
  // `error` is the start of the expected message, not always the whole of it, and a `claim_errno`
  // of 0 leaves claims working.
  struct Case {
    std::string name;
    UsbDeviceSpec spec;
    int claim_errno;
    std::string error;
  };
  const Case cases[] = {
      {"no vendor interface",
       {.vendor_id = 0x39B6,
        .product_id = 0x0021,
        .serial = "A",
        .interfaces = {UsbInterfaceSpec{0, 0x03, {{0x81, 3, 8}}}}},
       0,
       "vendor-bulk interface (class 0xFF) not found \u2014 is the device's plexo-link agent running?"},
      {"vendor interface with one direction only",
       {.vendor_id = 0x39B6,
        .product_id = 0x0021,
        .serial = "B",
        .interfaces = {UsbInterfaceSpec{0, 0xFF, {{0x81, 2, 64}}}}},
       0,
       "vendor-bulk interface (class 0xFF) not found \u2014 is the device's plexo-link agent running?"},
      {"claims refused as busy",
       {.vendor_id = 0x39B6, .product_id = 0x0021, .serial = "C"},
       EBUSY,
       "claim drafting-tool vendor interface (itf 0) after 5 attempts: "},
  };
  for (const auto& c : cases) {
    auto usb = bed.add_usb_device(c.spec);
    // Set before the open, so that every one of its claim attempts meets the error.
    if (c.claim_errno != 0) usb->fail_claims_with(c.claim_errno);
    auto opened = run(source.open("39b6:0021:" + *c.spec.serial));
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().message.substr(0, c.error.size()), c.error) << c.name << ": " << opened.error().message;
    // For the busy case the message must be longer than the prefix, so some reason has to follow
    // "attempts: ". With no claim error the added 1 lets a message of exactly the expected length
    // pass.
    EXPECT_GT(opened.error().message.size() + (c.claim_errno == 0 ? 1 : 0), c.error.size()) << c.name;
    EXPECT_FALSE(opened.error().access_denied) << c.name;
    // Each case starts with its own device as the only one attached.
    bed.remove_usb_device(*usb);
  }
}

TEST_F(DraftingUsb, ADeviceWithoutSerialHasNoBondKey) {
  auto usb = bed.add_usb_device({.vendor_id = 0x39B6, .product_id = 0x0031});
  auto listed = run(source.list_attached());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // rfind from position 0 is a prefix test; the address after it is left open because the test
  // does not choose it.
  EXPECT_EQ(listed->front().rfind("39b6:0031:bus-001-addr-", 0), 0u) << listed->front();
  auto opened = run(source.open(listed->front()));
  ASSERT_TRUE(opened) << opened.error().message;
  // The device id is built from the serial, so a device without one opens normally but has no id
  // to keep a bond under.
  EXPECT_FALSE((*opened)->shared()->device_id);
  EXPECT_EQ(bond_key(*(*opened)->shared()).error(), "pairing unavailable: no host bond store for this session");
  EXPECT_EQ((*opened)->bond_status(), dd::PairingState::NotApplicable);
}

TEST_F(DraftingUsb, WatchFollowsArrivalsAndDepartures) {
  auto present = bed.add_usb_device({.vendor_id = 0x39B6, .product_id = 0x0021, .serial = "WD-1"});
  auto watch = run(source.watch());
  ASSERT_TRUE(watch) << watch.error().message;
  auto keyboard = bed.add_usb_device({.vendor_id = 0x39B6, .product_id = 0x0041, .serial = "KB-1"});
  auto arriving = bed.add_usb_device({.vendor_id = 0x39B6, .product_id = 0x0013, .serial = "SN-5"});
  // Takes the next event in order. An event for the keyboard would therefore turn up in place of
  // an expected one and fail the comparison.
  auto next = [&] { return run(watch->receive()); };
  EXPECT_EQ(next(), (UsbHotplugEvent{UsbHotplugEvent::Kind::Attached, "39b6:0013:SN-5"}));
  bed.remove_usb_device(*keyboard);  // never matched: nothing
  bed.remove_usb_device(*arriving);
  EXPECT_EQ(next(), (UsbHotplugEvent{UsbHotplugEvent::Kind::Detached, "39b6:0013:SN-5"}));
  // Present at the start: no arrival, but its departure is told.
  bed.remove_usb_device(*present);
  EXPECT_EQ(next(), (UsbHotplugEvent{UsbHotplugEvent::Kind::Detached, "39b6:0021:WD-1"}));
}

// A watch whose reader goes away while events keep coming: the forwarding task ends at the next
// drafting event and drops the hot-plug registration while libusb's event thread is still calling
// back for the other devices. Every round must end without a crash, and a new watch still works.
TEST_F(DraftingUsb, AWatchDroppedWhileEventsKeepComingEndsCleanly) {
  // The overlap being tested depends on thread timing, so one round could miss it.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    {
      auto watch = run(source.watch());
      ASSERT_TRUE(watch) << watch.error().message;
      auto tool = bed.add_usb_device({.vendor_id = 0x39B6, .product_id = 0x0013, .serial = "SN-7"});
      // Waiting for the arrival proves the forwarding task is running before its reader is
      // dropped.
      EXPECT_EQ(run(watch->receive()), (UsbHotplugEvent{UsbHotplugEvent::Kind::Attached, "39b6:0013:SN-7"}));
      bed.remove_usb_device(*tool);
    }
    // The reader is gone: the next drafting event ends the forwarder, amid the other devices' events.
    auto again = bed.add_usb_device({.vendor_id = 0x39B6, .product_id = 0x0021, .serial = "WD-7"});
    // These devices are not drafting tools, so they cause hot-plug callbacks without an event to
    // forward.
    for (int i = 0; i < 10; ++i) {
      auto other = bed.add_usb_device({.vendor_id = 0x046d, .product_id = 0xc52b, .serial = "M-" + std::to_string(i)});
      bed.remove_usb_device(*other);
    }
    bed.remove_usb_device(*again);
  }
  auto watch = run(source.watch());
  ASSERT_TRUE(watch) << watch.error().message;
  // This serial appears in no earlier round, so a leftover event cannot be mistaken for this
  // arrival.
  auto tool = bed.add_usb_device({.vendor_id = 0x39B6, .product_id = 0x0013, .serial = "SN-8"});
  EXPECT_EQ(run(watch->receive()), (UsbHotplugEvent{UsbHotplugEvent::Kind::Attached, "39b6:0013:SN-8"}));
}

// The whole road over umockdev: listed, opened and claimed, greeted with a bond proof and a clock
// hint, a pushed state seen, a settings change read back, and the unplug reported.
TEST_F(DraftingUsb, OneRoad) {
  scrivanta::testing::TempDir home;
  auto store = platform::device_bonds::DeviceBondStore::open_with_key_store(
      {home.path() / "config", home.path() / "cache", home.path() / "logs"},
      std::make_shared<testing::MemoryKeyStore>());
  ASSERT_TRUE(store) << store.error().display();
  const Bytes secret(32, 0x37);
  // The id must match what the session derives from family and serial, here ostrel and OS-1, or
  // the hello would find no bond. The simulated device is given the same 32 bytes below.
  ASSERT_TRUE((*store)->record_pairing_locked("ostrel:OS-1", secret));
  DraftingUsbSource bonded(DraftingUsbSourceOptions{nullptr, *store, {}, nullptr});

  SimDrafting device;
  device.configure([&](SimDrafting::State& s) {
    s.family_code = 3;
    // The bits are shifted as 64-bit values because 33 and 37 lie beyond a 32-bit int.
    s.firmware_capabilities =
        (std::uint64_t{1} << 4) | (std::uint64_t{1} << 11) | (std::uint64_t{1} << 33) | (std::uint64_t{1} << 37);
    s.capability_names = {"clock-hint"};
    s.bond_secret = secret;
  });
  auto watch = run(bonded.watch());
  ASSERT_TRUE(watch) << watch.error().message;
  auto usb = plug_served(bed, {.vendor_id = 0x39B6, .product_id = 0x0031, .serial = "OS-1"}, device.handler());
  EXPECT_EQ(run(watch->receive()), (UsbHotplugEvent{UsbHotplugEvent::Kind::Attached, "39b6:0031:OS-1"}));

  auto listed = run(bonded.list_attached());
  ASSERT_TRUE(listed);
  ASSERT_EQ(*listed, std::vector<std::string>{"39b6:0031:OS-1"});
  auto opened = run(bonded.open(listed->front()));
  ASSERT_TRUE(opened) << opened.error().message;
  std::shared_ptr<DraftingSession> session = *opened;
  EXPECT_EQ(usb->claimed_interfaces(), (std::vector<std::uint8_t>{0}));

  auto hello = run(session->host_hello(0, 1));
  ASSERT_TRUE(hello) << hello.error().display();
  EXPECT_TRUE(session->shared()->wire_unlocked.load());
  EXPECT_EQ(session->bond_status(), dd::PairingState::Paired);
  EXPECT_EQ(device.received_on(proc::kBond).size(), 2u);
  EXPECT_EQ(device.received_on(proc::kClockHint).size(), 1u);
  EXPECT_EQ(session->clock_hint_verdict(), 1u);

  // Held by pointer so that the watch can be ended in mid-test, while the session and the device
  // are still there.
  auto state = std::make_unique<LiveStateWatch>(
      run([](std::shared_ptr<DraftingSession> s) -> boost::asio::awaitable<LiveStateWatch> {
        // The session comes in as a parameter, which is kept in the coroutine's own frame; a
        // capture would live only as long as the lambda object.
        co_return start_state_push(s);
      }(session)));
  // The push must wait for the subscription, or the frame could arrive before the session expects
  // it.
  ASSERT_TRUE(device.wait_received_on(proc::kStateSubscribe, 1));
  usb.served->send_frame(
      device.notification(notice::kDeviceState, SimDrafting::u32_body({1, 0, 0, 1, 1, 64, 3950, 1, 0})));
  auto record = run(state->changed());
  ASSERT_TRUE(record);
  // The values 64 and 3950 come straight from the pushed body.
  EXPECT_EQ(record->battery, (dd::BatteryReading{64, 3950, true}));
  EXPECT_EQ(record->pairing, dd::PairingState::Paired);
  ASSERT_TRUE(record->drafting_live);
  EXPECT_EQ(record->drafting_live->wire_unlocked, true);

  // The device answers the write with its old level, then shows the new one.
  device.script(proc::kSettings, {SimDrafting::body_step(SimDrafting::u32_body({1, 40}))},
                SimDrafting::body_step(SimDrafting::u32_body({1, 75})));
  // The result must be 75, the level read back, and not the 40 in the reply to the write. That
  // takes two requests, which the count below confirms.
  auto settings = run(session->settings_set({true, 75, std::nullopt, std::nullopt}));
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ(*settings, (dd::DeviceSettings{true, 75, std::nullopt, std::nullopt}));
  EXPECT_EQ(device.received_on(proc::kSettings).size(), 2u);

  state.reset();
  // Ending the watch sends a second request on the same proc. It is awaited before the unplug,
  // while the device can still receive it.
  ASSERT_TRUE(device.wait_received_on(proc::kStateSubscribe, 2));  // disarmed
  bed.remove_usb_device(*usb);
  EXPECT_EQ(run(watch->receive()), (UsbHotplugEvent{UsbHotplugEvent::Kind::Detached, "39b6:0031:OS-1"}));
}

}  // namespace
}  // namespace scrivanta::drafting_driver
