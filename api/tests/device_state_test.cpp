/*
 * Checks the JSON that device snapshots, small device answers and event fields are written as. The
 * snapshot tests start from one minimal device and either compare its whole text or change some
 * members and compare those alone. Absent values are written as null instead of being dropped, and
 * object keys come out sorted, so whole texts can be compared exactly. The last test builds an
 * event step by step through the field writers, which change the object they are given.
 */
#include "scrivanta/api/device_state.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "case_table.hpp"

namespace {

using namespace scrivanta::api;
using scrivanta::protocol::DeviceFamily;
using scrivanta::protocol::TimerMode;

// Sets only a few members and leaves the others to their defaults, which the next test then pins,
// such as reachability "connected" and account_match "unknown". The variable is
// default-initialised, so a new scalar member without an initialiser would be indeterminate unless
// it is set here.
DeviceSnapshot bare_device() {
  DeviceSnapshot s;
  s.device_id = "D1";
  s.family = DeviceFamily::sarnetor;
  s.transport = TransportKind::ble;
  s.display_name = "Sarnetor";
  s.snapshot_ms = 1700000000000.5;
  s.timer_captured_ms = 0;
  s.backlight_captured_ms = 0;
  s.mode = DraftingMode::mass_storage;
  return s;
}

TEST(DeviceSnapshot, WritesAllMembersInKeyOrderWithNullsForAbsentOnes) {
  const std::string text = json::to_text(bare_device().to_value());
  // The time members are floating point: zero is written as 0.0 and the half millisecond in
  // snapshot_ms is kept, while the integer timer_base_seconds is written as 0.
  EXPECT_EQ(text,
            R"({"account_match":"unknown","backlight":null,"backlight_captured_ms":0.0,"battery":null,)"
            R"("ble_mac":null,"ble_slot":null,"capabilities":[],"capability_names":[],"config_generation":null,)"
            R"("device_id":"D1","display_name":"Sarnetor","drafting_live":null,"drafts_generation":null,)"
            R"("family":"sarnetor","firmware_capabilities":[],"firmware_version":null,"hardware_generation":null,)"
            R"("mode":"mass-storage","motor_busy":false,"motor_firmware_version":null,"mount_path":null,)"
            R"("nrf_device_id":null,"pairing":null,"reachability":"connected","serial":null,)"
            R"("snapshot_ms":1700000000000.5,"timer_base_seconds":0,"timer_captured_ms":0.0,"timer_mode":null,)"
            R"("timer_running":false,"transport":"ble","transports":[]})");
  // The count must change together with the text above when a member is added or removed.
  EXPECT_EQ(bare_device().to_value().as_object()->size(), 32u);
}

TEST(DeviceSnapshot, MembersTakeTheirFormsFromTheRecord) {
  auto s = bare_device();
  // A battery with only its voltage known is still written as an object with three keys, unlike a
  // missing battery, which is null as a whole.
  s.battery = BatteryState{std::nullopt, 4100, std::nullopt};
  s.transports = {{TransportKind::usb, std::nullopt}, {TransportKind::ble, 2}};
  // The flag means unreachable: true gives "unreachable", and false gives "connected" in the field
  // writer test below.
  s.reachability = reachability_from_flag(true);
  s.timer_mode = TimerMode::count_down;
  s.backlight = DrumHsv{10, 20, 30};
  // Designated initialisers must follow the declaration order of the members, which is not the
  // sorted order of the keys in the expected text.
  s.drafting_live = DraftingLiveState{.session_seconds = 60,
                                      .word_count = 1200,
                                      .awake = true,
                                      .locked = false,
                                      .lockscreen_enabled = std::nullopt,
                                      .signed_in = true,
                                      .wire_unlocked = std::nullopt,
                                      .drive_mode = false};
  // JSON has no way to write infinity, so the member becomes null.
  s.snapshot_ms = std::numeric_limits<double>::infinity();
  s.pairing = BondStatus::stale_bond;
  s.family = DeviceFamily::dorvik_pad;
  const json::Value v = s.to_value();
  const struct {
    const char* key;
    const char* expected;
  } table[] = {
      {"battery", R"({"charging":null,"percent":null,"voltage_mv":4100})"},
      {"transports", R"([{"ble_slot":null,"kind":"usb"},{"ble_slot":2,"kind":"ble"}])"},
      {"reachability", R"("unreachable")"},
      {"timer_mode", R"("count-down")"},
      {"backlight", R"({"h":10,"s":20,"v":30})"},
      {"drafting_live",
       R"({"awake":true,"drive_mode":false,"locked":false,"lockscreen_enabled":null,"session_seconds":60,)"
       R"("signed_in":true,"wire_unlocked":null,"word_count":1200})"},
      {"snapshot_ms", "null"},
      {"pairing", R"("stale-bond")"},
      {"family", R"("dorvik-pad")"},
  };
  // Only the changed members are looked up, and the key is the failure label.
  for (const auto& row : table) EXPECT_EQ(json::to_text(v[row.key]), row.expected) << row.key;
}

TEST(DeviceSnapshot, EnumerationsWriteTheirFixedTexts) {
  const struct {
    json::Value value;
    // The separator depends on the enumeration: pairing and address texts use hyphens, as in
    // "timed-out", and refusals use underscores, as in "wire_locked". The two cannot be swapped.
    const char* expected;
  } table[] = {
      {json::to_value(BondStatus::not_paired), "not-paired"},
      {json::to_value(BondStatus::pairing), "pairing"},
      {json::to_value(BondStatus::paired), "paired"},
      {json::to_value(std::optional<BondStatus>()), "null"},
      {json::to_value(BleAddressType::public_address), "public"},
      {json::to_value(BleAddressType::random_static), "random-static"},
      {json::to_value(PairingState::timed_out), "timed-out"},
      {json::to_value(PairingState::unknown), "unknown"},
      {json::to_value(DeviceRefusal::open_in_editor), "open_in_editor"},
      {json::to_value(DeviceRefusal::wire_locked), "wire_locked"},
      {json::to_value(AccountMatch::mismatch), "mismatch"},
      {json::to_value(TransportKind::parcelon), "parcelon"},
      {json::to_value(DraftingMode::unknown), "unknown"},
  };
  for (const auto& row : table) {
    // as_string gives a null pointer when the value is not a string, which is how the empty
    // optional is matched against "null".
    const auto* s = row.value.as_string();
    EXPECT_EQ(s ? *s : "null", row.expected);
  }
}

TEST(DeviceResults, SmallAnswersCarryTheirExactMembers) {
  DeviceConfigResult config;
  // Arrays keep the order they were given, so "us" stays before "de"; only object keys are sorted.
  config.config.keyboard_layouts = {"us", "de"};
  config.config.font = 2;
  // A refusal without detail writes an empty text, not null. The drum colours use the numbers 1 to
  // 15 once each, so two swapped colours or components would show: the third triple {7, 8, 9} has
  // to appear under countdown, although that key is written first.
  const struct {
    json::Value value;
    const char* expected;
  } table[] = {
      {refusal_to_value(DeviceRefusal::busy, std::nullopt), R"({"detail":"","refusal":"busy"})"},
      {refusal_to_value(DeviceRefusal::not_found, "no draft x"), R"({"detail":"no draft x","refusal":"not_found"})"},
      {config.to_value(),
       R"({"config":{"active_keyboard_layout":"","font":2,"keyboard_layouts":["us","de"],"lock_can_enable":false,)"
       R"("lock_enabled":false,"plus_features":0,"power_policy_supported":false,"refusal":null,)"
       R"("stay_awake_connected":false,"sync_folder":"","timeout_connected_min":0,"timeout_disconnected_min":0,)"
       R"("timezone":""}})"},
      {PairingStatus{PairingState::confirmed}.to_value(), R"({"status":"confirmed"})"},
      {DrumColorsResult{"K1", {1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, {13, 14, 15}}.to_value(),
       R"({"countdown":{"h":7,"s":8,"v":9},"countup":{"h":10,"s":11,"v":12},"device_id":"K1",)"
       R"("pomodoro_break":{"h":4,"s":5,"v":6},"pomodoro_work":{"h":1,"s":2,"v":3},"tallyglass":{"h":13,"s":14,"v":15}})"},
      {UsbDriveStatus{"S1", true, false}.to_value(), R"({"device_id":"S1","removal_failed":false,"shown":true})"},
  };
  for (const auto& row : table) EXPECT_EQ(json::to_text(row.value), row.expected);
}

TEST(DeviceFieldWriters, ReplaceTheirKeyInAnObjectUnderConstruction) {
  // The writers add keys to an existing object, so the event starts as an empty object.
  json::Value event = json::Value::empty_object();
  put_device_field(event, bare_device());
  // An absent value still writes its key, so a reader sees null instead of a missing member.
  put_battery_field(event, std::nullopt);
  put_bond_state_field(event, std::nullopt);
  put_address_type_field(event, BleAddressType::random_static);
  put_family_field(event, "family", DeviceFamily::korrin);
  // Writing the same key again replaces the value: "ostrel" remains and "korrin" is gone. This
  // writer takes the key as an argument, as do the transport and colour ones, while the others use
  // a fixed key.
  put_family_field(event, "family", DeviceFamily::ostrel);
  put_transport_kind_field(event, "via", TransportKind::usb);
  put_reachability_field(event, false);
  put_hsv_field(event, "colour", DrumHsv{1, 2, 3});
  EXPECT_EQ(event["device"]["device_id"], json::Value("D1"));
  // The null check is paired with contains to prove that the key was really written.
  EXPECT_TRUE(event["battery"].is_null() && event.as_object()->contains("battery"));
  EXPECT_TRUE(event["pairing"].is_null() && event.as_object()->contains("pairing"));
  EXPECT_EQ(json::to_text(event["address_type"]), R"("random-static")");
  EXPECT_EQ(json::to_text(event["family"]), R"("ostrel")");
  EXPECT_EQ(json::to_text(event["via"]), R"("usb")");
  EXPECT_EQ(json::to_text(event["reachability"]), R"("connected")");
  EXPECT_EQ(json::to_text(event["colour"]), R"({"h":1,"s":2,"v":3})");
}

}  // namespace
