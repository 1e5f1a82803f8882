/*
 * Turns device ids into folder names under root/devices, builds the paths of the files kept there,
 * and hands out shared document objects for them. The path functions check the folder name again
 * before joining it, and the document getters use the resulting path as a cache key. Each cache is
 * used under a mutex, so callers asking for the same path share one object. Folder listing and
 * timestamp formatting stand apart from that flow.
 */
#include "scrivanta/platform/stores/device_storage.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "scrivanta/platform/paths.hpp"
#include "scrivanta/runtime/try.hpp"
#include "utf8_text.hpp"

namespace scrivanta::platform::device_storage {

namespace fs = std::filesystem;

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

DeviceStoreError invalid(std::string_view name) {
  return DeviceStoreError(DeviceStoreError::InvalidSerial{std::string(name)});
}

// 64-bit FNV-1a: each byte is xored in before the multiply, and the product wraps modulo 2^64. The
// result becomes part of folder names, so a different hash would make existing devices resolve to
// other folders.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Takes the text after the last colon: "usb:AB12" gives "AB12", an id without a colon is returned
// whole, and one ending in a colon gives an empty view.
std::string_view id_suffix(std::string_view id) {
  auto colon = id.rfind(':');
  return colon == std::string_view::npos ? id : id.substr(colon + 1);
}

// An empty relative part yields the device folder itself, with a trailing separator.
std::expected<fs::path, DeviceStoreError> in_device_dir(const fs::path& root, std::string_view dir,
                                                        const fs::path& relative) {
  SCRIVANTA_TRY(validate_serial(dir));
  const fs::path devices = root / "devices";
  fs::path result = devices / std::string(dir) / relative;
  // The name is checked above; this second look guards the join itself, so that no later change
  // to the rules can let a name climb out of the devices folder.
  if (!path_is_inside(result.lexically_normal().native(), devices.lexically_normal().native()) ||
      result.lexically_normal() == devices.lexically_normal())
    return std::unexpected(invalid(dir));
  return result;
}

DeviceStoreError listing_error(const fs::path& devices, int errnum) {
  return DeviceStoreError(DeviceStoreError::Persistence{
      MigrationError(MigrationError::Io{devices, SystemError(IoError::from_errno(errnum))})});
}

}  // namespace

std::expected<void, DeviceStoreError> validate_serial(std::string_view name) {
  if (name.empty() || name.size() > kMaxDirNameLength || !std::all_of(name.begin(), name.end(), is_name_char))
    return std::unexpected(invalid(name));
  return {};
}

// A suffix that is already a valid name is used unchanged, so "usb:AB12" becomes "AB12". For
// "usb:a b" the space is dropped and the name is "ab-" plus 16 hex digits. The hash covers the
// whole original id, which keeps apart ids whose suffixes clean to the same text.
std::string device_dir_name(std::string_view device_id) {
  std::string_view suffix = id_suffix(device_id);
  if (validate_serial(suffix)) return std::string(suffix);
  std::string kept;
  for (char c : suffix) {
    if (kept.size() == kMaxCleanedLength) break;
    if (is_name_char(c)) kept.push_back(c);
  }
  if (kept.empty()) kept = "dev";
  return fmt::format("{}-{:016x}", kept, fnv1a64(device_id));
}

// Refuses ids that device_dir_name alone would accept: a suffix of ".." would be cleaned to
// nothing there and come back as "dev-" plus a hash. The explicit length 3 is needed so that the
// NUL byte belongs to the searched set.
std::expected<std::string, DeviceStoreError> checked_device_dir_name(std::string_view device_id) {
  std::string_view suffix = id_suffix(device_id);
  if (device_id.empty() || suffix.empty() || suffix == "." || suffix == ".." ||
      device_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return std::unexpected(invalid(device_id));
  return device_dir_name(device_id);
}

std::expected<fs::path, DeviceStoreError> device_dir_path(const fs::path& root, std::string_view dir) {
  return in_device_dir(root, dir, fs::path());
}
std::expected<fs::path, DeviceStoreError> keymap_path(const fs::path& root, std::string_view dir) {
  return in_device_dir(root, dir, "keymap.json");
}
std::expected<fs::path, DeviceStoreError> keymap_history_path(const fs::path& root, std::string_view dir) {
  return in_device_dir(root, dir, fs::path("history") / "keymap.jsonl");
}
std::expected<fs::path, DeviceStoreError> layer_rules_path(const fs::path& root, std::string_view dir) {
  return in_device_dir(root, dir, "layer-rules.json");
}
std::expected<fs::path, DeviceStoreError> identity_path(const fs::path& root, std::string_view dir) {
  return in_device_dir(root, dir, "identity.json");
}
std::expected<fs::path, DeviceStoreError> slot_profiles_path(const fs::path& root, std::string_view dir) {
  return in_device_dir(root, dir, "slot-profiles.json");
}

// Names are returned as found, without validate_serial, so a listed folder can still be refused by
// the path functions. A missing devices folder gives an empty list.
std::expected<std::vector<std::string>, DeviceStoreError> list_device_dirs(const fs::path& root) {
  const fs::path devices = root / "devices";
  struct stat st {};
  if (::stat(devices.c_str(), &st) != 0) return std::vector<std::string>{};
  DIR* dir = ::opendir(devices.c_str());
  if (!dir) return std::unexpected(listing_error(devices, errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it has
    // to be cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      // Saved first because closedir may overwrite errno.
      int err = errno;
      ::closedir(dir);
      if (err != 0) return std::unexpected(listing_error(devices, err));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat est {};
    // Symbolic links are not followed, so a link to a folder is left out by the S_ISDIR test
    // below. An entry that can't be examined, for instance because it has just vanished, is
    // skipped without failing the listing.
    if (::fstatat(::dirfd(dir), entry->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(est.st_mode) || !utf8::is_valid(name)) continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Formats milliseconds since 1970-01-01 as UTC. For 0, z is 719468, era 4, doe 135080, yoe 369 and
// doy 306; mp is then 10, giving day 1, month 1 and year 1969, which the January step raises to
// 1970.
std::string iso8601_from_millis(std::uint64_t millis) {
  const std::uint64_t days = millis / 86'400'000ull;
  const std::uint64_t rest = millis % 86'400'000ull;
  // Civil date from a day count, by 400-year eras of 146097 days.
  const std::uint64_t z = days + 719'468;
  const std::uint64_t era = z / 146'097;
  const std::uint64_t doe = z - era * 146'097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  std::uint64_t year = yoe + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, rest / 3'600'000,
                     rest / 60'000 % 60, rest / 1000 % 60, rest % 1000);
}

// The map holds a shared pointer to each document, so an entry lives until the process ends and
// later calls for an equal path return the same object.
std::shared_ptr<IdentityDocument> identity_document(const fs::path& path) {
  static std::mutex mutex;
  static std::map<fs::path, std::shared_ptr<IdentityDocument>> documents;  // compared component by component
  std::lock_guard lock(mutex);
  auto& slot = documents[path];
  if (!slot)
    slot = IdentityDocument::create(
        {.path = path}, [](const persistence::DocumentContext& c) { return read_identity(c.path); },
        [](const persistence::DocumentContext& c, const DeviceIdentityDoc& doc) {
          return write_identity(c.path, doc);
        });
  return slot;
}

std::expected<std::shared_ptr<KeymapDocument>, DeviceStoreError> DeviceStorage::keymap_document(std::string_view dir) {
  // Both paths are resolved before the lock is taken, so a refused name returns without touching
  // the cache.
  auto path = SCRIVANTA_TRY(keymap_path(root_, dir));
  auto history = SCRIVANTA_TRY(keymap_history_path(root_, dir));
  std::lock_guard lock(mutex_);
  auto& slot = keymaps_[path];
  if (!slot) {
    persistence::DocumentContext context{.path = path, .history_path = history, .migrations = {}};
    // A factory supplied in make_keymap_ takes the place of the default one; either runs under the
    // lock, so two threads can't both create the document for one path.
    slot = make_keymap_ ? make_keymap_(std::move(context), clock_) : make_keymap_document(std::move(context), clock_);
  }
  return slot;
}

std::expected<std::shared_ptr<LayerRulesStoredDocument>, DeviceStoreError> DeviceStorage::layer_rules_document(
    std::string_view dir) {
  auto path = SCRIVANTA_TRY(layer_rules_path(root_, dir));
  std::lock_guard lock(mutex_);
  auto& slot = layer_rules_[path];
  if (!slot)
    slot = LayerRulesStoredDocument::create(
        {.path = path},
        [](const persistence::DocumentContext& c) -> std::expected<std::optional<LayerRulesDocument>, MigrationError> {
          auto read = SCRIVANTA_TRY(read_layer_rules(c.path, c.migrations));
          // An absent rules file stays an empty optional; otherwise only the data part of the read
          // result is passed on.
          if (!read) return std::nullopt;
          return std::move(read->data);
        },
        [](const persistence::DocumentContext& c, const LayerRulesDocument& doc) {
          return write_layer_rules(c.path, doc);
        },
        clock_);
  return slot;
}

}  // namespace scrivanta::platform::device_storage
