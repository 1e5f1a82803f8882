/*
 * Stores slot profiles as versioned JSON and restores them from text supplied by a caller. The two
 * file functions are handed to a SlotProfilesDocument as its reader and writer, and
 * slot_profiles_document keeps one such document per path so that callers in the process share it.
 * A restore checks the device id, looks up that shared document, then parses, migrates and decodes
 * the text. Nothing is given to the document to save until all those steps have passed.
 */
#include "scrivanta/platform/stores/slot_records.hpp"

#include <map>
#include <mutex>

#include "scrivanta/platform/documents/versioned.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/protocol/json/messages.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::platform::slot_records {

namespace fs = std::filesystem;
namespace json = protocol::json;

const json::Type& json_type(json::TypeTag<StoredSlot>) {
  static const json::RecordType type = json::record<StoredSlot>("StoredSlot")
                                           .field("slot_index", &StoredSlot::slot_index)
                                           .field("host_name", &StoredSlot::host_name)
                                           .field("os_profile", &StoredSlot::os_profile);
  return type;
}

const json::Type& json_type(json::TypeTag<StoredSlotProfiles>) {
  static const json::RecordType type =
      json::record<StoredSlotProfiles>("StoredSlotProfiles").field("slots", &StoredSlotProfiles::slots);
  return type;
}

std::expected<StoredSlotProfiles, json::Error> read_stored_slot_profiles(const json::Value& value) {
  return json::from_value<StoredSlotProfiles>(value);
}

std::expected<std::vector<StoredSlot>, json::Error> read_stored_slots(const json::Value& value) {
  return json::from_value<std::vector<StoredSlot>>(value);
}

std::expected<std::optional<StoredSlotProfiles>, MigrationError> read_slot_profiles_file(
    const persistence::DocumentContext& context) {
  return persistence::read_versioned<StoredSlotProfiles>(context.path, kSlotProfilesVersion, context.migrations);
}

std::expected<void, MigrationError> write_slot_profiles_file(const persistence::DocumentContext& context,
                                                             const StoredSlotProfiles& profiles) {
  return persistence::write_versioned(context.path, kSlotProfilesVersion, profiles);
}

std::expected<std::shared_ptr<SlotProfilesDocument>, DeviceStoreError> slot_profiles_document(const fs::path& config,
                                                                                              std::string_view dir) {
  const fs::path path = SCRIVANTA_TRY(device_storage::slot_profiles_path(config, dir));
  // The lock covers lookup and creation together; without it two threads asking for the same new
  // path could each create a document. Entries are not removed here, so a path keeps its document
  // until the process ends.
  static std::mutex mutex;
  static std::map<fs::path, std::shared_ptr<SlotProfilesDocument>> documents;
  std::lock_guard lock(mutex);
  // For a path not seen before, operator[] inserts a null pointer, which the next line detects and
  // fills.
  auto& slot = documents[path];
  if (!slot) slot = SlotProfilesDocument::create({.path = path}, read_slot_profiles_file, write_slot_profiles_file);
  return slot;
}

// The parameters are references and views, and an awaitable runs its body only once awaited, so
// the caller must keep the arguments alive until then.
asio::awaitable<std::expected<persistence::SaveProgress, DeviceStoreError>> restore_slot_profiles(
    const fs::path& config, std::string_view device_id, std::string_view slot_profiles_text) {
  SCRIVANTA_CO_TRY(auto dir, device_storage::checked_device_dir_name(device_id));
  SCRIVANTA_CO_TRY(auto document, slot_profiles_document(config, dir));
  const fs::path& target = document->path();
  // Errors in the text carry the target path, although the text came from the caller and was not
  // read from that file.
  auto persistence_error = [](MigrationError e) {
    return DeviceStoreError(DeviceStoreError::Persistence{std::move(e)});
  };

  auto parsed = json::parse(slot_profiles_text);
  if (!parsed)
    co_return std::unexpected(
        persistence_error(MigrationError(MigrationError::Malformed{target, JsonError(parsed.error().text())})));
  auto migrated = persistence::migrate_versioned(std::move(*parsed), target, kSlotProfilesVersion, {});
  if (!migrated) co_return std::unexpected(persistence_error(std::move(migrated.error())));
  // The profiles sit under "data", as in {"data": {"slots": []}}. A missing or ill-shaped member
  // gives PostMigrationParse, whereas text that is not JSON gives Malformed above.
  const json::Value* data = migrated->as_object()->find("data");
  if (!data)
    co_return std::unexpected(persistence_error(MigrationError(
        MigrationError::PostMigrationParse{target, JsonError(json::messages::missing_field("data").message())})));
  auto profiles = read_stored_slot_profiles(*data);
  if (!profiles)
    co_return std::unexpected(persistence_error(
        MigrationError(MigrationError::PostMigrationParse{target, JsonError(profiles.error().text())})));

  auto saved = co_await document->save_within(std::move(*profiles), persistence::kDocumentWait);
  if (!saved) co_return std::unexpected(DeviceStoreError(DeviceStoreError::Store{std::move(saved.error())}));
  // A save still pending is returned as a new PendingSave holding the path and an empty second
  // argument; any other result is passed on as it is.
  if (auto* pending = std::get_if<persistence::PendingSave>(&*saved)) {
    pending->follow({});
    co_return persistence::SaveProgress(persistence::PendingSave(pending->path(), std::nullopt));
  }
  co_return std::move(*saved);
}

}  // namespace scrivanta::platform::slot_records
