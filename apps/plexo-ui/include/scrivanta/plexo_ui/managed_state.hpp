#pragma once
// The application's managed state: values created once at set-up and looked up by type for the
// life of the process.
//
//   state.manage(std::make_shared<KeyboardKnownFlag>());
//   if (auto flag = state.find<KeyboardKnownFlag>()) flag->value.load();

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>

#include "scrivanta/platform/paths.hpp"
#include "scrivanta/plexo_ui/app_updater.hpp"
#include "scrivanta/plexo_ui/crash_reporting.hpp"
#include "scrivanta/plexo_ui/hotkeys.hpp"

namespace scrivanta::plexo_ui {

// The per-user folders, the install id and the crash-report client, from the start of the process.
struct AppState {
  platform::ServiceDirs dirs;
  std::string install_id;
  std::shared_ptr<const CrashReportClient> crash_reports;
};

// The application update the last check found, taken by its install command; the mutex is held
// only while the slot's content is swapped.
struct PendingAppUpdate {
  std::mutex mutex;
  std::optional<updater::FoundUpdate> update;
};

using HotkeyOutcomeList = hotkeys::HotkeyOutcomeList;

// A keyboard is known on this computer (written by the preferences follower).
struct KeyboardKnownFlag {
  std::atomic<bool> value{false};
};

// The follower of the service's preferences and known devices: not connected, nothing known at
// first.
struct PreferencesBridge {
  std::atomic<bool> connected{false};
};

class ManagedState {
 public:
  // The first value of a type stays; a second one is ignored (false).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
  }
  template <class T>
  std::shared_ptr<T> find() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

// Whether a keyboard is known: false while the flag is not managed yet (the first hotkey pass at
// set-up runs before it exists).
bool keyboard_known(const ManagedState& state);

}  // namespace scrivanta::plexo_ui
