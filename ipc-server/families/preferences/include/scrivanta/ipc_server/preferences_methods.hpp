#pragma once
// preferences.get, preferences.set, preferences.subscribe and preferences.unsubscribe over the
// preferences service. get and subscribe are the common state-document handlers ("preferences.event"
// notifications); set (AppSettings) applies a patch through the service:
//   -32602 "preferences.set params: <reader's message>" for params that do not read as a patch;
//   -32603 "preferences.set: <update's failure>", the document unchanged.
// A set that changes nothing answers the current state, same version, and notifies nobody.

#include <memory>

#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/preferences_service.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"

namespace scrivanta::ipc_server::preferences {

// Registers the four methods once; the subscriptions live in `registry`.
void register_methods(dispatcher::MethodRouter& router, std::shared_ptr<PreferencesService> service,
                      std::shared_ptr<subscription::SubscriptionRegistry> registry =
                          std::make_shared<subscription::SubscriptionRegistry>());

}  // namespace scrivanta::ipc_server::preferences
