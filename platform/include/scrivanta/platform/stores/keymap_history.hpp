#pragma once
// Appending to the JSON Lines histories (a device's, and the other stores' histories through
// append_bounded_line), and the backup history's find, list and prune.
//
// An append writes one whole line and flushes it. The remains of an earlier append that was cut
// short (a last line without its line feed) are dropped before the new line goes on, so an
// interrupted append never glues itself to the next entry and spoils the file for every reader.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/platform/documents/history_lines.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"

namespace scrivanta::platform::device_storage {

// The payload of a backup history line.
using BackupSnapshot = FullDeviceSettings;

inline constexpr std::string_view kKindPreUpdate = "pre-update";
inline constexpr std::string_view kKindPreRestore = "pre-restore";
inline constexpr std::string_view kKindManual = "manual";
inline constexpr std::string_view kKindKeymap = "keymap";
inline constexpr std::uint32_t kBackupMaxAgeDays = 30;

struct BackupListEntry {
  std::string kind;
  std::string summary;
  double timestamp_ms = 0;
  bool operator==(const BackupListEntry&) const = default;
};

// Appends one entry as a compact line. Io with the folder when it cannot be created, Io with the
// file for any failure to open, write or flush.
std::expected<void, MigrationError> append_line(const std::filesystem::path& path, const history::HistoryEntry& entry);
std::expected<void, MigrationError> append_line(const std::filesystem::path& path,
                                                const history::KeymapHistoryEntry& entry);
// Appends one keymap line already made (history::append_line_text or append_keymap_line_text).
std::expected<void, MigrationError> append_keymap_line(const std::filesystem::path& path, std::string_view line);

// A keymap history holds one whole keymap per line and only grows by saves, so it is kept from
// filling the disk: once an append takes it past the limit, its oldest lines are dropped until
// the rest fits the kept size (the lines kept are left byte for byte as they were).
inline constexpr std::uint64_t kKeymapHistoryLimitBytes = 16ull << 20;
inline constexpr std::uint64_t kKeymapHistoryKeptBytes = 12ull << 20;

// Whether a last line that lacks its line feed is a whole entry of the history at `path` (it then
// gets its line feed and stays); any other such line is the remains of an interrupted append.
using WholeLine = bool (*)(std::string_view line, const std::filesystem::path& path);

// Appends one line already made (it ends with its line feed) to the history at `path`, as the
// keymap history's appends do: what an interrupted append left is cut off first, the line is
// written and flushed, and a history that the line takes past `limit` is trimmed to `kept`
// (trim_history_file). Io with the folder when it cannot be created, Io with the file for any
// failure to open, write, flush or trim.
std::expected<void, MigrationError> append_bounded_line(const std::filesystem::path& path, std::string_view line,
                                                        WholeLine whole_line, std::uint64_t limit, std::uint64_t kept);

// A keymap line written to its history file whose flush to the disk runs on the runtime's
// blocking pool (or, when no pool takes it first, in finish()), so that a save can render and
// write the keymap that replaces it meanwhile. The line is stored only once finish() says so, so
// the file it keeps a copy of must not be replaced before that.
class FlushingAppend {
 public:
  FlushingAppend(FlushingAppend&&) noexcept;
  FlushingAppend& operator=(FlushingAppend&&) = delete;
  ~FlushingAppend();  // waits for the flush

  // Waits for the flush (runs it when nobody has begun it yet), then trims the history to its
  // limit; Io with the file when the flush, the closing or the trim failed. Asked again, it
  // gives the same answer.
  std::expected<void, MigrationError> finish();

 private:
  struct State;
  explicit FlushingAppend(std::shared_ptr<State> state);
  friend std::expected<FlushingAppend, MigrationError> start_keymap_line_append(const std::filesystem::path&,
                                                                                std::string_view);
  std::shared_ptr<State> state_;
};

// Writes the line as append_keymap_line does and starts its flush; the errors of the opening and
// writing come back here, those of the flush from finish().
std::expected<FlushingAppend, MigrationError> start_keymap_line_append(const std::filesystem::path& path,
                                                                       std::string_view line);

// Drops the oldest lines of a history larger than `limit` until the rest, whole lines, holds at
// most `kept` bytes, by the atomic rewrite the backup prune uses; answers how many lines went.
// The newest line always stays, also when it alone is larger than `kept`. A smaller file is not
// touched.
std::expected<std::size_t, MigrationError> trim_history_file(const std::filesystem::path& path, std::uint64_t limit,
                                                             std::uint64_t kept);

// <root>/devices/<dir>/history/backup.jsonl, or InvalidSerial.
std::expected<std::filesystem::path, DeviceStoreError> backup_history_path(const DeviceStorage& storage,
                                                                           std::string_view dir);

// Both readers pass over a line whose payload names no device (no `device_id`) rather than refuse
// the whole history; the numbers (from 1) of such lines go to `skipped` when it is given. Any other
// bad line refuses the file.
//
// The snapshot of the first entry (file order) with that timestamp, whatever its kind.
std::expected<std::optional<BackupSnapshot>, DeviceStoreError> find_backup_snapshot(
    const DeviceStorage& storage, std::string_view dir, std::uint64_t timestamp_ms,
    std::vector<std::size_t>* skipped = nullptr);
// The "manual", "pre-restore" and "pre-update" entries, newest first (equal times in file order).
std::expected<std::vector<BackupListEntry>, DeviceStoreError> read_backup_entries(
    const DeviceStorage& storage, std::string_view dir, std::vector<std::size_t>* skipped = nullptr);
// Drops the snapshots older than `max_age_days` before `now`; answers how many it removed. It
// rewrites the file, so it refuses a history with any bad line (a line it cannot read would be
// lost).
std::expected<std::size_t, DeviceStoreError> prune_backup_history(const DeviceStorage& storage, std::string_view dir,
                                                                  std::chrono::system_clock::time_point now,
                                                                  std::uint32_t max_age_days);

}  // namespace scrivanta::platform::device_storage
