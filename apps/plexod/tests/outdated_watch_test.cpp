// The outdated-device watch over a scripted USB facility and a manual clock: which devices count
// as outdated units and in which order, when a hot-plug event leads to a scan, how a burst of
// events is coalesced into one, what a failed listing or watch does to the document, and the
// keep-awake factory over a recording systemd-inhibit.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "scrivanta/plexod/devices/keep_awake.hpp"
#include "scrivanta/plexod/devices/outdated_watch.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/dbusmock.hpp"
#include "scrivanta/testing/launch_stubs.hpp"

namespace scrivanta::plexod::devices {
namespace {

namespace rt = scrivanta::runtime;
namespace kh = korrin::host;
namespace sd = ipc_server::state_doc;
using namespace std::chrono_literals;
using Unit = sd::OutdatedUnit;
using scrivanta::testing::eventually;

kh::ListedUsbDevice listed(std::uint8_t address, std::uint16_t vendor, std::uint16_t product,
                           std::optional<std::string> manufacturer, std::optional<std::string> product_text) {
  return kh::ListedUsbDevice{{1, address},           vendor, product, std::nullopt, std::move(manufacturer),
                             std::move(product_text)};
}
kh::ListedUsbDevice sarnetor(std::uint8_t address) { return listed(address, 0x0525, 0xA4A5, "Kestrovia", "Scrivanta"); }
kh::ListedUsbDevice ostrel(std::uint8_t address) { return listed(address, 0x303A, 0x4002, std::nullopt, "Ostrel"); }

TEST(OutdatedUnits, RecognisesLegacyUnitsAndListsOstrelsFirst) {
  struct Case {
    const char* name;
    std::vector<kh::ListedUsbDevice> devices;
    std::vector<Unit> units;
  };
  const Case cases[] = {
      {"two Sarnetors and an Ostrel",
       {sarnetor(2), ostrel(3), sarnetor(4)},
       {Unit::ostrel, Unit::sarnetor, Unit::sarnetor}},
      {"product string with a trailing blank",
       {listed(2, 0x0525, 0xA4A5, std::nullopt, "Scrivanta ")},
       {Unit::sarnetor}},
      {"product string in lower case", {listed(2, 0x0525, 0xA4A5, std::nullopt, "scrivanta")}, {}},
      {"another manufacturer", {listed(2, 0x0525, 0xA4A5, "Acme", "Scrivanta")}, {}},
      {"manufacturer without a product", {listed(2, 0x303A, 0x4002, "Kestrovia", std::nullopt)}, {}},
      {"no strings at all", {listed(2, 0x303A, 0x4002, std::nullopt, std::nullopt)}, {}},
      {"legacy ids, another product", {listed(2, 0x303A, 0x4002, "Kestrovia", "Other")}, {}},
      {"current ids", {listed(2, 0x39B6, 0x0031, "Kestrovia", "Ostrel")}, {}},
      {"nothing attached", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(outdated_units(c.devices), c.units) << c.name;
}

// The watch's side of the scripted facility: notices the test sends, one place at a time.
class ScriptedWatch final : public kh::UsbHotplugWatch {
 public:
  explicit ScriptedWatch(rt::Receiver<kh::UsbHotplugNotice> notices) : notices_(std::move(notices)) {}
  rt::Receiver<kh::UsbHotplugNotice>& notices() override { return notices_; }

 private:
  rt::Receiver<kh::UsbHotplugNotice> notices_;
};

class ScriptedUsb final : public OutdatedUsb {
 public:
  std::expected<std::vector<kh::ListedUsbDevice>, std::string> list() override {
    std::lock_guard lock(mutex_);
    ++lists_;
    if (failing_) return std::unexpected(std::string("usb listing broke"));
    return devices_;
  }
  std::expected<std::unique_ptr<kh::UsbHotplugWatch>, std::string> watch() override {
    if (watch_fails_) return std::unexpected(std::string("no hot-plug here"));
    auto [sender, receiver] = rt::make_queue<kh::UsbHotplugNotice>(1);
    std::lock_guard lock(mutex_);
    notices_ = std::move(sender);
    return std::make_unique<ScriptedWatch>(std::move(receiver));
  }

  void set_devices(std::vector<kh::ListedUsbDevice> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
  }
  void set_failing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
  }
  std::size_t lists() const {
    std::lock_guard lock(mutex_);
    return lists_;
  }
  rt::Sender<kh::UsbHotplugNotice> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  void end_stream() {
    std::lock_guard lock(mutex_);
    notices_ = {};
  }
  bool watch_fails_ = false;

 private:
  mutable std::mutex mutex_;
  std::vector<kh::ListedUsbDevice> devices_;
  bool failing_ = false;
  std::size_t lists_ = 0;
  rt::Sender<kh::UsbHotplugNotice> notices_;
};

class OutdatedWatch : public ::testing::Test {
 protected:
  void TearDown() override {
    usb->end_stream();
    runtime.shutdown();
  }

  void start() { task.emplace(rt::spawn(runtime, run_outdated_watcher(doc, usb, clock))); }
  // Waits for the seeding listing and the first scan.
  void started() {
    start();
    ASSERT_TRUE(eventually([&] { return usb->lists() >= 2; })) << "the watcher never scanned";
  }
  bool units_become(std::vector<Unit> wanted) {
    return eventually([&] { return units() == wanted; });
  }
  // Hands the notices to the listener and waits until it has dealt with every one: with one place
  // in the channel, the second of two trailing ignored notices is taken only after the listener
  // finished with everything before it.
  void send(std::vector<kh::UsbHotplugNotice> notices) {
    auto sender = usb->notices();
    notices.push_back(kh::UsbArrived{listed(200, 0x1234, 0x5678, std::nullopt, std::nullopt)});
    notices.push_back(kh::UsbArrived{listed(201, 0x1234, 0x5678, std::nullopt, std::nullopt)});
    for (auto& n : notices) ASSERT_TRUE(runtime.block_on(sender.send(std::move(n))).value().has_value());
  }
  // The watcher was told to rescan: it waits 500 ms (not a moment less), then scans once.
  void coalesced_scan_after_wait(std::size_t lists_before) {
    runtime.block_on(clock.wait_for_sleepers(1));
    clock.advance(kOutdatedCoalesce - 1ms);
    EXPECT_EQ(usb->lists(), lists_before) << "scanned before the 500 ms were up";
    clock.advance(1ms);
    EXPECT_TRUE(eventually([&] { return usb->lists() == lists_before + 1; })) << "no scan after the wait";
  }
  // Ends the hot-plug stream and expects the watcher to end without another scan or wait.
  void ends_without_more_scans(std::size_t lists) {
    usb->end_stream();
    auto ended = runtime.block_on(rt::timeout(rt::steady_clock(), 10s, task->join()));
    ASSERT_TRUE(ended && *ended) << "the watcher did not end with its stream (a rescan still pending?)";
    EXPECT_EQ(usb->lists(), lists);
  }
  std::vector<Unit> units() const { return doc->snapshot()->value.units; }

  rt::Runtime runtime{rt::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  rt::ManualClock clock;
  std::shared_ptr<ScriptedUsb> usb = std::make_shared<ScriptedUsb>();
  std::shared_ptr<OutdatedDoc> doc = OutdatedDoc::create(sd::OutdatedDevices{});
  std::optional<rt::Task<void>> task;
};

TEST_F(OutdatedWatch, AtStartWithoutUnitsTheDocumentStaysAtVersionOne) {
  usb->set_devices({listed(2, 0x39B6, 0x0041, std::nullopt, "Korrin")});
  started();
  ends_without_more_scans(2);
  EXPECT_EQ(doc->snapshot()->version, 1u);
  EXPECT_TRUE(units().empty());
}

// A scan's result shows once its publish is done; checks of "nothing changed" are made by the
// exact version a later change reaches.
TEST_F(OutdatedWatch, ArrivalsAndDeparturesOfLegacyDevicesLeadToScans) {
  usb->set_devices({sarnetor(2)});
  started();
  ASSERT_TRUE(units_become({Unit::sarnetor}));
  EXPECT_EQ(doc->snapshot()->version, 2u);

  // A legacy pair with another product string still triggers a scan, which finds nothing new.
  auto receiver = doc->subscribe();
  usb->set_devices({sarnetor(2), listed(3, 0x303A, 0x4002, "Kestrovia", "Other")});
  send({kh::UsbArrived{listed(3, 0x303A, 0x4002, "Kestrovia", "Other")}});
  coalesced_scan_after_wait(2);

  // An Ostrel arrives: exactly one more version, broadcast; the unchanged scan before made none.
  usb->set_devices({sarnetor(2), listed(3, 0x303A, 0x4002, "Kestrovia", "Other"), ostrel(4)});
  send({kh::UsbArrived{ostrel(4)}});
  coalesced_scan_after_wait(3);
  ASSERT_TRUE(units_become({Unit::ostrel, Unit::sarnetor}));
  EXPECT_EQ(doc->snapshot()->version, 3u) << "an unchanged list made a new version";
  auto broadcast = receiver.try_receive();
  ASSERT_TRUE(broadcast.has_value());
  EXPECT_EQ((*broadcast)->version, 3u) << "an unchanged list was broadcast";

  // Leaving: a place never recorded is ignored; the Sarnetor seen at the start leads to a scan.
  send({kh::UsbLeft{{1, 9}}});
  EXPECT_EQ(clock.sleepers(), 0u) << "a departure nobody recorded started a rescan";
  usb->set_devices({listed(3, 0x303A, 0x4002, "Kestrovia", "Other"), ostrel(4)});
  send({kh::UsbLeft{{1, 2}}});
  coalesced_scan_after_wait(4);
  ASSERT_TRUE(units_become({Unit::ostrel}));
  EXPECT_EQ(doc->snapshot()->version, 4u);
  ends_without_more_scans(5);
}

TEST_F(OutdatedWatch, TenEventsWithinTheWaitCostOneScan) {
  started();
  std::vector<kh::UsbHotplugNotice> burst;
  for (std::uint8_t a = 10; a < 15; ++a) {
    burst.push_back(kh::UsbArrived{sarnetor(a)});
    burst.push_back(kh::UsbLeft{{1, a}});
  }
  send(std::move(burst));
  coalesced_scan_after_wait(2);
  ends_without_more_scans(3);
}

TEST_F(OutdatedWatch, AFailedListingKeepsTheLastList) {
  usb->set_devices({ostrel(2)});
  started();
  ASSERT_TRUE(units_become({Unit::ostrel}));
  usb->set_failing(true);
  send({kh::UsbArrived{sarnetor(3)}});
  coalesced_scan_after_wait(2);
  usb->set_failing(false);
  usb->set_devices({ostrel(2), sarnetor(3), sarnetor(5)});
  send({kh::UsbArrived{sarnetor(5)}});
  coalesced_scan_after_wait(3);
  ASSERT_TRUE(units_become({Unit::ostrel, Unit::sarnetor, Unit::sarnetor}));
  // Version 2 was the Ostrel; an emptied list in between would have made this version 4.
  EXPECT_EQ(doc->snapshot()->version, 3u) << "the failed listing published a list";
  ends_without_more_scans(4);
}

TEST_F(OutdatedWatch, WithoutAWatchItScansOnceAndEnds) {
  usb->watch_fails_ = true;
  usb->set_devices({sarnetor(2), ostrel(3)});
  start();
  auto ended = runtime.block_on(rt::timeout(rt::steady_clock(), 10s, task->join()));
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(usb->lists(), 1u);
  EXPECT_EQ(units(), (std::vector<Unit>{Unit::ostrel, Unit::sarnetor}));
}

TEST_F(OutdatedWatch, AFailedSeedingListingStillWatches) {
  usb->set_failing(true);
  started();
  usb->set_failing(false);
  usb->set_devices({sarnetor(2)});
  send({kh::UsbArrived{sarnetor(2)}});
  coalesced_scan_after_wait(2);
  ASSERT_TRUE(units_become({Unit::sarnetor}));
  EXPECT_EQ(doc->snapshot()->version, 2u);
  ends_without_more_scans(3);
}

TEST(KeepAwake, HoldsTheInhibitorUntilTheHandleGoesAndIsEmptyWithoutIt) {
  scrivanta::testing::LaunchToolStubs stubs;
  stubs.add("systemd-inhibit");
  scrivanta::testing::ScopedEnv path("PATH", stubs.folder().string());
  KeepAwakeFactory keep_awake = keep_awake_factory();
  {
    KeepAwakeHandle handle = keep_awake("Updating your Ostrel");
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(handle->child());
    // The tool records its call once it runs; the handle is dropped only after that.
    ASSERT_TRUE(eventually([&] { return stubs.calls().size() == 1; })) << "systemd-inhibit never ran";
  }
  ASSERT_EQ(stubs.calls().size(), 1u);
  EXPECT_EQ(stubs.calls()[0],
            (scrivanta::testing::LaunchToolCall{"systemd-inhibit",
                                                {"--what=sleep:idle", "--who=Scrivanta Plexo",
                                                 "--why=Updating your Ostrel", "--mode=block", "sleep", "infinity"}}));
  stubs.remove("systemd-inhibit");
  EXPECT_EQ(keep_awake("again"), nullptr);
}

}  // namespace
}  // namespace scrivanta::plexod::devices
