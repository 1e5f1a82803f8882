#pragma once
// The device.offlineUpdate.* methods over the hub: status (what the service and the device know),
// cancel (the device's abort and the job's stop under the device's operation lock) and the
// progress subscription (a filter task per subscriber picking the device's events out of the
// hub's channel into a queue of 64, and the stream forwarder onto the connection).
//
//   dispatcher::register_offline_update(router, {hub, registry});

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/offline_update/hub.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/runtime/queue.hpp"

namespace scrivanta::ipc_server::offline_update {

inline constexpr std::size_t kForwardQueueDepth = 64;
inline constexpr std::string_view kEventMethod = "device.offlineUpdate.event";

asio::awaitable<dispatcher::HandlerResult> offline_update_status(HubHandle hub, json::Value params);
asio::awaitable<dispatcher::HandlerResult> offline_update_cancel(HubHandle hub, json::Value params);
// Status, identity and the release server's offer under one deadline of 60 s on `clock` (the
// updater's clock when there is one, else the steady clock).
asio::awaitable<dispatcher::HandlerResult> offline_update_check(HubHandle hub, json::Value params);
inline constexpr std::chrono::seconds kCheckDeadline{60};

// The release server's failure as the check's reason.
api::OfflineUpdateError check_reason_of(const update_orchestrator::drafting_offline::TeswickError& error);
asio::awaitable<dispatcher::HandlerResult> offline_update_subscribe(HubHandle hub,
                                                                    subscription::RegistryHandle registry,
                                                                    json::Value params,
                                                                    dispatcher::ConnectionInfo connection);

// Copies the device's events (an exact match of the id) into `queue`, waiting for room; skips
// what a lag overwrote. Ends when the channel closes or the queue's receiver is gone.
asio::awaitable<void> run_progress_filter(runtime::BroadcastReceiver<api::OfflineUpdateProgress> events,
                                          runtime::Sender<api::OfflineUpdateProgress> queue, std::string device_id);

}  // namespace scrivanta::ipc_server::offline_update

namespace scrivanta::ipc_server::dispatcher {

struct OfflineUpdateContext {
  offline_update::HubHandle hub;
  subscription::RegistryHandle registry = std::make_shared<subscription::SubscriptionRegistry>();
};

// Registers status, check (declared bound 60 s), start, cancel, subscribe and unsubscribe, each
// Requires(FirmwareUpdate).
void register_offline_update(MethodRouter& router, OfflineUpdateContext context);

}  // namespace scrivanta::ipc_server::dispatcher
