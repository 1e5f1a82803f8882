// The live slot list: the record's four entries completed from the keyboard (transport, signal,
// bonds, pairing window, last seen), one table of cases over a fake keyboard on the real device
// manager.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "scrivanta/ipc_server/slot_live.hpp"
#include "slot_fixture.hpp"

namespace scrivanta::ipc_server::slots::test {
namespace {

using namespace std::chrono_literals;
using Bonds = std::array<dd::BleBondSlot, 3>;
using Rssi = std::array<std::int8_t, 3>;

// One entry as a short text: "<kind> <state>[ active][ seen=<ms>][ dbm=<n>][ peer=<addr>][ forgotten]".
std::string text_of(const SlotView& v) {
  // Optional parts are added only when they are set, so a field the merge should have left empty
  // shows up as extra text and fails the comparison.
  std::string out = v.kind == api::SlotKind::usb ? "usb " : "ble ";
  switch (v.state) {
    case api::SlotState::empty: out += "empty"; break;
    case api::SlotState::paired_but_not_connected: out += "paired"; break;
    case api::SlotState::connected: out += "connected"; break;
    case api::SlotState::pairing_in_progress: out += "pairing"; break;
    case api::SlotState::failed: out += "failed"; break;
  }
  // The order of these suffixes is fixed, and the expected strings in the case table must follow
  // it.
  if (v.active) out += " active";
  if (v.last_seen_ms) out += fmt::format(" seen={}", *v.last_seen_ms);
  if (v.signal_dbm) out += fmt::format(" dbm={}", *v.signal_dbm);
  if (v.peer_addr) out += " peer=" + *v.peer_addr;
  if (v.likely_forgotten) out += " forgotten";
  return out;
}

// The defaults describe an attached USB keyboard that names the bond capability but whose readings
// fail, so each case lists just what differs. The two reading arrays are indexed by Bluetooth
// slot, one less than the list index.
struct LiveCase {
  const char* name;
  bool attached = true;
  dd::Transport transport = dd::Transport::Usb;
  std::optional<std::uint8_t> ble_slot{};
  bool family = true;            // the session has the family surface
  bool bond_capability = true;   // it names "ble-bond-status"
  std::optional<Rssi> rssi{};    // none: the reading fails
  std::optional<Bonds> bonds{};  // none: the reading fails
  std::optional<std::uint8_t> record_active{};
  std::optional<std::uint8_t> window{};  // an open pairing window on this Bluetooth slot (0-based)
  bool window_expired = false;
  std::array<const char*, 4> expected{};
  bool window_left = false;  // the window is still recorded afterwards
};

const dd::BleBondSlot kNone{};
// The leading true marks the slot as bonded. A case that needs a peer on an unbonded slot spells
// out the whole struct instead.
dd::BleBondSlot bonded(bool connected, std::string peer, bool forgotten = false) {
  return dd::BleBondSlot{true, connected, forgotten, std::move(peer)};
}

// Each case registers its own fake, merges it into a list built from default profiles and compares
// the four entries as text. All cases share one manager, so serials and wire names must differ.
TEST_F(SlotFixture, LiveListMergesTheKeyboardIntoTheRecord) {
  // List entry 0 is USB and Bluetooth slot s is entry s + 1, so a bond at index 1 shows in entry
  // 2. A signal reading of 0 counts as none: {-60, 0, -71} gives dbm to entries 1 and 3 and leaves
  // entry 2 without. A recorded active slot wins over the transport: with the record on 2 and the
  // keyboard on Bluetooth slot 0, entry 1 is connected but entry 2 is active. Without a record,
  // the transport's slot is active.
  const LiveCase cases[] = {
      {.name = "not attached: the record alone",
       .attached = false,
       .record_active = 2,
       .expected = {"usb empty", "ble empty", "ble empty active", "ble empty"}},
      {.name = "USB, Bluetooth slot 2 bonded not connected",
       .rssi = Rssi{0, 0, 0},
       .bonds = Bonds{kNone, bonded(false, "C3:5A:00:1F:9E:42"), kNone},
       .expected = {"usb connected active seen=1000", "ble empty", "ble paired peer=C3:5A:00:1F:9E:42", "ble empty"}},
      {.name = "Bluetooth slot 0 without bond reports, record active on slot 2",
       .transport = dd::Transport::Ble,
       .ble_slot = 0,
       .bond_capability = false,
       .rssi = Rssi{-60, 0, -71},
       .record_active = 2,
       .expected = {"usb empty", "ble connected seen=1000 dbm=-60", "ble empty active", "ble empty dbm=-71"}},
      {.name = "bonds override the transport's state; forgotten only when bonded",
       .transport = dd::Transport::Ble,
       .ble_slot = 1,
       .rssi = Rssi{-50, -40, 0},
       .bonds = Bonds{bonded(true, "AA:00:00:00:00:01", true), kNone,
                      dd::BleBondSlot{false, true, true, std::string("AA:00:00:00:00:03")}},
       .expected = {"usb empty", "ble connected seen=1000 dbm=-50 peer=AA:00:00:00:00:01 forgotten",
                    "ble empty active dbm=-40", "ble empty peer=AA:00:00:00:00:03"}},
      {.name = "failed readings leave the record's fields",
       .transport = dd::Transport::Ble,
       .ble_slot = 2,
       .expected = {"usb empty", "ble empty", "ble empty", "ble connected active seen=1000"}},
      {.name = "no family surface: only the transport counts",
       .family = false,
       .rssi = Rssi{-60, -60, -60},
       .bonds = Bonds{bonded(true, "AA"), bonded(true, "BB"), bonded(true, "CC")},
       .expected = {"usb connected active seen=1000", "ble empty", "ble empty", "ble empty"}},
      {.name = "an open window shows its slot pairing while not bonded",
       .rssi = Rssi{0, 0, 0},
       .bonds = Bonds{kNone, kNone, kNone},
       .window = 0,
       .expected = {"usb connected active seen=1000", "ble pairing", "ble empty", "ble empty"},
       .window_left = true},
      {.name = "a bonded slot ends the window",
       .rssi = Rssi{0, 0, 0},
       .bonds = Bonds{bonded(false, "DD"), kNone, kNone},
       .window = 0,
       .expected = {"usb connected active seen=1000", "ble paired peer=DD", "ble empty", "ble empty"},
       .window_left = false},
      {.name = "an expired window is ignored",
       .rssi = Rssi{0, 0, 0},
       .bonds = Bonds{kNone, kNone, kNone},
       .window = 1,
       .window_expired = true,
       .expected = {"usb connected active seen=1000", "ble empty", "ble empty", "ble empty"}},
  };
  int n = 0;
  for (const LiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = FakeSessionConfig::keyboard(fmt::format("live-{}", n), fmt::format("L{}", n), c.transport);
    ++n;
    config.ble_slot = c.ble_slot;
    config.family_surface = c.family;
    // The merge asks for bonds only when this name is present, whatever the script holds.
    if (c.bond_capability) config.named_capabilities.insert(std::string(kBondStatusCapability));
    auto fake = FakeSession::create(std::move(config));
    // A script left without a default makes its reading fail, which is how a case tests that the
    // record's own fields survive.
    if (c.rssi) fake->ble_rssi_script.set_default(steps::value(*c.rssi));
    if (c.bonds) fake->ble_bond_status_script.set_default(steps::value(*c.bonds));
    // n has already moved on, so the first case, with serial L0, gets "korrin:L0". This id is used
    // only by the case that attaches nothing; otherwise attach replaces it.
    std::string id = fmt::format("korrin:L{}", n - 1);
    if (c.attached) id = attach(fake);
    if (c.window) {
      // The window takes the 0-based Bluetooth slot: 0 here makes entry 1 show "pairing".
      run(manager->open_pairing_window(id, *c.window));
      if (c.window_expired) {
        // The window's deadline passes while its expiry task is held off: the merge alone must
        // see it as over.
        run(manager->modify_device(id, [this](dd::RegisteredDevice& d) {
          // The manual clock stands still, so the deadline equals the current time during the
          // merge. The case expects the window to be over at that exact moment, not just after it.
          d.pairing_window->deadline = clock.now();
          return false;
        }));
      }
    }
    // Starts from default profiles, so whatever else appears in an entry comes from the keyboard
    // or from record_active.
    SlotList list = build_slot_views(default_slot_profiles(), c.record_active);
    // The list is completed in place. The fixed clock is where "seen=1000" comes from, and only a
    // connected entry gets it.
    run(live_slot_list(list, *manager, id, [] { return 1000.0; }));
    // Stops here on a wrong size, because the loop below indexes four entries.
    ASSERT_EQ(list.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(list[i].slot_index, i);
      EXPECT_EQ(text_of(list[i]), c.expected[i]) << "slot " << i;
    }
    // After an expired window only the list is checked; whether the window is still recorded is
    // left open.
    if (c.attached && c.window && !c.window_expired) {
      std::optional<dd::PairingWindow> left;
      run(manager->modify_device(id, [&left](dd::RegisteredDevice& d) {
        // Copied out, so the check runs after modify_device has finished.
        left = d.pairing_window;
        return false;
      }));
      EXPECT_EQ(left.has_value(), c.window_left);
    }
    // Only the bond reading asks the keyboard about bonds, and only when it names the capability.
    if (c.attached && c.family) {
      // An exact count, so asking twice in one merge fails as well.
      EXPECT_EQ(fake->ble_bond_status_script.calls(), c.bond_capability ? 1u : 0u);
    }
  }
}

TEST_F(SlotFixture, PublishedListsCarryTheDeviceAndTheJsonForm) {
  auto fake = keyboard("pub-wire", "P1");
  const std::string id = attach(fake);
  // Subscribed before publishing, because a broadcast receiver gets only what is sent after it was
  // made.
  auto rx = service->subscribe();
  // The list passed in comes from the default record, which knows no connection. "connected",
  // "active" and the time in the text below show that publishing merges the live keyboard first.
  run(publish_slots_update(build_slot_views(default_slot_profiles(), std::nullopt), *manager, *service->slot_changes(),
                           id, [] { return 1234.0; }));
  auto sent = rx.try_receive();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->device_id, id);
  // The whole entry is compared as text, so a renamed, added or missing key fails too. Unset
  // fields must appear as null and the time keeps its decimal point.
  EXPECT_EQ(json::to_text(at(sent->slots, 0)),
            R"({"active":true,"bonding_mode":"just-works","host_name":null,"kind":"usb","last_seen_ms":1234.0,)"
            R"("likely_forgotten":false,"os_profile":"unset","peer_addr":null,"signal_dbm":null,"slot_index":0,)"
            R"("state":"connected"})");
}

}  // namespace
}  // namespace scrivanta::ipc_server::slots::test
