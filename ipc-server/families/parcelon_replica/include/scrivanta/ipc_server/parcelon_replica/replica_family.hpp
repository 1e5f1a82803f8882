#pragma once
// The settings replica's entry point: its event channel, the one service (both files loaded, one
// engine for the life of the process), its follower of the sign-in state and the
// parcelon.replica.* methods. The manifest run (or a start without a cloud client) starts none of
// it and registers the same routes. `version` is the running service's, which the replica reports.

#include <memory>
#include <string_view>

#include "scrivanta/ipc_server/family_start.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/parcelon_family.hpp"
#include "scrivanta/ipc_server/parcelon_replica/replica_service.hpp"

namespace scrivanta::ipc_server::parcelon_replica {

std::shared_ptr<ReplicaService> register_family(dispatcher::MethodRouter& router, const FamilyStart& start,
                                                FamilyTasks& running, parcelon::Account& account,
                                                std::string_view version);

}  // namespace scrivanta::ipc_server::parcelon_replica
