#pragma once
// Small records inside API parameters, answers and stored files: a keyboard's power timing, a
// draft to store on a drafting device, one host slot's stored profile, one decision of a sync
// conflict, one entry of the sync-state document, the version inside a firmware bundle's
// manifest, and why an active-keyboard choice is refused.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/error_cases.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::api {

namespace json = protocol::json;

// Nothing relates the two values (either may be 0, dimming may come after sleeping).
struct PowerConfig {
  std::uint16_t dim_secs = 0;
  std::uint16_t sleep_secs = 0;
  static std::expected<PowerConfig, json::Error> from_value(const json::Value& v);
  bool operator==(const PowerConfig&) const = default;
};
const json::Type& json_type(json::TypeTag<PowerConfig>);

// device.powerConfig.get / .set: {"config": {"dim_secs", "sleep_secs"}, "device_id"}.
json::Value power_config_result_to_value(std::string_view device_id, const PowerConfig& config);

// device.powerConfig.set
struct PowerConfigSetRequest {
  std::string device_id;
  PowerConfig config;
};
const json::Type& json_type(json::TypeTag<PowerConfigSetRequest>);

struct DraftPut {
  std::optional<std::string> slug;
  std::optional<std::string> folder;
  std::string body;
  static std::expected<DraftPut, json::Error> from_value(const json::Value& v);
  bool operator==(const DraftPut&) const = default;
};
const json::Type& json_type(json::TypeTag<DraftPut>);

// device.drafts.put
struct DraftPutRequest {
  std::string device_id;
  DraftPut draft;
};
const json::Type& json_type(json::TypeTag<DraftPutRequest>);

struct StoredSlot {
  std::uint8_t slot_index = 0;
  protocol::OsProfile os_profile = protocol::OsProfile::unset;
  std::optional<std::string> host_name;
  static std::expected<std::vector<StoredSlot>, json::Error> list_from_value(const json::Value& v);
  bool operator==(const StoredSlot&) const = default;
};
const json::Type& json_type(json::TypeTag<StoredSlot>);

// The "data" of slot-profiles.json.
struct StoredSlotProfiles {
  std::vector<StoredSlot> slots;
};
const json::Type& json_type(json::TypeTag<StoredSlotProfiles>);

struct ParcelonSyncChoice {
  std::string key;
  protocol::SyncPick pick = protocol::SyncPick::local;
  static std::expected<std::vector<ParcelonSyncChoice>, json::Error> list_from_value(const json::Value& v);
  bool operator==(const ParcelonSyncChoice&) const = default;
};
const json::Type& json_type(json::TypeTag<ParcelonSyncChoice>);

// parcelon.sync.resolve, parcelon.replica.resolve
struct ParcelonSyncResolveRequest {
  std::string conflict_id;
  std::vector<ParcelonSyncChoice> choices;
};
const json::Type& json_type(json::TypeTag<ParcelonSyncResolveRequest>);

// One entry of "devices" in parcelon-sync-state.json.
struct DeviceEntry {
  std::optional<std::string> device_id;
  std::optional<json::Value> base;  // any JSON value, kept unchanged; null is none
  // The "devices" object from its text (a name given twice keeps the later entry).
  static std::expected<std::map<std::string, DeviceEntry>, json::Error> map_from_text(std::string_view text);
  bool operator==(const DeviceEntry&) const = default;
};
const json::Type& json_type(json::TypeTag<DeviceEntry>);

// parcelon-sync-state.json.
struct SyncStateFile {
  std::uint32_t schema_version = 1;
  std::optional<json::Value> user;
  std::map<std::string, DeviceEntry> devices;
};
const json::Type& json_type(json::TypeTag<SyncStateFile>);

// The version inside a firmware bundle's manifest; every other member is skipped unread.
struct ManifestPeek {
  std::string version;
  static std::expected<ManifestPeek, json::Error> from_text(std::string_view text);
};
const json::Type& json_type(json::TypeTag<ManifestPeek>);

// The bundle's top level, as firmware.update reads it.
struct VersionPeek {
  ManifestPeek manifest;
};
const json::Type& json_type(json::TypeTag<VersionPeek>);

namespace active_keyboard_choice_error {
struct EmptyDeviceId {
  std::string display() const { return "a device id can't be empty"; }
  bool operator==(const EmptyDeviceId&) const = default;
};
struct NotKorrin {
  std::string device_id;
  std::string display() const { return device_id + " isn't a Korrin"; }
  bool operator==(const NotKorrin&) const = default;
};
}  // namespace active_keyboard_choice_error

// Why devices.activeKeyboard.set refuses a choice.
struct ActiveKeyboardChoiceError
    : protocol::ErrorCases<active_keyboard_choice_error::EmptyDeviceId, active_keyboard_choice_error::NotKorrin> {
  using EmptyDeviceId = active_keyboard_choice_error::EmptyDeviceId;
  using NotKorrin = active_keyboard_choice_error::NotKorrin;

  // "devices.activeKeyboard.set: " and the display text, answered with -32602.
  std::string method_message() const;
};

}  // namespace scrivanta::api
