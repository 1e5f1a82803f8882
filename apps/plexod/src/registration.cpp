#include "scrivanta/plexod/registration.hpp"

#include <chrono>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "scrivanta/ipc_server/active_document.hpp"
#include "scrivanta/ipc_server/catalog_methods.hpp"
#include "scrivanta/ipc_server/device_actions.hpp"
#include "scrivanta/ipc_server/device_registration.hpp"
#include "scrivanta/ipc_server/device_streams.hpp"
#include "scrivanta/ipc_server/diagnostics.hpp"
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
#include "scrivanta/ipc_server/toast.hpp"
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
#include "scrivanta/update_orchestrator/drafting_offline/http_downloader.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/offline_updater.hpp"

namespace scrivanta::plexod {
namespace {

using ipc_server::dispatcher::MethodRouter;
constexpr std::string_view kTarget = "scrivanta_plexod";
constexpr std::size_t kDeviceEventCapacity = 64;
constexpr std::uint32_t kBackupRetentionDays = 30;
constexpr std::size_t kDeviceChangeCapacity = 64;
constexpr auto kAccessibilityPeriod = std::chrono::seconds(1);
// The private folder under the service's cache that channel bundles are downloaded into.
constexpr std::string_view kFirmwareCacheFolder = "firmware-cache";

std::string couldnt_load(const std::filesystem::path& path) {
  return fmt::format("Couldn’t load {}", platform::path_text(path));
}

// The app identity table, read once for the first row that needs it. The manifest run reads no
// catalog folder and gets the empty table.
const std::shared_ptr<const input_router::identities::AppIdentities>& app_identities(ServiceContext& ctx) {
  if (!ctx.app_identities) {
    ctx.app_identities = ctx.manifest_mode ? std::make_shared<const input_router::identities::AppIdentities>()
                                           : load_app_identities(CatalogSearch::from_process());
  }
  return ctx.app_identities;
}

// documents.activeDocument.get / .subscribe / .unsubscribe over the active-document tracker.
// Linux reports no focus changes, so its source holds the placeholder application ("unknown")
// for good; the tracker still canonicalises bundle ids with the shared identity table.
Result<void> documents_row(MethodRouter& router, ServiceContext& ctx) {
  namespace docs = ipc_server::documents;
  docs::register_active_document_methods(
      router, docs::ActiveDocumentTracker::create(docs::FocusedAppSource::fixed(), app_identities(ctx)));
  return {};
}

// apps.list: the installed desktop entries. The identity table it canonicalises window classes
// with is shared by the catalog methods and the router.
Result<void> apps_list_row(MethodRouter& router, ServiceContext& ctx) {
  ipc_server::dispatcher::register_apps_list(
      router, std::make_shared<const ipc_server::catalog::IdentityTable>(app_identities(ctx)));
  return {};
}

// The account sign-in: the one shared cloud client (which starts its keychain thread), the auth
// event channel, the sign-in service and its methods. The manifest run starts none of them and
// registers the same routes over no service.
Result<void> parcelon_auth_row(MethodRouter& router, ServiceContext& ctx) {
  if (!ctx.manifest_mode) {
    ctx.parcelon_client = parcelon_client::ParcelonClient::from_env();
    ctx.auth_events = ipc_server::parcelon::new_auth_event_channel();
    ctx.auth_service = ipc_server::parcelon::AuthService::start(ctx.parcelon_client, *ctx.auth_events, ctx.executor);
    // A stored session from the retired device-code sign-in is probed once and ended when refused.
    runtime::spawn(ctx.executor, ipc_server::parcelon::retire_device_token_session(ctx.auth_service)).detach();
  }
  ipc_server::parcelon::register_parcelon_auth(router, ctx.auth_service,
                                               std::make_shared<ipc_server::subscription::SubscriptionRegistry>());
  return {};
}

// The settings replica: its event channel, the one service (both files loaded, one engine for the
// life of the process), its follower of the sign-in state and the parcelon.replica.* methods. The
// manifest run starts none of it and registers the same routes.
Result<void> parcelon_replica_row(MethodRouter& router, ServiceContext& ctx) {
  namespace pr = ipc_server::parcelon_replica;
  if (!ctx.manifest_mode && ctx.parcelon_client) {
    pr::ReplicaParts parts;
    parts.cloud = ctx.parcelon_client;
    parts.dirs = ctx.dirs;
    parts.api_base = ctx.parcelon_client->api_base();
    parts.version = std::string(kDaemonVersion);
    parts.executor = ctx.executor;
    ctx.replica = pr::ReplicaService::create(std::move(parts), pr::ReplicaEvents::create());
    if (ctx.auth_events) {
      auto follower = ipc_server::parcelon::spawn_replica_follower(pr::sign_in_follower(ctx.replica), *ctx.auth_events,
                                                                   ctx.executor);
      ctx.shutdown_steps.push_back([follower] { follower.abort(); });
    }
  }
  pr::register_parcelon_replica(router, ctx.replica,
                                std::make_shared<ipc_server::subscription::SubscriptionRegistry>());
  return {};
}

// The account notifications: the hub, the service on the worker base's notifications route and
// its follower of the sign-in state, and the subscribe pair. The manifest run starts none of them.
Result<void> parcelon_notifications_row(MethodRouter& router, ServiceContext& ctx) {
  if (!ctx.manifest_mode) {
    auto wiring = ipc_server::parcelon_notifications::spawn_notifications_service(
        ctx.parcelon_client, ipc_server::parcelon_notifications::new_notifications_hub(), *ctx.auth_events,
        ctx.executor);
    ctx.notifications = wiring.service;
    ctx.shutdown_steps.push_back([follower = wiring.follower] { follower.abort(); });
  }
  ipc_server::parcelon_notifications::register_parcelon_notifications(
      router, ctx.notifications, std::make_shared<ipc_server::subscription::SubscriptionRegistry>());
  return {};
}

// catalog.list, catalog.getApp and catalog.set over the shared catalog, loaded here with the
// user's overrides; an overrides file that cannot be read stops the start. The manifest needs no
// catalog: it gets an empty one that reads and writes nothing.
Result<void> catalog_row(MethodRouter& router, ServiceContext& ctx) {
  namespace ic = input_router::catalog;
  if (ctx.manifest_mode) {
    ctx.catalog =
        std::make_shared<ic::SharedCatalog>(ic::Catalog(ic::AppOs::linux, ic::CatalogApp::empty_default(), {}));
  } else {
    const std::filesystem::path overrides = ctx.dirs.config / "app-catalog-overrides.json";
    auto loaded = load_catalog(CatalogSearch::from_process(), overrides);
    if (!loaded) return std::unexpected(Error::message(loaded.error().display()).context(couldnt_load(overrides)));
    ctx.catalog = std::move(loaded->catalog);
    if (loaded->hot_reload) {
      ctx.catalog_reload->emplace(std::move(*loaded->hot_reload));
      // Dropping the handle stops the watch and joins the reload thread.
      ctx.shutdown_steps.push_back([reload = ctx.catalog_reload] { reload->reset(); });
    }
  }
  ipc_server::dispatcher::register_catalog(
      router, std::make_shared<ipc_server::catalog::CatalogMethods>(ctx.catalog),
      std::make_shared<const ipc_server::catalog::IdentityTable>(ctx.app_identities));
  return {};
}

Result<void> devices_row(MethodRouter& router, ServiceContext& ctx) {
  device_driver::ManagerOptions options;
  options.capacity = kDeviceEventCapacity;
  options.executor = ctx.executor;
  // The keyboards' family operations (timer, Tallyglass, motor health, bond clearing) reach the
  // Korrin sessions through their family surface.
  options.family_surface = korrin_driver::korrin_family;
  ctx.device_manager = device_driver::DeviceManager::create(std::move(options));
  ctx.device_subscriptions = std::make_shared<ipc_server::subscription::SubscriptionRegistry>();
  ctx.developer_mode = std::make_shared<DeveloperModeStore>(ctx.dirs);
  // The devices.* / device.* methods and host.account.set, their subscriptions among them, over
  // the manager and the family's one registry.
  // Of the timeouts, the fourth bounds drum motion, the fifth the drafts lane and the sixth a
  // draft upload.
  auto methods = ipc_server::devices::device_method_handlers_new(ctx.device_manager, ctx.device_subscriptions);
  methods = ipc_server::devices::DeviceMethods::with_shared_handle(std::move(methods), ctx.ble_registry);
  methods.developer_mode = ipc_server::devices::developer_mode_gate(ctx.developer_mode);
  ipc_server::dispatcher::register_device_methods(std::move(methods), router,
                                                  ipc_server::dispatcher::DeviceMethodBounds{
                                                      .drum_motion = ctx.timeouts.slots,
                                                      .drafts_lane = ctx.timeouts.drafts,
                                                      .draft_upload = ctx.timeouts.draft_put,
                                                  });
  return {};
}

// The bond store reads the keyring, which the manifest never needs: manifest mode leaves it closed.
Result<void> device_bonds_row(MethodRouter&, ServiceContext& ctx) {
  if (ctx.manifest_mode) return {};
  auto store = platform::device_bonds::DeviceBondStore::open(ctx.dirs);
  if (!store) {
    return std::unexpected(
        Error::from_source(store.error()).context(couldnt_load(ctx.dirs.config / platform::device_bonds::kFileName)));
  }
  ctx.device_bonds = std::move(*store);
  return {};
}

// With SCRIVANTA_FAKE_DEVICE set (to any value, the empty one too) the developer keyboard joins
// the device manager; the manifest never has it.
Result<void> developer_keyboard_row(MethodRouter&, ServiceContext& ctx) {
  if (ctx.manifest_mode) return {};
  const bool enabled = std::getenv(std::string(devices::kFakeDeviceVariable).c_str()) != nullptr;
  if (enabled) ctx.spawn(devices::register_dev_keyboard(ctx.device_manager, enabled));
  return {};
}

// tallyglass.get / .subscribe / .unsubscribe over the word-count hub (64 events), and the bridge
// that follows the keyboards that count words and clears the record of one that detaches.
Result<void> tallyglass_row(MethodRouter& router, ServiceContext& ctx) {
  namespace tg = ipc_server::tallyglass;
  ctx.tallyglass_hub = tg::TallyglassHub::create(tg::kHubCapacity);
  tg::register_subscriptions(router, ctx.tallyglass_hub,
                             std::make_shared<ipc_server::subscription::SubscriptionRegistry>());
  if (ctx.manifest_mode || !ctx.device_manager) return {};
  ctx.spawn(tg::run_device_event_bridge(ctx.device_manager->subscribe(), ctx.tallyglass_hub));
  return {};
}

// devices.activeKeyboard.*: the chosen keyboard read within 5 s (a slow or unusable file means no
// choice), and the task that picks the active keyboard among the registered devices, now and at
// every attach and detach. The manifest reads nothing and starts nothing.
Result<void> active_keyboard_row(MethodRouter& router, ServiceContext& ctx) {
  namespace ak = ipc_server::active_keyboard;
  ak::ActiveKeyboardParts parts;
  parts.manager = ctx.device_manager;
  parts.executor = ctx.executor;
  ak::ActiveChoice chosen;
  if (!ctx.manifest_mode) {
    chosen = ak::read_chosen_for_start(ctx.dirs.config / platform::active_keyboard::kFileName);
    parts.stored = platform::active_keyboard::active_keyboard_document(ctx.dirs.config);
  }
  // No device is listed yet: the task's first pick covers the devices registered by now.
  ctx.active_keyboard = ak::ActiveKeyboardContext::create(std::move(parts), std::move(chosen), {});
  ak::register_methods(router, ctx.active_keyboard);
  if (ctx.manifest_mode || !ctx.device_manager) return {};
  ctx.spawn(ak::run_active_tracker(ctx.active_keyboard, ctx.device_manager->subscribe()));
  return {};
}

// devices.known.*: the stored flag read within 5 s (too slow: nothing known yet; unreadable: the
// start ends), and the task that marks every Korrin that is registered or attaches. The flag's
// followers (the accessibility watcher, the Bluetooth device loop) take its reading side.
Result<void> known_devices_row(MethodRouter& router, ServiceContext& ctx) {
  namespace kd = ipc_server::known_devices;
  kd::KnownDevicesParts parts;
  parts.executor = ctx.executor;
  bool known = false;
  if (!ctx.manifest_mode) {
    const auto path = ctx.dirs.config / platform::known_devices::kFileName;
    auto read = kd::read_known_for_start(path);
    if (!read) return std::unexpected(Error::from_source(read.error()).context(std::string(kd::kReadFailedContext)));
    known = read->known;
    parts.stored = platform::known_devices::known_devices_document(ctx.dirs.config);
  }
  ctx.known_devices = kd::KnownDevicesContext::create(std::move(parts), known);
  ctx.keyboard_known_flag = ctx.known_devices->flag();
  kd::register_methods(router, ctx.known_devices);
  if (ctx.manifest_mode || !ctx.device_manager) return {};
  ctx.spawn(kd::run_attach_watcher(ctx.known_devices, ctx.device_manager));
  return {};
}

// The input-injection permission, needed once a keyboard of the keyboard family is known here:
// the watcher follows the known-devices flag (fixed at false when that family is missing).
Result<void> accessibility_row(MethodRouter& router, ServiceContext& ctx) {
  auto flag =
      ctx.keyboard_known_flag ? *ctx.keyboard_known_flag : ipc_server::permission::KeyboardKnownFlag::fixed(false);
  auto source = std::make_shared<ipc_server::permission::LinuxPermissionSource>();
  runtime::BroadcastSender<ipc_server::permission::AccessibilityStatus> channel(
      ipc_server::permission::kAccessibilityChannelDepth);
  ipc_server::dispatcher::register_accessibility(ipc_server::dispatcher::AccessibilityContext{source, flag, channel},
                                                 router);
  if (ctx.manifest_mode) return {};
  auto watcher =
      ipc_server::permission::spawn_accessibility_watcher(ctx.executor, kAccessibilityPeriod, source, flag, channel);
  ctx.tasks.push_back(watcher.abort_handle());
  std::move(watcher).detach();
  return {};
}

// The focused-application watcher, holding the unknown application until it is started: the
// start waits for a keyboard of the keyboard family to be known here, as nothing follows the
// application in focus before one is (the flag is fixed at false when that family is missing).
Result<void> focused_app_watcher_row(MethodRouter&, ServiceContext& ctx) {
  ctx.focused_apps = platform::focused_app::FocusedAppWatcher::create();
  if (ctx.manifest_mode) return {};
  auto flag =
      ctx.keyboard_known_flag ? *ctx.keyboard_known_flag : ipc_server::permission::KeyboardKnownFlag::fixed(false);
  ctx.spawn(device_tasks::start_focused_app_watcher(ctx.focused_apps, std::move(flag), ctx.executor));
  return {};
}

// devices.outdated.* and devices.usbAccess.*, one after the other.
Result<void> startup_documents_row(MethodRouter& router, ServiceContext& ctx) {
  ctx.startup_documents = ipc_server::state_doc::register_startup_documents(router);
  return {};
}

// timer.* and tallyglass.reset / .toggle / .setEnabled on the named or the active keyboard, the
// toggles bound by twice the base device-call time; and the focus profiles' keyboard effects.
Result<void> device_actions_row(MethodRouter& router, ServiceContext& ctx) {
  if (!ctx.active_keyboard || !ctx.tallyglass_hub) {
    return std::unexpected(Error::message("the device actions need the active keyboard and the word-count hub"));
  }
  ipc_server::actions::register_methods(router, ctx.device_manager, ctx.active_keyboard, ctx.tallyglass_hub,
                                        ctx.timeouts.quick);
  // Every registered device is asked for a fresh snapshot every 300 s, the first time now.
  if (!ctx.manifest_mode && ctx.device_manager) ctx.spawn(device_tasks::run_snapshot_refresh(ctx.device_manager));
  ctx.focus_device_effects = focus_effects::make_focus_device_effects(
      focus_effects::EffectParts{.manager = ctx.device_manager, .active = ctx.active_keyboard});
  return {};
}

Result<void> toasts_row(MethodRouter& router, ServiceContext& ctx) {
  ipc_server::dispatcher::register_toast(ipc_server::dispatcher::ToastContext{ctx.toasts}, router);
  return {};
}

// The one focus manager over focus-profiles.json in the configuration folder, driving the
// desktop's do-not-disturb (through the notification server on GNOME and KDE; a toast elsewhere)
// and the keyboard effects. A document that cannot be loaded stops the start. The manifest run
// never reaches the desktop. At the stop, the do-not-disturb the service still holds is released
// before anything else is cleaned up, so a slow later step cannot leave notifications silenced.
Result<void> focus_manager_row(MethodRouter&, ServiceContext& ctx) {
  if (!ctx.focus_device_effects) return std::unexpected(Error::message("the focus manager needs the keyboard effects"));
  ctx.focus_toasts = ipc_server::focus::bus_toast_sink(ctx.toasts);
  focus::SharedOsFocusToggle toggle =
      ctx.manifest_mode ? std::make_shared<focus::UnsupportedFocusToggle>() : focus::os_focus_toggle(ctx.focus_toasts);
  auto made = focus::FocusManager::create(
      ctx.dirs.config, focus::FocusManager::Parts{.os_toggle = std::move(toggle),
                                                  .effects = focus_effects::manager_effects(ctx.focus_device_effects)});
  if (!made) {
    return std::unexpected(
        Error::from_source(made.error()).context(couldnt_load(ctx.dirs.config / focus::kProfilesFileName)));
  }
  ctx.focus_manager = std::move(*made);
  ctx.shutdown_steps.insert(ctx.shutdown_steps.begin(), [manager = ctx.focus_manager] {
    (void)manager->force_disengage_dnd();  // a failure is logged by the manager; the desktop counts as released
    platform::log_event(platform::LogLevel::Info, kTarget, "forced OS DND off on shutdown");
  });
  return {};
}

// The input router, built once for the whole service over the shared catalog: the X11 keystroke
// injector behind the administrator-window notice, the Linux launcher and accessibility probe,
// and an empty handler table (the do-not-disturb key enters its handler with the focus family).
// The device-action queue's sink is installed now; its receiving end waits in the context for
// the device chain-action task. macros.run registers here as well, queueing its macros on the
// keyboards' key-action queues.
Result<void> input_router_row(MethodRouter& router, ServiceContext& ctx) {
  namespace ir = input_router;
  if (!ctx.catalog) return std::unexpected(Error::message("the input router needs the application catalog"));
  auto notice = [toasts = ctx.toasts] {
    toasts.publish(ipc_server::event_bus::Toast{
        .title = "Writer actions can’t type into an admin app",
        .body = "The app in focus is running as administrator, so Windows blocks Plexo from sending keys to it. "
                "Writer-action keys won’t work there — switch to a normal window, or run that app without "
                "administrator rights.",
        .severity = protocol::ToastLevel::warning,
        .action_url = std::nullopt});
  };
  ctx.input_router = ir::router::Router::create(ir::router::RouterParts{
      .catalog = ctx.catalog,
      .injector = std::make_shared<ir::injector::NotifyingInjector>(ir::injector::shared_injector(), std::move(notice)),
      .accessibility = std::make_shared<ir::accessibility::LinuxProbe>(),
      .launcher = ir::launcher::shared_linux_launcher(),
      .clock = nullptr});
  auto [sink, actions] = ir::router::make_device_action_queue();
  ctx.input_router->set_device_action_sink(std::move(sink));
  ctx.device_actions.emplace(std::move(actions));
  const DeviceTimeouts& t = ctx.timeouts;
  ipc_server::dispatcher::register_macros(
      ipc_server::dispatcher::MacroMethodsState{
          ipc_server::actions::macro_playback({.manager = ctx.device_manager, .registry = ctx.key_action_queues})},
      router,
      ipc_server::dispatcher::DeviceTimeLimits{
          {t.quick, t.standard, t.keymap, t.slots, t.drafts, t.draft_put, t.rollback}});
  return {};
}

// The device-action task takes the receiving end of the router's device-action queue: the timer
// and Tallyglass steps of the chains, performed in queue order. The manifest starts nothing.
Result<void> device_chain_actions_row(MethodRouter&, ServiceContext& ctx) {
  if (ctx.manifest_mode || !ctx.device_actions || !ctx.device_manager) return {};
  runtime::Receiver<input_router::router::DeviceAction> actions = std::move(*ctx.device_actions);
  ctx.device_actions.reset();
  ctx.spawn(device_chain_actions::run_device_action(std::move(actions), ctx.device_manager, ctx.active_keyboard,
                                                    device_chain_actions::legacy_binding_notice(ctx.toasts)));
  return {};
}

// The focus.* family over the focus manager, with the one activation gate of the service, and the
// do-not-disturb key, which shares that gate, as the router's handler of its writer action. The
// profiles' launches run through a step executor of the router for the unknown application.
Result<void> focus_row(MethodRouter& router, ServiceContext& ctx) {
  if (!ctx.focus_manager || !ctx.input_router) {
    return std::unexpected(Error::message("the focus methods need the focus manager and the input router"));
  }
  auto executor = input_router::router::Router::new_shared(ctx.input_router,
                                                           platform::focused_app::FocusedApp::unknown(), std::nullopt);
  auto context = ipc_server::focus::method_context(ctx.focus_manager, std::move(executor), ctx.focus_toasts,
                                                   std::make_shared<ipc_server::subscription::SubscriptionRegistry>());
  ipc_server::focus::register_methods(router, context);
  ctx.input_router->register_vendor_handler(std::string(focus::kDndActionId),
                                            focus::dnd_key_handler(context.activation));
  return {};
}

Result<void> input_activity_row(MethodRouter&, ServiceContext& ctx) {
  ctx.input_activity = std::make_shared<ipc_server::input_activity::InputActivityClock>();
  ctx.device_manager->set_activity_hook(ctx.input_activity->activity_hook());
  // The focused application as the per-device work reads it, kept current by its own task.
  if (!ctx.focused_apps) ctx.focused_apps = platform::focused_app::FocusedAppWatcher::create();
  ctx.focused_app_cache = std::make_shared<device_tasks::FocusedAppCache>(ctx.focused_apps->current());
  if (!ctx.manifest_mode) {
    ctx.spawn(
        device_tasks::run_focused_app_cache(ctx.focused_apps->subscribe(), ctx.focused_apps, ctx.focused_app_cache));
  }
  // The per-device supervisor sets every attached device's tasks up and tears them down again,
  // and gives keyboards that keep a hash of their keymap document their sync at attach. The
  // auxiliary-button task follows it, subscribed before it starts.
  if (!ctx.device_storage)
    ctx.device_storage = std::make_shared<platform::device_storage::DeviceStorage>(ctx.dirs.config);
  if (!ctx.manifest_mode) {
    ipc_server::keymap::KeymapContext keymap{ctx.device_manager, ctx.device_storage};
    device_tasks::FocusSource focused = [cache = ctx.focused_app_cache] { return cache->snapshot(); };
    device_tasks::SupervisorParts supervisor{
        .manager = ctx.device_manager,
        .executor = ctx.executor,
        .key_actions = {ctx.executor, ctx.key_action_queues, ctx.input_router, focused},
        .attach_sync = {keymap, std::make_shared<device_tasks::AttachSyncSet>(), ctx.executor, nullptr},
        .accessibility = ctx.input_router ? ctx.input_router->accessibility() : nullptr,
        .toasts = ctx.focus_toasts,
        .activity = ctx.input_activity,
        .word_counts = ctx.tallyglass_hub,
        .start_notifications = {},
        .clock = nullptr,
        .poll_clock = nullptr,
        .accounting = nullptr};
    ctx.spawn(device_tasks::supervise_device_tasks(std::move(supervisor)));
    if (ctx.input_router) {
      ctx.spawn(device_tasks::on_aux_button(
          ctx.device_manager->subscribe_aux_events(),
          device_tasks::AuxButtonParts{keymap, ctx.executor, ctx.input_router, std::move(focused)}));
    }
  }
  return {};
}

Result<void> developer_row(MethodRouter& router, ServiceContext& ctx) {
  ipc_server::dispatcher::register_diagnostics(router, std::make_shared<const ipc_server::diagnostics::LogFileSource>(
                                                           ipc_server::diagnostics::LogFileSource{ctx.dirs.logs}));
  ipc_server::subscription::SystemTopics frames;  // accessibility registered itself above
  frames.debug_frames = std::make_shared<DebugFrameFeed>(ctx.debug_frames, ctx.developer_mode);
  register_developer_mode_methods(router, ctx.developer_mode);
  ipc_server::subscription::register_system_topics(router, std::move(frames));
  if (!ctx.manifest_mode) {
    korrin::host::set_context_provider(std::make_shared<TraceContextProvider>());
    korrin::host::set_frame_tap(std::make_shared<DebugFrameTap>(ctx.debug_frames));
  }
  if (!ctx.endpoint_registry) ctx.endpoint_registry = make_endpoint_registry_adapter();
  return {};
}

Result<void> developer_methods_row(MethodRouter& router, ServiceContext& ctx) {
  register_developer_methods(
      router, DeveloperMethodState{ctx.device_manager, ctx.developer_mode, ctx.debug_frames, ctx.endpoint_registry});
  return {};
}

// keymap.get / .set / .reviewImport / .subscribe / .unsubscribe over the device manager, this
// computer's per-device documents and the catalog (the fallback fill of keymap.set). keymap.get
// reads the keycap profile through the keycap store, made here and kept in the context for the
// keycaps family that follows.
Result<void> keymap_row(MethodRouter& router, ServiceContext& ctx) {
  namespace km = ipc_server::keymap;
  if (!ctx.device_storage)
    ctx.device_storage = std::make_shared<platform::device_storage::DeviceStorage>(ctx.dirs.config);
  km::KeymapMethods methods;
  methods.manager = ctx.device_manager;
  methods.store = ctx.device_storage;
  if (!ctx.keycap_store) ctx.keycap_store = std::make_shared<ipc_server::keycaps::KeycapStore>(ctx.dirs.config);
  methods.keycaps = ctx.keycap_store;
  methods.catalog = ctx.catalog;
  methods.executor = ctx.executor;
  const DeviceTimeouts& t = ctx.timeouts;
  km::register_methods(std::move(methods), router,
                       ipc_server::dispatcher::DeviceTimeLimits{
                           {t.quick, t.standard, t.keymap, t.slots, t.drafts, t.draft_put, t.rollback}});
  return {};
}

// device.keycaps.*: the keycap store over the devices folder, which keymap.get reads each keymap's
// keycap profile through; the device manager says which devices are attached (their documents may
// be kept before anything is stored for them). Preferences follow the USB drive.
Result<void> keycaps_row(MethodRouter& router, ServiceContext& ctx) {
  if (!ctx.keycap_store) ctx.keycap_store = std::make_shared<ipc_server::keycaps::KeycapStore>(ctx.dirs.config);
  auto methods = ipc_server::keycaps::method_context(ctx.keycap_store);
  if (auto manager = ctx.device_manager) {
    methods.is_registered = [manager](std::string device_id) { return manager->is_registered(std::move(device_id)); };
  }
  ipc_server::keycaps::register_methods(std::move(methods), router);
  return {};
}

// device.usbDrive.*: the choices in the devices' identity.json, the hider that ejects a drive
// before a device hides it, and the mount watcher's view of the choices; the drafting sessions
// get their port when the USB device loops start.
Result<void> usb_drive_row(MethodRouter& router, ServiceContext& ctx) {
  namespace ud = ipc_server::usb_drive;
  ud::UsbDriveParts parts{.store = ud::identity_choice_store(ctx.dirs.config), .manager = ctx.device_manager};
  if (!ctx.manifest_mode) parts.ejector = devices::hider_ejector(ctx.drive_hider);
  ctx.usb_drive = ud::DriveChoices::create(std::move(parts));
  const DeviceTimeouts& t = ctx.timeouts;
  ipc_server::dispatcher::register_usb_drive(
      ud::UsbDriveUnsubscribe::make(ctx.usb_drive), router,
      ipc_server::dispatcher::DeviceTimeLimits{
          {t.quick, t.standard, t.keymap, t.slots, t.drafts, t.draft_put, t.rollback}});
  ctx.drive_watch_state = devices::drive_watch_state(ctx.usb_drive);
  return {};
}

// preferences.get / .set / .subscribe / .unsubscribe over the preferences loaded at start, each
// change a read-modify-write of preferences.json. The manifest run serves no call, so its service
// never touches the file.
Result<void> preferences_row(MethodRouter& router, ServiceContext& ctx) {
  namespace prefs = ipc_server::preferences;
  ctx.preferences_service = prefs::PreferencesService::create(ctx.preferences, prefs::file_persister(ctx.dirs));
  prefs::register_methods(router, ctx.preferences_service);
  return {};
}

Result<void> client_tokens_row(MethodRouter& router, ServiceContext& ctx) {
  const auto path = ctx.dirs.config / platform::client_tokens::kFileName;
  auto store = ipc_server::client_tokens::ClientTokenStore::load(path);
  if (!store) return std::unexpected(Error::from_source(store.error()).context(couldnt_load(path)));
  ctx.client_tokens = std::move(*store);
  ipc_server::client_tokens::register_client_tokens(router, ctx.client_tokens);
  return {};
}

// device.slots.*: the slot service over slot-profiles.json in the device folders, the slot-list
// broadcast (64) and the slots context with the keymap parts of the OS-profile transaction; then
// the slots watcher over the device manager's slot notices and device events and the store's lost
// changes.
Result<void> slots_row(MethodRouter& router, ServiceContext& ctx) {
  namespace sl = ipc_server::slots;
  ctx.slot_changes =
      std::make_shared<runtime::BroadcastSender<ipc_server::subscription::SlotsChange>>(kDeviceChangeCapacity);
  if (!ctx.device_storage)
    ctx.device_storage = std::make_shared<platform::device_storage::DeviceStorage>(ctx.dirs.config);
  auto service = sl::make_slot_service(std::make_shared<sl::SlotProfilesStore>(ctx.dirs.config), ctx.slot_changes);
  sl::SlotKeymapParts keymap{ipc_server::keymap::KeymapContext{ctx.device_manager, ctx.device_storage}, ctx.catalog};
  ctx.slots = sl::method_context(service, ctx.device_manager,
                                 std::make_shared<ipc_server::subscription::SubscriptionRegistry>(), std::move(keymap),
                                 ctx.ble_registry, ctx.executor);
  const DeviceTimeouts& t = ctx.timeouts;
  sl::register_methods(router, ctx.slots,
                       ipc_server::dispatcher::DeviceTimeLimits{
                           {t.quick, t.standard, t.keymap, t.slots, t.drafts, t.draft_put, t.rollback}});
  if (ctx.manifest_mode) return {};
  auto watcher = sl::spawn_slots_watcher(ctx.executor, ctx.device_manager, service);
  ctx.tasks.push_back(watcher.abort_handle());
  std::move(watcher).detach();
  return {};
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
// and the layer-rules broadcast; then the layer auto-switch task over the same store and
// broadcast, the device events and the focused-application watcher.
Result<void> layer_rules_row(MethodRouter& router, ServiceContext& ctx) {
  namespace lr = ipc_server::layer_rules;
  ctx.layer_rules_changes =
      std::make_shared<runtime::BroadcastSender<ipc_server::subscription::LayerRulesChange>>(kDeviceChangeCapacity);
  if (!ctx.device_storage)
    ctx.device_storage = std::make_shared<platform::device_storage::DeviceStorage>(ctx.dirs.config);
  auto store = lr::device_storage_store(ctx.device_storage);
  lr::register_methods(lr::method_context(store, ctx.device_manager, ctx.layer_rules_changes, ctx.app_identities),
                       router);
  if (ctx.manifest_mode) return {};
  if (!ctx.focused_apps) ctx.focused_apps = platform::focused_app::FocusedAppWatcher::create();
  auto state = lr::LayerRulesState::create(lr::manager_pusher(ctx.device_manager));
  lr::AutoSwitchSources sources;
  sources.watcher = ctx.focused_apps;
  sources.focus = ctx.focused_apps->subscribe();
  sources.changes = ctx.layer_rules_changes->subscribe();
  ctx.spawn(run_layer_auto_switch(ctx.device_manager, std::move(state), std::move(sources), std::move(store)));
  return {};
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

// The settings sync: its context over the cloud client, the folders and the owners of the six
// sections, the record, the scheduler on the account notifications, the sign-in watcher, and the
// parcelon.sync.* methods. The manifest run starts none of it and registers the same routes.
Result<void> parcelon_sync_row(MethodRouter& router, ServiceContext& ctx) {
  namespace ps = ipc_server::parcelon_sync;
  ps::SyncHandle handle;
  if (!ctx.manifest_mode && ctx.parcelon_client) {
    if (!ctx.device_storage)
      ctx.device_storage = std::make_shared<platform::device_storage::DeviceStorage>(ctx.dirs.config);
    auto context = std::make_shared<ps::SyncContext>();
    context->client = ctx.parcelon_client;
    context->dirs = ctx.dirs;
    context->sync_lock = std::make_shared<runtime::AsyncMutex>();
    context->devices.manager = ctx.device_manager;
    context->devices.storage = ctx.device_storage;
    context->devices.identities = ctx.app_identities;
    context->devices.slots = ctx.slots ? ctx.slots->service : nullptr;
    if (ctx.slots) {
      context->devices.push_slot_profile = [slots = ctx.slots](std::string device_id, std::uint8_t slot_index,
                                                               protocol::OsProfile profile) {
        return push_synced_slot_profile(slots, std::move(device_id), slot_index, std::move(profile));
      };
    }
    context->devices.layer_rules = ipc_server::layer_rules::device_storage_store(ctx.device_storage);
    context->devices.layer_rules_changes = ctx.layer_rules_changes;
    context->account_sections =
        ps::account_sections_of(ctx.preferences_service, ctx.catalog, ctx.focus_manager, ctx.dirs.config);
    auto replica = ctx.replica ? ipc_server::parcelon_replica::sync_sections(ctx.replica) : nullptr;
    handle = ps::SyncService::start(ps::SyncParts{std::move(context), std::move(replica), ctx.executor},
                                    ps::SyncEvents::create(), ctx.auth_events ? &*ctx.auth_events : nullptr,
                                    ctx.notifications);
    ctx.tasks.push_back(handle.scheduler);
    ctx.tasks.push_back(handle.watcher);
  }
  ps::register_parcelon_sync(router, std::move(handle));
  return {};
}

Result<void> backup_pruning_row(MethodRouter&, ServiceContext& ctx) {
  auto dirs = platform::device_storage::list_device_dirs(ctx.dirs.config);
  if (!dirs) return {};  // nothing to prune when the folders cannot be listed
  const platform::device_storage::DeviceStorage storage(ctx.dirs.config);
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
  return {};
}

// device.rollback.list and .restore over the devices' backup histories and the live settings:
// the keyboard's keymap, read under its keymap lock, and its slot profiles through the slots
// family's store, so a restore's reads and writes queue with every other change of that document.
Result<void> rollback_row(MethodRouter& router, ServiceContext& ctx) {
  namespace rb = ipc_server::rollback;
  if (!ctx.device_storage)
    ctx.device_storage = std::make_shared<platform::device_storage::DeviceStorage>(ctx.dirs.config);
  auto slot_profiles =
      ctx.slots ? ctx.slots->service->store() : std::make_shared<ipc_server::slots::SlotProfilesStore>(ctx.dirs.config);
  auto live = rollback::LiveDeviceSettings::create(
      rollback::LiveDeviceSettingsParts{ctx.device_manager, ctx.device_storage, slot_profiles, ctx.executor});
  rb::register_methods(
      router, rb::RollbackParts{
                  std::make_shared<rb::BackupStore>(ctx.device_storage), std::move(live), ctx.device_manager, {}});
  return {};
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

// firmware.*: the signing keyring, the bundle fetcher and the channel manifest source are built
// once here and shared read-only; the install coordinator is handed on to the lifecycle
// preparation and the managed stop.
Result<void> firmware_row(MethodRouter& router, ServiceContext& ctx) {
  namespace fw = ipc_server::firmware;
  namespace uo = update_orchestrator;
  ipc_server::dispatcher::register_input_activity(router, ctx.input_activity);

  auto keyring = uo::signing::Keyring::firmware_release();
  if (!keyring) return std::unexpected(Error::message("firmware signing keyring: " + keyring.error().display()));
  auto source = fw::HttpManifestSource::create(firmware_server_base());
  if (!source) return std::unexpected(Error::message("firmware manifest source: " + source.error()));
  auto fetcher = std::make_shared<uo::download::BundleFetcher>();
  if (!ctx.device_storage)
    ctx.device_storage = std::make_shared<platform::device_storage::DeviceStorage>(ctx.dirs.config);
  ctx.firmware_installs = fw::FirmwareUpdateCoordinator::create(ctx.executor);

  fw::FirmwareMethods methods;
  methods.data_root = ctx.dirs.config;
  methods.device_manager = ctx.device_manager;
  methods.keyring = std::make_shared<const uo::signing::Keyring>(std::move(*keyring));
  methods.manifest_source = std::move(*source);
  methods.bundle_source = std::make_shared<const uo::download::WholeBodyFetcher>(
      [fetcher](std::string_view url) { return fetcher->fetch(url); });
  methods.service_version = std::string(kDaemonVersion);
  methods.coordinator = ctx.firmware_installs;
  methods.cache_dir = ctx.dirs.cache / kFirmwareCacheFolder;
  methods.typing = ctx.input_activity;
  methods.device_storage = ctx.device_storage;
  fw::register_firmware(router, std::move(methods));
  return {};
}

// The name drafting devices are shown for this computer during an offline update: the pairing
// identity's host name, or a plain description when there is none to be had.
std::string offline_update_host_name(ServiceContext& ctx) {
  if (ctx.device_bonds) {
    if (auto identity = ctx.device_bonds->host_identity(); identity && !identity->host_name.empty()) {
      return identity->host_name;
    }
  }
  return "this computer";
}

Result<void> offline_update_row(MethodRouter& router, ServiceContext& ctx) {
  namespace uo = update_orchestrator::drafting_offline;
  // One release-server client and one download client for every update; the coordinator sweeps
  // what an earlier run left in the update cache. Jobs keep the computer awake; their usage
  // reports and anomalies follow the user's consent.
  const ReleaseServerSettings release = ReleaseServerSettings::from_environment();
  auto downloader =
      std::make_shared<uo::HttpDownloader>(uo::HttpDownloaderOptions{.dev_loopback = release.dev_loopback});
  auto updater = uo::OfflineUpdater::create(build_release_client(release), std::move(downloader),
                                            uo::offline_cache_dir(ctx.dirs.cache), offline_update_host_name(ctx),
                                            {.dev_loopback = release.dev_loopback});
  auto telemetry = std::make_shared<ipc_server::offline_update::ServiceOfflineTelemetry>(
      platform::UsageTelemetry::for_service(platform::preferences::usage_telemetry_probe(ctx.dirs)));
  ctx.offline_updates = ipc_server::offline_update::OfflineUpdateHub::create(
      ctx.device_manager, std::move(updater), std::move(telemetry), platform::SleepInhibitor::create());
  ipc_server::dispatcher::register_offline_update(router, {ctx.offline_updates});
  ipc_server::dispatcher::register_lifecycle(
      router, ipc_server::dispatcher::LifecycleContext{ctx.firmware_installs, ctx.stop_requests, ctx.offline_updates});
  return {};
}

const FamilyRegistration kFamilies[] = {
    {"documents", documents_row},
    {"apps.list", apps_list_row},
    {"account sign-in", parcelon_auth_row},
    {"account notifications", parcelon_notifications_row},
    {"settings replica", parcelon_replica_row},
    {"catalog", catalog_row},
    {"devices", devices_row},
    {"device bonds", device_bonds_row},
    {"developer keyboard", developer_keyboard_row},
    {"tallyglass", tallyglass_row},
    {"active keyboard", active_keyboard_row},
    {"known devices", known_devices_row},
    {"accessibility", accessibility_row},
    {"focused-app watcher", focused_app_watcher_row},
    {"devices.outdated and devices.usbAccess", startup_documents_row},
    {"device actions", device_actions_row},
    {"toasts", toasts_row},
    {"focus manager", focus_manager_row},
    {"input router", input_router_row},
    {"device chain actions", device_chain_actions_row},
    {"focus", focus_row},
    {"input activity", input_activity_row},
    {"developer and diagnostics", developer_row},
    {"developer pass-through", developer_methods_row},
    {"keymap", keymap_row},
    {"keycaps", keycaps_row},
    {"USB drive", usb_drive_row},
    {"preferences", preferences_row},
    {"client tokens", client_tokens_row},
    {"slots", slots_row},
    {"layer rules", layer_rules_row},
    {"settings sync", parcelon_sync_row},
    {"backup pruning", backup_pruning_row},
    {"rollback", rollback_row},
    {"firmware", firmware_row},
    {"offline update", offline_update_row},
};

}  // namespace

std::span<const FamilyRegistration> family_table() { return kFamilies; }

Result<void> register_families(MethodRouter& router, ServiceContext& context) {
  for (const FamilyRegistration& row : family_table()) {
    if (auto done = row.run(router, context); !done) return done;
  }
  return {};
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
void start_presence(ServiceContext& ctx) {
  devices::PresenceOptions options;
  options.manager = ctx.device_manager;
  options.follow_ups =
      ctx.slots ? std::make_shared<SlotFollowUps>(ctx.slots) : std::make_shared<devices::PresenceFollowUps>();
  ctx.spawn(devices::run_presence(std::move(options)));
}

// The Bluetooth device loop over the keyboard driver's source and the Bluetooth registry, gated on
// the keyboard-known flag, under the device-loop supervisor.
void start_ble_loop(ServiceContext& ctx) {
  if (!ctx.ble_registry || !ctx.device_manager) return;
  korrin_driver::KorrinBleSourceOptions source;
  source.executor = ctx.executor;
  devices::BleLoopParts parts;
  parts.source = devices::korrin_ble_device_source(std::move(source));
  parts.registry = ctx.ble_registry;
  parts.manager = ctx.device_manager;
  parts.known_keyboard = ctx.keyboard_known_flag;
  parts.rescans_at_spawn = ctx.ble_registry->rescan_count();
  parts.greet = [](device_driver::SessionHandle session) -> boost::asio::awaitable<void> {
    co_await devices::first_host_hello(*session, runtime::steady_clock());
  };
  std::string task = parts.source->log_target();
  // Every restart runs the loop again with the same parts: a rescan asked for since the spawn
  // passes its gate at once.
  ctx.spawn(devices::supervise_device_loop(ctx.executor, runtime::steady_clock(), std::move(task),
                                           [parts = std::move(parts)] { return devices::ble_device_loop(parts); }));
}

// Tracks the drafting devices' mount paths and ejects the drives their writers chose not to show.
void mount_watcher_task(ServiceContext& ctx) {
  auto state = ctx.drive_watch_state ? ctx.drive_watch_state : devices::no_drive_choices();
  devices::spawn_mount_watcher(ctx.executor, ctx.device_manager, std::move(state), ctx.drive_volumes);
}

// Lists the legacy drafting units on USB into devices.outdated.
void outdated_watcher_task(ServiceContext& ctx) {
  devices::spawn_outdated_watcher(ctx.executor, ctx.startup_documents.outdated);
}

// One discovery loop and one reconcile task per USB source (keyboards, then drafting devices),
// all supervised; refused opens reach the devices.usbAccess document.
void start_usb_device_loops(ServiceContext& ctx) {
  runtime::Clock& clock = runtime::steady_clock();
  auto tracker = std::make_shared<devices::UsbAccessTracker>(ctx.startup_documents.usb_access, clock);
  devices::DraftingDriveParts drive;
  if (ctx.usb_drive) {
    auto port = devices::usb_drive_port(ctx.usb_drive);
    drive = devices::DraftingDriveParts{std::move(port.choice), std::move(port.ejector)};
  }
  auto loops = devices::spawn_usb_device_loops(ctx.device_manager, ctx.device_bonds, std::move(tracker), clock,
                                               std::move(drive));
  ctx.tasks.insert(ctx.tasks.end(), loops.tasks.begin(), loops.tasks.end());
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
