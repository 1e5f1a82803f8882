#pragma once
// The account family's entry points: the sign-in (the one shared cloud client, the auth event
// channel, the sign-in service and its methods), then the account notifications that follow it.
//
//   auto account = parcelon::register_family(router, start, running);
//   auto notifications = parcelon::register_notifications(router, start, running, account);

#include <memory>
#include <optional>

#include "scrivanta/ipc_server/family_start.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/parcelon_auth.hpp"
#include "scrivanta/ipc_server/parcelon_notifications.hpp"
#include "scrivanta/parcelon_client/client.hpp"

namespace scrivanta::ipc_server::parcelon {

// The one cloud client, the auth event channel and the sign-in service (none in manifest mode).
struct Account {
  std::shared_ptr<parcelon_client::ParcelonClient> client;
  std::optional<AuthEventSender> auth_events;
  std::shared_ptr<AuthService> auth_service;
};

// The account sign-in. The cloud client's keychain thread starts once the listeners are up; the
// keyring reads the families queue before that (the sign-in followers', the retirement probe's)
// wait for it in order. The manifest run starts none of them and registers the same routes over
// no service.
Account register_family(dispatcher::MethodRouter& router, const FamilyStart& start, FamilyTasks& running);

// The account notifications: the hub, the service on the worker base's notifications route and
// its follower of the sign-in state, and the subscribe pair. The manifest run starts none of them.
std::shared_ptr<parcelon_notifications::NotificationsService> register_notifications(dispatcher::MethodRouter& router,
                                                                                     const FamilyStart& start,
                                                                                     FamilyTasks& running,
                                                                                     Account& account);

}  // namespace scrivanta::ipc_server::parcelon
