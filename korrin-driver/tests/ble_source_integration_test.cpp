// The keyboards' Bluetooth LE source against python3-dbusmock's BlueZ with the GATT keyboard on a
// private system bus: the rationed discovery, the peripheral ids, and the open with the serial
// from the link or from the keyboard after the "sync" echo.

#include <gtest/gtest.h>

#include "../../korrin-firmware/korrin-host/korrin-host-ble/tests/ble_fixture.hpp"
#include "../../korrin-firmware/korrin-host/korrin-host-core/tests/stepped_clock.hpp"
#include "scrivanta/korrin_driver/korrin_ble_source.hpp"
#include "scrivanta/korrin_driver/korrin_session.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"

namespace scrivanta::korrin_driver {
namespace {

using namespace std::chrono_literals;
namespace ble = korrin::host::ble;
namespace rt = scrivanta::runtime;
namespace kw = korrin::wire;
using korrin::host::testing::SteppedClock;
using scrivanta::testing::BluezKeyboardSpec;
using scrivanta::testing::SimKeyboard;

TEST(BlePeripheralIds, AreTheQuotedAddress) {
  auto address = ble::BleAddress::parse("0A:1B:2C:3D:4E:5F");
  ASSERT_TRUE(address);
  EXPECT_EQ(peripheral_id(*address), "\"0A:1B:2C:3D:4E:5F\"");
  // Seventeen characters of address and the two quotes, which belong to the id.
  EXPECT_EQ(peripheral_id(*address).size(), 19u);
  EXPECT_EQ(parse_peripheral_id(" \"0A:1B:2C:3D:4E:5F\"\n"), address);
  // Covers a missing quote on either side, a short address, an escape sequence, empty input and
  // text before the opening quote. Only surrounding white space, as in the line above, is
  // accepted.
  for (std::string_view bad : {"0A:1B:2C:3D:4E:5F", "\"0A:1B:2C:3D:4E\"", "\"0A:1B:2C:3D:4E:5F", "\"0A\\u003a\"", "",
                               "\"\"", "x\"0A:1B:2C:3D:4E:5F\""})
    EXPECT_FALSE(parse_peripheral_id(bad)) << bad;
}

class BleSourceTest : public ble::testing::BleFixture {
 protected:
  // The adapter is given as a function, so it is opened by the source and not by the test. Source
  // and adapter share one stepped clock, which lets a test move both together.
  KorrinBleSource make_source() {
    return KorrinBleSource({.executor = runtime.executor(),
                            .adapter = [clock = clock] { return ble::open_default_adapter(clock); },
                            .clock = clock});
  }
  std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
};

// Walks one source through the cases in order on a single clock. Each step depends on when the
// last scan ran, so the steps cannot be reordered or split without setting the times again.
TEST_F(BleSourceTest, DiscoveryScansOnlyWhenRationAllows) {
  BluezKeyboardSpec connected;
  connected.address = "0A:1B:2C:3D:4E:5F";
  connected.alias = "Korrin K1";
  connected.os_connected = true;
  connected.paired = true;
  connected.bonded = true;
  mock->add_keyboard(connected);
  BluezKeyboardSpec advertising;  // found only by a scan
  advertising.address = "0A:1B:2C:3D:4E:60";
  advertising.alias = "Korrin K2";
  mock->add_keyboard(advertising);
  auto source = make_source();

  // The first call with nothing tracked scans; the scan window runs on the stepped clock.
  auto first = rt::spawn(runtime, source.discover(0, false));
  // The discovery has to run in the background, because it waits for this clock: awaiting it
  // directly would block before the time could move.
  clock->step_to(ble::SCAN_WINDOW);
  auto found = join(first);
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0], (DiscoveredPeripheral{"\"0A:1B:2C:3D:4E:5F\"", std::string("Korrin K1"), true, true}))
      << "the pairing state BlueZ reports comes along";
  // This keyboard leaves the pairing fields at their defaults, in contrast to the connected one
  // above.
  EXPECT_EQ((*found)[1], (DiscoveredPeripheral{"\"0A:1B:2C:3D:4E:60\"", std::string("Korrin K2")}));

  // 10 s later and while something is tracked: the connected keyboards only, no scan.
  clock->advance_to(15s);
  // Awaited directly, since a call that does not scan has no window to wait for. The advertising
  // keyboard is missing from the result, which shows that no scan ran.
  found = run(source.discover(0, false));
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->size(), 1u);
  clock->advance_to(60s);
  // At 60 s enough time has passed for a new scan, so here the tracked count of 1 alone holds it
  // back.
  found = run(source.discover(1, false));
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->size(), 1u);

  // 30 s after the first, nothing tracked: a full discovery again.
  auto again = rt::spawn(runtime, source.discover(0, false));
  // The scan starts at 60 s on the stepped clock, so its window ends that much later.
  clock->step_to(60s + ble::SCAN_WINDOW);
  found = join(again);
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->size(), 2u);
  // A pairing window scans whatever is tracked.
  auto pairing = rt::spawn(runtime, source.discover(3, true));
  // This scan begins right after the last one and with three tracked, so either rule would forbid
  // it; the true flag overrides both.
  clock->step_to(60s + 2 * ble::SCAN_WINDOW);
  found = join(pairing);
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(found->size(), 2u);
}

TEST_F(BleSourceTest, OpenTakesTheLinksSerial) {
  SimKeyboard keyboard;
  BluezKeyboardSpec spec;
  // The serial is given to the mocked link, and the simulated keyboard is left without one, so S1
  // can only have come from the link.
  spec.serial = std::vector<std::uint8_t>{'S', '1'};
  mock->add_keyboard(spec, &keyboard);
  auto source = make_source();
  auto opened = run(source.open("\"0A:1B:2C:3D:4E:5F\""));
  ASSERT_TRUE(opened) << opened.error().text;
  // Needs the concrete type for device_id, which is checked here in place of wire_id; the null
  // check guards the lines after it.
  auto* session = dynamic_cast<KorrinSession*>(opened->get());
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->device_id(), "korrin:ble:S1");
  EXPECT_EQ(session->serial(), "S1");
  EXPECT_EQ(session->transport(), dd::Transport::Ble);
  // With the serial known from the link there is no reason to ask, so no echo may appear among the
  // received frames.
  for (const auto& frame : keyboard.received()) EXPECT_NE(frame.endpoint, kw::wire_id(kw::PrimaryEndpoint::Echo));
}

TEST_F(BleSourceTest, WithoutASerialTheSyncEchoLeadsToTheSerialQuery) {
  SimKeyboard keyboard;
  // Here the keyboard knows its serial and the link does not, the reverse of the test before, so
  // S2 has to come from a query.
  keyboard.configure([](SimKeyboard::State& s) { s.serial = "S2"; });
  mock->add_keyboard(BluezKeyboardSpec{}, &keyboard);
  auto source = make_source();
  auto opened = run(source.open("\"0A:1B:2C:3D:4E:5F\""));
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ((*opened)->wire_id(), "korrin:ble:S2");
  EXPECT_EQ((*opened)->serial(), "S2");
  auto received = keyboard.received();
  // Guards the two index accesses below. More frames may follow, but the first two must be the
  // echo and then the serial query.
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[0].endpoint, kw::wire_id(kw::PrimaryEndpoint::Echo));
  EXPECT_EQ(received[0].payload, (std::vector<std::uint8_t>{0x04, 0x73, 0x79, 0x6E, 0x63, 0xD7}));
  EXPECT_EQ(received[1].endpoint, kw::wire_id(kw::PrimaryEndpoint::SerialNumber));
}

TEST_F(BleSourceTest, AWrongEchoLeavesTheSessionNamedByItsPeripheral) {
  SimKeyboard keyboard;
  // The scripted answer differs from the echo that was sent in its fifth and sixth bytes, so it
  // arrives but does not match.
  keyboard.script(kw::kPrimaryNode, kw::wire_id(kw::PrimaryEndpoint::Echo),
                  {{SimKeyboard::Action::Raw, 0, {0x04, 0x73, 0x79, 0x6E, 0x64, 0x00}}});
  mock->add_keyboard(BluezKeyboardSpec{}, &keyboard);
  auto source = make_source();
  auto opened = run(source.open("\"0A:1B:2C:3D:4E:5F\""));
  // A bad echo is no reason to refuse the keyboard: the open succeeds, just without a serial.
  ASSERT_TRUE(opened) << opened.error().text;
  // The peripheral id takes the place of the serial in the name, with its quotes kept.
  EXPECT_EQ((*opened)->wire_id(), "korrin:ble:\"0A:1B:2C:3D:4E:5F\"");
  EXPECT_EQ((*opened)->serial(), std::nullopt);
  for (const auto& frame : keyboard.received())
    EXPECT_NE(frame.endpoint, kw::wire_id(kw::PrimaryEndpoint::SerialNumber)) << "no serial query after a bad echo";
}

// No keyboard is added to the mock, as the open is expected to fail whatever is there.
TEST_F(BleSourceTest, AnIdWithoutQuotesFailsWithBothNamings) {
  auto source = make_source();
  auto opened = run(source.open("0A:1B:2C:3D:4E:5F"));
  ASSERT_FALSE(opened);
  // Only the start of the text is compared: both layers must name the id, while the cause after
  // the last colon is left open.
  EXPECT_EQ(opened.error().text.rfind("open BLE peripheral '0A:1B:2C:3D:4E:5F': Failed to connect to BLE peripheral "
                                      "'0A:1B:2C:3D:4E:5F': ",
                                      0),
            0u)
      << opened.error().text;
}

}  // namespace
}  // namespace scrivanta::korrin_driver
