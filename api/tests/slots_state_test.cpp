/*
 * Compares the exact JSON text of host slots, the versioned state documents and a few shared
 * members. Members added to a json::Value come out sorted by name, while text written directly
 * from a record or through a TextWriter keeps the order of writing. Both forms are pinned, so
 * renaming a member or changing its order shows up here.
 */
#include "scrivanta/api/slots_state.hpp"

#include <gtest/gtest.h>

#include "case_table.hpp"

namespace {

using namespace scrivanta::api;
using scrivanta::protocol::ClientKind;
using scrivanta::protocol::OsProfile;

TEST(HostSlots, EachSlotWritesElevenMembersWithTheFixedBondingMode) {
  // Only the index and kind are set, so the expected text also pins the defaults: state "empty",
  // profile "unset", false flags, and null for what is unknown.
  HostSlotStatus never_seen;
  never_seen.slot_index = 1;
  never_seen.kind = SlotKind::ble;
  HostSlotStatus connected;
  // Slot 0 is passed after slot 1, and the answer keeps that order: the list is not sorted by
  // index.
  connected.slot_index = 0;
  connected.kind = SlotKind::usb;
  connected.state = SlotState::paired_but_not_connected;
  connected.host_name = "desk";
  connected.os_profile = OsProfile::linux_os;
  // A double, hence the ".0" in the expected text, whereas signal_dbm is written as a plain
  // integer.
  connected.last_seen_ms = 1700000000000.0;
  connected.active = true;
  connected.signal_dbm = -70;
  connected.peer_addr = "AA:BB:CC:DD:EE:FF";
  connected.likely_forgotten = true;
  json::Value answer = json::Value::empty_object();
  put_slots_field(answer, {never_seen, connected});
  EXPECT_EQ(json::to_text(answer),
            R"({"slots":[{"active":false,"bonding_mode":"just-works","host_name":null,"kind":"ble",)"
            R"("last_seen_ms":null,"likely_forgotten":false,"os_profile":"unset","peer_addr":null,"signal_dbm":null,)"
            R"("slot_index":1,"state":"empty"},{"active":true,"bonding_mode":"just-works","host_name":"desk",)"
            R"("kind":"usb","last_seen_ms":1700000000000.0,"likely_forgotten":true,"os_profile":"linux",)"
            R"("peer_addr":"AA:BB:CC:DD:EE:FF","signal_dbm":-70,"slot_index":0,"state":"paired-but-not-connected"}]})");
  // The stored text keeps the declared order.
  EXPECT_EQ(json::to_text(never_seen),
            R"({"slot_index":1,"kind":"ble","state":"empty","host_name":null,"os_profile":"unset",)"
            R"("last_seen_ms":null,"active":false,"signal_dbm":null,"bonding_mode":"just-works","peer_addr":null,)"
            R"("likely_forgotten":false})");
}

TEST(StateDocuments, WriteVersionAndValue) {
  // The first text is the chosen keyboard and the second the active one, although "active" is
  // written first. Known devices are converted both from a bare version and flag and from a held
  // state, with the same shape.
  const struct {
    json::Value value;
    const char* expected;
  } table[] = {
      {ActiveKeyboardState{3, {}}.to_value(), R"({"value":{"active":null,"chosen":null},"version":3})"},
      {ActiveKeyboardState{4, {std::string("K1"), std::string("K2")}}.to_value(),
       R"({"value":{"active":"K2","chosen":"K1"},"version":4})"},
      {KnownDevicesState::to_value(0, false), R"({"value":{"korrin":false},"version":0})"},
      {KnownDevicesState{9, {true}}.to_value(), R"({"value":{"korrin":true},"version":9})"},
  };
  for (const auto& row : table) EXPECT_EQ(json::to_text(row.value), row.expected);
}

TEST(SharedMembers, WriteTheirNames) {
  json::Value v = json::Value::empty_object();
  put_os_profile_field(v, OsProfile::ios);
  put_client_kind_field(v, ClientKind::plexo_ui);
  // The largest 64-bit unsigned value. Passing through a double would round it to
  // 18446744073709551616, so this shows that the digits stay exact.
  put_u64_field(v, 18446744073709551615ull);
  EXPECT_EQ(json::to_text(v), R"({"client_kind":"plexo-ui","os_profile":"ios","tap_order":18446744073709551615})");

  json::TextWriter w(json::TextWriter::Style::pretty);
  w.begin_object();
  // Writes the key and its number into the object already open, so it must come between
  // begin_object and end_object.
  write_schema_version_pretty(w, 0);
  w.key("data");
  w.null();
  w.end_object();
  EXPECT_EQ(w.take(), "{\n  \"schema_version\": 0,\n  \"data\": null\n}");
}

}  // namespace
