#pragma once
// The parcelon.replica.* methods (status and subscribe public, set and resolve for Account),
// the replica's status source for the event topic, its answer to the settings sync (which
// sections it serves) and its follower of the sign-in state.

#include <string>

#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/parcelon_notifications.hpp"
#include "scrivanta/ipc_server/parcelon_replica/replica_service.hpp"
#include "scrivanta/ipc_server/parcelon_sync/sync_record.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/ipc_server/topics_cloud.hpp"

namespace scrivanta::ipc_server::parcelon_replica {

struct ParcelonReplicaSetRequest {
  std::string scope;
  std::string key;
  std::string value_json;
};
const json::Type& json_type(json::TypeTag<ParcelonReplicaSetRequest>);

using dispatcher::HandlerResult;

asio::awaitable<HandlerResult> status_body(ReplicaServiceHandle service, dispatcher::ConnectionInfo connection);
asio::awaitable<HandlerResult> set_body(ReplicaServiceHandle service, json::Value params);
asio::awaitable<HandlerResult> resolve_body(ReplicaServiceHandle service, json::Value params);

std::shared_ptr<subscription::StatusSource> status_source(ReplicaServiceHandle service);
std::shared_ptr<parcelon_sync::ReplicaSections> sync_sections(ReplicaServiceHandle service);
std::shared_ptr<parcelon::SignInFollower> sign_in_follower(ReplicaServiceHandle service);

// With no service (the manifest run) the same routes are registered and answer that the
// replica is not running.
void register_parcelon_replica(dispatcher::MethodRouter& router, ReplicaServiceHandle service,
                               subscription::RegistryHandle registry);

}  // namespace scrivanta::ipc_server::parcelon_replica
