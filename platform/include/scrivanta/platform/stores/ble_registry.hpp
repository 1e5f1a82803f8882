#pragma once
// The Bluetooth device registry: which keyboards were admitted on this computer, which ones the
// user forgot (they are refused, even when they reconnect on their own), and which peripheral
// belongs to which keyboard. Kept in ble-devices.json; every change is written at once.
//
// A file found unusable at load is set aside and replaced by an empty, quarantined registry:
// while quarantined, only keyboards the registry still knows, or that the user pairs again
// (clear_forgotten), are admitted. Nothing here clears the quarantine.
//
// Every operation blocks and holds the registry's mutex for its whole duration, file write
// included, so two writes never interleave and the file always holds a state that completed
// operations produced.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/platform/stores/ble_devices.hpp"
#include "scrivanta/runtime/broadcast.hpp"

namespace scrivanta::platform::ble_devices {

// Reading the file gives up after this many rounds of "malformed, then fine again".
inline constexpr int kLoadAttempts = 8;

class BleRegistry {
 public:
  // Creates the folders and reads the file: missing gives an empty registry (nothing written
  // yet); an unusable file is set aside and rebuilt quarantined. Logs the quarantine warning
  // whenever the loaded state is quarantined.
  static std::expected<std::shared_ptr<BleRegistry>, BleDevicesError> load(const ServiceDirs& folders);

  // Records that `serial` was met through `peripheral_id` and answers whether it must be refused
  // (true: disconnect without registering). A failed write is warned and the answer still given.
  bool admit_unknown(std::string_view serial, std::string_view peripheral_id);
  // The user forgets the keyboard. False, and nothing written, when nothing changed.
  std::expected<bool, BleDevicesError> forget_device(std::string_view serial);
  // The keyboard is paired again: no longer forgotten, and under quarantine remembered.
  std::expected<bool, BleDevicesError> clear_forgotten(std::string_view serial);

  bool is_forgotten(std::string_view serial) const;
  // True when the peripheral's cached serial is forgotten; false for a peripheral never seen.
  bool is_peripheral_forgotten(std::string_view peripheral_id) const;
  std::optional<std::string> cached_serial(std::string_view peripheral_id) const;

  // A copy of the current state.
  BleDevicesDoc snapshot() const;

  // The rescan counter: asking for a rescan (or a pairing window) bumps it; the Bluetooth device
  // loop watches it, and at each change clears its backoffs and boosts its scans of the next 70 s.
  // It starts at 0 and lives only in memory. A watcher is woken at least once after every bump and
  // then reads the counter, so several bumps between two looks are one change.
  std::uint64_t rescan_count() const { return rescans_.load(); }
  void bump_rescan();
  runtime::BroadcastReceiver<std::uint64_t> watch_rescans() const { return rescan_wakeups_.subscribe(); }

  BleRegistry(ServiceDirs folders, BleDevicesDoc state) : folders_(std::move(folders)), state_(std::move(state)) {}

 private:
  std::expected<void, BleDevicesError> save_locked() const;
  void persist_locked() const;

  ServiceDirs folders_;
  mutable std::mutex mutex_;
  BleDevicesDoc state_;
  std::atomic<std::uint64_t> rescans_{0};
  runtime::BroadcastSender<std::uint64_t> rescan_wakeups_{4};
};

}  // namespace scrivanta::platform::ble_devices
