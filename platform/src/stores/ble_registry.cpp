/*
 * Keeps track of which Bluetooth keyboards are remembered, forgotten or held back by quarantine,
 * and mirrors that state to a JSON file. Loading reads the file or, when it cannot be parsed, sets
 * it aside and starts in quarantine. From then on answers come from memory: the methods that read
 * or change the state lock mutex_, and the helpers ending in _locked rely on that. admit_unknown
 * carries on when a save fails, while forget_device and clear_forgotten return the error.
 */
#include "scrivanta/platform/stores/ble_registry.hpp"

#include <algorithm>

#include "scrivanta/platform/clock.hpp"
#include "scrivanta/platform/documents/atomic_write.hpp"
#include "scrivanta/platform/documents/set_aside.hpp"
#include "scrivanta/platform/documents/sibling_lock.hpp"
#include "scrivanta/platform/documents/versioned.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::platform::ble_devices {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "scrivanta_platform::ble_devices";

std::filesystem::path registry_path(const ServiceDirs& folders) { return folders.config / kFileName; }

// Both helpers wrap the same IoError; this one marks it as a failure to prepare the folders, the
// next as a failure on the registry file.
BleDevicesError paths_error(IoError e) { return BleDevicesError(PathsError(SystemError(std::move(e)))); }
BleDevicesError io_error(IoError e) { return BleDevicesError(SystemError(std::move(e))); }

std::expected<void, BleDevicesError> create_folders(const ServiceDirs& folders) {
  if (auto made = folders.create_all(); !made) return std::unexpected(paths_error(made.error()));
  return {};
}

}  // namespace

std::expected<std::shared_ptr<BleRegistry>, BleDevicesError> BleRegistry::load(const ServiceDirs& folders) {
  SCRIVANTA_TRY(create_folders(folders));
  const fs::path path = registry_path(folders);

  // The rebuilt registry starts in quarantine because the list of forgotten devices was lost with
  // the old file; admitting unknown keyboards freely could let a forgotten one back in. The flag
  // is part of the written text, so it survives a restart.
  BleDevicesDoc replacement;
  replacement.quarantine = true;
  auto replacement_text = replacement.write_pretty_json();
  if (!replacement_text)
    return std::unexpected(BleDevicesError(BleDevicesError::Malformed{JsonError(replacement_text.error().text())}));

  std::optional<BleDevicesDoc> state;
  // Each round ends with a state, an error, or neither when the file changed between the two
  // reads. The limit on rounds keeps a file that changes all the time from holding up the start
  // for ever.
  for (int attempt = 0; attempt < kLoadAttempts && !state; ++attempt) {
    RegistryRead read = read_registry_text(path);
    // An I/O error is returned and not treated as damage, because the file may be intact and must
    // not be replaced by an empty one.
    if (auto* io = std::get_if<IoError>(&read)) return std::unexpected(io_error(std::move(*io)));
    if (std::holds_alternative<RegistryMissing>(read)) {
      state = BleDevicesDoc{};  // the first change writes the file
      break;
    }
    if (auto* doc = std::get_if<BleDevicesDoc>(&read)) {
      state = std::move(*doc);
      break;
    }
    // Unusable: look again under the lock, so that only one process rebuilds it.
    auto lock = lock_sibling(path);
    if (!lock) return std::unexpected(io_error(lock.error()));
    // The first read was made without the lock, so another process may have rebuilt the file
    // since. Acting on that stale result would set aside a good file.
    RegistryRead again = read_registry_text(path);
    if (auto* io = std::get_if<IoError>(&again)) return std::unexpected(io_error(std::move(*io)));
    if (auto* malformed = std::get_if<RegistryMalformed>(&again)) {
      if (auto aside = set_aside_and_rebuild(path, malformed->error.text(), *replacement_text); !aside) {
        return std::unexpected(io_error(aside.error()));
      }
      state = replacement;
    }
    // Missing or readable again: someone else changed it; the next round reads it.
  }
  if (!state) {
    return std::unexpected(
        io_error(IoError::custom(IoErrorKind::Other, path_text(path) + " kept changing while being read")));
  }
  if (state->quarantine) {
    log_event(LogLevel::Warn, kLogTarget,
              "Bluetooth keyboards are quarantined: re-pair each one once to allow it again");
  }
  return std::make_shared<BleRegistry>(folders, std::move(*state));
}

// The caller holds mutex_. The document is written whole, so each save also carries changes that
// an earlier failed save left in memory.
std::expected<void, BleDevicesError> BleRegistry::save_locked() const {
  SCRIVANTA_TRY(create_folders(folders_));
  // A newer build's file keeps what this build would drop: the change stays in memory instead.
  if (auto newer = persistence::refuse_newer_document(registry_path(folders_), ble_devices::kSchemaVersion); !newer) {
    return std::unexpected(io_error(IoError::custom(IoErrorKind::Other, newer.error().display())));
  }
  auto text = state_.write_pretty_json();
  if (!text) return std::unexpected(BleDevicesError(BleDevicesError::Malformed{JsonError(text.error().text())}));
  if (auto written = write_atomically(registry_path(folders_), *text, FileVisibility::Private); !written) {
    return std::unexpected(io_error(written.error()));
  }
  return {};
}

// For callers whose answer must not depend on the disk: a failed save is logged and the change
// stays in memory.
void BleRegistry::persist_locked() const {
  if (auto saved = save_locked(); !saved) {
    log_event(LogLevel::Warn, kLogTarget, "could not persist ble-devices state; keeping in-memory",
              {{"error", saved.error().display()}});
  }
}

// Returns true when the device is refused and false when it is admitted. The forgotten list is
// checked before quarantine, so a serial on it is refused even if it is also remembered.
bool BleRegistry::admit_unknown(std::string_view serial, std::string_view peripheral_id) {
  std::lock_guard lock(mutex_);
  const std::string key(serial);
  // Recorded before the decision, so a refused device's peripheral id can be traced to its serial
  // by is_peripheral_forgotten.
  state_.peripheral_cache.insert_or_assign(std::string(peripheral_id), key);
  if (state_.forgotten.contains(key)) {
    persist_locked();
    return true;
  }
  if (state_.quarantine && !state_.remembered.contains(key)) {
    log_event(LogLevel::Warn, kLogTarget,
              "ble-devices quarantine: refusing to auto-admit an unknown keyboard (corrupt registry \u2014 re-pair to "
              "allow it)",
              {{"serial", key}});
    persist_locked();
    return true;
  }
  RememberedBleDevice& entry = state_.remembered[key];
  auto& ids = entry.peripheral_ids;
  // One keyboard can show up under several peripheral ids; each is listed once, in the order first
  // seen.
  if (std::find(ids.begin(), ids.end(), peripheral_id) == ids.end()) ids.emplace_back(peripheral_id);
  entry.last_seen = time::now_rfc3339();
  persist_locked();
  return false;
}

std::expected<bool, BleDevicesError> BleRegistry::forget_device(std::string_view serial) {
  std::lock_guard lock(mutex_);
  const std::string key(serial);
  // Both changes are made before the test below. A serial that was never seen is still added to
  // the forgotten list and returns true; false means it was already forgotten and not remembered.
  const bool was_remembered = state_.remembered.erase(key) > 0;
  const bool newly_forgotten = state_.forgotten.insert(key).second;
  if (!was_remembered && !newly_forgotten) return false;
  // The cache entries that point at the serial stay, so its peripherals are still recognised.
  SCRIVANTA_TRY(save_locked());
  return true;
}

std::expected<bool, BleDevicesError> BleRegistry::clear_forgotten(std::string_view serial) {
  std::lock_guard lock(mutex_);
  const std::string key(serial);
  bool changed = state_.forgotten.erase(key) > 0;
  // In quarantine, taking a serial off the forgotten list is not enough, as admit_unknown would
  // still refuse it. The empty remembered entry lets it through, and its ids are filled in on the
  // next admission.
  if (state_.quarantine && !state_.remembered.contains(key)) {
    state_.remembered.emplace(key, RememberedBleDevice{});
    changed = true;
  }
  if (!changed) return false;
  SCRIVANTA_TRY(save_locked());
  return true;
}

bool BleRegistry::is_forgotten(std::string_view serial) const {
  std::lock_guard lock(mutex_);
  return state_.forgotten.contains(std::string(serial));
}

bool BleRegistry::is_peripheral_forgotten(std::string_view peripheral_id) const {
  std::lock_guard lock(mutex_);
  auto it = state_.peripheral_cache.find(std::string(peripheral_id));
  // A peripheral id with no cached serial counts as not forgotten.
  return it != state_.peripheral_cache.end() && state_.forgotten.contains(it->second);
}

std::optional<std::string> BleRegistry::cached_serial(std::string_view peripheral_id) const {
  std::lock_guard lock(mutex_);
  auto it = state_.peripheral_cache.find(std::string(peripheral_id));
  if (it == state_.peripheral_cache.end()) return std::nullopt;
  return it->second;
}

void BleRegistry::bump_rescan() {
  // fetch_add returns the old value, so adding one gives the number this call produced: with the
  // counter at 4, two simultaneous calls send 5 and 6, each once.
  const std::uint64_t now = rescans_.fetch_add(1) + 1;
  (void)rescan_wakeups_.send(now);
}

BleDevicesDoc BleRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  // The copy is made while the lock is held, so the caller gets one consistent state that later
  // changes do not touch.
  return state_;
}

}  // namespace scrivanta::platform::ble_devices
