#pragma once
// The focus family's two entry points, some start steps apart: the focus manager at its place in
// the start (the per-device work and the settings sync use it), the focus.* methods once the input
// router that runs the profiles' launches exists.
//
//   auto focus = SCRIVANTA_TRY(focus::start_manager(start, running, toasts, effects));
//   ...
//   focus::register_family(router, focus, input_router);

#include <memory>

#include "scrivanta/focus/manager.hpp"
#include "scrivanta/focus/toast_sink.hpp"
#include "scrivanta/input_router/router.hpp"
#include "scrivanta/ipc_server/event_bus.hpp"
#include "scrivanta/ipc_server/family_start.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/platform/error_chain.hpp"

namespace scrivanta::ipc_server::focus {

// The one focus manager and the warning toasts the focus subsystem shows; the focus methods and
// the stop clean-up use them.
struct FocusParts {
  std::shared_ptr<scrivanta::focus::FocusManager> manager;
  scrivanta::focus::SharedToastSink toasts;
};

// The one focus manager over focus-profiles.json in the configuration folder, driving the
// desktop's do-not-disturb (through the notification server on GNOME and KDE; a toast elsewhere)
// and the keyboard effects given. A document that cannot be loaded stops the start. The manifest
// run never reaches the desktop. At the stop, the do-not-disturb the service still holds is
// released before anything else is cleaned up, so a slow later step cannot leave notifications
// silenced.
platform::ChainResult<FocusParts> start_manager(const FamilyStart& start, FamilyTasks& running,
                                                const event_bus::EventBus& toasts,
                                                std::shared_ptr<scrivanta::focus::FocusEffects> effects);

// The focus.* family over the focus manager, with the one activation gate of the service, and the
// do-not-disturb key, which shares that gate, as the router's handler of its writer action. The
// profiles' launches run through a step executor of the router for the unknown application.
void register_family(dispatcher::MethodRouter& router, const FocusParts& parts,
                     const std::shared_ptr<input_router::router::Router>& input);

}  // namespace scrivanta::ipc_server::focus
