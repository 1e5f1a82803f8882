#pragma once
// JSON forms of the platform's stored records that live beside their documents' codecs: the
// backup payload of a device, one typing-test result, one device bond. The keymap records come
// from protocol/keymap/keymap.hpp and the Bluetooth registry's from ble_devices.hpp; all follow the same
// rules, on every reading path (in-memory value, buffered content, text):
//
// - an object is read by member name (any order); an unknown member is skipped, a repeated known
//   member is "duplicate field `x`", a missing required one "missing field `x`";
// - an array is read by position, trailing members with a default may be left off ("invalid
//   length 2, expected struct FullDeviceSettings with 4 elements");
// - an optional member also reads JSON null as absent.
//
// StoredBond alone keeps unknown members (written back after `stale`, by name) and has no array
// form.
//
//   auto result = json::from_text<TypingTestResult>(line);       // errors " at line L column C"
//   std::string text = json::to_text(bond, json::TextWriter::Style::pretty);

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"

namespace scrivanta::platform {

// The payload of one backup history line: a device's settings at the time of the backup. The two
// profile texts are carried unchanged.
struct FullDeviceSettings {
  std::string device_id;
  std::optional<protocol::Keymap> keymap;     // written as null when none
  std::optional<std::string> slot_profiles;   // written as null when none
  std::optional<std::string> focus_profiles;  // written as null when none; may be left off an array
  bool operator==(const FullDeviceSettings&) const = default;
};

// One entry of the typing-test history in preferences.json; every member required.
struct TypingTestResult {
  std::int64_t finished_at_ms = 0;
  std::uint32_t duration_s = 0;
  std::uint32_t average_wpm = 0;
  std::uint32_t peak_wpm = 0;
  std::uint32_t accuracy_pct = 0;
  std::uint32_t words = 0;
  std::uint32_t misses = 0;
  std::uint32_t corrections = 0;
  bool operator==(const TypingTestResult&) const = default;
};

// One value of the `bonds` object of device-bonds.json. Optional members are left out of the
// written form when absent.
struct StoredBond {
  std::optional<std::string> secret_hex;
  std::optional<std::string> secret_sealed;
  std::optional<std::string> created_at;
  std::optional<std::uint32_t> proven_generation;
  bool stale = false;
  // Members this build does not know, by name in ascending byte order, values as read.
  std::map<std::string, protocol::json::Value> kept;
  bool operator==(const StoredBond&) const = default;
};

const protocol::json::Type& json_type(protocol::json::TypeTag<FullDeviceSettings>);
const protocol::json::Type& json_type(protocol::json::TypeTag<TypingTestResult>);
const protocol::json::Type& json_type(protocol::json::TypeTag<StoredBond>);

}  // namespace scrivanta::platform
