#pragma once
// The settings sync's entry point: its context over the cloud client, the folders and the owners
// of the six sections, the record, the scheduler on the account notifications, the sign-in
// watcher, and the parcelon.sync.* methods. The manifest run (or a start without a cloud client)
// starts none of it and registers the same routes.

#include <memory>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/focus/manager.hpp"
#include "scrivanta/input_router/catalog.hpp"
#include "scrivanta/input_router/identities.hpp"
#include "scrivanta/ipc_server/family_start.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/parcelon_family.hpp"
#include "scrivanta/ipc_server/parcelon_sync/sync_record.hpp"
#include "scrivanta/ipc_server/preferences_service.hpp"
#include "scrivanta/ipc_server/slot_methods.hpp"
#include "scrivanta/ipc_server/topics_device_changes.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/runtime/broadcast.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

// The owners of the sections the settings sync carries, and the account services it follows.
struct SyncNeeds {
  parcelon::Account& account;
  // The settings replica's sections, none without a replica.
  std::shared_ptr<ReplicaSections> replica;
  std::shared_ptr<parcelon_notifications::NotificationsService> notifications;
  std::shared_ptr<device_driver::DeviceManager> manager;
  std::shared_ptr<platform::device_storage::DeviceStorage> device_storage;
  std::shared_ptr<const input_router::identities::AppIdentities> identities;
  slots::SlotContextHandle slots;
  std::shared_ptr<runtime::BroadcastSender<subscription::LayerRulesChange>> layer_rules_changes;
  std::shared_ptr<preferences::PreferencesService> preferences;
  std::shared_ptr<input_router::catalog::SharedCatalog> catalog;
  std::shared_ptr<scrivanta::focus::FocusManager> focus_manager;
};

void register_family(dispatcher::MethodRouter& router, const FamilyStart& start, FamilyTasks& running,
                     const SyncNeeds& needs);

}  // namespace scrivanta::ipc_server::parcelon_sync
