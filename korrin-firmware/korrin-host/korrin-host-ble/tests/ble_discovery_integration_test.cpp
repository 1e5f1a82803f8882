// Adapter choice and power, the connected-devices enumeration and the discovery scan against
// python3-dbusmock's BlueZ on a private system bus.
#include <chrono>
#include <thread>

#include "ble_fixture.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace korrin::host::ble::testing {
namespace {

using namespace std::chrono_literals;

class AdapterTest : public BleFixture {};

// Both lists put the expected adapter second, so taking the first one listed would fail: hci0 wins
// over hci3, and without hci0 the lowest name, hci1, wins over hci2.
TEST_F(AdapterTest, ChoosesHci0ElseTheFirstNameElseFails) {
  start_mock({"hci3", "hci0"});
  EXPECT_EQ(adapter().name, "hci0");
  start_mock({"hci2", "hci1"});
  auto chosen = adapter();
  EXPECT_EQ(chosen.name, "hci1");
  EXPECT_EQ(chosen.path, "/org/bluez/hci1");
  // Here BlueZ answers but has no adapter; the error text is the same as when no bus can be
  // reached at all.
  start_mock({});
  auto none = run(open_default_adapter());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "Bluetooth adapter unavailable: no default Bluetooth adapter on this host");
}

TEST_F(AdapterTest, NoBlueZOnTheBusIsNoAdapter) {
  mock.reset();
  // Points the system bus address at a path in the test's own folder, so the open cannot fall back
  // to the bus of the machine that runs the test.
  scrivanta::testing::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (folder.path() / "absent").string());
  auto none = run(open_default_adapter());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display(), "Bluetooth adapter unavailable: no default Bluetooth adapter on this host");
}

TEST_F(AdapterTest, AnUnpoweredAdapterIsWaitedForNeverPowered) {
  start_mock({"hci0"}, {"hci0"});
  // Spawned, not passed to run(), which would block this thread until the open ends and leave
  // nobody to switch the power on.
  auto opening = rt::spawn(runtime, open_default_adapter());
  // The open is still waiting while the radio stays off.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(opening.is_finished());
  // Counted before set_powered below, so that the test's own power change cannot be mistaken for a
  // write by the library.
  EXPECT_EQ(mock->count_logged("Set"), 0u);  // nothing wrote Powered
  mock->set_powered("hci0", true);
  auto opened = join(opening);
  ASSERT_TRUE(opened.has_value()) << opened.error().full_display();
  EXPECT_EQ(opened->name, "hci0");
}

class ConnectedKeyboardsTest : public BleFixture {};

// Six keyboards differ from each other in one respect or two, and only the first three may be
// listed. The second also shows that the name prefix is matched without regard to case, since
// "KORRIN travel" passes as well as the default "Korrin K1".
TEST_F(ConnectedKeyboardsTest, ListsOsConnectedKeyboardsByServiceAndName) {
  BluezKeyboardSpec korrin;
  korrin.address = "0A:00:00:00:00:01";
  korrin.os_connected = true;
  korrin.paired = true;
  korrin.bonded = true;
  mock->add_keyboard(korrin);

  BluezKeyboardSpec hid_only;  // HID service only, name in capitals
  hid_only.address = "0A:00:00:00:00:02";
  hid_only.alias = "KORRIN travel";
  hid_only.os_connected = true;
  hid_only.keyboard_service = false;
  hid_only.hid_service = true;
  hid_only.paired = true;
  mock->add_keyboard(hid_only);

  BluezKeyboardSpec nameless;  // name unreadable: passes the rule
  nameless.address = "0A:00:00:00:00:03";
  nameless.os_connected = true;
  nameless.has_alias = false;
  mock->add_keyboard(nameless);

  // An empty name was read and does not match the prefix, so this one is left out, unlike the
  // keyboard above whose name could not be read.
  BluezKeyboardSpec empty_name;
  empty_name.address = "0A:00:00:00:00:04";
  empty_name.alias = "";
  empty_name.os_connected = true;
  mock->add_keyboard(empty_name);

  BluezKeyboardSpec other;  // connected, right name, no keyboard or HID service
  other.address = "0A:00:00:00:00:05";
  other.os_connected = true;
  other.keyboard_service = false;
  mock->add_keyboard(other);

  // The spec's default is not connected: BlueZ knows the device, but the enumeration must pass
  // over it.
  BluezKeyboardSpec not_connected;
  not_connected.address = "0A:00:00:00:00:06";
  mock->add_keyboard(not_connected);

  auto a = adapter();
  auto found = run(connected_keyboards(a, std::string(KORRIN_NAME_PREFIX)));
  std::map<std::string, BleCandidate> by_address;
  // Indexed by address because the order of the result is not part of what is tested. The count()
  // assertions come before the lookups with [], which would insert an empty candidate for a
  // missing address.
  for (auto& c : found) by_address[c.device.address.text()] = c;
  ASSERT_EQ(by_address.size(), 3u);
  ASSERT_TRUE(by_address.count("0A:00:00:00:00:01"));
  ASSERT_TRUE(by_address.count("0A:00:00:00:00:02"));
  ASSERT_TRUE(by_address.count("0A:00:00:00:00:03"));
  for (auto& [address, c] : by_address) EXPECT_TRUE(c.os_connected) << address;
  EXPECT_TRUE(by_address["0A:00:00:00:00:01"].paired);
  EXPECT_TRUE(by_address["0A:00:00:00:00:01"].bonded);
  EXPECT_TRUE(by_address["0A:00:00:00:00:02"].paired);
  EXPECT_FALSE(by_address["0A:00:00:00:00:02"].bonded);
  EXPECT_FALSE(by_address["0A:00:00:00:00:03"].paired);
  EXPECT_EQ(by_address["0A:00:00:00:00:01"].device.path, "/org/bluez/hci0/dev_0A_00_00_00_00_01");
  // A failed enumeration also returns normally, with an empty list and this warning, so its
  // absence shows that the enumeration itself succeeded.
  EXPECT_TRUE(logs.with_message("connected-devices enumeration failed — an OS-connected keyboard will not be "
                                "discovered this pass")
                  .empty());
}

TEST_F(ConnectedKeyboardsTest, AFailedEnumerationIsAWarningAndNoDevices) {
  BluezKeyboardSpec korrin;
  korrin.os_connected = true;
  mock->add_keyboard(korrin);
  // The adapter is opened while BlueZ still runs, so that the failure falls in the enumeration and
  // not in the open.
  auto a = adapter();
  mock.reset();  // BlueZ goes away under the open adapter
  auto found = run(connected_keyboards(a, std::string(KORRIN_NAME_PREFIX)));
  EXPECT_TRUE(found.empty());
  auto warned = logs.with_message(
      "connected-devices enumeration failed — an OS-connected keyboard will not be discovered this pass");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, scrivanta::platform::LogLevel::Warn);
  EXPECT_EQ(warned[0].target, "korrin_host_ble");
  EXPECT_NE(warned[0].field("error"), "<absent>");
}

class ScanTest : public BleFixture {
 protected:
  // Runs the scan on the manual clock; once the scan sleeps, the window is made to pass.
  std::vector<BleCandidate> scan(std::vector<BleCandidate> known = {}) {
    auto clock = std::make_shared<rt::ManualClock>();
    // The scan takes no clock of its own; the manual clock reaches it through the adapter opened
    // here.
    auto opened = run(open_default_adapter(clock));
    EXPECT_TRUE(opened.has_value());
    auto task = rt::spawn(runtime, scan_keyboards(*opened, std::string(KORRIN_NAME_PREFIX), known));
    // The clock may move only once the scan sleeps. Advanced earlier, the time would pass before
    // the scan set its deadline, and the join below would wait for a window that nobody ends.
    run(clock->wait_for_sleepers(1));
    clock->advance(SCAN_WINDOW);
    auto result = join(task);
    EXPECT_TRUE(result.has_value());
    // A failed scan has been recorded as a test failure above; the empty list only lets the caller
    // go on to its own checks.
    return result.has_value() ? *result : std::vector<BleCandidate>{};
  }
};

// Of six keyboards two are expected, :01 and :02. The others each miss for one reason: connected,
// not advertising the keyboard service, wrong name, or already known to the caller.
TEST_F(ScanTest, ReportsAdvertisingKeyboardsWithTheirPairing) {
  BluezKeyboardSpec bonded;
  bonded.address = "0B:00:00:00:00:01";
  bonded.paired = true;
  bonded.bonded = true;
  mock->add_keyboard(bonded);
  BluezKeyboardSpec fresh;
  fresh.address = "0B:00:00:00:00:02";
  mock->add_keyboard(fresh);
  BluezKeyboardSpec connected;  // advertises the service, but connected: not a scan result
  connected.address = "0B:00:00:00:00:03";
  connected.os_connected = true;
  mock->add_keyboard(connected);
  BluezKeyboardSpec silent;  // does not advertise the keyboard service
  silent.address = "0B:00:00:00:00:04";
  silent.advertised = {scrivanta::testing::kBluezHidServiceUuid};
  mock->add_keyboard(silent);
  BluezKeyboardSpec stranger;  // wrong name
  stranger.address = "0B:00:00:00:00:05";
  stranger.alias = "Velsto";
  mock->add_keyboard(stranger);
  BluezKeyboardSpec known;
  known.address = "0B:00:00:00:00:06";
  mock->add_keyboard(known);

  auto a = adapter();
  // Keyboard :06 advertises just as :02 does; it is missing from the result only because it is
  // passed in as known.
  auto found = scan({candidate_for(a, "0B:00:00:00:00:06", true)});
  std::map<std::string, BleCandidate> by_address;
  for (auto& c : found) by_address[c.device.address.text()] = c;
  // Checks the list and not the map, so a keyboard reported twice would fail here instead of
  // merging into one key.
  ASSERT_EQ(found.size(), 2u);
  ASSERT_TRUE(by_address.count("0B:00:00:00:00:01"));
  ASSERT_TRUE(by_address.count("0B:00:00:00:00:02"));
  EXPECT_FALSE(by_address["0B:00:00:00:00:01"].os_connected);
  EXPECT_TRUE(by_address["0B:00:00:00:00:01"].paired);
  EXPECT_TRUE(by_address["0B:00:00:00:00:01"].bonded);
  EXPECT_FALSE(by_address["0B:00:00:00:00:02"].paired);
  EXPECT_FALSE(by_address["0B:00:00:00:00:02"].bonded);
  EXPECT_EQ(by_address["0B:00:00:00:00:02"].name, "Korrin K1");

  // The filter went out as given, and the session was stopped once the scan ended.
  const auto lines = mock->log_lines();
  // Without this flag the checks in the loop would pass when no filter was sent at all.
  bool filter_seen = false;
  for (const auto& line : lines) {
    if (line.find("SetDiscoveryFilter") != std::string::npos) {
      filter_seen = true;
      EXPECT_NE(line.find("Transport"), std::string::npos) << line;
      EXPECT_NE(line.find("DuplicateData"), std::string::npos) << line;
      EXPECT_EQ(line.find("RSSI"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(filter_seen);
  // The last user's leaving stops the discovery from a background task, so the call can arrive
  // after the scan has returned. The loop polls for up to 200 times 10 ms, about two seconds.
  for (int i = 0; i < 200 && mock->count_logged("StopDiscovery") == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(mock->count_logged("StartDiscovery"), 1u);
  EXPECT_EQ(mock->count_logged("StopDiscovery"), 1u);
}

TEST_F(ScanTest, KeyboardsAddedDuringTheScanAreReportedUntilTheLimit) {
  auto clock = std::make_shared<rt::ManualClock>();
  auto a = *run(open_default_adapter(clock));
  std::vector<BleCandidate> known = {candidate_for(a, "0C:00:00:00:00:01", true),
                                     candidate_for(a, "0C:00:00:00:00:02", true),
                                     candidate_for(a, "0C:00:00:00:00:03", true)};
  auto task = rt::spawn(runtime, scan_keyboards(a, std::string(KORRIN_NAME_PREFIX), known));
  // The keyboard is added only after this point, so it has to arrive as a report during the scan
  // and cannot already be there when the scan begins.
  run(clock->wait_for_sleepers(1));  // started and waiting for reports
  BluezKeyboardSpec late;
  late.address = "0C:00:00:00:00:09";
  mock->add_keyboard(late);
  // With three known, the first new keyboard reaches the limit: no window needs to pass.
  auto result = join(task);
  ASSERT_TRUE(result.has_value());
  // The three known keyboards count towards the limit but are not returned: 3 known and 1 new end
  // the scan, and the result holds 1.
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ(result->front().device.address.text(), "0C:00:00:00:00:09");
}

TEST_F(ScanTest, ConcurrentScansShareOneDiscovery) {
  BluezKeyboardSpec k;
  k.address = "0D:00:00:00:00:01";
  mock->add_keyboard(k);
  auto clock = std::make_shared<rt::ManualClock>();
  auto a = *run(open_default_adapter(clock));
  auto first = rt::spawn(runtime, scan_keyboards(a, std::string(KORRIN_NAME_PREFIX), {}));
  auto second = rt::spawn(runtime, scan_keyboards(a, std::string(KORRIN_NAME_PREFIX), {}));
  // Both scans must be asleep, and so both sharing the session, before time moves. If only one
  // were, it could finish and stop the discovery, and the other would start a second one.
  run(clock->wait_for_sleepers(2));
  clock->advance(SCAN_WINDOW);
  auto r1 = join(first);
  auto r2 = join(second);
  ASSERT_TRUE(r1.has_value() && r2.has_value());
  EXPECT_EQ(r1->size(), 1u);
  EXPECT_EQ(r2->size(), 1u);
  for (int i = 0; i < 200 && mock->count_logged("StopDiscovery") == 0; ++i) std::this_thread::sleep_for(10ms);
  // Two scans take the holder count from 0 to 2 and back to 0, yet BlueZ sees one start and one
  // stop.
  EXPECT_EQ(mock->count_logged("StartDiscovery"), 1u);
  EXPECT_EQ(mock->count_logged("StopDiscovery"), 1u);
}

// Unlike the enumeration, which turns a lost BlueZ into a warning and an empty list, the scan
// returns an error to its caller.
TEST_F(ScanTest, AFailedStartIsAdapterUnavailable) {
  auto a = adapter();
  mock.reset();
  auto failed = run(scan_keyboards(a, std::string(KORRIN_NAME_PREFIX), {}));
  ASSERT_FALSE(failed.has_value());
  // rfind with position 0 tests for a prefix; the D-Bus error text that follows it is left open.
  EXPECT_EQ(failed.error().display().rfind("Bluetooth adapter unavailable: scan start failed: ", 0), 0u)
      << failed.error().display();
}

}  // namespace
}  // namespace korrin::host::ble::testing
