/*
 * Publishes one piece of state as a topic with get, subscribe and unsubscribe methods. Each
 * subscription runs its own relay coroutine, which waits for a change from the source and sends
 * the whole current snapshot to the connection that subscribed. A registry shared by a topic's
 * handlers and relays maps each subscription id to its connection and to the handle that stops its
 * relay. A slow client may miss intermediate snapshots, but a later one carries the current state.
 */
#include "scrivanta/plexod/state_topic.hpp"

#include <chrono>
#include <map>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/platform/install_id.hpp"
#include "scrivanta/platform/log_event.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/select.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::plexod {
namespace {

namespace asio = boost::asio;
using ipc_server::dispatcher::ConnectionInfo;
using ipc_server::dispatcher::HandlerResult;
using ipc_server::dispatcher::kInternalError;
using ipc_server::dispatcher::kInvalidParams;
using ipc_server::dispatcher::rpc_error;

constexpr auto kResyncDelay = std::chrono::milliseconds(200);

struct Subscription {
  std::uint64_t connection_id = 0;
  runtime::AbortHandle relay;
};

// The mutex guards the map, which request handlers and ending relays both change.
struct Registry {
  std::mutex mutex;
  std::map<std::string, Subscription, std::less<>> subscriptions;
};

// Sends one snapshot; false once the connection has ended. A full queue schedules a resync.
bool send_snapshot(const StateSource& source, const ConnectionInfo& connection, const std::string& event,
                   const std::string& id, bool& resync) {
  // The snapshot is read at sending time, not when the change was announced, so a late
  // notification still carries the newest state.
  ipc_server::Notification n{event, id, source.snapshot_json()};
  switch (connection.notifications.try_send(std::move(n))) {
    case runtime::TrySendOutcome::Sent: return true;
    case runtime::TrySendOutcome::Full: resync = true; return true;
    case runtime::TrySendOutcome::Closed: return false;
  }
  return false;
}

// Sends nothing until the first change, so a client gets the starting state from the get method.
// During the resync delay it does not watch for the connection closing; the send that follows
// finds out.
asio::awaitable<void> state_relay(std::shared_ptr<const StateSource> source, ConnectionInfo connection,
                                  std::string event, std::string id, std::shared_ptr<Registry> registry,
                                  runtime::BroadcastReceiver<std::uint64_t> changes) {
  bool resync = false;
  bool open = true;
  while (open) {
    if (resync) {
      co_await runtime::sleep_for(runtime::steady_clock(), kResyncDelay);
      resync = false;
      open = send_snapshot(*source, connection, event, id, resync);
      continue;
    }
    auto next = co_await runtime::select(changes.receive(), connection.notifications.closed());
    if (next.index() == 1) break;
    auto& change = std::get<0>(next);
    if (!change) {
      if (change.error().status == runtime::BroadcastStatus::Closed) break;
      resync = true;  // missed changes: the next snapshot covers them
      continue;
    }
    open = send_snapshot(*source, connection, event, id, resync);
  }
  // Removes the entry of a relay that ends by itself. Erasing an id that is already gone does
  // nothing.
  std::lock_guard lock(registry->mutex);
  registry->subscriptions.erase(id);
}

std::string new_subscription_id() {
  auto uuid = platform::install_id::Uuid::new_v4();
  if (!uuid) return {};
  return uuid->hyphenated();
}

}  // namespace

void register_state_topic(ipc_server::dispatcher::MethodRouter& router, std::string_view topic,
                          std::shared_ptr<const StateSource> source) {
  // One registry for each topic, so an id from one topic is unknown to another.
  auto registry = std::make_shared<Registry>();
  const std::string topic_text(topic);

  router.register_public(topic_text + ".get", ipc_server::dispatcher::make_handler(
      [source](json::Value, const ConnectionInfo&) -> asio::awaitable<HandlerResult> {
        co_return source->snapshot_json();
      }));

  router.register_public(topic_text + ".subscribe", ipc_server::dispatcher::make_handler(
      [source, registry, event = topic_text + ".event"](json::Value, const ConnectionInfo& connection)
          -> asio::awaitable<HandlerResult> {
        std::string id = new_subscription_id();
        if (id.empty()) co_return std::unexpected(rpc_error(kInternalError, "subscription id: no random bytes"));
        // Taken before the relay starts, so changes made in between already reach its receiver.
        auto changes = source->subscribe_changes();
        auto executor = co_await asio::this_coro::executor;
        // Held until the entry is stored: a relay that ends at once must wait for this lock before
        // erasing its id, or the entry would be added afterwards and stay. No co_await may come
        // while it is held.
        std::lock_guard lock(registry->mutex);
        auto task = runtime::spawn(executor, state_relay(source, connection, event, id, registry, std::move(changes)));
        registry->subscriptions[id] = Subscription{connection.connection_id, task.abort_handle()};
        std::move(task).detach();
        co_return json::Value::object({{"subscription_id", id}});
      }));

  router.register_public(topic_text + ".unsubscribe", ipc_server::dispatcher::make_handler(
      [registry, method = topic_text + ".unsubscribe"](json::Value params, const ConnectionInfo& connection)
          -> asio::awaitable<HandlerResult> {
        const std::string* id = params["subscription_id"].as_string();
        if (!id) {
          co_return std::unexpected(rpc_error(kInvalidParams, method + " params: missing field `subscription_id`"));
        }
        std::lock_guard lock(registry->mutex);
        auto found = registry->subscriptions.find(*id);
        // An id owned by another connection gets the same answer as one that does not exist, so a
        // client can stop only its own relays.
        if (found == registry->subscriptions.end() || found->second.connection_id != connection.connection_id) {
          co_return std::unexpected(rpc_error(kInvalidParams, "unknown subscription_id"));
        }
        found->second.relay.abort();
        registry->subscriptions.erase(found);
        co_return json::Value::object({{"ok", true}});
      }));
}

}  // namespace scrivanta::plexod
