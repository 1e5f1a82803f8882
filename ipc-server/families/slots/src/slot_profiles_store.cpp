#include "scrivanta/ipc_server/slot_profiles_store.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::slots {

namespace fs = std::filesystem;
namespace json = protocol::json;
namespace ds = platform::device_storage;
namespace persistence = platform::persistence;

namespace {

api::SlotsError store_error(const platform::DeviceStoreError& error) {
  return api::SlotsError(api::SlotsError::Message{error.display()});
}

void sort_by_index(StoredSlotProfiles& profiles) {
  std::ranges::stable_sort(profiles.slots, {}, &StoredSlot::slot_index);
}

}  // namespace

// ---- The slot list ----------------------------------------------------------------------------

StoredSlotProfiles default_slot_profiles() {
  StoredSlotProfiles profiles;
  for (std::uint8_t index = 0; index < api::kHostSlotCount; ++index)
    profiles.slots.push_back(StoredSlot{index, std::nullopt, protocol::OsProfile::unset});
  return profiles;
}

std::optional<std::string> trimmed_host_name(std::string_view name) {
  const std::string_view trimmed = protocol::trim_unicode_white_space(name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

StoredSlot& ensure_slot(StoredSlotProfiles& profiles, std::uint8_t slot_index) {
  auto found = std::ranges::find(profiles.slots, slot_index, &StoredSlot::slot_index);
  if (found != profiles.slots.end()) return *found;
  profiles.slots.push_back(StoredSlot{slot_index, std::nullopt, protocol::OsProfile::unset});
  sort_by_index(profiles);
  return *std::ranges::find(profiles.slots, slot_index, &StoredSlot::slot_index);
}

StoredSlotProfiles normalize_slot_profiles(StoredSlotProfiles profiles) {
  std::erase_if(profiles.slots, [](const StoredSlot& slot) { return slot.slot_index >= api::kHostSlotCount; });
  sort_by_index(profiles);
  auto duplicates = std::ranges::unique(profiles.slots, {}, &StoredSlot::slot_index);
  profiles.slots.erase(duplicates.begin(), duplicates.end());
  for (std::uint8_t index = 0; index < api::kHostSlotCount; ++index) ensure_slot(profiles, index);
  for (StoredSlot& slot : profiles.slots)
    if (slot.host_name) slot.host_name = trimmed_host_name(*slot.host_name);
  return profiles;
}

json::Value slot_profiles_to_value(const StoredSlotProfiles& profiles) {
  json::Array slots;
  for (const StoredSlot& slot : profiles.slots) {
    slots.push_back(json::Value::object({
        {"slot_index", json::Value(static_cast<std::uint64_t>(slot.slot_index))},
        {"host_name", slot.host_name ? json::Value(*slot.host_name) : json::Value()},
        {"os_profile", json::to_value(slot.os_profile)},
    }));
  }
  return json::Value::object({{"slots", json::Value(std::move(slots))}});
}

std::expected<StoredSlotProfiles, std::string> slot_profiles_from_value(const json::Value& value) {
  auto read = platform::slot_records::read_stored_slot_profiles(value);
  if (!read) return std::unexpected(fmt::format("slot profiles: {}", read.error().text()));
  StoredSlotProfiles profiles = normalize_slot_profiles(std::move(*read));
  for (const StoredSlot& slot : profiles.slots) {
    if (slot.host_name && slot.host_name->size() > kMaxSyncHostNameBytes)
      return std::unexpected(
          fmt::format("slot profiles: slot {}'s name is longer than {} bytes", slot.slot_index, kMaxSyncHostNameBytes));
  }
  return profiles;
}

// ---- The file ---------------------------------------------------------------------------------

std::expected<std::optional<StoredSlotProfiles>, platform::MigrationError> read_slot_profiles_file(
    const fs::path& path) {
  return platform::slot_records::read_slot_profiles_file({.path = path});
}

std::expected<void, platform::MigrationError> write_slot_profiles_file(const fs::path& path,
                                                                       const StoredSlotProfiles& profiles) {
  return platform::slot_records::write_slot_profiles_file({.path = path}, profiles);
}

// ---- The store --------------------------------------------------------------------------------

SlotProfilesStore::SlotProfilesStore(fs::path config, runtime::Clock& clock, DocumentMaker make_document)
    : config_(std::move(config)),
      clock_(clock),
      make_document_(std::move(make_document)),
      lost_changes_(std::make_shared<runtime::BroadcastSender<std::string>>(kLostChangeCapacity)) {}

std::expected<fs::path, api::SlotsError> SlotProfilesStore::document_path(std::string_view device_key) const {
  auto dir = ds::checked_device_dir_name(device_key);
  if (!dir) return std::unexpected(store_error(dir.error()));
  auto path = ds::slot_profiles_path(config_, *dir);
  if (!path) return std::unexpected(store_error(path.error()));
  return std::move(*path);
}

std::expected<std::shared_ptr<SlotProfilesDocument>, api::SlotsError> SlotProfilesStore::document(
    std::string_view device_key) {
  auto path = document_path(device_key);
  if (!path) return std::unexpected(std::move(path.error()));
  // Only the lookup and the insert run under the mutex; making a handle touches no file.
  std::lock_guard lock(mutex_);
  auto found = documents_.find(*path);
  if (found != documents_.end()) return found->second;
  std::shared_ptr<SlotProfilesDocument> made;
  if (make_document_) {
    made = make_document_(*path, clock_);
  } else {
    // The process-wide handle, so that the backup restore writes through the same worker.
    auto shared = platform::slot_records::slot_profiles_document(config_, path->parent_path().filename().string());
    if (!shared) return std::unexpected(store_error(shared.error()));
    made = std::move(*shared);
  }
  documents_.emplace(*path, made);
  return made;
}

std::size_t SlotProfilesStore::handle_count() const {
  std::lock_guard lock(mutex_);
  return documents_.size();
}

asio::awaitable<std::expected<std::optional<StoredSlotProfiles>, api::SlotsError>> SlotProfilesStore::load_stored(
    std::string device_key, runtime::Clock::time_point deadline) {
  SCRIVANTA_CO_TRY(auto document, this->document(device_key));
  auto loaded = co_await document->load_until(deadline, kSlotStoreWait);
  if (!loaded) co_return std::unexpected(api::SlotsError(std::move(loaded.error())));
  co_return std::move(loaded->value);
}

asio::awaitable<std::expected<StoredSlotProfiles, api::SlotsError>> SlotProfilesStore::load_within(
    std::string device_key) {
  SCRIVANTA_CO_TRY(auto document, this->document(device_key));
  SCRIVANTA_CO_TRY(auto stored, co_await load_stored(std::move(device_key), document->clock().now() + kSlotStoreWait));
  if (!stored) co_return default_slot_profiles();
  co_return std::move(*stored);
}

runtime::BroadcastReceiver<std::string> SlotProfilesStore::subscribe_lost_changes() {
  return lost_changes_->subscribe();
}

void SlotProfilesStore::spawn_pending_save(std::string device_key, persistence::PendingSave pending) {
  if (!pending.is_pending()) return;
  // The follower logs a failed write; the key then tells the slots watcher to read back what the
  // store holds. No receiver: the send is dropped.
  pending.follow([sender = lost_changes_, device_key = std::move(device_key)]() -> asio::awaitable<void> {
    sender->send(device_key);
    co_return;
  });
}

}  // namespace scrivanta::ipc_server::slots
