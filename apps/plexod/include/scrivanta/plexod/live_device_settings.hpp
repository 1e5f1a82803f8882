#pragma once
// The live settings the rollback methods read and write: what a keyboard and this computer hold
// for it now (its keymap as the device manager has it, and its slot profiles), and the way back to
// a snapshot (the keymap transaction of rollback_keymap.hpp).
//
//   auto live = LiveDeviceSettings::create({manager, device_storage, slot_profiles, executor});
//   auto now = co_await live->current("korrin:KB-1");      // keymap (or none) + slot-profiles text
//
// Both operations address the device id they are given: the keymap of the first registered of
// that id and "korrin:<id>", the slot profiles of the id itself. Neither ever rebuilds an id from
// a storage key, which several ids may share.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/rollback_methods.hpp"
#include "scrivanta/ipc_server/slot_profiles_store.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"

namespace scrivanta::plexod::rollback {

inline constexpr std::string_view kLiveTarget = "scrivanta_plexod::rollback";

// The id in keyboard form: unchanged when it begins with "korrin:", else with "korrin:" in front.
std::string keyboard_form(std::string_view device_id);

// The slot profiles as a snapshot carries them: {"schema_version": 1, "data": {"slots": [...]}}
// with two-space indentation, each slot's members in the order slot_index, host_name (null when
// none), os_profile.
std::string slot_profiles_text(const platform::slot_records::StoredSlotProfiles& profiles);

struct LiveDeviceSettingsParts {
  std::shared_ptr<device_driver::DeviceManager> manager;
  // This computer's keymap copies, which a restored keymap is saved into.
  std::shared_ptr<platform::device_storage::DeviceStorage> storage;
  std::shared_ptr<ipc_server::slots::SlotProfilesStore> slot_profiles;
  // Where the keymap transactions run.
  boost::asio::any_io_executor executor;
};

class LiveDeviceSettings final : public ipc_server::rollback::LiveSettings {
 public:
  static std::shared_ptr<LiveDeviceSettings> create(LiveDeviceSettingsParts parts);

  // The keymap is read under the keyboard's keymap lock (at most 30 s) from the manager's cache,
  // or from the keyboard and then cached; a read that fails or does not get the lock warns "live
  // keymap read failed" and the snapshot goes on without a keymap, as it does, silently, for a
  // keyboard that is not registered. Fails only when the slot profiles cannot be read: "read
  // slot-profiles.json for <device_id>: <error>". Writes no file.
  boost::asio::awaitable<std::expected<platform::FullDeviceSettings, ipc_server::rollback::RestoreError>> current(
      std::string device_id) override;
  // The snapshot's keymap to the registered keyboard (and this computer's copy) in one keymap
  // transaction, then its slot profiles; for a keyboard that is not registered only the slot
  // profiles.
  boost::asio::awaitable<std::expected<void, ipc_server::rollback::RestoreError>> apply(
      std::string device_id, platform::FullDeviceSettings snapshot) override;

 private:
  explicit LiveDeviceSettings(LiveDeviceSettingsParts parts) : parts_(std::move(parts)) {}
  // The first registered of the id and its keyboard form; empty when neither is.
  boost::asio::awaitable<std::string> live_id(const std::string& device_id) const;

  LiveDeviceSettingsParts parts_;
};

}  // namespace scrivanta::plexod::rollback
