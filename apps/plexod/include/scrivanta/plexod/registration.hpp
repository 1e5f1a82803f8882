#pragma once
// The method families the service registers at start, in their fixed order, and the shared
// objects they receive. A family joins by adding its row to family_table() (registration.cpp)
// at its place in the order, and the objects it builds for later rows to ServiceContext.
//
//   {"keymap", [](MethodRouter& router, ServiceContext& ctx) -> Result<void> {
//      auto store = ...;                                  // fails the start: return the error
//      register_keymap(router, store, ctx.device_manager, ctx.timeouts);
//      ctx.spawn(keymap_watch_task(...));                 // long-lived tasks of the family
//      return {};
//   }},
//
// The same table runs in manifest mode (against scratch folders); a family that must not start
// outside devices or network in that mode looks at ctx.manifest_mode.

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
#include "scrivanta/ipc_server/firmware/coordinator.hpp"
#include "scrivanta/ipc_server/input_activity.hpp"
#include "scrivanta/ipc_server/key_action_registry.hpp"
#include "scrivanta/ipc_server/keycap_store.hpp"
#include "scrivanta/ipc_server/known_devices.hpp"
#include "scrivanta/ipc_server/lifecycle.hpp"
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
#include "scrivanta/plexod/devices/keep_awake.hpp"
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
using ipc_server::developer::DebugFrameFeed;
using ipc_server::developer::DebugFrameTap;
using ipc_server::developer::DeveloperMethodState;
using ipc_server::developer::DeveloperModeStore;
using ipc_server::developer::EndpointCatalog;
using ipc_server::developer::kDebugFrameChannelCapacity;
using ipc_server::developer::make_endpoint_registry_adapter;
using ipc_server::developer::register_developer_methods;
using ipc_server::developer::register_developer_mode_methods;
using ipc_server::developer::synthetic_frame;
using ipc_server::developer::synthetic_frame_task;
using ipc_server::developer::TraceContextProvider;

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
};

struct ServiceContext {
  platform::ServiceDirs dirs;
  bool manifest_mode = false;
  boost::asio::any_io_executor executor;

  // From the start steps.
  platform::install_id::Uuid install_id;
  std::shared_ptr<platform::ble_devices::BleRegistry> ble_registry;
  platform::preferences::Preferences preferences;
  DeviceTimeouts timeouts;

  // Built by the rows, handed to the later ones and to the device tasks and listeners.
  std::shared_ptr<device_driver::DeviceManager> device_manager;
  // This computer's per-device documents (keymap.json and its history, layer-rules.json): one
  // handle per document for the whole service.
  std::shared_ptr<platform::device_storage::DeviceStorage> device_storage;
  // The one cloud client, the auth event channel and the sign-in service (none in manifest mode).
  std::shared_ptr<parcelon_client::ParcelonClient> parcelon_client;
  std::optional<ipc_server::parcelon::AuthEventSender> auth_events;
  std::shared_ptr<ipc_server::parcelon::AuthService> auth_service;
  // The account notifications service, following the sign-in state (none in manifest mode).
  std::shared_ptr<ipc_server::parcelon_notifications::NotificationsService> notifications;
  std::shared_ptr<ipc_server::parcelon_replica::ReplicaService> replica;
  // The application identity table (read once, never reloaded) and the shared application
  // catalog that the router and the catalog methods read; the catalog's hot reload runs until the
  // shutdown clean-up drops it.
  std::shared_ptr<const input_router::identities::AppIdentities> app_identities;
  std::shared_ptr<input_router::catalog::SharedCatalog> catalog;
  std::shared_ptr<std::optional<input_router::catalog::HotReloadHandle>> catalog_reload =
      std::make_shared<std::optional<input_router::catalog::HotReloadHandle>>();
  // The one input router: writer actions, chain steps, keystrokes and launches reach the desktop
  // through it. Its device-action queue's receiving end waits here for the device chain-action
  // task, which takes it.
  std::shared_ptr<input_router::router::Router> input_router;
  std::optional<runtime::Receiver<input_router::router::DeviceAction>> device_actions;
  // The keyboards' open key-action queues: each keyboard's setup enters its queue here, and
  // macros.run queues its macros through it.
  std::shared_ptr<ipc_server::actions::KeyActionRegistry> key_action_queues =
      ipc_server::actions::KeyActionRegistry::create();
  // The device family's one subscription registry: devices.subscribe and the key streams.
  ipc_server::subscription::RegistryHandle device_subscriptions;
  std::shared_ptr<DeveloperModeStore> developer_mode;
  std::shared_ptr<platform::device_bonds::DeviceBondStore> device_bonds;
  // The active keyboard: the choice, the keyboard the rule picks and its methods' state; the
  // device actions address the keyboard it names.
  std::shared_ptr<ipc_server::active_keyboard::ActiveKeyboardContext> active_keyboard;
  // Whether a keyboard of the keyboard family is known here: the known-devices family holds the
  // writer, the accessibility watcher and the Bluetooth device loop follow this flag.
  std::shared_ptr<ipc_server::known_devices::KnownDevicesContext> known_devices;
  std::optional<ipc_server::permission::KeyboardKnownFlag> keyboard_known_flag;
  // Written by the outdated-device watcher and the USB device loops.
  ipc_server::state_doc::StartupDocuments startup_documents;
  // Published by the device-event tasks and system.toast.show.
  ipc_server::event_bus::EventBus toasts =
      ipc_server::event_bus::EventBus::create(ipc_server::event_bus::kEventBusCapacity);
  std::shared_ptr<ipc_server::input_activity::InputActivityClock> input_activity;
  // The slot-list and layer-rules change broadcasts (64 each) their owners publish on.
  std::shared_ptr<runtime::BroadcastSender<ipc_server::subscription::SlotsChange>> slot_changes;
  std::shared_ptr<runtime::BroadcastSender<ipc_server::subscription::LayerRulesChange>> layer_rules_changes;
  // The slot methods' shared handles (the slot service over the devices' slot-profiles.json, the
  // device manager, the keymap parts of the OS-profile transaction); presence's auto-fill uses them.
  ipc_server::slots::SlotContextHandle slots;
  // The focused application, which the layer auto-switch follows, and the cache of it that the
  // per-device work reads.
  std::shared_ptr<platform::focused_app::FocusedAppWatcher> focused_apps;
  std::shared_ptr<device_tasks::FocusedAppCache> focused_app_cache;
  DebugFrameChannel debug_frames{kDebugFrameChannelCapacity};
  std::shared_ptr<EndpointCatalog> endpoint_registry;
  std::shared_ptr<ipc_server::client_tokens::ClientTokenStore> client_tokens;
  // The keycap profiles in the devices' identity files: device.keycaps.* and keymap.get read them.
  std::shared_ptr<ipc_server::keycaps::KeycapStore> keycap_store;
  // Firmware installs and offline updates: the coordinators the lifecycle preparation and the
  // managed stop look at. The firmware row builds the firmware one (its claim releases run on
  // the service's executor); the offline-update row builds the offline-update hub.
  std::shared_ptr<ipc_server::firmware::FirmwareUpdateCoordinator> firmware_installs;
  std::shared_ptr<ipc_server::offline_update::OfflineUpdateHub> offline_updates;
  // The computer's USB volumes of the drafting devices, the hider the USB-drive state ejects a
  // drive with before hiding it, and the USB-drive state the mount watcher follows (set by the
  // USB-drive row; without it the watcher only tracks mount paths).
  std::shared_ptr<devices::DriveVolumes> drive_volumes = devices::system_drive_volumes();
  std::shared_ptr<devices::DriveHider> drive_hider = std::make_shared<devices::DriveHider>(drive_volumes);
  std::shared_ptr<devices::DriveWatchState> drive_watch_state;
  // Keeps the computer awake while a drafting device's offline update runs: the factory the
  // offline-update orchestration takes.
  std::shared_ptr<const devices::KeepAwakeFactory> keep_awake =
      std::make_shared<const devices::KeepAwakeFactory>(devices::keep_awake_factory());
  runtime::Sender<ipc_server::lifecycle::StopRequest> stop_requests;
  // The drafting devices' USB-drive choices: device.usbDrive.*, the mount watcher and the drafting
  // sessions share them.
  std::shared_ptr<ipc_server::usb_drive::DriveChoices> usb_drive;
  // The preferences document over preferences.json; the settings sync's telemetry section uses it.
  std::shared_ptr<ipc_server::preferences::PreferencesService> preferences_service;

  // Blocking work of the shutdown clean-up that families add (turning do-not-disturb off, ...),
  // run in order on the blocking pool before the service's files are removed.
  std::vector<std::function<void()>> shutdown_steps;
  // Started by the rows; they run until the runtime ends.
  std::vector<runtime::AbortHandle> tasks;
  // The word-count hub: the device bridge and the Tallyglass actions publish into it.
  std::shared_ptr<ipc_server::tallyglass::TallyglassHub> tallyglass_hub;
  // The keyboard side of the focus profiles (timer and Tallyglass reset), for the focus manager.
  std::shared_ptr<focus_effects::FocusDeviceEffects> focus_device_effects;
  // The one focus manager (focus-profiles.json, the session and the desktop's do-not-disturb) and
  // the warning toasts the focus subsystem shows; the focus family and the stop clean-up use them.
  std::shared_ptr<focus::FocusManager> focus_manager;
  focus::SharedToastSink focus_toasts;

  template <typename T>
  void spawn(boost::asio::awaitable<T> task) {
    auto handle = runtime::spawn(executor, std::move(task));
    tasks.push_back(handle.abort_handle());
    std::move(handle).detach();
  }
};

using RegisterFamily = std::function<Result<void>(ipc_server::dispatcher::MethodRouter&, ServiceContext&)>;

struct FamilyRegistration {
  std::string_view family;
  RegisterFamily run;
};

// The rows after the system family (which builds the router), in registration order.
std::span<const FamilyRegistration> family_table();

// Runs every row in order; the first failure ends the start.
Result<void> register_families(ipc_server::dispatcher::MethodRouter& router, ServiceContext& context);

// The device tasks that start once the registry is complete (normal mode only), in order.
using StartDeviceTask = std::function<void(ServiceContext&)>;
struct DeviceTaskStart {
  std::string_view task;
  StartDeviceTask start;
};
std::span<const DeviceTaskStart> device_task_table();

}  // namespace scrivanta::plexod
