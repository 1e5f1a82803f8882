/*
 * Builds the focus manager early in the start and, in a later call, connects it to the RPC methods
 * and the do-not-disturb key. The first call returns the manager and the toast sink, and the
 * second needs both, so the order is fixed. The first call also leaves work in the task lists: a
 * step for after the listeners are up and a step for the stop.
 */
#include "scrivanta/ipc_server/focus_family.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/focus/activation.hpp"
#include "scrivanta/focus/os_toggle.hpp"
#include "scrivanta/focus/profiles.hpp"
#include "scrivanta/ipc_server/focus_activation.hpp"
#include "scrivanta/ipc_server/focus_methods.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/os/focused_app.hpp"

namespace scrivanta::ipc_server::focus {

namespace {
// The stop's clean-up line is the service's own.
constexpr std::string_view kStopTarget = "scrivanta_plexod";
}  // namespace

platform::ChainResult<FocusParts> start_manager(const FamilyStart& start, FamilyTasks& running,
                                                const event_bus::EventBus& toasts,
                                                std::shared_ptr<scrivanta::focus::FocusEffects> effects) {
  namespace fm = scrivanta::focus;
  FocusParts parts;
  parts.toasts = bus_toast_sink(toasts);
  // The session bus is reached once the listeners are up (or at the first do-not-disturb call).
  fm::SharedOsFocusToggle toggle;
  // The manifest run gets a toggle that does not touch the desktop, and so adds no step for after
  // the listeners.
  if (start.manifest_mode) {
    toggle = std::make_shared<fm::UnsupportedFocusToggle>();
  } else {
    auto deferred = std::make_shared<fm::DeferredFocusToggle>(parts.toasts);
    // The step holds its own reference to the toggle, so it stays valid after the toggle is moved
    // into the manager.
    running.after_listeners.push_back([deferred] { deferred->begin(); });
    toggle = std::move(deferred);
  }
  auto made = fm::FocusManager::create(
      start.dirs.config, fm::FocusManager::Parts{.os_toggle = std::move(toggle), .effects = std::move(effects)});
  if (!made) {
    // The path is added as context, so the failed start names the file as well as the cause.
    return std::unexpected(platform::ErrorChain::from_source(made.error())
                               .context(platform::couldnt_load(start.dirs.config / fm::kProfilesFileName)));
  }
  parts.manager = std::move(*made);
  // Inserted at the front, ahead of the steps already listed. A later insertion at the front would
  // run before this one.
  running.shutdown_steps.insert(running.shutdown_steps.begin(), [manager = parts.manager] {
    (void)manager->force_disengage_dnd();  // a failure is logged by the manager; the desktop counts as released
    platform::log_event(platform::LogLevel::Info, kStopTarget, "forced OS DND off on shutdown");
  });
  return parts;
}

void register_family(dispatcher::MethodRouter& router, const FocusParts& parts,
                     const std::shared_ptr<input_router::router::Router>& input) {
  auto executor =
      input_router::router::Router::new_shared(input, platform::focused_app::FocusedApp::unknown(), std::nullopt);
  auto context = method_context(parts.manager, std::move(executor), parts.toasts,
                                std::make_shared<subscription::SubscriptionRegistry>());
  register_methods(router, context);
  // The key's handler is built from the same context as the methods, so both share one gate: a key
  // press during a toggle meets a busy gate. A second method_context call here would create a
  // separate gate.
  input->register_vendor_handler(std::string(scrivanta::focus::kDndActionId),
                                 scrivanta::focus::dnd_key_handler(context.activation));
}

}  // namespace scrivanta::ipc_server::focus
