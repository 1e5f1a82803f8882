#pragma once
// The method families the service registers at start, in their fixed order. Each family's entry
// point (its own register_family(), or the service's row for a family that needs a part only the
// service has) takes what it needs as parameters and answers what it offers later families, the
// device tasks and the service body, so a family placed before the one that builds what it reads
// does not compile. register_families() calls them in order:
//
//   auto devices = devices::register_family(router, start, ...);  // offers the device manager
//   SCRIVANTA_TRY(known_devices::register_family(router, start, running, devices.manager));
//                                                                 // a failure ends the start
//
// Two things are not passed from family to family: what the start steps read before any family
// (ServiceStart, read by all of them), and the tasks and shutdown steps every family adds to
// (ServiceTasks). The same calls run in manifest mode (against scratch folders); a family that
// must not start outside devices or network in that mode looks at start.manifest_mode.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/focus/manager.hpp"
#include "scrivanta/focus/toast_sink.hpp"
#include "scrivanta/input_router/catalog.hpp"
#include "scrivanta/input_router/identities.hpp"
#include "scrivanta/input_router/router.hpp"
#include "scrivanta/ipc_server/accessibility.hpp"
#include "scrivanta/ipc_server/active_keyboard.hpp"
#include "scrivanta/ipc_server/client_tokens.hpp"
#include "scrivanta/ipc_server/developer.hpp"
#include "scrivanta/ipc_server/event_bus.hpp"
#include "scrivanta/ipc_server/family_start.hpp"
#include "scrivanta/ipc_server/firmware/coordinator.hpp"
#include "scrivanta/ipc_server/input_activity.hpp"
#include "scrivanta/ipc_server/key_action_registry.hpp"
#include "scrivanta/ipc_server/keycap_store.hpp"
#include "scrivanta/ipc_server/known_devices.hpp"
#include "scrivanta/ipc_server/lifecycle.hpp"
#include "scrivanta/ipc_server/macro_methods.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/offline_update/hub.hpp"
#include "scrivanta/ipc_server/parcelon_auth.hpp"
#include "scrivanta/ipc_server/parcelon_notifications.hpp"
#include "scrivanta/ipc_server/preferences_service.hpp"
#include "scrivanta/ipc_server/slot_methods.hpp"
#include "scrivanta/ipc_server/state_doc.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/ipc_server/tallyglass_hub.hpp"
#include "scrivanta/ipc_server/topics_device_changes.hpp"
#include "scrivanta/ipc_server/usb_drive_state.hpp"
#include "scrivanta/platform/os/focused_app.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/stores/ble_registry.hpp"
#include "scrivanta/platform/stores/device_bonds.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/platform/stores/install_id.hpp"
#include "scrivanta/platform/stores/preferences_store.hpp"
#include "scrivanta/plexod/device_tasks/focused_app_tasks.hpp"
#include "scrivanta/plexod/devices/drive_hiding.hpp"
#include "scrivanta/plexod/error.hpp"
#include "scrivanta/plexod/focus_effects.hpp"
#include "scrivanta/plexod/work_gate.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server::parcelon_replica {
class ReplicaService;
}  // namespace scrivanta::ipc_server::parcelon_replica

namespace scrivanta::plexod {

// The developer family's pieces the service wires up.
using ipc_server::developer::DebugFrameChannel;
using ipc_server::developer::DeveloperModeStore;
using ipc_server::developer::kDebugFrameChannelCapacity;
using ipc_server::developer::synthetic_frame;
using ipc_server::developer::synthetic_frame_task;

// The device-operation durations the device, actions, keymap, USB-drive, slots and rollback
// registrations derive their bounds from, in this order.
struct DeviceTimeouts {
  std::chrono::milliseconds quick{5000};
  std::chrono::milliseconds standard{30000};
  std::chrono::milliseconds keymap{30000};
  std::chrono::milliseconds slots{30000};
  std::chrono::milliseconds drafts{367000};
  std::chrono::milliseconds draft_put{140150};
  std::chrono::milliseconds rollback{30000};

  // The seven durations in this order, as the registrations read them.
  ipc_server::dispatcher::DeviceTimeLimits limits() const {
    return {{quick, standard, keymap, slots, drafts, draft_put, rollback}};
  }
};

// What the start steps read before any family, the same for all of them: the part every family
// may read (its folders, the mode, the executor) and what only the service's own rows read.
struct ServiceStart : ipc_server::FamilyStart {
  platform::install_id::Uuid install_id;
  std::shared_ptr<platform::ble_devices::BleRegistry> ble_registry;
  // The registry's rescan count before any client could ask for a rescan. The Bluetooth loop
  // starts after the listeners; a rescan asked for in between still opens its gate.
  std::uint64_t ble_rescans_before_clients = 0;
  platform::preferences::Preferences preferences;
  DeviceTimeouts timeouts;
  runtime::Sender<ipc_server::lifecycle::StopRequest> stop_requests;
};

// What the families leave running.
using ServiceTasks = ipc_server::FamilyTasks;

// What the registered families offer the device tasks, the listeners and the service body.
struct RegisteredService {
  ServiceTasks running;
  std::shared_ptr<device_driver::DeviceManager> device_manager;
  std::shared_ptr<DeveloperModeStore> developer_mode;
  // None in manifest mode, which never reads the keyring.
  std::shared_ptr<platform::device_bonds::DeviceBondStore> device_bonds;
  // The shared application catalog the router and the catalog methods read.
  std::shared_ptr<input_router::catalog::SharedCatalog> catalog;
  std::shared_ptr<ipc_server::active_keyboard::ActiveKeyboardContext> active_keyboard;
  // Whether a keyboard of the keyboard family is known here; the Bluetooth device loop follows it.
  std::shared_ptr<ipc_server::known_devices::KnownDevicesContext> known_devices;
  std::optional<ipc_server::permission::KeyboardKnownFlag> keyboard_known_flag;
  // Written by the outdated-device watcher and the USB device loops.
  ipc_server::state_doc::StartupDocuments startup_documents;
  std::shared_ptr<focus::FocusManager> focus_manager;
  // The one input router, and its device-action queue's receiving end when no device
  // chain-action task took it (the manifest run starts none).
  std::shared_ptr<input_router::router::Router> input_router;
  std::optional<runtime::Receiver<input_router::router::DeviceAction>> device_actions;
  DebugFrameChannel debug_frames{kDebugFrameChannelCapacity};
  std::shared_ptr<ipc_server::keycaps::KeycapStore> keycap_store;
  // The drafting devices' USB-drive choices, the view of them the mount watcher follows and the
  // computer's USB volumes of the drafting devices.
  std::shared_ptr<ipc_server::usb_drive::DriveChoices> usb_drive;
  std::shared_ptr<devices::DriveWatchState> drive_watch_state;
  std::shared_ptr<devices::DriveVolumes> drive_volumes;
  std::shared_ptr<ipc_server::preferences::PreferencesService> preferences_service;
  std::shared_ptr<ipc_server::client_tokens::ClientTokenStore> client_tokens;
  // The slot methods' shared handles, which presence's auto-fill uses, and the slot-list and
  // layer-rules change broadcasts.
  ipc_server::slots::SlotContextHandle slots;
  std::shared_ptr<runtime::BroadcastSender<ipc_server::subscription::SlotsChange>> slot_changes;
  std::shared_ptr<runtime::BroadcastSender<ipc_server::subscription::LayerRulesChange>> layer_rules_changes;
  // Firmware installs and offline updates: the coordinators the lifecycle preparation and the
  // managed stop look at.
  std::shared_ptr<ipc_server::firmware::FirmwareUpdateCoordinator> firmware_installs;
  std::shared_ptr<ipc_server::offline_update::OfflineUpdateHub> offline_updates;
};

// Registers every family after the system family (which builds the router), in order; the first
// failure ends the start.
Result<RegisteredService> register_families(ipc_server::dispatcher::MethodRouter& router, const ServiceStart& start);

// The device tasks that start once the listeners are up (normal mode only), in order.
using StartDeviceTask = std::function<void(const ServiceStart&, RegisteredService&)>;
struct DeviceTaskStart {
  std::string_view task;
  StartDeviceTask start;
};
std::span<const DeviceTaskStart> device_task_table();

}  // namespace scrivanta::plexod
