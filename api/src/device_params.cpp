/*
 * Describes the parameters of device and sync requests, and the stored documents beside them, so
 * that the JSON engine can read them. The from_value, from_text, list and map readers are thin
 * entries to that engine: they pass its json::Error on unchanged and leave the meaning of the
 * values to the caller. A request record puts an identifier next to its payload, while the payload
 * types with a reader of their own can also be read without that wrapper.
 */
#include "scrivanta/api/device_params.hpp"

namespace scrivanta::api {

const json::Type& json_type(json::TypeTag<PowerConfig>) {
  static const json::RecordType type = json::record<PowerConfig>("PowerConfig")
                                           .field("dim_secs", &PowerConfig::dim_secs)
                                           .field("sleep_secs", &PowerConfig::sleep_secs);
  return type;
}

std::expected<PowerConfig, json::Error> PowerConfig::from_value(const json::Value& v) {
  return json::from_value<PowerConfig>(v);
}

// Built member by member instead of from a record, so the device id can stay a view. The config
// goes through the PowerConfig descriptor, the same one that reads it, so both directions use the
// same keys.
json::Value power_config_result_to_value(std::string_view device_id, const PowerConfig& config) {
  json::Value out = json::Value::empty_object();
  out.set("device_id", device_id);
  out.set("config", json::to_value(config));
  return out;
}

const json::Type& json_type(json::TypeTag<PowerConfigSetRequest>) {
  static const json::RecordType type = json::record<PowerConfigSetRequest>("PowerConfigSetRequest")
                                           .field("device_id", &PowerConfigSetRequest::device_id)
                                           .field("config", &PowerConfigSetRequest::config);
  return type;
}

const json::Type& json_type(json::TypeTag<DraftPut>) {
  static const json::RecordType type = json::record<DraftPut>("DraftPut")
                                           .field("slug", &DraftPut::slug)
                                           .field("folder", &DraftPut::folder)
                                           .field("body", &DraftPut::body);
  return type;
}

std::expected<DraftPut, json::Error> DraftPut::from_value(const json::Value& v) {
  return json::from_value<DraftPut>(v);
}

const json::Type& json_type(json::TypeTag<DraftPutRequest>) {
  static const json::RecordType type = json::record<DraftPutRequest>("DraftPutRequest")
                                           .field("device_id", &DraftPutRequest::device_id)
                                           .field("draft", &DraftPutRequest::draft);
  return type;
}

const json::Type& json_type(json::TypeTag<StoredSlot>) {
  // The descriptor sets no range for slot_index. Host slots run from 0 to 3, and that limit is a
  // matter for the code that takes the record.
  static const json::RecordType type = json::record<StoredSlot>("StoredSlot")
                                           .field("slot_index", &StoredSlot::slot_index)
                                           .field("os_profile", &StoredSlot::os_profile)
                                           .field("host_name", &StoredSlot::host_name);
  return type;
}

// Takes the bare array, whereas StoredSlotProfiles below expects an object with the array under
// "slots". Entries keep their order, and two with the same slot_index both stay in the list.
std::expected<std::vector<StoredSlot>, json::Error> StoredSlot::list_from_value(const json::Value& v) {
  return json::from_value<std::vector<StoredSlot>>(v);
}

const json::Type& json_type(json::TypeTag<StoredSlotProfiles>) {
  static const json::RecordType type =
      json::record<StoredSlotProfiles>("StoredSlotProfiles").field("slots", &StoredSlotProfiles::slots);
  return type;
}

const json::Type& json_type(json::TypeTag<ParcelonSyncChoice>) {
  static const json::RecordType type = json::record<ParcelonSyncChoice>("ParcelonSyncChoice")
                                           .field("key", &ParcelonSyncChoice::key)
                                           .field("pick", &ParcelonSyncChoice::pick);
  return type;
}

// Takes only the array of choices, without the conflict_id that ParcelonSyncResolveRequest adds to
// say which conflict they settle.
std::expected<std::vector<ParcelonSyncChoice>, json::Error> ParcelonSyncChoice::list_from_value(const json::Value& v) {
  return json::from_value<std::vector<ParcelonSyncChoice>>(v);
}

const json::Type& json_type(json::TypeTag<ParcelonSyncResolveRequest>) {
  static const json::RecordType type = json::record<ParcelonSyncResolveRequest>("ParcelonSyncResolveRequest")
                                           .field("conflict_id", &ParcelonSyncResolveRequest::conflict_id)
                                           .field("choices", &ParcelonSyncResolveRequest::choices);
  return type;
}

const json::Type& json_type(json::TypeTag<DeviceEntry>) {
  static const json::RecordType type = json::record<DeviceEntry>("DeviceEntry")
                                           .field("device_id", &DeviceEntry::device_id, json::defaulted)
                                           .field("base", &DeviceEntry::base, json::defaulted);
  return type;
}

// The text is an object whose keys become the map's keys. std::map sorts them, so the order of the
// text is lost. An entry also has its own device_id member, which is not compared with its key
// here.
std::expected<std::map<std::string, DeviceEntry>, json::Error> DeviceEntry::map_from_text(std::string_view text) {
  return json::from_text<std::map<std::string, DeviceEntry>>(text);
}

const json::Type& json_type(json::TypeTag<SyncStateFile>) {
  // schema_version is the one member not marked defaulted, so a document without it is refused.
  // The writer of this document may leave out an absent "user", which is why that member has to be
  // optional on reading; the same goes for "base" in DeviceEntry.
  static const json::RecordType type = json::record<SyncStateFile>("SyncStateFile")
                                           .field("schema_version", &SyncStateFile::schema_version)
                                           .field("user", &SyncStateFile::user, json::defaulted)
                                           .field("devices", &SyncStateFile::devices, json::defaulted);
  return type;
}

const json::Type& json_type(json::TypeTag<ManifestPeek>) {
  // Describes "version" alone, for a caller that needs the version before, or without, reading the
  // rest of the manifest.
  static const json::RecordType type =
      json::record<ManifestPeek>("ManifestPeek").field("version", &ManifestPeek::version);
  return type;
}

std::expected<ManifestPeek, json::Error> ManifestPeek::from_text(std::string_view text) {
  return json::from_text<ManifestPeek>(text);
}

const json::Type& json_type(json::TypeTag<VersionPeek>) {
  // For text that holds the manifest one level down, under "manifest"; ManifestPeek is for text
  // that is the manifest itself.
  static const json::RecordType type =
      json::record<VersionPeek>("VersionPeek").field("manifest", &VersionPeek::manifest);
  return type;
}

// The method name is fixed, so this text suits the answer of that one method only. A display text
// of "device id is empty" would give "devices.activeKeyboard.set: device id is empty".
std::string ActiveKeyboardChoiceError::method_message() const { return "devices.activeKeyboard.set: " + display(); }

}  // namespace scrivanta::api
