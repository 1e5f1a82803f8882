/*
 * Exposes the sync over RPC: reading the status, starting a pass, subscribing to changes and
 * resolving a conflict. Handlers capture shared handles and check for a service first, answering
 * with an error when the sync was not started. Statuses leave through shown_to, which cuts them
 * down to what the connection may read, so a direct reply and a subscription event follow the same
 * rule.
 */
#include "scrivanta/ipc_server/parcelon_sync/sync_methods.hpp"

#include "scrivanta/ipc_server/parcelon_sync/resolve.hpp"
#include "scrivanta/ipc_server/relay_snapshot.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"

namespace scrivanta::ipc_server::parcelon_sync {

namespace {

using dispatcher::Access;
using dispatcher::Capability;
using dispatcher::ConnectionInfo;
using dispatcher::HandlerResult;

constexpr std::string_view kNotRunning = "the settings sync is not running";

// A viewer without a granted set counts as one without Account, so the values are withheld in
// doubt.
bool may_read_values(const subscription::Viewer& viewer) {
  return viewer.granted && viewer.granted->contains(Capability::Account);
}

// The status as `viewer` may read it: the values behind Account, and its last error, which may
// name one of the service's files, without the user's folders for a client token.
json::Value shown_to(const subscription::Viewer& viewer, json::Value status) {
  // The two filters are independent: the error text is treated for each viewer, and the conflict
  // values are removed afterwards unless Account is granted.
  status = subscription::last_error_shown_to(viewer, std::move(status));
  return may_read_values(viewer) ? std::move(status) : without_values(std::move(status));
}

// Wraps the connection as a Viewer so that a reply passes the same filter as an event.
json::Value shown_to(const ConnectionInfo& connection, json::Value status) {
  return shown_to(subscription::Viewer{connection.capabilities->granted(), connection.token_transfers != nullptr},
                  std::move(status));
}

asio::awaitable<HandlerResult> not_running() {
  // The code is JSON-RPC's internal error. It is a coroutine so that handlers can return it in the
  // same conditional expression as the real answers.
  co_return std::unexpected(dispatcher::rpc_error(-32603, std::string(kNotRunning)));
}

asio::awaitable<HandlerResult> sync_status(SyncServiceHandle service, ConnectionInfo connection) {
  api::SyncStatus status = co_await status_snapshot(service);
  co_return shown_to(connection, status.to_value());
}

asio::awaitable<HandlerResult> sync_now(SyncServiceHandle service, ConnectionInfo connection) {
  // The pass is started but not awaited, so the reply holds the status at this moment and may not
  // show the pass yet. Its outcome reaches callers through later status reads or the subscription.
  spawn_sync_pass(service);
  co_return co_await sync_status(std::move(service), std::move(connection));
}

asio::awaitable<HandlerResult> subscribe(SyncServiceHandle service, subscription::RegistryHandle registry,
                                         ConnectionInfo connection) {
  // Each subscriber is sent the status as its connection may see it when the change is sent.
  auto encoder = subscription::TopicEncoder<json::Value>::for_viewer(
      connection, [](const json::Value& status, const subscription::Viewer& viewer) {
        return subscription::encode_sync_status(shown_to(viewer, status));
      });
  // The clock is borrowed from the service, which this coroutine's own handle keeps alive during
  // the call.
  co_return co_await subscription::subscribe_status(status_source(service), std::move(registry), "parcelon.sync.event",
                                                    std::move(encoder), &service->clock(), connection);
}

}  // namespace

void register_parcelon_sync(dispatcher::MethodRouter& router, SyncHandle handle) {
  // Copied out because the handlers outlive this call. service is null when the sync was not
  // started, and the handlers test it on each request rather than at registration.
  auto service = handle.service;
  auto registry = handle.registry;
  const auto wait = handle.resolve_wait;
  const Access account = Access::Requires(Capability::Account);
  // Status and subscribe are public because shown_to strips the values for viewers without
  // Account; now and resolve act on the account's data, so they require the capability.
  router
      .register_public("parcelon.sync.status",
                       dispatcher::make_handler([service](json::Value, const ConnectionInfo& c) {
                         return service ? sync_status(service, c) : not_running();
                       }))
      .bound(std::chrono::milliseconds(15000));
  router
      .register_method("parcelon.sync.now", account,
                       dispatcher::make_handler([service](json::Value, const ConnectionInfo& c) {
                         return service ? sync_now(service, c) : not_running();
                       }))
      .bound(std::chrono::milliseconds(15000));
  router.register_public("parcelon.sync.subscribe",
                         dispatcher::make_handler([service, registry](json::Value, const ConnectionInfo& c) {
                           return service ? subscribe(service, registry, c) : not_running();
                         }));
  // Needs just the registry, so unlike its neighbours it has no test for a running service.
  subscription::register_unsubscribe(router, "parcelon.sync.unsubscribe", Access::Public, registry);
  router
      .register_method("parcelon.sync.resolve", account,
                       dispatcher::make_handler([service, wait](json::Value params, const ConnectionInfo&) {
                         return service ? handle_resolve(service, wait, std::move(params)) : not_running();
                       }))
      .bound(std::chrono::milliseconds(5000));
}

}  // namespace scrivanta::ipc_server::parcelon_sync
