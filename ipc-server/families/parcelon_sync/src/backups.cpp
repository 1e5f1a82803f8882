/*
 * Saves settings values to disk in two forms: one private JSON file per saved value in a device's
 * history folder, and an entry appended to a history file before a firmware update. The first form
 * is best effort: a failure is swallowed and the caller learns nothing, and every write is
 * followed by a prune that counts the new file too. The second reports its failure to the caller.
 * File names carry the time at a fixed distance from their end, and the pruning relies on that.
 */
#include "scrivanta/ipc_server/parcelon_sync/backups.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "scrivanta/platform/clock.hpp"
#include "scrivanta/platform/documents/atomic_write.hpp"
#include "scrivanta/platform/documents/history_lines.hpp"
#include "scrivanta/platform/stores/keymap_history.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

namespace fs = std::filesystem;
namespace ds = platform::device_storage;

namespace {

constexpr std::string_view kPreSyncPrefix = "pre-sync-";
constexpr std::string_view kJsonSuffix = ".json";
// "YYYY-MM-DDTHH-MM-SS.mmmZ" with the ':' replaced: a fixed width before ".json".
constexpr std::size_t kStampLength = 24;

// The time part of a backup's name, which sorts like the time itself; the whole name when the
// name has no stamp of the expected form (such a file goes first).
std::string_view stamp_of(std::string_view name) {
  // The shortest name that passes has 9 + 24 + 5 = 38 characters. A shorter one yields an empty
  // view, which compares less than any stamp, so its file is among the first to be removed.
  if (name.size() < kPreSyncPrefix.size() + kStampLength + kJsonSuffix.size()) return {};
  return name.substr(name.size() - kJsonSuffix.size() - kStampLength, kStampLength);
}

// Deletes the oldest backups beyond kPreSyncBackupsKept, counted over all section keys of the
// folder together. A folder that cannot be listed is left as it is, and a file that cannot be
// removed does not stop the others.
void prune_pre_sync_backups(const fs::path& history) {
  std::error_code ec;
  fs::directory_iterator listing(history, ec);
  if (ec) return;
  std::vector<fs::path> backups;
  while (auto next = find_pre_sync_backup(listing)) backups.push_back(std::move(*next));
  if (backups.size() <= kPreSyncBackupsKept) return;
  // Oldest first by the time in the name, whatever the section key: byte order of the whole name
  // would group by key and could delete the backup just written.
  std::sort(backups.begin(), backups.end(), [](const fs::path& a, const fs::path& b) {
    const std::string an = a.filename().string();
    const std::string bn = b.filename().string();
    const std::string_view as = stamp_of(an);
    const std::string_view bs = stamp_of(bn);
    if (as != bs) return as < bs;
    // Equal stamps fall back to the whole name, so the order does not depend on how the directory
    // was listed.
    return an < bn;
  });
  // Cannot wrap below zero, because the early return above leaves only sizes greater than the
  // limit.
  const std::size_t excess = backups.size() - kPreSyncBackupsKept;
  for (std::size_t i = 0; i < excess; ++i) fs::remove(backups[i], ec);
}

}  // namespace

// For key "keymap" and time 0 the name is "pre-sync-keymap-1970-01-01T00-00-00.000Z.json". Colons
// are replaced because Windows does not allow them in file names.
std::string pre_sync_backup_name(std::string_view key, std::uint64_t unix_ms) {
  std::string stamp = ds::iso8601_from_millis(unix_ms);
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  return std::string(kPreSyncPrefix) + std::string(key) + "-" + stamp + std::string(kJsonSuffix);
}

void write_pre_sync_backup(const fs::path& data_dir, std::string_view storage_id, std::string_view key,
                           const json::Value& value, std::uint64_t now_unix_ms) {
  // The id becomes a path component below, so it must pass this check before any folder is
  // created.
  if (!ds::validate_serial(storage_id)) return;
  const fs::path history = data_dir / "devices" / std::string(storage_id) / "history";
  std::error_code ec;
  fs::create_directories(history, ec);
  if (ec) return;
  std::string text;
  try {
    text = protocol::json::to_pretty_text(value);
  } catch (...) {
    return;
  }
  (void)platform::write_atomically(history / pre_sync_backup_name(key, now_unix_ms), text,
                                   platform::FileVisibility::Private);
  prune_pre_sync_backups(history);
}

void write_pre_sync_backup(const fs::path& data_dir, std::string_view storage_id, std::string_view key,
                           const json::Value& value) {
  write_pre_sync_backup(data_dir, storage_id, key, value, platform::time::now_unix_ms());
}

// Returns the next matching file and leaves `listing` just past it, so repeated calls walk the
// folder once; none means the walk is over.
std::optional<fs::path> find_pre_sync_backup(fs::directory_iterator& listing) {
  const fs::directory_iterator end;
  std::error_code ec;
  for (; listing != end; listing.increment(ec)) {
    if (ec) return std::nullopt;
    const fs::directory_entry& entry = *listing;
    std::error_code kind_ec;
    const bool regular = entry.is_regular_file(kind_ec);
    if (kind_ec || !regular) continue;
    const std::string name = entry.path().filename().string();
    if (protocol::validate_utf8(name).has_value()) continue;
    if (!name.starts_with(kPreSyncPrefix) || !name.ends_with(kJsonSuffix)) continue;
    // Copied before the increment, since `entry` refers into the iterator and does not outlive the
    // step.
    fs::path found = entry.path();
    listing.increment(ec);
    // A failed step ends the listing but still hands out the file already found; the next call
    // then returns none.
    if (ec) listing = end;
    return found;
  }
  return std::nullopt;
}

// Whole milliseconds since the epoch, with the rest cut off: 1.234567 s gives 1 * 1000 + 234567000
// / 1000000 = 1234. Times before the epoch become 0, as the result is unsigned.
std::uint64_t unix_ms_of(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  return static_cast<std::uint64_t>(seconds.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

// Appends the entry even when `keymap` is none. The returned time is the one stored in the entry,
// so a caller can match the two.
std::expected<std::uint64_t, platform::DeviceStoreError> write_pre_update_backup(
    const ds::DeviceStorage& storage, std::string_view device_id, std::string_view folder,
    std::optional<protocol::Keymap> keymap, std::chrono::system_clock::time_point now) {
  auto path = ds::backup_history_path(storage, folder);
  if (!path) return std::unexpected(std::move(path.error()));
  platform::history::HistoryEntry entry;
  entry.timestamp_ms = unix_ms_of(now);
  entry.kind = std::string(ds::kKindPreUpdate);
  entry.summary = "before firmware update";
  entry.payload.device_id = std::string(device_id);
  entry.payload.keymap = std::move(keymap);
  if (auto appended = ds::append_line(*path, entry); !appended) {
    return std::unexpected(platform::DeviceStoreError(platform::DeviceStoreError::Persistence{appended.error()}));
  }
  return entry.timestamp_ms;
}

}  // namespace scrivanta::ipc_server::parcelon_sync
