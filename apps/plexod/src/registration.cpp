#include "scrivanta/plexod/registration.hpp"

#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "scrivanta/ipc_server/accessibility_family.hpp"
#include "scrivanta/ipc_server/active_keyboard_family.hpp"
#include "scrivanta/ipc_server/catalog_methods.hpp"
#include "scrivanta/ipc_server/device_actions.hpp"
#include "scrivanta/ipc_server/device_registration.hpp"
#include "scrivanta/ipc_server/device_streams.hpp"
#include "scrivanta/ipc_server/diagnostics.hpp"
#include "scrivanta/ipc_server/documents_family.hpp"
#include "scrivanta/ipc_server/firmware/firmware_methods.hpp"
#include "scrivanta/ipc_server/focus_activation.hpp"
#include "scrivanta/ipc_server/focus_methods.hpp"
#include "scrivanta/ipc_server/keycap_methods.hpp"
#include "scrivanta/ipc_server/keymap_methods.hpp"
#include "scrivanta/ipc_server/layer_auto_switch.hpp"
#include "scrivanta/ipc_server/layer_rules.hpp"
#include "scrivanta/ipc_server/macro_run.hpp"
#include "scrivanta/ipc_server/offline_update/offline_telemetry.hpp"
#include "scrivanta/ipc_server/offline_update/offline_update_methods.hpp"
#include "scrivanta/ipc_server/parcelon_auth.hpp"
#include "scrivanta/ipc_server/parcelon_notifications.hpp"
#include "scrivanta/ipc_server/parcelon_replica/replica_methods.hpp"
#include "scrivanta/ipc_server/parcelon_session.hpp"
#include "scrivanta/ipc_server/parcelon_sync/service_parts.hpp"
#include "scrivanta/ipc_server/parcelon_sync/sync_methods.hpp"
#include "scrivanta/ipc_server/preferences_methods.hpp"
#include "scrivanta/ipc_server/slots_watcher.hpp"
#include "scrivanta/ipc_server/tallyglass_family.hpp"
#include "scrivanta/ipc_server/toast_family.hpp"
#include "scrivanta/ipc_server/topics_devices.hpp"
#include "scrivanta/korrin_driver/korrin_family_surface.hpp"
#include "scrivanta/platform/http/url.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/platform/stores/active_keyboard.hpp"
#include "scrivanta/platform/stores/client_tokens_file.hpp"
#include "scrivanta/platform/stores/device_storage.hpp"
#include "scrivanta/platform/stores/keymap_history.hpp"
#include "scrivanta/platform/stores/known_devices.hpp"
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
constexpr std::size_t kDeviceEventCapacity = 64;
constexpr std::uint32_t kBackupRetentionDays = 30;
constexpr std::size_t kDeviceChangeCapacity = 64;
// The private folder under the service's cache that channel bundles are downloaded into.
constexpr std::string_view kFirmwareCacheFolder = "firmware-cache";

std::string couldnt_load(const std::filesystem::path& path) {
  return fmt::format("Couldn’t load {}", platform::path_text(path));
}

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

// The one cloud client, the auth event channel and the sign-in service (none in manifest mode).
struct Account {
  std::shared_ptr<parcelon_client::ParcelonClient> client;
  std::optional<ipc_server::parcelon::AuthEventSender> auth_events;
  std::shared_ptr<ipc_server::parcelon::AuthService> auth_service;
};

// The account sign-in: the one shared cloud client, the auth event channel, the sign-in service
// and its methods. The cloud client's keychain thread starts once the listeners are up; the
// keyring reads the families queue before that (the sign-in followers', the retirement probe's)
// wait for it in order. The manifest run starts none of them and registers the same routes over
// no service.
Account parcelon_auth_family(MethodRouter& router, const ServiceStart& start, ServiceTasks& running) {
  Account account;
  if (!start.manifest_mode) {
    parcelon_client::ClientSettings settings;
    settings.keychain_start = parcelon_client::token_store::KeychainStart::held;
    account.client = parcelon_client::ParcelonClient::from_env(std::move(settings));
    running.after_listeners.push_back([client = account.client] { client->token_store().start_keychain_thread(); });
    account.auth_events = ipc_server::parcelon::new_auth_event_channel();
    account.auth_service =
        ipc_server::parcelon::AuthService::start(account.client, *account.auth_events, start.executor);
    // A stored session from the retired device-code sign-in is probed once and ended when refused.
    runtime::spawn(start.executor, ipc_server::parcelon::retire_device_token_session(account.auth_service)).detach();
  }
  ipc_server::parcelon::register_parcelon_auth(router, account.auth_service,
                                               std::make_shared<ipc_server::subscription::SubscriptionRegistry>());
  return account;
}

// The settings replica: its event channel, the one service (both files loaded, one engine for the
// life of the process), its follower of the sign-in state and the parcelon.replica.* methods. The
// manifest run starts none of it and registers the same routes.
std::shared_ptr<ipc_server::parcelon_replica::ReplicaService> parcelon_replica_family(MethodRouter& router,
                                                                                      const ServiceStart& start,
                                                                                      ServiceTasks& running,
                                                                                      Account& account) {
  namespace pr = ipc_server::parcelon_replica;
  std::shared_ptr<pr::ReplicaService> replica;
  if (!start.manifest_mode && account.client) {
    pr::ReplicaParts parts;
    parts.cloud = account.client;
    parts.dirs = start.dirs;
    parts.api_base = account.client->api_base();
    parts.version = std::string(kDaemonVersion);
    parts.executor = start.executor;
    replica = pr::ReplicaService::create(std::move(parts), pr::ReplicaEvents::create());
    if (account.auth_events) {
      auto follower = ipc_server::parcelon::spawn_replica_follower(pr::sign_in_follower(replica), *account.auth_events,
                                                                   start.executor);
      running.shutdown_steps.push_back([follower] { follower.abort(); });
    }
  }
  pr::register_parcelon_replica(router, replica, std::make_shared<ipc_server::subscription::SubscriptionRegistry>());
  return replica;
}

// The account notifications: the hub, the service on the worker base's notifications route and
// its follower of the sign-in state, and the subscribe pair. The manifest run starts none of them.
std::shared_ptr<ipc_server::parcelon_notifications::NotificationsService> parcelon_notifications_family(
    MethodRouter& router, const ServiceStart& start, ServiceTasks& running, Account& account) {
  namespace pn = ipc_server::parcelon_notifications;
  std::shared_ptr<pn::NotificationsService> notifications;
  if (!start.manifest_mode) {
    auto wiring = pn::spawn_notifications_service(account.client, pn::new_notifications_hub(), *account.auth_events,
                                                  start.executor);
    notifications = wiring.service;
    running.shutdown_steps.push_back([follower = wiring.follower] { follower.abort(); });
  }
  pn::register_parcelon_notifications(router, notifications,
                                      std::make_shared<ipc_server::subscription::SubscriptionRegistry>());
  return notifications;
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

// The device manager, the device family's one subscription registry (devices.subscribe and the
// key streams) and the developer-mode flag the device methods are gated on.
struct Devices {
  std::shared_ptr<device_driver::DeviceManager> manager;
  std::shared_ptr<DeveloperModeStore> developer_mode;
};

Devices devices_family(MethodRouter& router, const ServiceStart& start) {
  device_driver::ManagerOptions options;
  options.capacity = kDeviceEventCapacity;
  options.executor = start.executor;
  // The keyboards' family operations (timer, Tallyglass, motor health, bond clearing) reach the
  // Korrin sessions through their family surface.
  options.family_surface = korrin_driver::korrin_family;
  Devices devices{device_driver::DeviceManager::create(std::move(options)),
                  std::make_shared<DeveloperModeStore>(start.dirs)};
  auto subscriptions = std::make_shared<ipc_server::subscription::SubscriptionRegistry>();
  // The devices.* / device.* methods and host.account.set, their subscriptions among them, over
  // the manager and the family's one registry.
  // Of the timeouts, the fourth bounds drum motion, the fifth the drafts lane and the sixth a
  // draft upload.
  auto methods = ipc_server::devices::device_method_handlers_new(devices.manager, std::move(subscriptions));
  methods = ipc_server::devices::DeviceMethods::with_shared_handle(std::move(methods), start.ble_registry);
  methods.developer_mode = ipc_server::devices::developer_mode_gate(devices.developer_mode);
  ipc_server::dispatcher::register_device_methods(std::move(methods), router,
                                                  ipc_server::dispatcher::DeviceMethodBounds{
                                                      .drum_motion = start.timeouts.slots,
                                                      .drafts_lane = start.timeouts.drafts,
                                                      .draft_upload = start.timeouts.draft_put,
                                                  });
  return devices;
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

// The known-devices state, which holds the writer of the keyboard-known flag, and the flag's
// reading side.
struct KnownDevices {
  std::shared_ptr<ipc_server::known_devices::KnownDevicesContext> context;
  ipc_server::permission::KeyboardKnownFlag keyboard_known;
};

// devices.known.*: the stored flag read within 5 s (too slow: nothing known yet; unreadable: the
// start ends), and the task that marks every Korrin that is registered or attaches. The flag's
// followers (the accessibility watcher, the Bluetooth device loop) take its reading side.
Result<KnownDevices> known_devices_family(MethodRouter& router, const ServiceStart& start, ServiceTasks& running,
                                          const std::shared_ptr<device_driver::DeviceManager>& manager) {
  namespace kd = ipc_server::known_devices;
  kd::KnownDevicesParts parts;
  parts.executor = start.executor;
  bool known = false;
  if (!start.manifest_mode) {
    const auto path = start.dirs.config / platform::known_devices::kFileName;
    auto read = kd::read_known_for_start(path);
    if (!read) return std::unexpected(Error::from_source(read.error()).context(std::string(kd::kReadFailedContext)));
    known = read->known;
    parts.stored = platform::known_devices::known_devices_document(start.dirs.config);
  }
  auto context = kd::KnownDevicesContext::create(std::move(parts), known);
  KnownDevices offered{context, context->flag()};
  kd::register_methods(router, context);
  if (!start.manifest_mode) running.spawn(kd::run_attach_watcher(context, manager));
  return offered;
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

// The one focus manager and the warning toasts the focus subsystem shows; the focus family and
// the stop clean-up use them.
struct FocusParts {
  std::shared_ptr<focus::FocusManager> manager;
  focus::SharedToastSink toasts;
};

// The one focus manager over focus-profiles.json in the configuration folder, driving the
// desktop's do-not-disturb (through the notification server on GNOME and KDE; a toast elsewhere)
// and the keyboard effects. A document that cannot be loaded stops the start. The manifest run
// never reaches the desktop. At the stop, the do-not-disturb the service still holds is released
// before anything else is cleaned up, so a slow later step cannot leave notifications silenced.
Result<FocusParts> focus_manager_family(const ServiceStart& start, ServiceTasks& running,
                                        const ipc_server::event_bus::EventBus& toasts,
                                        std::shared_ptr<focus_effects::FocusDeviceEffects> effects) {
  FocusParts parts;
  parts.toasts = ipc_server::focus::bus_toast_sink(toasts);
  // The session bus is reached once the listeners are up (or at the first do-not-disturb call).
  focus::SharedOsFocusToggle toggle;
  if (start.manifest_mode) {
    toggle = std::make_shared<focus::UnsupportedFocusToggle>();
  } else {
    auto deferred = std::make_shared<focus::DeferredFocusToggle>(parts.toasts);
    running.after_listeners.push_back([deferred] { deferred->begin(); });
    toggle = std::move(deferred);
  }
  auto made = focus::FocusManager::create(
      start.dirs.config, focus::FocusManager::Parts{.os_toggle = std::move(toggle),
                                                    .effects = focus_effects::manager_effects(std::move(effects))});
  if (!made) {
    return std::unexpected(
        Error::from_source(made.error()).context(couldnt_load(start.dirs.config / focus::kProfilesFileName)));
  }
  parts.manager = std::move(*made);
  running.shutdown_steps.insert(running.shutdown_steps.begin(), [manager = parts.manager] {
    (void)manager->force_disengage_dnd();  // a failure is logged by the manager; the desktop counts as released
    platform::log_event(platform::LogLevel::Info, kTarget, "forced OS DND off on shutdown");
  });
  return parts;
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
  const DeviceTimeouts& t = start.timeouts;
  ipc_server::dispatcher::register_macros(
      ipc_server::dispatcher::MacroMethodsState{
          ipc_server::actions::macro_playback({.manager = manager, .registry = key_action_queues})},
      router,
      ipc_server::dispatcher::DeviceTimeLimits{
          {t.quick, t.standard, t.keymap, t.slots, t.drafts, t.draft_put, t.rollback}});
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

// The focus.* family over the focus manager, with the one activation gate of the service, and the
// do-not-disturb key, which shares that gate, as the router's handler of its writer action. The
// profiles' launches run through a step executor of the router for the unknown application.
void focus_family(MethodRouter& router, const FocusParts& focus_parts,
                  const std::shared_ptr<input_router::router::Router>& input) {
  auto executor =
      input_router::router::Router::new_shared(input, platform::focused_app::FocusedApp::unknown(), std::nullopt);
  auto context = ipc_server::focus::method_context(focus_parts.manager, std::move(executor), focus_parts.toasts,
                                                   std::make_shared<ipc_server::subscription::SubscriptionRegistry>());
  ipc_server::focus::register_methods(router, context);
  input->register_vendor_handler(std::string(focus::kDndActionId), focus::dnd_key_handler(context.activation));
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

// The developer-mode methods, the diagnostics and the system topics with the debug-frame feed;
// the host link's trace context and frame tap outside manifest mode. Offers the endpoint catalog
// the pass-through methods explore.
std::shared_ptr<EndpointCatalog> developer_family(MethodRouter& router, const ServiceStart& start,
                                                  const std::shared_ptr<DeveloperModeStore>& developer_mode,
                                                  const DebugFrameChannel& debug_frames) {
  ipc_server::dispatcher::register_diagnostics(router, std::make_shared<const ipc_server::diagnostics::LogFileSource>(
                                                           ipc_server::diagnostics::LogFileSource{start.dirs.logs}));
  ipc_server::subscription::SystemTopics frames;  // accessibility registered itself above
  frames.debug_frames = std::make_shared<DebugFrameFeed>(debug_frames, developer_mode);
  register_developer_mode_methods(router, developer_mode);
  ipc_server::subscription::register_system_topics(router, std::move(frames));
  if (!start.manifest_mode) {
    korrin::host::set_context_provider(std::make_shared<TraceContextProvider>());
    korrin::host::set_frame_tap(std::make_shared<DebugFrameTap>(debug_frames));
  }
  return make_endpoint_registry_adapter();
}

// keymap.get / .set / .reviewImport / .subscribe / .unsubscribe over the device manager, this
// computer's per-device documents and the catalog (the fallback fill of keymap.set). keymap.get
// reads the keycap profile through the keycap store, made here and offered to the keycaps
// family that follows.
std::shared_ptr<ipc_server::keycaps::KeycapStore> keymap_family(
    MethodRouter& router, const ServiceStart& start, const std::shared_ptr<device_driver::DeviceManager>& manager,
    const std::shared_ptr<platform::device_storage::DeviceStorage>& device_storage,
    const std::shared_ptr<input_router::catalog::SharedCatalog>& catalog) {
  namespace km = ipc_server::keymap;
  auto keycaps = std::make_shared<ipc_server::keycaps::KeycapStore>(start.dirs.config);
  km::KeymapMethods methods;
  methods.manager = manager;
  methods.store = device_storage;
  methods.keycaps = keycaps;
  methods.catalog = catalog;
  methods.executor = start.executor;
  const DeviceTimeouts& t = start.timeouts;
  km::register_methods(std::move(methods), router,
                       ipc_server::dispatcher::DeviceTimeLimits{
                           {t.quick, t.standard, t.keymap, t.slots, t.drafts, t.draft_put, t.rollback}});
  return keycaps;
}

// device.keycaps.*: the keycap store over the devices folder, which keymap.get reads each keymap's
// keycap profile through; the device manager says which devices are attached (their documents may
// be kept before anything is stored for them). Preferences follow the USB drive.
void keycaps_family(MethodRouter& router, std::shared_ptr<ipc_server::keycaps::KeycapStore> store,
                    std::shared_ptr<device_driver::DeviceManager> manager) {
  auto methods = ipc_server::keycaps::method_context(std::move(store));
  methods.is_registered = [manager](std::string device_id) { return manager->is_registered(std::move(device_id)); };
  ipc_server::keycaps::register_methods(std::move(methods), router);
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
  const DeviceTimeouts& t = start.timeouts;
  ipc_server::dispatcher::register_usb_drive(
      ud::UsbDriveUnsubscribe::make(drives.choices), router,
      ipc_server::dispatcher::DeviceTimeLimits{
          {t.quick, t.standard, t.keymap, t.slots, t.drafts, t.draft_put, t.rollback}});
  drives.watch_state = devices::drive_watch_state(drives.choices);
  return drives;
}

// preferences.get / .set / .subscribe / .unsubscribe over the preferences loaded at start, each
// change a read-modify-write of preferences.json. The manifest run serves no call, so its service
// never touches the file. The settings sync's telemetry section uses the same document.
std::shared_ptr<ipc_server::preferences::PreferencesService> preferences_family(MethodRouter& router,
                                                                                const ServiceStart& start) {
  namespace prefs = ipc_server::preferences;
  auto service = prefs::PreferencesService::create(start.preferences, prefs::file_persister(start.dirs));
  prefs::register_methods(router, service);
  return service;
}

Result<std::shared_ptr<ipc_server::client_tokens::ClientTokenStore>> client_tokens_family(MethodRouter& router,
                                                                                          const ServiceStart& start) {
  const auto path = start.dirs.config / platform::client_tokens::kFileName;
  auto store = ipc_server::client_tokens::ClientTokenStore::load(path);
  if (!store) return std::unexpected(Error::from_source(store.error()).context(couldnt_load(path)));
  ipc_server::client_tokens::register_client_tokens(router, *store);
  return std::move(*store);
}

// The slot methods' shared handles (the slot service over the devices' slot-profiles.json, the
// device manager, the keymap parts of the OS-profile transaction) and the slot-list broadcast.
struct Slots {
  ipc_server::slots::SlotContextHandle context;
  std::shared_ptr<runtime::BroadcastSender<ipc_server::subscription::SlotsChange>> changes;
};

// device.slots.*: the slot service over slot-profiles.json in the device folders, the slot-list
// broadcast (64) and the slots context with the keymap parts of the OS-profile transaction; then
// the slots watcher over the device manager's slot notices and device events and the store's lost
// changes.
Slots slots_family(MethodRouter& router, const ServiceStart& start, ServiceTasks& running,
                   const std::shared_ptr<device_driver::DeviceManager>& manager,
                   const std::shared_ptr<platform::device_storage::DeviceStorage>& device_storage,
                   const std::shared_ptr<input_router::catalog::SharedCatalog>& catalog) {
  namespace sl = ipc_server::slots;
  Slots slots;
  slots.changes =
      std::make_shared<runtime::BroadcastSender<ipc_server::subscription::SlotsChange>>(kDeviceChangeCapacity);
  auto service = sl::make_slot_service(std::make_shared<sl::SlotProfilesStore>(start.dirs.config), slots.changes);
  sl::SlotKeymapParts keymap{ipc_server::keymap::KeymapContext{manager, device_storage}, catalog};
  slots.context =
      sl::method_context(service, manager, std::make_shared<ipc_server::subscription::SubscriptionRegistry>(),
                         std::move(keymap), start.ble_registry, start.executor);
  const DeviceTimeouts& t = start.timeouts;
  sl::register_methods(router, slots.context,
                       ipc_server::dispatcher::DeviceTimeLimits{
                           {t.quick, t.standard, t.keymap, t.slots, t.drafts, t.draft_put, t.rollback}});
  if (start.manifest_mode) return slots;
  auto watcher = sl::spawn_slots_watcher(start.executor, manager, service);
  running.tasks.push_back(watcher.abort_handle());
  std::move(watcher).detach();
  return slots;
}

// Start-up's receiver of device events is taken before the registered devices are listed, so a
// keyboard that attaches in between is reconciled by the task rather than missed.
boost::asio::awaitable<void> run_layer_auto_switch(std::shared_ptr<device_driver::DeviceManager> manager,
                                                   std::shared_ptr<ipc_server::layer_rules::LayerRulesState> state,
                                                   ipc_server::layer_rules::AutoSwitchSources sources,
                                                   std::shared_ptr<ipc_server::layer_rules::LayerRulesStore> store) {
  sources.device_events = manager->subscribe();
  std::vector<std::string> ids;
  auto devices = co_await manager->list_devices();
  for (auto& snapshot : devices) ids.push_back(std::move(snapshot.device_id));
  co_await ipc_server::layer_rules::auto_switch_task(std::move(state), std::move(sources), std::move(store),
                                                     std::move(ids));
}

// layerRules.get, .set, .subscribe and .unsubscribe over layer-rules.json in the device folders
// and the layer-rules broadcast (64), which it offers; then the layer auto-switch task over the
// same store and broadcast, the device events and the focused-application watcher.
std::shared_ptr<runtime::BroadcastSender<ipc_server::subscription::LayerRulesChange>> layer_rules_family(
    MethodRouter& router, const ServiceStart& start, ServiceTasks& running,
    const std::shared_ptr<device_driver::DeviceManager>& manager,
    const std::shared_ptr<platform::device_storage::DeviceStorage>& device_storage, AppIdentitiesHandle identities,
    const std::shared_ptr<platform::focused_app::FocusedAppWatcher>& focused_apps) {
  namespace lr = ipc_server::layer_rules;
  auto changes =
      std::make_shared<runtime::BroadcastSender<ipc_server::subscription::LayerRulesChange>>(kDeviceChangeCapacity);
  auto store = lr::device_storage_store(device_storage);
  lr::register_methods(lr::method_context(store, manager, changes, std::move(identities)), router);
  if (start.manifest_mode) return changes;
  auto state = lr::LayerRulesState::create(lr::manager_pusher(manager));
  lr::AutoSwitchSources sources;
  sources.watcher = focused_apps;
  sources.focus = focused_apps->subscribe();
  sources.changes = changes->subscribe();
  running.spawn(run_layer_auto_switch(manager, std::move(state), std::move(sources), std::move(store)));
  return changes;
}

// An adopted slot profile reaches the keyboard through the slots family's own set-profile
// transaction, as a profile set by hand would.
boost::asio::awaitable<std::expected<void, std::string>> push_synced_slot_profile(
    ipc_server::slots::SlotContextHandle slots, std::string device_id, std::uint8_t slot_index,
    protocol::OsProfile profile) {
  ipc_server::slots::SlotChange change{std::move(device_id), slot_index};
  auto answer = co_await ipc_server::slots::run_set_profile(std::move(slots), std::move(change), std::move(profile));
  if (!answer) co_return std::unexpected(answer.error().display());
  if (!*answer) {
    const auto& failure = answer->error();
    if (const auto* busy = std::get_if<ipc_server::keymap::KeymapBusy>(&failure))
      co_return std::unexpected(busy->display());
    co_return std::unexpected(std::get<api::SlotsError>(failure).display());
  }
  co_return std::expected<void, std::string>();
}

// The owners of the sections the settings sync carries, and the account services it follows.
struct SyncNeeds {
  Account& account;
  std::shared_ptr<ipc_server::parcelon_replica::ReplicaService> replica;
  std::shared_ptr<ipc_server::parcelon_notifications::NotificationsService> notifications;
  std::shared_ptr<device_driver::DeviceManager> manager;
  std::shared_ptr<platform::device_storage::DeviceStorage> device_storage;
  AppIdentitiesHandle identities;
  ipc_server::slots::SlotContextHandle slots;
  std::shared_ptr<runtime::BroadcastSender<ipc_server::subscription::LayerRulesChange>> layer_rules_changes;
  std::shared_ptr<ipc_server::preferences::PreferencesService> preferences;
  std::shared_ptr<input_router::catalog::SharedCatalog> catalog;
  std::shared_ptr<focus::FocusManager> focus_manager;
};

// The settings sync: its context over the cloud client, the folders and the owners of the six
// sections, the record, the scheduler on the account notifications, the sign-in watcher, and the
// parcelon.sync.* methods. The manifest run starts none of it and registers the same routes.
void parcelon_sync_family(MethodRouter& router, const ServiceStart& start, ServiceTasks& running,
                          const SyncNeeds& needs) {
  namespace ps = ipc_server::parcelon_sync;
  ps::SyncHandle handle;
  if (!start.manifest_mode && needs.account.client) {
    auto context = std::make_shared<ps::SyncContext>();
    context->client = needs.account.client;
    context->dirs = start.dirs;
    context->sync_lock = std::make_shared<runtime::AsyncMutex>();
    context->devices.manager = needs.manager;
    context->devices.storage = needs.device_storage;
    context->devices.identities = needs.identities;
    context->devices.slots = needs.slots->service;
    context->devices.push_slot_profile = [slots = needs.slots](std::string device_id, std::uint8_t slot_index,
                                                               protocol::OsProfile profile) {
      return push_synced_slot_profile(slots, std::move(device_id), slot_index, std::move(profile));
    };
    context->devices.layer_rules = ipc_server::layer_rules::device_storage_store(needs.device_storage);
    context->devices.layer_rules_changes = needs.layer_rules_changes;
    context->account_sections =
        ps::account_sections_of(needs.preferences, needs.catalog, needs.focus_manager, start.dirs.config);
    auto replica = needs.replica ? ipc_server::parcelon_replica::sync_sections(needs.replica) : nullptr;
    handle = ps::SyncService::start(
        ps::SyncParts{std::move(context), std::move(replica), start.executor}, ps::SyncEvents::create(),
        needs.account.auth_events ? &*needs.account.auth_events : nullptr, needs.notifications);
    running.tasks.push_back(handle.scheduler);
    running.tasks.push_back(handle.watcher);
  }
  ps::register_parcelon_sync(router, std::move(handle));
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

// The firmware trust root joins here.

// The update server's origin: the built-in one, or SCRIVANTA_FIRMWARE_SERVER_BASE when it names
// an https:// origin or a loopback http:// one (a local server, as tests and staging use). Only
// the origin moves: manifests are still verified against the built-in keyring.
constexpr std::string_view kFirmwareServerBaseVariable = "SCRIVANTA_FIRMWARE_SERVER_BASE";

std::string firmware_server_base() {
  const char* given = std::getenv(std::string(kFirmwareServerBaseVariable).c_str());
  if (given == nullptr || *given == '\0') return std::string(ipc_server::firmware::kFirmwareServerBase);
  const std::string shown = platform::http::without_user_info(given);
  // https:// anywhere, http:// only to a loopback host; no user information, which would be
  // sent and logged with every request.
  auto parsed = platform::http::parse_url(given);
  const bool usable = parsed && !parsed->host.empty() && !parsed->has_user_info &&
                      platform::http::credential_route(given) != protocol::CredentialRoute::Refused;
  if (!usable) {
    platform::log_event(platform::LogLevel::Warn, "scrivanta_plexod::firmware",
                        "ignoring SCRIVANTA_FIRMWARE_SERVER_BASE — using the built-in update server",
                        {{"base", shown}});
    return std::string(ipc_server::firmware::kFirmwareServerBase);
  }
  return given;
}

// system.inputActivity.get over the typing-activity clock, and firmware.*: the signing keyring,
// the bundle fetcher and the channel manifest source are built once here and shared read-only;
// the install coordinator (its claim releases run on the service's executor) is offered to the
// lifecycle preparation and the managed stop.
Result<std::shared_ptr<ipc_server::firmware::FirmwareUpdateCoordinator>> firmware_family(
    MethodRouter& router, const ServiceStart& start,
    const std::shared_ptr<ipc_server::input_activity::InputActivityClock>& typing,
    const std::shared_ptr<device_driver::DeviceManager>& manager,
    const std::shared_ptr<platform::device_storage::DeviceStorage>& device_storage) {
  namespace fw = ipc_server::firmware;
  namespace uo = update_orchestrator;
  ipc_server::dispatcher::register_input_activity(router, typing);

  auto keyring = uo::signing::Keyring::firmware_release();
  if (!keyring) return std::unexpected(Error::message("firmware signing keyring: " + keyring.error().display()));
  auto source = fw::HttpManifestSource::create(firmware_server_base());
  if (!source) return std::unexpected(Error::message("firmware manifest source: " + source.error()));
  auto fetcher = std::make_shared<uo::download::BundleFetcher>();
  auto installs = fw::FirmwareUpdateCoordinator::create(start.executor);

  fw::FirmwareMethods methods;
  methods.data_root = start.dirs.config;
  methods.device_manager = manager;
  methods.keyring = std::make_shared<const uo::signing::Keyring>(std::move(*keyring));
  methods.manifest_source = std::move(*source);
  methods.bundle_source = std::make_shared<const uo::download::WholeBodyFetcher>(
      [fetcher](std::string_view url) { return fetcher->fetch(url); });
  methods.service_version = std::string(kDaemonVersion);
  methods.coordinator = installs;
  methods.cache_dir = start.dirs.cache / kFirmwareCacheFolder;
  methods.typing = typing;
  methods.device_storage = device_storage;
  fw::register_firmware(router, std::move(methods));
  return installs;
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
  Account account = parcelon_auth_family(router, start, running);
  const auto notifications = parcelon_notifications_family(router, start, running, account);
  const auto replica = parcelon_replica_family(router, start, running, account);
  service.catalog = SCRIVANTA_TRY(catalog_family(router, start, running, identities));
  const Devices devices = devices_family(router, start);
  service.device_manager = devices.manager;
  service.developer_mode = devices.developer_mode;
  service.device_bonds = SCRIVANTA_TRY(device_bonds_family(start, running));
  developer_keyboard_family(start, running, devices.manager);
  const auto word_counts = ipc_server::tallyglass::register_family(router, start, running, devices.manager);
  service.active_keyboard = ipc_server::active_keyboard::register_family(router, start, running, devices.manager);
  const KnownDevices known = SCRIVANTA_TRY(known_devices_family(router, start, running, devices.manager));
  service.known_devices = known.context;
  service.keyboard_known_flag = known.keyboard_known;
  ipc_server::permission::register_family(router, start, running, known.keyboard_known);
  const auto focused_apps = focused_app_watcher_family(start, running, known.keyboard_known);
  // devices.outdated.* and devices.usbAccess.*, one after the other.
  service.startup_documents = ipc_server::state_doc::register_startup_documents(router);
  auto effects = device_actions_family(router, start, running, devices.manager, service.active_keyboard, word_counts);
  const auto toasts = ipc_server::toast::register_family(router);
  const FocusParts focus = SCRIVANTA_TRY(focus_manager_family(start, running, toasts, std::move(effects)));
  service.focus_manager = focus.manager;
  InputRouting input = input_router_family(router, start, service.catalog, toasts, devices.manager, key_action_queues);
  service.input_router = input.router;
  service.device_actions = device_chain_actions_family(start, running, std::move(input.device_actions), devices.manager,
                                                       service.active_keyboard, toasts);
  focus_family(router, focus, input.router);
  const auto typing =
      input_activity_family(start, running,
                            DeviceWorkParts{devices.manager, focused_apps, device_storage, key_action_queues,
                                            input.router, focus.toasts, word_counts});
  const auto endpoints = developer_family(router, start, devices.developer_mode, service.debug_frames);
  register_developer_methods(
      router, DeveloperMethodState{devices.manager, devices.developer_mode, service.debug_frames, endpoints});
  service.keycap_store = keymap_family(router, start, devices.manager, device_storage, service.catalog);
  keycaps_family(router, service.keycap_store, devices.manager);
  UsbDrives drives = usb_drive_family(router, start, devices.manager);
  service.usb_drive = std::move(drives.choices);
  service.drive_watch_state = std::move(drives.watch_state);
  service.drive_volumes = std::move(drives.volumes);
  service.preferences_service = preferences_family(router, start);
  service.client_tokens = SCRIVANTA_TRY(client_tokens_family(router, start));
  Slots slots = slots_family(router, start, running, devices.manager, device_storage, service.catalog);
  service.slots = slots.context;
  service.slot_changes = std::move(slots.changes);
  service.layer_rules_changes =
      layer_rules_family(router, start, running, devices.manager, device_storage, identities, focused_apps);
  parcelon_sync_family(router, start, running,
                       SyncNeeds{.account = account,
                                 .replica = replica,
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
  service.firmware_installs = SCRIVANTA_TRY(firmware_family(router, start, typing, devices.manager, device_storage));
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
