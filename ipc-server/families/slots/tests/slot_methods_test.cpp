// The device.slots.* calls behind the dispatcher: the request check, the list with its last-seen
// memory, pairing (slot and registration checked before the Bluetooth registry is touched),
// renaming, activation, and the registration's access classes and bounds.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "scrivanta/ipc_server/method_manifest.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "slot_fixture.hpp"

namespace scrivanta::ipc_server::slots::test {
namespace {

using namespace std::chrono_literals;
using Bonds = std::array<dd::BleBondSlot, 3>;

// Compares each route's access and time bound with a table, then makes two refused calls to show
// that access is enforced before the handler runs.
TEST_F(SlotFixture, RegistrationGivesTheAccessClassesAndBounds) {
  register_family();
  struct Row {
    const char* method;
    dispatcher::Access access;
    // Empty means that the route must declare no bound of its own, which is checked too.
    std::optional<std::chrono::milliseconds> bound;
  };
  using dispatcher::Access;
  using dispatcher::Capability;
  // The bounds follow from the default DeviceTimeLimits that register_family passes, so changing
  // those defaults can change the two numbers here.
  const Row rows[] = {
      {"device.slots.list", Access::Public, std::nullopt},
      {"device.slots.subscribe", Access::Public, std::nullopt},
      {"device.slots.unsubscribe", Access::Public, std::nullopt},
      {"device.slots.activate", Access::Requires(Capability::DeviceWrite), std::nullopt},
      {"device.slots.setProfile", Access::Requires(Capability::DeviceWrite), 215000ms},
      {"device.slots.rename", Access::Requires(Capability::DeviceWrite), std::nullopt},
      {"device.slots.unpair", Access::Requires(Capability::Pairing), 40000ms},
      {"device.slots.pair", Access::Requires(Capability::Pairing), std::nullopt},
  };
  for (const Row& row : rows) {
    const auto* route = router->find(row.method);
    // A missing route ends the test here, since the checks below dereference it.
    ASSERT_NE(route, nullptr) << row.method;
    EXPECT_EQ(route->access(), row.access) << row.method;
    if (row.bound) {
      ASSERT_TRUE(route->declared_bound()) << row.method;
      // The declared bound is compared in nanoseconds; 40000 ms becomes 40,000,000,000 ns.
      EXPECT_EQ(*route->declared_bound(), std::chrono::nanoseconds(*row.bound)) << row.method;
    } else {
      EXPECT_FALSE(route->declared_bound()) << row.method;
    }
  }
  // Pairing is needed: a client with DeviceWrite alone is refused before anything happens.
  const std::string id = attach(keyboard("kb-wire", "K1"));
  // The keyboard is attached and slot 1 is valid, so the missing Pairing capability is what
  // remains to refuse the call.
  EXPECT_EQ(call("device.slots.pair", R"({"device_id":")" + id + R"(","slot_index":1})", &write_only).code, -32004);
  EXPECT_EQ(call("device.slots.unpair", R"({"device_id":")" + id + R"(","slot_index":1})", &write_only).code, -32004);
  // A handler that had started pairing would have nudged the registry, so a count of zero shows
  // that it never got there.
  EXPECT_EQ(ble->rescan_count(), 0u);
}

// Some requests are wrong in more than one way, and the answer shows which check comes first.
TEST_F(SlotFixture, RequestChecksAnswerInTheirOrder) {
  register_family();
  const std::string id = attach(keyboard("kb-wire", "K1"));
  struct Case {
    const char* method;
    std::string params;
    std::string expected;
  };
  // An unfinished object: each case adds its remaining fields and the closing brace.
  const std::string k = R"({"device_id":")" + id + R"(",)";
  // An empty id with slot 9 is answered for the id, so the id is checked before the range. Slot 4
  // is refused by "0..4", so the upper end is excluded, while pair's "1..=3" includes it. For
  // pair, 256 fails earlier, while the parameters are parsed, and so gets a different message than
  // 4. Parameters may also come as an array: ["korrin:nobody",1] is understood and fails only on
  // the unknown device, while ["x"] has too few elements.
  const Case cases[] = {
      {"device.slots.setProfile", R"({"device_id":"","slot_index":9,"os_profile":"linux"})",
       "error -32602 device_id must not be empty"},
      {"device.slots.setProfile", k + R"("slot_index":4,"os_profile":"linux"})",
       "error -32602 slot_index 4 out of range (must be 0..4)"},
      {"device.slots.setProfile", R"({"device_id":"korrin:nobody","slot_index":0,"os_profile":"linux"})",
       "error -32602 no such device: korrin:nobody"},
      {"device.slots.setProfile", k + R"("slot_index":0,"os_profile":"beos"})",
       "error -32602 device.slots.setProfile params: "},
      {"device.slots.rename", k + R"("slot_index":7,"host_name":"x"})",
       "error -32602 slot_index 7 out of range (must be 0..4)"},
      {"device.slots.rename", k + R"("slot_index":1,"host_name":")" + std::string(129, 'n') + R"("})",
       "error -32602 device.slots.rename: host_name is 129 bytes; max is 128"},
      {"device.slots.unpair", R"({"device_id":"","slot_index":1})", "error -32602 device_id must not be empty"},
      {"device.slots.unpair", R"(["korrin:nobody",1])", "error -32602 no such device: korrin:nobody"},
      {"device.slots.activate", k + R"("slot_index":4})", "error -32602 slot_index 4 out of range (must be 0..4)"},
      {"device.slots.activate", R"(["x"])",
       "error -32602 device.slots.activate params: invalid length 1, expected struct SlotsActivateRequest with 2 "
       "elements"},
      {"device.slots.list", R"({"device_id":""})", "error -32602 device.slots.list: device_id must not be empty"},
      {"device.slots.list", R"({"device_id":"korrin:nobody"})", "error -32602 no such device: korrin:nobody"},
      {"device.slots.list", R"({"id":"x"})", "error -32602 device.slots.list params: missing field `device_id`"},
      {"device.slots.pair", k + R"("slot_index":0})",
       "error -32602 device.slots.pair: slot_index must be a BLE slot (1..=3)"},
      {"device.slots.pair", k + R"("slot_index":4})",
       "error -32602 device.slots.pair: slot_index must be a BLE slot (1..=3)"},
      {"device.slots.pair", k + R"("slot_index":256})", "error -32602 device.slots.pair params: invalid number"},
  };
  for (const Case& c : cases) {
    const Answer a = call(c.method, c.params);
    // Compared as a prefix, because the "beos" case leaves out the detail that the parser appends.
    EXPECT_TRUE(describe(a).starts_with(c.expected)) << c.method << " " << c.params << ": " << describe(a);
    EXPECT_FALSE(a.has_data) << c.method;
  }
  // None of them wrote a record or asked the keyboard anything.
  EXPECT_FALSE(std::filesystem::exists(profiles_path(id)));
  // fakes[0] is the one keyboard this test created.
  EXPECT_TRUE(fakes[0]->os_profiles_set().empty());
  EXPECT_EQ(ble->rescan_count(), 0u);
}

// Lists twice, before and after the keyboard changes transport, to show that the last-seen times
// are remembered between calls.
TEST_F(SlotFixture, ListKeepsWhenEachSlotWasLastSeenConnected) {
  register_family();
  auto fake = keyboard("kb-wire", "K1");
  const std::string id = attach(fake);
  const std::string params = R"({"device_id":")" + id + R"("})";
  // Taken while wall_ms is still 1000 and the keyboard is on USB.
  Answer first = call("device.slots.list", params);
  ASSERT_TRUE(first.result) << describe(first);
  EXPECT_EQ(json::to_text((*first.result)["device_id"]), "\"" + id + "\"");
  // Refers into first.result, so `first` must stay alive and unchanged while it is used.
  const json::Value& slots = (*first.result)["slots"];
  ASSERT_EQ(slots.as_array()->size(), 4u);
  EXPECT_EQ(*at(slots, 0)["state"].as_string(), "connected");
  EXPECT_EQ(at(slots, 0)["active"].as_bool(), true);
  EXPECT_EQ(at(slots, 0)["last_seen_ms"].as_f64(), 1000.0);
  // No record was stored for this device, so these are the default values of the three Bluetooth
  // entries.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(*at(slots, i)["kind"].as_string(), "ble");
    EXPECT_EQ(*at(slots, i)["os_profile"].as_string(), "unset");
    EXPECT_TRUE(at(slots, i)["host_name"].is_null());
    EXPECT_EQ(*at(slots, i)["bonding_mode"].as_string(), "just-works");
  }
  // The keyboard moves to Bluetooth slot 0: USB keeps the time it was last seen, slot 1 gets now.
  fake->set_transport(dd::Transport::Ble, 0);
  // Time moves between the two calls, so a remembered 1000 can be told from a fresh 5000.
  wall_ms = 5000.0;
  Answer second = call("device.slots.list", params);
  ASSERT_TRUE(second.result) << describe(second);
  EXPECT_EQ(*at((*second.result)["slots"], 0)["state"].as_string(), "empty");
  // The keyboard is no longer on USB, so this time can only come from memory; a fresh stamp would
  // read 5000.
  EXPECT_EQ(at((*second.result)["slots"], 0)["last_seen_ms"].as_f64(), 1000.0);
  EXPECT_EQ(at((*second.result)["slots"], 1)["last_seen_ms"].as_f64(), 5000.0);
  // A slot never seen connected has null, not 0.
  EXPECT_TRUE(at((*second.result)["slots"], 2)["last_seen_ms"].is_null());
}

// Goes through pair in three stages: an unregistered device, a refusal by the keyboard and an
// accepted window. The registry's forgotten marks and rescan count show how far each call got.
TEST_F(SlotFixture, PairChecksTheKeyboardBeforeTheRegistryAndReadmitsOnlyItsSerial) {
  register_family();
  // The registry goes by serial, not by device id. Both serials start out forgotten, so a call
  // that re-admits too much is noticed.
  ASSERT_TRUE(ble->forget_device("K1"));
  ASSERT_TRUE(ble->forget_device("OTHER"));
  // Not registered: refused, and the registry is left as it was.
  Answer away = call("device.slots.pair", R"({"device_id":"korrin:OTHER","slot_index":1})");
  EXPECT_EQ(describe(away), "error -32602 no such device: korrin:OTHER");
  EXPECT_TRUE(ble->is_forgotten("OTHER"));
  // The device lookup failed first, so no rescan was asked for either.
  EXPECT_EQ(ble->rescan_count(), 0u);

  auto fake = keyboard("kb-wire", "K1");
  const std::string id = attach(fake);
  // Subscribed before both calls, so it may hold more than one list by the time it is read.
  auto rx = service->subscribe();
  // Refused by the keyboard: the registry was still nudged, no window is recorded.
  fake->ble_enter_pairing_script.push(steps::value(false));
  // The scripted false is used up by this call. API slot 2 is Bluetooth slot 1 on the keyboard,
  // but the message keeps the API number.
  Answer refused = call("device.slots.pair", R"({"device_id":")" + id + R"(","slot_index":2})");
  EXPECT_EQ(describe(refused), "error -32602 device rejected opening a pairing window on slot 2");
  // The registry work comes before the keyboard is asked, so the refusal undoes neither the rescan
  // nor the re-admission of K1.
  EXPECT_EQ(ble->rescan_count(), 1u);
  EXPECT_FALSE(ble->is_forgotten("K1"));
  EXPECT_TRUE(ble->is_forgotten("OTHER"));

  // Starts after the first call, so the counts below cover only the second one.
  scrivanta::testing::LogCapture logs;
  fake->ble_enter_pairing_script.push(steps::value(true));
  // No slot is bonded. A bond on the chosen slot would end the window and the list would not show
  // it pairing.
  fake->ble_bond_status_script.set_default(steps::value(Bonds{}));
  Answer opened = call("device.slots.pair", R"({"device_id":")" + id + R"(","slot_index":2})");
  EXPECT_EQ(describe(opened), R"(result {"ok":true})");
  // Both calls reached the keyboard, the refused one included, each with API slot 2 turned into 1.
  EXPECT_EQ(fake->pairing_slots(), (std::vector<std::uint8_t>{1, 1}));
  EXPECT_EQ(ble->rescan_count(), 2u);
  EXPECT_EQ(logs.count("device.slots.pair: pairing window opened"), 1u);
  EXPECT_EQ(logs.count("pairing re-admits a forgotten keyboard"), 0u) << "already re-admitted by the first call";
  std::optional<dd::PairingWindow> window;
  // Copies the window out, so it can be checked once the modification is over.
  run(manager->modify_device(id, [&window](dd::RegisteredDevice& d) {
    window = d.pairing_window;
    return false;
  }));
  ASSERT_TRUE(window);
  // The window is stored with the 0-based Bluetooth slot, so 1 stands for API slot 2.
  EXPECT_EQ(window->slot, 1);
  // The published list shows the slot pairing.
  std::optional<subscription::SlotsChange> published;
  while (auto item = rx.try_receive()) published = *item;
  // The loop above keeps the newest list, which is the one that must show the open window.
  ASSERT_TRUE(published);
  // Published lists use API numbering again, hence index 2 for a window on slot 1.
  EXPECT_EQ(*at(published->slots, 2)["state"].as_string(), "pairing-in-progress");
}

TEST_F(SlotFixture, PairWithoutFamilySurfaceIsUnsupported) {
  // Registered without a Bluetooth registry, so pair also has to work its way to the keyboard when
  // that part is absent.
  register_family(true, false);
  auto config = FakeSessionConfig::keyboard("kb-wire", "K1");
  // The keyboard is registered, but it has no family surface through which to open a window.
  config.family_surface = false;
  auto fake = FakeSession::create(std::move(config));
  const std::string id = attach(fake);
  Answer a = call("device.slots.pair", R"({"device_id":")" + id + R"(","slot_index":1})");
  EXPECT_EQ(a.code, -32032) << describe(a);
  // Only the beginning is compared; the rest is the underlying error's own text.
  EXPECT_TRUE(a.message.starts_with("device.slots.pair for " + id + ": ")) << a.message;
}

// Each rename must show the same name in the answer and in the published list, and the stored
// record is read at the end.
TEST_F(SlotFixture, RenameTrimsClearsAndPublishes) {
  register_family();
  const std::string id = attach(keyboard("kb-wire", "K1"));
  auto rx = service->subscribe();
  struct Case {
    std::uint8_t slot;
    std::string name;
    std::string answered;
  };
  // The order matters, because the last case clears the name that the first one set. Outer blanks
  // are trimmed, so "  Desk PC  " becomes "Desk PC" and a name of blanks alone becomes null. 128
  // bytes is the longest name accepted; the request checks refuse 129.
  const Case cases[] = {
      {0, "  Desk PC  ", R"("Desk PC")"},
      {2, std::string(128, 'm'), "\"" + std::string(128, 'm') + "\""},
      {0, " \t ", "null"},
  };
  for (const Case& c : cases) {
    // The name goes through the JSON writer so that the tab in the last case is escaped.
    Answer a = call("device.slots.rename", fmt::format(R"({{"device_id":"{}","slot_index":{},"host_name":{}}})", id,
                                                       c.slot, json::to_text(json::Value(c.name))));
    ASSERT_TRUE(a.result) << describe(a);
    EXPECT_EQ(json::to_text((*a.result)["host_name"]), c.answered);
    EXPECT_EQ((*a.result)["slot_index"].as_u64(), c.slot);
    // The receiver isn't waited on, so the list must have been published by the time the call is
    // answered.
    auto sent = rx.try_receive();
    ASSERT_TRUE(sent);
    EXPECT_EQ(json::to_text(at(sent->slots, c.slot)["host_name"]), c.answered);
  }
  // Reads the record after all three renames: clearing slot 0 must leave the name on slot 2 alone.
  auto listed = run(service->list_slots(id));
  ASSERT_TRUE(listed);
  EXPECT_FALSE((*listed)[0].host_name);
  EXPECT_EQ((*listed)[2].host_name, std::string(128, 'm'));
}

// Walks activation through its refusals, a failed switch and two successes, using one keyboard
// attached over USB.
TEST_F(SlotFixture, ActivateAsksTheKeyboardAndRecordsTheActiveSlot) {
  register_family();
  auto fake = keyboard("kb-wire", "K1");
  const std::string id = attach(fake);
  const auto params = [&](int slot) { return fmt::format(R"({{"device_id":"{}","slot_index":{}}})", id, slot); };
  // Indexed by Bluetooth slot, so entry 1 is API slot 2. API slot 1 stays unbonded for the first
  // refusal.
  Bonds bonds{};
  // Bonded but not connected, which is enough for a switch to be tried.
  bonds[1] = dd::BleBondSlot{true, false, false, std::string("AA:BB")};
  fake->ble_bond_status_script.set_default(steps::value(bonds));

  // Slot 1 has no host paired: refused before any switch.
  EXPECT_EQ(describe(call("device.slots.activate", params(1))),
            "error -32602 slot 1 has no paired host \u2014 pair it first (device.slots.pair)");
  // The bond check must come before the command, so the keyboard has seen no switch yet.
  EXPECT_TRUE(fake->activated_slots().empty());

  // The keyboard refuses slot 2.
  fake->activate_transport_script.push(steps::value(false));
  // The pushed false serves this one call. Slot 2 passes the bond check, so the refusal comes from
  // the keyboard.
  EXPECT_EQ(describe(call("device.slots.activate", params(2))), "error -32602 device rejected switching to slot 2");
  // A failed switch goes through the error mapping.
  fake->activate_transport_script.push(steps::error<bool>(dd::device_error("link lost")));
  // A refusal is answered as -32602 with its own text, but an error from the device becomes -32603
  // with the method, the step and the device id put before it.
  Answer failed = call("device.slots.activate", params(2));
  EXPECT_EQ(failed.code, -32603);
  EXPECT_EQ(failed.message, "device.slots.activate wire switch for " + id + ": link lost");

  // A window open on Bluetooth slot 0 (API slot 1) is closed by a switch to slot 2.
  run(manager->open_pairing_window(id, 0));
  // Set as the default instead of pushed, because two more activations follow and both must
  // succeed.
  fake->activate_transport_script.set_default(steps::value(true));
  // Subscribed only now, so the first item received can't come from the failed attempts.
  auto rx = service->subscribe();
  Answer done = call("device.slots.activate", params(2));
  EXPECT_EQ(describe(done), fmt::format(R"(result {{"device_id":"{}","slot_index":2}})", id));
  std::optional<dd::PairingWindow> window;
  // Reads the window back from the registered device after the switch has been answered.
  run(manager->modify_device(id, [&window](dd::RegisteredDevice& d) {
    window = d.pairing_window;
    return false;
  }));
  EXPECT_FALSE(window);
  // The service keeps the API number, 2, not the Bluetooth slot 1.
  EXPECT_EQ(service->active_slot(id), std::optional<std::uint8_t>(2));
  auto sent = rx.try_receive();
  ASSERT_TRUE(sent);
  // The fake still reports USB as its transport, which alone would make slot 0 active. The
  // recorded slot takes precedence in the published list.
  EXPECT_EQ(at(sent->slots, 2)["active"].as_bool(), true);
  EXPECT_EQ(at(sent->slots, 0)["active"].as_bool(), false) << "the recorded active slot stays the only active one";
  // The default record was written.
  EXPECT_TRUE(std::filesystem::exists(profiles_path(id)));
  // Slot 0 needs no bond.
  EXPECT_TRUE(call("device.slots.activate", params(0)).result);
  // API slot 0 reaches the keyboard as 0, although none of the reported bonds belongs to USB.
  EXPECT_EQ(fake->activated_slots().back(), 0);
}

}  // namespace
}  // namespace scrivanta::ipc_server::slots::test
