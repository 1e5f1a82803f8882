#include "scrivanta/ipc_server/slot_profiles_store.hpp"

namespace scrivanta::ipc_server::slots {

namespace fs = std::filesystem;
namespace json = protocol::json;

namespace {
api::SlotsError not_ready() { return api::SlotsError(api::SlotsError::Message{"slot profiles store not built yet"}); }
}  // namespace

StoredSlotProfiles default_slot_profiles() { return {}; }
std::optional<std::string> trimmed_host_name(std::string_view) { return std::nullopt; }
StoredSlot& ensure_slot(StoredSlotProfiles& profiles, std::uint8_t slot_index) {
  profiles.slots.push_back(StoredSlot{slot_index, std::nullopt, protocol::OsProfile::unset});
  return profiles.slots.back();
}
StoredSlotProfiles normalize_slot_profiles(StoredSlotProfiles profiles) { return profiles; }
json::Value slot_profiles_to_value(const StoredSlotProfiles&) { return json::Value(); }
std::expected<StoredSlotProfiles, std::string> slot_profiles_from_value(const json::Value&) {
  return std::unexpected(std::string("not built yet"));
}

std::expected<std::optional<StoredSlotProfiles>, platform::MigrationError> read_slot_profiles_file(
    const fs::path& path) {
  return platform::slot_records::read_slot_profiles_file({.path = path});
}
std::expected<void, platform::MigrationError> write_slot_profiles_file(const fs::path& path,
                                                                       const StoredSlotProfiles& profiles) {
  return platform::slot_records::write_slot_profiles_file({.path = path}, profiles);
}

SlotProfilesStore::SlotProfilesStore(fs::path config, runtime::Clock& clock, DocumentMaker make_document)
    : config_(std::move(config)),
      clock_(clock),
      make_document_(std::move(make_document)),
      lost_changes_(std::make_shared<runtime::BroadcastSender<std::string>>(kLostChangeCapacity)) {}

std::expected<fs::path, api::SlotsError> SlotProfilesStore::document_path(std::string_view) const {
  return std::unexpected(not_ready());
}
std::expected<std::shared_ptr<SlotProfilesDocument>, api::SlotsError> SlotProfilesStore::document(std::string_view) {
  return std::unexpected(not_ready());
}
std::size_t SlotProfilesStore::handle_count() const {
  std::lock_guard lock(mutex_);
  return documents_.size();
}
asio::awaitable<std::expected<std::optional<StoredSlotProfiles>, api::SlotsError>> SlotProfilesStore::load_stored(
    std::string, runtime::Clock::time_point) {
  co_return std::unexpected(not_ready());
}
asio::awaitable<std::expected<StoredSlotProfiles, api::SlotsError>> SlotProfilesStore::load_within(std::string) {
  co_return std::unexpected(not_ready());
}
runtime::BroadcastReceiver<std::string> SlotProfilesStore::subscribe_lost_changes() {
  return lost_changes_->subscribe();
}
void SlotProfilesStore::spawn_pending_save(std::string, platform::persistence::PendingSave) {}

}  // namespace scrivanta::ipc_server::slots
