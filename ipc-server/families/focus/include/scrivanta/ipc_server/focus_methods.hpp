#pragma once
// The focus.* family: reading, creating, editing, copying and deleting the focus profiles,
// choosing the active one, toggling focus, ending a focus period, bringing back the built-in
// profiles, and following every change.
//
// The methods work on the document the focus manager holds, under its document lock, and save
// through it (the file, its history line, then the broadcast). Toggles go through the activation
// gate, which the do-not-disturb key shares: build the key's handler from the same context.
//
//   auto context = focus::method_context(manager, executor, toasts, registry);
//   focus::register_methods(router, context);
//   router_of_keys->register_vendor_handler(std::string(scrivanta::focus::kDndActionId),
//                                           scrivanta::focus::dnd_key_handler(context.activation));

#include <memory>

#include "scrivanta/focus/activation.hpp"
#include "scrivanta/focus/manager.hpp"
#include "scrivanta/focus/toast_sink.hpp"
#include "scrivanta/input_router/router.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/ipc_server/topics_focus.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::ipc_server::focus {

inline constexpr std::string_view kFocusTarget = "scrivanta_ipc_server::focus";

struct FocusMethodContext {
  std::shared_ptr<scrivanta::focus::FocusManager> manager;
  // The one gate of the service, the step executor and toast sink handed to every activation,
  // and the 20 s the methods wait before answering "still running".
  scrivanta::focus::ActivationContext activation;
  subscription::RegistryHandle registry;
  // The clock of the subscription relays' retries.
  runtime::Clock* clock = &runtime::steady_clock();
};

// The context for the life of the service, with an idle gate of its own.
FocusMethodContext method_context(std::shared_ptr<scrivanta::focus::FocusManager> manager,
                                  std::shared_ptr<input_router::router::StepExecutor> executor,
                                  scrivanta::focus::SharedToastSink toasts, subscription::RegistryHandle registry);

// The focus topic's source: the manager's document (copied under its lock) and its broadcast.
std::shared_ptr<subscription::FocusSource> manager_focus_source(
    std::shared_ptr<scrivanta::focus::FocusManager> manager);

// focus.list, focus.get, focus.create, focus.update, focus.duplicate, focus.delete,
// focus.restoreDefaults, focus.activate, focus.toggle, focus.toggleProfile, focus.endSession,
// focus.subscribe and focus.unsubscribe, in that order. Reading and following are Public,
// everything else Requires(DeviceWrite); the two toggles declare a bound of 20 s.
void register_methods(dispatcher::MethodRouter& router, const FocusMethodContext& context);

}  // namespace scrivanta::ipc_server::focus
