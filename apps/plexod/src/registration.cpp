#include "scrivanta/plexod/registration.hpp"

#include <chrono>
#include <cstdlib>
#include <string>

#include "scrivanta/ipc_server/accessibility_family.hpp"
#include "scrivanta/ipc_server/active_keyboard_family.hpp"
#include "scrivanta/ipc_server/catalog_methods.hpp"
#include "scrivanta/ipc_server/developer_family.hpp"
#include "scrivanta/ipc_server/device_actions.hpp"
#include "scrivanta/ipc_server/device_streams.hpp"
#include "scrivanta/ipc_server/devices_family.hpp"
#include "scrivanta/ipc_server/diagnostics.hpp"
#include "scrivanta/ipc_server/documents_family.hpp"
#include "scrivanta/ipc_server/firmware/firmware_family.hpp"
#include "scrivanta/ipc_server/focus_family.hpp"
#include "scrivanta/ipc_server/keycaps_family.hpp"
#include "scrivanta/ipc_server/keymap_family.hpp"
#include "scrivanta/ipc_server/known_devices_family.hpp"
#include "scrivanta/ipc_server/layer_rules_family.hpp"
#include "scrivanta/ipc_server/macro_run.hpp"
#include "scrivanta/ipc_server/offline_update/offline_telemetry.hpp"
#include "scrivanta/ipc_server/offline_update/offline_update_methods.hpp"
#include "scrivanta/ipc_server/parcelon_family.hpp"
#include "scrivanta/ipc_server/parcelon_replica/replica_family.hpp"
#include "scrivanta/ipc_server/parcelon_replica/replica_methods.hpp"
#include "scrivanta/ipc_server/parcelon_sync/sync_family.hpp"
#include "scrivanta/ipc_server/preferences_family.hpp"
#include "scrivanta/ipc_server/slots_family.hpp"
#include "scrivanta/ipc_server/tallyglass_family.hpp"
#include "scrivanta/ipc_server/toast_family.hpp"
#include "scrivanta/ipc_server/topics_devices.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/platform/stores/active_keyboard.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/platform/stores/keymap_history.hpp"
#include "scrivanta/platform/stores/preferences_store.hpp"
#include "scrivanta/plexod/catalog_loader.hpp"
#include "scrivanta/plexod/device_chain_actions.hpp"
#include "scrivanta/plexod/device_tasks/attach_sync.hpp"
#include "scrivanta/plexod/device_tasks/aux_buttons.hpp"
#include "scrivanta/plexod/device_tasks/focused_app_tasks.hpp"
#include "scrivanta/plexod/device_tasks/snapshot_refresh.hpp"
#include "scrivanta/plexod/device_tasks/supervisor.hpp"
#include "scrivanta/plexod/devices/ble_loop.hpp"
#include "scrivanta/plexod/devices/dev_keyboard.hpp"
#include "scrivanta/plexod/devices/greeting.hpp"
#include "scrivanta/plexod/devices/outdated_watch.hpp"
#include "scrivanta/plexod/devices/presence.hpp"
#include "scrivanta/plexod/devices/usb_drive_port.hpp"
#include "scrivanta/plexod/devices/usb_loop.hpp"
#include "scrivanta/plexod/devices/usb_loop_supervisor.hpp"
#include "scrivanta/plexod/focus_manager_effects.hpp"
#include "scrivanta/plexod/live_device_settings.hpp"
#include "scrivanta/plexod/release_server.hpp"
#include "scrivanta/plexod/service.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/try.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/http_downloader.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/offline_updater.hpp"

namespace scrivanta::plexod {
namespace {

using ipc_server::dispatcher::MethodRouter;
constexpr std::string_view kTarget = "scrivanta_plexod";
constexpr std::uint32_t kBackupRetentionDays = 30;

using platform::couldnt_load;

using AppIdentitiesHandle = std::shared_ptr<const input_router::identities::AppIdentities>;

// The app identity table, read once for the whole service. The manifest run reads no catalog
// folder and gets the empty table.
AppIdentitiesHandle read_app_identities(const ServiceStart& start) {
  return start.manifest_mode ? std::make_shared<const input_router::identities::AppIdentities>()
                             : load_app_identities(CatalogSearch::from_process());
}

// apps.list: the installed desktop entries. The identity table it canonicalises window classes
// with is shared by the catalog methods and the router.
void apps_list_family(MethodRouter& router, AppIdentitiesHandle identities) {
  ipc_server::dispatcher::register_apps_list(
      router, std::make_shared<const ipc_server::catalog::IdentityTable>(std::move(identities)));
}

// catalog.list, catalog.getApp and catalog.set over the shared catalog, loaded here with the
// user's overrides; an overrides file that cannot be read stops the start. The manifest needs no
// catalog: it gets an empty one that reads and writes nothing. The catalog's hot reload runs
// until the shutdown clean-up drops it.
Result<std::shared_ptr<input_router::catalog::SharedCatalog>> catalog_family(MethodRouter& router,
                                                                             const ServiceStart& start,
                                                                             ServiceTasks& running,
                                                                             AppIdentitiesHandle identities) {
  namespace ic = input_router::catalog;
  std::shared_ptr<ic::SharedCatalog> catalog;
  if (start.manifest_mode) {
    catalog = std::make_shared<ic::SharedCatalog>(ic::Catalog(ic::AppOs::linux, ic::CatalogApp::empty_default(), {}));
  } else {
    const std::filesystem::path overrides = start.dirs.config / "app-catalog-overrides.json";
    auto loaded = load_catalog(CatalogSearch::from_process(), overrides);
    if (!loaded) return std::unexpected(Error::message(loaded.error().display()).context(couldnt_load(overrides)));
    catalog = std::move(loaded->catalog);
    if (loaded->hot_reload) {
      auto reload = std::make_shared<std::optional<ic::HotReloadHandle>>(std::move(*loaded->hot_reload));
      // Dropping the handle stops the watch and joins the reload thread.
      running.shutdown_steps.push_back([reload] { reload->reset(); });
    }
  }
  ipc_server::dispatcher::register_catalog(
      router, std::make_shared<ipc_server::catalog::CatalogMethods>(catalog),
      std::make_shared<const ipc_server::catalog::IdentityTable>(std::move(identities)));
  return catalog;
}

// The bond store reads the keyring, which the manifest never needs: manifest mode leaves it closed.
// Its first keyring read begins once the listeners are up (or at the first bond a device asks
// for, if that comes earlier), and the bond operations wait for it.
Result<std::shared_ptr<platform::device_bonds::DeviceBondStore>> device_bonds_family(const ServiceStart& start,
                                                                                     ServiceTasks& running) {
  if (start.manifest_mode) return nullptr;
  namespace bonds = platform::device_bonds;
  bonds::BondStoreOptions options;
  options.first_read = bonds::FirstKeyRead::deferred;
  auto store = bonds::DeviceBondStore::open_with_options(start.dirs, std::move(options));
  if (!store) {
    return std::unexpected(
        Error::from_source(store.error()).context(couldnt_load(start.dirs.config / bonds::kFileName)));
  }
  running.after_listeners.push_back([store = *store] { store->start_keyring_read(); });
  return std::move(*store);
}

// With SCRIVANTA_FAKE_DEVICE set (to any value, the empty one too) the developer keyboard joins
// the device manager; the manifest never has it.
void developer_keyboard_family(const ServiceStart& start, ServiceTasks& running,
                               const std::shared_ptr<device_driver::DeviceManager>& manager) {
  if (start.manifest_mode) return;
  const bool enabled = std::getenv(std::string(devices::kFakeDeviceVariable).c_str()) != nullptr;
  if (enabled) running.spawn(devices::register_dev_keyboard(manager, enabled));
}

// The focused-application watcher, holding the unknown application until it is started: the
// start waits for a keyboard of the keyboard family to be known here, as nothing follows the
// application in focus before one is. The layer auto-switch and the per-device work follow it.
std::shared_ptr<platform::focused_app::FocusedAppWatcher> focused_app_watcher_family(
    const ServiceStart& start, ServiceTasks& running, ipc_server::permission::KeyboardKnownFlag keyboard_known) {
  auto watcher = platform::focused_app::FocusedAppWatcher::create();
  if (!start.manifest_mode) {
    running.spawn(device_tasks::start_focused_app_watcher(watcher, std::move(keyboard_known), start.executor));
  }
  return watcher;
}

// timer.* and tallyglass.reset / .toggle / .setEnabled on the named or the active keyboard, the
// toggles bound by twice the base device-call time; and the focus profiles' keyboard effects
// (timer and Tallyglass reset), which the focus manager drives.
std::shared_ptr<focus_effects::FocusDeviceEffects> device_actions_family(
    MethodRouter& router, const ServiceStart& start, ServiceTasks& running,
    const std::shared_ptr<device_driver::DeviceManager>& manager,
    const std::shared_ptr<ipc_server::active_keyboard::ActiveKeyboardContext>& active,
    const std::shared_ptr<ipc_server::tallyglass::TallyglassHub>& word_counts) {
  ipc_server::actions::register_methods(router, manager, active, word_counts, start.timeouts.quick);
  // Every registered device is asked for a fresh snapshot every 300 s, the first time now.
  if (!start.manifest_mode) running.spawn(device_tasks::run_snapshot_refresh(manager));
  return focus_effects::make_focus_device_effects(focus_effects::EffectParts{.manager = manager, .active = active});
}

// The one input router and the receiving end of its device-action queue, for the device
// chain-action task.
struct InputRouting {
  std::shared_ptr<input_router::router::Router> router;
  runtime::Receiver<input_router::router::DeviceAction> device_actions;
};

// The input router, built once for the whole service over the shared catalog: the X11 keystroke
// injector behind the administrator-window notice, the Linux launcher and accessibility probe,
// and an empty handler table (the do-not-disturb key enters its handler with the focus family).
// Writer actions, chain steps, keystrokes and launches reach the desktop through it. The
// device-action queue's sink is installed now. macros.run registers here as well, queueing its
// macros on the keyboards' key-action queues.
InputRouting input_router_family(MethodRouter& router, const ServiceStart& start,
                                 std::shared_ptr<input_router::catalog::SharedCatalog> catalog,
                                 const ipc_server::event_bus::EventBus& toasts,
                                 const std::shared_ptr<device_driver::DeviceManager>& manager,
                                 const std::shared_ptr<ipc_server::actions::KeyActionRegistry>& key_action_queues) {
  namespace ir = input_router;
  auto notice = [toasts] {
    toasts.publish(ipc_server::event_bus::Toast{
        .title = "Writer actions can’t type into an admin app",
        .body = "The app in focus is running as administrator, so Windows blocks Plexo from sending keys to it. "
                "Writer-action keys won’t work there — switch to a normal window, or run that app without "
                "administrator rights.",
        .severity = protocol::ToastLevel::warning,
        .action_url = std::nullopt});
  };
  auto input = ir::router::Router::create(ir::router::RouterParts{
      .catalog = std::move(catalog),
      .injector = std::make_shared<ir::injector::NotifyingInjector>(ir::injector::shared_injector(), std::move(notice)),
      .accessibility = std::make_shared<ir::accessibility::LinuxProbe>(),
      .launcher = ir::launcher::shared_linux_launcher(),
      .clock = nullptr});
  auto [sink, actions] = ir::router::make_device_action_queue();
  input->set_device_action_sink(std::move(sink));
  ipc_server::dispatcher::register_macros(ipc_server::dispatcher::MacroMethodsState{ipc_server::actions::macro_playback(
                                              {.manager = manager, .registry = key_action_queues})},
                                          router, start.timeouts.limits());
  return InputRouting{std::move(input), std::move(actions)};
}

// The device-action task takes the receiving end of the router's device-action queue: the timer
// and Tallyglass steps of the chains, performed in queue order. The manifest starts nothing and
// answers the receiving end back.
std::optional<runtime::Receiver<input_router::router::DeviceAction>> device_chain_actions_family(
    const ServiceStart& start, ServiceTasks& running, runtime::Receiver<input_router::router::DeviceAction> actions,
    const std::shared_ptr<device_driver::DeviceManager>& manager,
    const std::shared_ptr<ipc_server::active_keyboard::ActiveKeyboardContext>& active,
    const ipc_server::event_bus::EventBus& toasts) {
  if (start.manifest_mode) return actions;
  running.spawn(device_chain_actions::run_device_action(std::move(actions), manager, active,
                                                        device_chain_actions::legacy_binding_notice(toasts)));
  return std::nullopt;
}

// What the per-device work needs of the families before it.
struct DeviceWorkParts {
  std::shared_ptr<device_driver::DeviceManager> manager;
  std::shared_ptr<platform::focused_app::FocusedAppWatcher> focused_apps;
  std::shared_ptr<platform::device_storage::DeviceStorage> device_storage;
  std::shared_ptr<ipc_server::actions::KeyActionRegistry> key_action_queues;
  std::shared_ptr<input_router::router::Router> input_router;
  focus::SharedToastSink toasts;
  std::shared_ptr<ipc_server::tallyglass::TallyglassHub> word_counts;
};

// The typing-activity clock the device manager's activity hook feeds (system.inputActivity.get
// and the firmware family read it), and the per-device work: the supervisor that sets every
// attached device's tasks up and tears them down, and the auxiliary-button task.
std::shared_ptr<ipc_server::input_activity::InputActivityClock> input_activity_family(const ServiceStart& start,
                                                                                      ServiceTasks& running,
                                                                                      const DeviceWorkParts& parts) {
  auto activity = std::make_shared<ipc_server::input_activity::InputActivityClock>();
  parts.manager->set_activity_hook(activity->activity_hook());
  // The focused application as the per-device work reads it, kept current by its own task.
  auto focused_app_cache = std::make_shared<device_tasks::FocusedAppCache>(parts.focused_apps->current());
  if (start.manifest_mode) return activity;
  running.spawn(
      device_tasks::run_focused_app_cache(parts.focused_apps->subscribe(), parts.focused_apps, focused_app_cache));
  // The per-device supervisor gives keyboards that keep a hash of their keymap document their
  // sync at attach. The auxiliary-button task follows it, subscribed before it starts.
  ipc_server::keymap::KeymapContext keymap{parts.manager, parts.device_storage};
  device_tasks::FocusSource focused = [cache = focused_app_cache] { return cache->snapshot(); };
  device_tasks::SupervisorParts supervisor{
      .manager = parts.manager,
      .executor = start.executor,
      .key_actions = {start.executor, parts.key_action_queues, parts.input_router, focused},
      .attach_sync = {keymap, std::make_shared<device_tasks::AttachSyncSet>(), start.executor, nullptr},
      .accessibility = parts.input_router->accessibility(),
      .toasts = parts.toasts,
      .activity = activity,
      .word_counts = parts.word_counts,
      .start_notifications = {},
      .clock = nullptr,
      .poll_clock = nullptr,
      .accounting = nullptr};
  running.spawn(device_tasks::supervise_device_tasks(std::move(supervisor)));
  running.spawn(device_tasks::on_aux_button(
      parts.manager->subscribe_aux_events(),
      device_tasks::AuxButtonParts{keymap, start.executor, parts.input_router, std::move(focused)}));
  return activity;
}

// The drafting devices' USB-drive choices (device.usbDrive.*, the mount watcher and the drafting
// sessions share them), the mount watcher's view of them and the computer's USB volumes.
struct UsbDrives {
  std::shared_ptr<ipc_server::usb_drive::DriveChoices> choices;
  std::shared_ptr<devices::DriveWatchState> watch_state;
  std::shared_ptr<devices::DriveVolumes> volumes;
};

// device.usbDrive.*: the choices in the devices' identity.json, the hider that ejects a drive
// before a device hides it, and the mount watcher's view of the choices; the drafting sessions
// get their port when the USB device loops start.
UsbDrives usb_drive_family(MethodRouter& router, const ServiceStart& start,
                           const std::shared_ptr<device_driver::DeviceManager>& manager) {
  namespace ud = ipc_server::usb_drive;
  UsbDrives drives;
  drives.volumes = devices::system_drive_volumes();
  ud::UsbDriveParts parts{.store = ud::identity_choice_store(start.dirs.config), .manager = manager, .ejector = {}};
  if (!start.manifest_mode)
    parts.ejector = devices::hider_ejector(std::make_shared<devices::DriveHider>(drives.volumes));
  drives.choices = ud::DriveChoices::create(std::move(parts));
  ipc_server::dispatcher::register_usb_drive(ud::UsbDriveUnsubscribe::make(drives.choices), router,
                                             start.timeouts.limits());
  drives.watch_state = devices::drive_watch_state(drives.choices);
  return drives;
}

void backup_pruning(const ServiceStart& start) {
  auto dirs = platform::device_storage::list_device_dirs(start.dirs.config);
  if (!dirs) return;  // nothing to prune when the folders cannot be listed
  const platform::device_storage::DeviceStorage storage(start.dirs.config);
  const auto now = std::chrono::system_clock::now();
  for (const std::string& dir : *dirs) {
    auto dropped = platform::device_storage::prune_backup_history(storage, dir, now, kBackupRetentionDays);
    if (!dropped) {
      platform::log_event(platform::LogLevel::Warn, kTarget, "backup prune failed",
                          {{"serial", dir}, {"error", dropped.error().display()}});
    } else if (*dropped > 0) {
      platform::log_event(platform::LogLevel::Info, kTarget, "pruned aged backup snapshots",
                          {{"serial", dir}, platform::log_unsigned("dropped", *dropped)});
    }
  }
}

// The firmware signing keyring of this build. A build without the maker's key carries an all-zero
// placeholder, which refuses every install; the start says so once, so that a build made without
// the key is not taken for one that cannot reach its update server.
Result<std::shared_ptr<const update_orchestrator::signing::Keyring>> firmware_trust_root() {
  auto keyring = update_orchestrator::signing::Keyring::firmware_release();
  if (!keyring) {
    return std::unexpected(platform::ErrorChain::message("firmware signing keyring: " + keyring.error().display()));
  }
  if (keyring->is_placeholder()) {
    platform::log_event(platform::LogLevel::Warn, kTarget,
                        "firmware trust root is the all-zero PLACEHOLDER key — firmware updates are DISABLED "
                        "(fail-closed). A release build must provision the real signing key.");
  }
  return std::make_shared<const update_orchestrator::signing::Keyring>(std::move(*keyring));
}

// device.rollback.list and .restore over the devices' backup histories and the live settings:
// the keyboard's keymap, read under its keymap lock, and its slot profiles through the slots
// family's store, so a restore's reads and writes queue with every other change of that document.
void rollback_family(MethodRouter& router, const ServiceStart& start,
                     const std::shared_ptr<device_driver::DeviceManager>& manager,
                     const std::shared_ptr<platform::device_storage::DeviceStorage>& device_storage,
                     const ipc_server::slots::SlotContextHandle& slots) {
  namespace rb = ipc_server::rollback;
  auto live = rollback::LiveDeviceSettings::create(
      rollback::LiveDeviceSettingsParts{manager, device_storage, slots->service->store(), start.executor});
  rb::register_methods(
      router, rb::RollbackParts{std::make_shared<rb::BackupStore>(device_storage), std::move(live), manager, {}});
}

// The name drafting devices are shown for this computer during an offline update: the pairing
// identity's host name, or a plain description when there is none to be had.
std::string offline_update_host_name(const std::shared_ptr<platform::device_bonds::DeviceBondStore>& bonds) {
  if (bonds) {
    if (auto identity = bonds->host_identity(); identity && !identity->host_name.empty()) {
      return identity->host_name;
    }
  }
  return "this computer";
}

// The offline updates of the drafting devices, and system.prepareForLifecycle over them and the
// firmware installs; offers the offline-update hub to the managed stop.
std::shared_ptr<ipc_server::offline_update::OfflineUpdateHub> offline_update_family(
    MethodRouter& router, const ServiceStart& start, const std::shared_ptr<device_driver::DeviceManager>& manager,
    const std::shared_ptr<platform::device_bonds::DeviceBondStore>& bonds,
    const std::shared_ptr<ipc_server::firmware::FirmwareUpdateCoordinator>& firmware_installs) {
  namespace uo = update_orchestrator::drafting_offline;
  // One release-server client and one download client for every update; the coordinator sweeps
  // what an earlier run left in the update cache. Jobs keep the computer awake; their usage
  // reports and anomalies follow the user's consent.
  const ReleaseServerSettings release = ReleaseServerSettings::from_environment();
  auto downloader =
      std::make_shared<uo::HttpDownloader>(uo::HttpDownloaderOptions{.dev_loopback = release.dev_loopback});
  auto updater = uo::OfflineUpdater::create(build_release_client(release), std::move(downloader),
                                            uo::offline_cache_dir(start.dirs.cache), offline_update_host_name(bonds),
                                            {.dev_loopback = release.dev_loopback});
  auto telemetry = std::make_shared<ipc_server::offline_update::ServiceOfflineTelemetry>(
      platform::UsageTelemetry::for_service(platform::preferences::usage_telemetry_probe(start.dirs)));
  auto hub = ipc_server::offline_update::OfflineUpdateHub::create(manager, std::move(updater), std::move(telemetry),
                                                                  platform::SleepInhibitor::create());
  ipc_server::dispatcher::register_offline_update(router, {hub});
  ipc_server::dispatcher::register_lifecycle(
      router, ipc_server::dispatcher::LifecycleContext{firmware_installs, start.stop_requests, hub});
  return hub;
}

}  // namespace

Result<RegisteredService> register_families(MethodRouter& router, const ServiceStart& start) {
  RegisteredService service;
  ServiceTasks& running = service.running;
  running.executor = start.executor;
  // Shared by several families from the first that needs them: the application identity table
  // (read once, never reloaded), this computer's per-device documents (keymap.json and its
  // history, layer-rules.json: one handle per document for the whole service) and the keyboards'
  // open key-action queues (each keyboard's setup enters its queue, macros.run queues through it).
  const AppIdentitiesHandle identities = read_app_identities(start);
  const auto device_storage = std::make_shared<platform::device_storage::DeviceStorage>(start.dirs.config);
  const auto key_action_queues = ipc_server::actions::KeyActionRegistry::create();

  ipc_server::documents::register_family(router, identities);
  apps_list_family(router, identities);
  ipc_server::parcelon::Account account = ipc_server::parcelon::register_family(router, start, running);
  const auto notifications = ipc_server::parcelon::register_notifications(router, start, running, account);
  const auto replica = ipc_server::parcelon_replica::register_family(router, start, running, account, kDaemonVersion);
  service.catalog = SCRIVANTA_TRY(catalog_family(router, start, running, identities));
  // Of the timeouts, the fourth bounds drum motion, the fifth the drafts lane and the sixth a
  // draft upload.
  const auto devices = ipc_server::devices::register_family(router, start, start.ble_registry,
                                                            ipc_server::dispatcher::DeviceMethodBounds{
                                                                .drum_motion = start.timeouts.slots,
                                                                .drafts_lane = start.timeouts.drafts,
                                                                .draft_upload = start.timeouts.draft_put,
                                                            });
  service.device_manager = devices.manager;
  service.developer_mode = devices.developer_mode;
  service.device_bonds = SCRIVANTA_TRY(device_bonds_family(start, running));
  developer_keyboard_family(start, running, devices.manager);
  const auto word_counts = ipc_server::tallyglass::register_family(router, start, running, devices.manager);
  service.active_keyboard = ipc_server::active_keyboard::register_family(router, start, running, devices.manager);
  const auto known = SCRIVANTA_TRY(ipc_server::known_devices::register_family(router, start, running, devices.manager));
  service.known_devices = known.context;
  service.keyboard_known_flag = known.keyboard_known;
  ipc_server::permission::register_family(router, start, running, known.keyboard_known);
  const auto focused_apps = focused_app_watcher_family(start, running, known.keyboard_known);
  // devices.outdated.* and devices.usbAccess.*, one after the other.
  service.startup_documents = ipc_server::state_doc::register_startup_documents(router);
  auto effects = device_actions_family(router, start, running, devices.manager, service.active_keyboard, word_counts);
  const auto toasts = ipc_server::toast::register_family(router);
  const auto focus = SCRIVANTA_TRY(
      ipc_server::focus::start_manager(start, running, toasts, focus_effects::manager_effects(std::move(effects))));
  service.focus_manager = focus.manager;
  InputRouting input = input_router_family(router, start, service.catalog, toasts, devices.manager, key_action_queues);
  service.input_router = input.router;
  service.device_actions = device_chain_actions_family(start, running, std::move(input.device_actions), devices.manager,
                                                       service.active_keyboard, toasts);
  ipc_server::focus::register_family(router, focus, input.router);
  const auto typing =
      input_activity_family(start, running,
                            DeviceWorkParts{devices.manager, focused_apps, device_storage, key_action_queues,
                                            input.router, focus.toasts, word_counts});
  ipc_server::dispatcher::register_diagnostics(router, std::make_shared<const ipc_server::diagnostics::LogFileSource>(
                                                           ipc_server::diagnostics::LogFileSource{start.dirs.logs}));
  ipc_server::developer::register_family(router, start, devices.manager, devices.developer_mode, service.debug_frames);
  // The keycap store the keymap reads each keymap's keycap profile through, and device.keycaps.*
  // over it after.
  service.keycap_store = std::make_shared<ipc_server::keycaps::KeycapStore>(start.dirs.config);
  ipc_server::keymap::register_family(router, start,
                                      {.manager = devices.manager,
                                       .device_storage = device_storage,
                                       .keycaps = service.keycap_store,
                                       .catalog = service.catalog,
                                       .limits = start.timeouts.limits()});
  ipc_server::keycaps::register_family(router, service.keycap_store, devices.manager);
  UsbDrives drives = usb_drive_family(router, start, devices.manager);
  service.usb_drive = std::move(drives.choices);
  service.drive_watch_state = std::move(drives.watch_state);
  service.drive_volumes = std::move(drives.volumes);
  service.preferences_service = ipc_server::preferences::register_family(router, start, start.preferences);
  service.client_tokens = SCRIVANTA_TRY(ipc_server::client_tokens::register_family(router, start));
  auto slots = ipc_server::slots::register_family(router, start, running,
                                                  {.manager = devices.manager,
                                                   .device_storage = device_storage,
                                                   .catalog = service.catalog,
                                                   .ble_registry = start.ble_registry,
                                                   .limits = start.timeouts.limits()});
  service.slots = slots.context;
  service.slot_changes = std::move(slots.changes);
  service.layer_rules_changes = ipc_server::layer_rules::register_family(router, start, running, devices.manager,
                                                                         device_storage, identities, focused_apps);
  ipc_server::parcelon_sync::register_family(
      router, start, running,
      {.account = account,
       .replica = replica ? ipc_server::parcelon_replica::sync_sections(replica) : nullptr,
       .notifications = notifications,
       .manager = devices.manager,
       .device_storage = device_storage,
       .identities = identities,
       .slots = service.slots,
       .layer_rules_changes = service.layer_rules_changes,
       .preferences = service.preferences_service,
       .catalog = service.catalog,
       .focus_manager = service.focus_manager});
  backup_pruning(start);
  rollback_family(router, start, devices.manager, device_storage, service.slots);
  auto keyring = SCRIVANTA_TRY(firmware_trust_root());
  service.firmware_installs = SCRIVANTA_TRY(ipc_server::firmware::register_family(
      router, start, typing, devices.manager, device_storage, kDaemonVersion, std::move(keyring)));
  service.offline_updates =
      offline_update_family(router, start, devices.manager, service.device_bonds, service.firmware_installs);
  return service;
}

namespace {

// The slot OS-profile auto-fill of an answered hello, through the slots family's set-profile
// transaction; the host-account check does nothing until the family that owns it provides its.
class SlotFollowUps final : public devices::PresenceFollowUps {
 public:
  explicit SlotFollowUps(ipc_server::slots::SlotContextHandle slots) : slots_(std::move(slots)) {}
  boost::asio::awaitable<devices::AutoFillOutcome> auto_fill_slot_os_profile(std::string device_id,
                                                                             std::uint8_t slot_index,
                                                                             protocol::OsProfile os) override {
    using Kind = ipc_server::slots::AutoFillAnswer::Kind;
    auto answer = co_await ipc_server::slots::auto_fill_slot_os_profile(slots_, std::move(device_id), slot_index, os);
    switch (answer.kind) {
      case Kind::Filled: co_return devices::AutoFillOutcome::filled();
      case Kind::Failed: co_return devices::AutoFillOutcome::failed(std::move(answer.error));
      case Kind::Unchanged: break;
    }
    co_return devices::AutoFillOutcome::unchanged();
  }

 private:
  ipc_server::slots::SlotContextHandle slots_;
};

// Presence over every registered session, with the slots family's OS-profile auto-fill.
void start_presence(const ServiceStart&, RegisteredService& service) {
  devices::PresenceOptions options;
  options.manager = service.device_manager;
  options.follow_ups = std::make_shared<SlotFollowUps>(service.slots);
  service.running.spawn(devices::run_presence(std::move(options)));
}

// The Bluetooth device loop over the keyboard driver's source and the Bluetooth registry, gated on
// the keyboard-known flag, under the device-loop supervisor.
void start_ble_loop(const ServiceStart& start, RegisteredService& service) {
  if (!start.ble_registry) return;
  korrin_driver::KorrinBleSourceOptions source;
  source.executor = start.executor;
  devices::BleLoopParts parts;
  parts.source = devices::korrin_ble_device_source(std::move(source));
  parts.registry = start.ble_registry;
  parts.manager = service.device_manager;
  parts.known_keyboard = service.keyboard_known_flag;
  parts.rescans_at_spawn = start.ble_rescans_before_clients;
  parts.greet = [](device_driver::SessionHandle session) -> boost::asio::awaitable<void> {
    co_await devices::first_host_hello(*session, runtime::steady_clock());
  };
  std::string task = parts.source->log_target();
  // Every restart runs the loop again with the same parts: a rescan asked for since the clients
  // were first answered passes its gate at once.
  service.running.spawn(
      devices::supervise_device_loop(start.executor, runtime::steady_clock(), std::move(task),
                                     [parts = std::move(parts)] { return devices::ble_device_loop(parts); }));
}

// Tracks the drafting devices' mount paths and ejects the drives their writers chose not to show.
void mount_watcher_task(const ServiceStart& start, RegisteredService& service) {
  devices::spawn_mount_watcher(start.executor, service.device_manager, service.drive_watch_state,
                               service.drive_volumes);
}

// Lists the legacy drafting units on USB into devices.outdated.
void outdated_watcher_task(const ServiceStart& start, RegisteredService& service) {
  devices::spawn_outdated_watcher(start.executor, service.startup_documents.outdated);
}

// One discovery loop and one reconcile task per USB source (keyboards, then drafting devices),
// all supervised; refused opens reach the devices.usbAccess document.
void start_usb_device_loops(const ServiceStart&, RegisteredService& service) {
  runtime::Clock& clock = runtime::steady_clock();
  auto tracker = std::make_shared<devices::UsbAccessTracker>(service.startup_documents.usb_access, clock);
  auto port = devices::usb_drive_port(service.usb_drive);
  devices::DraftingDriveParts drive{std::move(port.choice), std::move(port.ejector)};
  auto loops = devices::spawn_usb_device_loops(service.device_manager, service.device_bonds, std::move(tracker), clock,
                                               std::move(drive));
  std::vector<runtime::AbortHandle>& tasks = service.running.tasks;
  tasks.insert(tasks.end(), loops.tasks.begin(), loops.tasks.end());
}

// The presence task, the USB device loops, the mass-storage mount watcher, the outdated-device
// watcher and the Bluetooth device loop, in that order.
const DeviceTaskStart kDeviceTasks[] = {
    {"presence", start_presence},
    {"USB device loops", start_usb_device_loops},
    {"mount watcher", mount_watcher_task},
    {"outdated watcher", outdated_watcher_task},
    {"scrivanta-plexod.devices-ble", start_ble_loop},
};

}  // namespace

std::span<const DeviceTaskStart> device_task_table() { return kDeviceTasks; }

}  // namespace scrivanta::plexod
