#pragma once
// The host-slot profiles of a keyboard as slot-profiles.json stores them (the `data` of its
// versioned envelope), their document handle, and the restore of a backup snapshot's copy.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/platform/documents/document.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::platform::slot_records {

namespace asio = boost::asio;

inline constexpr std::uint32_t kSlotProfilesVersion = 1;

struct StoredSlot {
  std::uint8_t slot_index = 0;
  std::optional<std::string> host_name;  // absent or null: no name; written as null
  protocol::OsProfile os_profile = protocol::OsProfile::unset;
  bool operator==(const StoredSlot&) const = default;
};

struct StoredSlotProfiles {
  std::vector<StoredSlot> slots;
  bool operator==(const StoredSlotProfiles&) const = default;
};

const protocol::json::Type& json_type(protocol::json::TypeTag<StoredSlot>);
const protocol::json::Type& json_type(protocol::json::TypeTag<StoredSlotProfiles>);

std::expected<StoredSlotProfiles, protocol::json::Error> read_stored_slot_profiles(const protocol::json::Value& value);
// The value must be an array.
std::expected<std::vector<StoredSlot>, protocol::json::Error> read_stored_slots(const protocol::json::Value& value);

// The reader and writer of slot-profiles.json (envelope version 1, no steps).
std::expected<std::optional<StoredSlotProfiles>, MigrationError> read_slot_profiles_file(
    const persistence::DocumentContext& context);
std::expected<void, MigrationError> write_slot_profiles_file(const persistence::DocumentContext& context,
                                                             const StoredSlotProfiles& profiles);

using SlotProfilesDocument = persistence::StoredDocument<StoredSlotProfiles>;
// The process-wide handle of <config>/devices/<dir>/slot-profiles.json, created on first use.
std::expected<std::shared_ptr<SlotProfilesDocument>, DeviceStoreError> slot_profiles_document(
    const std::filesystem::path& config, std::string_view dir);

// Restores a backup snapshot's slot-profiles text into the device's document (5 s budget; a save
// still pending then is followed in the background). Failures: InvalidSerial for an id that names
// no device, Persistence when the text does not read (naming the target file, which is not
// touched), Store for Slow or Failed.
asio::awaitable<std::expected<persistence::SaveProgress, DeviceStoreError>> restore_slot_profiles(
    const std::filesystem::path& config, std::string_view device_id, std::string_view slot_profiles_text);

}  // namespace scrivanta::platform::slot_records
