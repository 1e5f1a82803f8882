/*
 * Builds the replica service when the process is not in manifest mode and the account has a
 * client, and registers the family's methods on the router in either case. With auth events
 * present it also spawns a sign-in follower for the service and queues a shutdown step that aborts
 * it. The returned pointer is null when no service was built.
 */
#include "scrivanta/ipc_server/parcelon_replica/replica_family.hpp"

#include <string>

#include "scrivanta/ipc_server/parcelon_notifications.hpp"
#include "scrivanta/ipc_server/parcelon_replica/replica_methods.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"

namespace scrivanta::ipc_server::parcelon_replica {

std::shared_ptr<ReplicaService> register_family(dispatcher::MethodRouter& router, const FamilyStart& start,
                                                FamilyTasks& running, parcelon::Account& account,
                                                std::string_view version) {
  std::shared_ptr<ReplicaService> replica;
  if (!start.manifest_mode && account.client) {
    ReplicaParts parts;
    parts.cloud = account.client;
    parts.dirs = start.dirs;
    parts.api_base = account.client->api_base();
    parts.version = std::string(version);
    parts.executor = start.executor;
    replica = ReplicaService::create(std::move(parts), ReplicaEvents::create());
    if (account.auth_events) {
      auto follower = parcelon::spawn_replica_follower(sign_in_follower(replica), *account.auth_events, start.executor);
      running.shutdown_steps.push_back([follower] { follower.abort(); });
    }
  }
  // A null replica is passed on as it is: the names are still registered, and the handlers that
  // need the service answer with an error.
  register_parcelon_replica(router, replica, std::make_shared<subscription::SubscriptionRegistry>());
  return replica;
}

}  // namespace scrivanta::ipc_server::parcelon_replica
