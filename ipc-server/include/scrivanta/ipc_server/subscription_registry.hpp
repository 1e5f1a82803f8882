#pragma once
// Who follows what: per method family, the running relays by subscription id and owner.
//
//   auto registry = std::make_shared<SubscriptionRegistry>();          // one per family, at start-up
//   std::string id = make_subscription_id("keymap-");                  // "keymap-" + a v4 UUID
//   SCRIVANTA_CO_TRY_VOID(co_await start_relay(registry, id, connection, run_snapshot_relay(std::move(topic))));
//   co_return subscription_id_result(id);
//   register_unsubscribe(router, "keymap.unsubscribe", Access::Public, registry);
//
// start_relay records the relay before its first step runs, so a relay that ends at once (its
// connection already gone) still finds and removes its own entry: no entry outlives its relay.
// A relay that ends by itself removes its entry as its last step; an unsubscribe aborts it and
// removes the entry itself. The registry is never swept by connection.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::subscription {

namespace asio = boost::asio;
namespace json = protocol::json;
using dispatcher::Access;
using dispatcher::ConnectionInfo;
using dispatcher::HandlerResult;
using protocol::JsonRpcError;

// The relay task's abort handle, shared by its registry entry and the task itself. The task lets
// go of it when it ends in any way, also when the runtime drops it at shutdown: an entry that
// outlives its relay (the registry belongs to the router, which outlives the runtime) then holds
// nothing of the runtime.
class RelayHandle {
 public:
  // Marks the relay stopped (see relay_stop), then aborts its task.
  void abort() const;
  std::shared_ptr<const std::atomic<bool>> stop_flag() const { return stop_; }
  // Stores the handle unless the task has already ended.
  void attach(runtime::AbortHandle handle);
  // Called by the task as it ends; lets go of the handle.
  void release();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  runtime::AbortHandle handle_;
  bool ended_ = false;
};

// The most subscriptions one connection holds at once, across every family: the bound of its
// notification queue, which more relays than that could never all feed.
inline constexpr std::size_t kMaxSubscriptionsPerConnection = 1024;
// The most subscriptions the connections of one client token hold together: as many as one
// connection may, so that a token cannot multiply its share of the service's memory (relays,
// queued snapshots) by opening more connections. A client that follows a few topics for each of
// its devices needs far fewer.
inline constexpr std::size_t kMaxSubscriptionsPerClientToken = 1024;

// One subscription's place in its connection's count (and its client token's), given back when
// the slot goes.
class SubscriptionSlot {
 public:
  SubscriptionSlot() = default;
  // A place when the connection holds fewer than kMaxSubscriptionsPerConnection and its client
  // token's connections fewer than kMaxSubscriptionsPerClientToken; otherwise the error.
  static std::expected<SubscriptionSlot, JsonRpcError> take(const ConnectionInfo& connection);
  SubscriptionSlot(SubscriptionSlot&& other) noexcept
      : count_(std::move(other.count_)), token_count_(std::move(other.token_count_)) {}
  SubscriptionSlot& operator=(SubscriptionSlot&& other) noexcept;
  ~SubscriptionSlot() { give_back(); }

 private:
  void give_back();

  std::shared_ptr<std::atomic<std::size_t>> count_;
  std::shared_ptr<std::atomic<std::size_t>> token_count_;
};

struct SubscriptionEntry {
  std::shared_ptr<RelayHandle> relay_task;  // letting go of it does not stop the relay
  std::uint64_t owner = 0;                  // the subscribing connection's id
  SubscriptionSlot slot;                    // given back when the entry leaves the registry
};

class SubscriptionRegistry {
 public:
  // Records a subscription of `owner` under `id`, in a place of its own towards the owner's
  // bounds; without one nothing is recorded and the place's error is answered.
  asio::awaitable<std::expected<void, JsonRpcError>> record(std::string id, std::shared_ptr<RelayHandle> relay,
                                                            const ConnectionInfo& owner);
  // Takes the entry out when `relay` is still its relay.
  asio::awaitable<void> remove_relay(std::string id, std::shared_ptr<RelayHandle> relay);
  // Under the lock: take the entry out; put it back when another connection owns it; abort its
  // relay when the caller owns it.
  struct UnsubscribeOutcome {
    enum class Kind { Removed, NotFound, OwnedElsewhere };
    Kind kind = Kind::NotFound;
    std::uint64_t owner = 0;  // OwnedElsewhere
  };
  asio::awaitable<UnsubscribeOutcome> unsubscribe(std::string id, std::uint64_t caller);

  asio::awaitable<std::size_t> size();
  asio::awaitable<bool> contains(std::string id);

 private:
  runtime::AsyncMutex mutex_;
  std::unordered_map<std::string, SubscriptionEntry> entries_;
};

using RegistryHandle = std::shared_ptr<SubscriptionRegistry>;

// The unsubscribe operation shared by every unsubscribe method (and the key-switch one after its
// own step).
asio::awaitable<SubscriptionRegistry::UnsubscribeOutcome> unsubscribe(const RegistryHandle& registry, std::string id,
                                                                      std::uint64_t caller);

// `prefix` followed by a fresh version-4 UUID in lower-case hyphenated form.
std::string make_subscription_id(std::string_view prefix = {});

// {"subscription_id": id}, or -32603 with `serialize_text` ("serialize keymap.subscribe response: {}")
// when the answer cannot be written.
HandlerResult subscription_answer(std::string id, std::string_view serialize_text);

// Spawns `relay` as its own task on the caller's executor, records it under `id` and the owner's
// connection id, and only then lets it run; when the relay returns by itself its task removes
// `id`. If the caller is aborted before the entry is recorded, the relay never runs and nothing
// stays behind. A connection that holds kMaxSubscriptionsPerConnection already (or whose client
// token's connections hold kMaxSubscriptionsPerClientToken) gets subscription_limit_error (or
// token_subscription_limit_error) and the relay never runs. Every subscribe has an id, a relay and
// a place of its own, also a second one of the same connection to the same topic: each of them
// is sent every notification under its own id, and each ends alone.
asio::awaitable<std::expected<void, JsonRpcError>> start_relay(RegistryHandle registry, std::string id,
                                                               const ConnectionInfo& owner,
                                                               asio::awaitable<void> relay);

// -32602 "a connection holds at most 1024 subscriptions; unsubscribe from one first".
JsonRpcError subscription_limit_error();
// -32602 "the connections of a client token hold at most 1024 subscriptions together;
// unsubscribe from one first".
JsonRpcError token_subscription_limit_error();

// The subscription id of unsubscribe params: {"subscription_id": id} (also "subscriptionId"),
// or [id]. Errors are the reader's text.
std::expected<std::string, json::Error> read_unsubscribe_params(const json::Value& params);

// The shared unsubscribe: {"ok": true} when it removed a subscription of the caller,
// {"ok": false} for an id it does not hold, -32602 for an id of another connection.
class UnsubscribeHandler final : public dispatcher::MethodHandler {
 public:
  UnsubscribeHandler(RegistryHandle registry, std::string method)
      : registry_(std::move(registry)), method_(std::move(method)) {}
  asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo& connection) override;

 private:
  RegistryHandle registry_;
  std::string method_;
};

void register_unsubscribe(dispatcher::MethodRouter& router, std::string_view method, Access access,
                          RegistryHandle registry);

// -32602 "subscription {} belongs to a different connection (owned by {})".
JsonRpcError foreign_subscription_error(std::string_view id, std::uint64_t owner);

}  // namespace scrivanta::ipc_server::subscription
