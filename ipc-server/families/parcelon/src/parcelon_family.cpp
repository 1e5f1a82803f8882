/*
 * Registers the family's methods on a router in two steps: sign-in, session and HTTP methods
 * first, notification methods second. The first step returns an Account with the client, the
 * sign-in event channel and the sign-in service, and the second step reads the client and the
 * channel from it, so it must run later. In manifest mode both steps skip building services and
 * still register the methods.
 */
#include "scrivanta/ipc_server/parcelon_family.hpp"

#include "scrivanta/ipc_server/parcelon_session.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server::parcelon {

Account register_family(dispatcher::MethodRouter& router, const FamilyStart& start, FamilyTasks& running) {
  Account account;
  if (!start.manifest_mode) {
    parcelon_client::ClientSettings settings;
    settings.keychain_start = parcelon_client::token_store::KeychainStart::held;
    account.client = parcelon_client::ParcelonClient::from_env(std::move(settings));
    // The settings above hold the keychain thread back, so it starts when this callback runs. The
    // lambda copies the client pointer because account is returned to the caller before then.
    running.after_listeners.push_back([client = account.client] { client->token_store().start_keychain_thread(); });
    account.auth_events = new_auth_event_channel();
    account.auth_service = AuthService::start(account.client, *account.auth_events, start.executor);
    // A stored session from the retired device-code sign-in is probed once and ended when refused.
    runtime::spawn(start.executor, retire_device_token_session(account.auth_service)).detach();
  }
  register_parcelon_auth(router, account.auth_service, std::make_shared<subscription::SubscriptionRegistry>());
  return account;
}

std::shared_ptr<parcelon_notifications::NotificationsService> register_notifications(dispatcher::MethodRouter& router,
                                                                                     const FamilyStart& start,
                                                                                     FamilyTasks& running,
                                                                                     Account& account) {
  namespace pn = parcelon_notifications;
  std::shared_ptr<pn::NotificationsService> notifications;
  if (!start.manifest_mode) {
    // The channel is dereferenced here, so account must come from register_family called with
    // manifest_mode off as well.
    auto wiring = pn::spawn_notifications_service(account.client, pn::new_notifications_hub(), *account.auth_events,
                                                  start.executor);
    notifications = wiring.service;
    running.shutdown_steps.push_back([follower = wiring.follower] { follower.abort(); });
  }
  pn::register_parcelon_notifications(router, notifications, std::make_shared<subscription::SubscriptionRegistry>());
  return notifications;
}

}  // namespace scrivanta::ipc_server::parcelon
