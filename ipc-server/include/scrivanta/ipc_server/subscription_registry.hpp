#pragma once
// Who follows what: per method family, the running relays by subscription id and owner.
//
//   auto registry = std::make_shared<SubscriptionRegistry>();          // one per family, at start-up
//   std::string id = make_subscription_id("keymap-");                  // "keymap-" + a v4 UUID
//   co_await start_relay(registry, id, connection.connection_id, run_snapshot_relay(std::move(topic)));
//   co_return subscription_id_result(id);
//   register_unsubscribe(router, "keymap.unsubscribe", Access::Public, registry);
//
// start_relay records the relay before its first step runs, so a relay that ends at once (its
// connection already gone) still finds and removes its own entry: no entry outlives its relay.
// A relay that ends by itself removes its entry as its last step; an unsubscribe aborts it and
// removes the entry itself. The registry is never swept by connection.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/runtime/task.hpp"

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

struct SubscriptionEntry {
  std::shared_ptr<RelayHandle> relay_task;  // letting go of it does not stop the relay
  std::uint64_t owner = 0;                  // the subscribing connection's id
};

class SubscriptionRegistry {
 public:
  // Stores the entry under the id; gives back the entry it replaced (not aborted).
  asio::awaitable<std::optional<SubscriptionEntry>> insert(std::string id, SubscriptionEntry entry);
  // Takes the entry out, or nothing.
  asio::awaitable<std::optional<SubscriptionEntry>> remove(std::string id);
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

// Spawns `relay` as its own task on the caller's executor, records it under `id` and `owner`,
// and only then lets it run; when the relay returns by itself its task removes `id`. If the
// caller is aborted before the entry is recorded, the relay never runs and nothing stays behind.
asio::awaitable<void> start_relay(RegistryHandle registry, std::string id, std::uint64_t owner,
                                  asio::awaitable<void> relay);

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
