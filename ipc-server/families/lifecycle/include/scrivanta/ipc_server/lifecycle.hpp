#pragma once
// system.prepareForLifecycle: asked before the service is updated, restarted, repaired or
// removed. It refuses while firmware installs or offline updates are active; otherwise it closes
// both update coordinators to new work and queues a stop request for the service's main task.
//
//   auto [stop_tx, stop_rx] = runtime::make_queue<lifecycle::StopRequest>(1);
//   dispatcher::register_lifecycle(router, {firmware_coordinator, stop_tx, offline_hub});
//
// The coordinators are the firmware family's: they implement UpdateCoordinator.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/runtime/queue.hpp"

namespace scrivanta::ipc_server::lifecycle {

namespace json = protocol::json;
using protocol::LifecycleOperation;

// One update coordinator (the firmware installs, the offline updates) as the preparation sees it.
// Each call takes the coordinator's own lock for its whole step.
class UpdateCoordinator {
 public:
  virtual ~UpdateCoordinator() = default;
  // Under the lock: counts the active work and sets the accepting flag to (count != 0), so the
  // coordinator stays open while work runs and is closed when none does. A piece of work about
  // to register under the same lock is therefore either counted or finds it closed.
  virtual boost::asio::awaitable<std::uint64_t> count_active_and_close_if_idle() = 0;
  // Under the lock: accepting again.
  virtual boost::asio::awaitable<void> reopen() = 0;
};

struct StopRequest {
  LifecycleOperation operation = LifecycleOperation::restart;
};

struct PrepareForLifecycleRequest {
  LifecycleOperation operation = LifecycleOperation::restart;
};
const json::Type& json_type(json::TypeTag<PrepareForLifecycleRequest>);

// Both coordinators accepting again, each under its own lock, the firmware one first.
boost::asio::awaitable<void> reopen_update_coordinators(const std::shared_ptr<UpdateCoordinator>& firmware,
                                                        const std::shared_ptr<UpdateCoordinator>& offline_hub);

}  // namespace scrivanta::ipc_server::lifecycle

namespace scrivanta::ipc_server::dispatcher {

struct LifecycleContext {
  std::shared_ptr<lifecycle::UpdateCoordinator> firmware;
  runtime::Sender<lifecycle::StopRequest> stop_requests;      // room for one
  std::shared_ptr<lifecycle::UpdateCoordinator> offline_hub;  // may be null: counts as zero
};

// system.prepareForLifecycle, Requires(Lifecycle), no bound.
void register_lifecycle(MethodRouter& router, LifecycleContext context);

}  // namespace scrivanta::ipc_server::dispatcher
