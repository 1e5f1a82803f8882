#pragma once
// The host-slot profiles of the keyboards (slot-profiles.json in each device folder): the rules
// that make a slot list well-formed, the JSON value the settings sync exchanges, and the store that
// hands out one shared document handle per device folder, loads within a bounded wait and follows
// a save whose answer came after its caller had answered.
//
//   SlotProfilesStore store(config_dir);
//   auto profiles = co_await store.load_within("korrin:K1");   // the default list when none is stored
//   auto rx = store.subscribe_lost_changes();                  // keys whose late save failed
//
// The file's reader and writer are platform::slot_records' (the one module of that file); this
// store only decides which handle a device uses, so that every reader and writer of one device's
// profiles, the backup restore included, goes through the same document worker.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/api/slot_errors.hpp"
#include "scrivanta/platform/documents/document.hpp"
#include "scrivanta/platform/stores/slot_records.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::ipc_server::slots {

namespace asio = boost::asio;

using platform::slot_records::SlotProfilesDocument;
using platform::slot_records::StoredSlot;
using platform::slot_records::StoredSlotProfiles;

// Host names that come from the account are at most this many bytes of UTF-8 once trimmed.
inline constexpr std::size_t kMaxSyncHostNameBytes = 128;
// The lost-change broadcast keeps this many device keys for a receiver that falls behind.
inline constexpr std::size_t kLostChangeCapacity = 16;
// The wait every load, lock and save of a slot-profiles document allows.
inline constexpr std::chrono::seconds kSlotStoreWait{5};

// ---- The slot list ----------------------------------------------------------------------------

// Slots 0 to 3, each "unset" without a host name.
StoredSlotProfiles default_slot_profiles();

// `name` without Unicode white space at either end; none when nothing is left.
std::optional<std::string> trimmed_host_name(std::string_view name);

// The entry of `slot_index`; when there is none, {index, no name, "unset"} is appended and the
// list sorted stably by index first. The reference stays valid until the list changes again.
StoredSlot& ensure_slot(StoredSlotProfiles& profiles, std::uint8_t slot_index);

// Exactly four entries, indices 0 to 3 in order: entries above 3 dropped, the first of equal
// indices kept, missing ones added unset, host names trimmed (an empty one becomes none).
StoredSlotProfiles normalize_slot_profiles(StoredSlotProfiles profiles);

// {"slots": [{"slot_index", "host_name" (null when none), "os_profile"}, ...]} in list order.
protocol::json::Value slot_profiles_to_value(const StoredSlotProfiles& profiles);

// Reads profiles from an account value (object or positional array, unknown members ignored),
// normalises them and refuses a host name over 128 bytes. Errors: "slot profiles: <reader's text>"
// and "slot profiles: slot <n>'s name is longer than 128 bytes".
std::expected<StoredSlotProfiles, std::string> slot_profiles_from_value(const protocol::json::Value& value);

// ---- The file ---------------------------------------------------------------------------------

// The file as it is stored: none when it does not exist; the document engine's errors otherwise
// (I/O, malformed, newer than this build, missing migration, a data member that does not read).
std::expected<std::optional<StoredSlotProfiles>, platform::MigrationError> read_slot_profiles_file(
    const std::filesystem::path& path);
// Writes the versioned envelope (pretty, two-space indent, no final newline) atomically, private
// to the user; refuses to replace a file a newer build wrote.
std::expected<void, platform::MigrationError> write_slot_profiles_file(const std::filesystem::path& path,
                                                                       const StoredSlotProfiles& profiles);

// ---- The store --------------------------------------------------------------------------------

class SlotProfilesStore {
 public:
  // How a document handle is made for a path. By default the process-wide handle of
  // platform::slot_records (shared with the backup restore); tests hand in a document whose worker
  // they control, running on `clock`.
  using DocumentMaker =
      std::function<std::shared_ptr<SlotProfilesDocument>(const std::filesystem::path& path, runtime::Clock& clock)>;

  // `config` is the service's configuration folder; the documents lie under its `devices` folder.
  explicit SlotProfilesStore(std::filesystem::path config, runtime::Clock& clock = runtime::steady_clock(),
                             DocumentMaker make_document = {});
  SlotProfilesStore(const SlotProfilesStore&) = delete;
  SlotProfilesStore& operator=(const SlotProfilesStore&) = delete;

  const std::filesystem::path& config() const { return config_; }
  runtime::Clock& clock() const { return clock_; }

  // <config>/devices/<device folder of key>/slot-profiles.json. A key that names no device
  // ("", "x:..", "a/b", ...) is refused with a Message error and never reaches the file system.
  std::expected<std::filesystem::path, api::SlotsError> document_path(std::string_view device_key) const;

  // The shared handle of the key's document, created on first use and kept for the life of the
  // store. Keys that yield the same device folder share one handle.
  std::expected<std::shared_ptr<SlotProfilesDocument>, api::SlotsError> document(std::string_view device_key);
  // The number of handles made so far.
  std::size_t handle_count() const;

  // The stored profiles exactly as stored (none: no document), waiting until `deadline`. A missed
  // deadline is the Store error Slow with the whole wait ("couldn't be read within 5s").
  asio::awaitable<std::expected<std::optional<StoredSlotProfiles>, api::SlotsError>> load_stored(
      std::string device_key, runtime::Clock::time_point deadline);
  // load_stored with a deadline 5 s from now; no document gives the default list.
  asio::awaitable<std::expected<StoredSlotProfiles, api::SlotsError>> load_within(std::string device_key);

  // A receiver of the device keys whose save failed after its caller had answered; it sees the
  // keys sent from now on.
  runtime::BroadcastReceiver<std::string> subscribe_lost_changes();
  const std::shared_ptr<runtime::BroadcastSender<std::string>>& lost_changes() const { return lost_changes_; }

  // Follows a save whose answer had not come by its caller's deadline: a failure is logged and
  // `device_key` is sent on the lost-change channel. Returns at once; nothing to do when the save
  // is not pending.
  void spawn_pending_save(std::string device_key, platform::persistence::PendingSave pending);

 private:
  std::filesystem::path config_;
  runtime::Clock& clock_;
  DocumentMaker make_document_;
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<SlotProfilesDocument>> documents_;
  std::shared_ptr<runtime::BroadcastSender<std::string>> lost_changes_;
};

// The free forms of the store's operations.
inline std::expected<std::shared_ptr<SlotProfilesDocument>, api::SlotsError> slot_profiles_store(
    SlotProfilesStore& store, std::string_view device_key) {
  return store.document(device_key);
}
inline asio::awaitable<std::expected<StoredSlotProfiles, api::SlotsError>> load_slot_profiles_within(
    SlotProfilesStore& store, std::string_view device_key) {
  return store.load_within(std::string(device_key));
}

}  // namespace scrivanta::ipc_server::slots
