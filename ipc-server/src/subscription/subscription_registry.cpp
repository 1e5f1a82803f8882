#include "scrivanta/ipc_server/subscription_registry.hpp"

#include "scrivanta/ipc_server/relay_common.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include "scrivanta/ipc_server/random.hpp"
#include "scrivanta/protocol/echo.hpp"

#include "scrivanta/runtime/event.hpp"

namespace scrivanta::ipc_server::subscription {

asio::awaitable<std::expected<void, JsonRpcError>> SubscriptionRegistry::record(std::string id,
                                                                                std::shared_ptr<RelayHandle> relay,
                                                                                const ConnectionInfo& owner) {
  auto guard = co_await mutex_.lock();
  SCRIVANTA_CO_TRY(auto slot, SubscriptionSlot::take(owner));
  // Ids carry a random UUID: one already there is in practice never met, and would be let go
  // (with its place) rather than aborted.
  entries_.insert_or_assign(std::move(id), SubscriptionEntry{std::move(relay), owner.connection_id, std::move(slot)});
  co_return std::expected<void, JsonRpcError>{};
}

asio::awaitable<void> SubscriptionRegistry::remove_relay(std::string id, std::shared_ptr<RelayHandle> relay) {
  std::optional<SubscriptionEntry> removed;  // let go of after the lock
  auto guard = co_await mutex_.lock();
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.relay_task != relay) co_return;
  removed = std::move(it->second);
  entries_.erase(it);
}

asio::awaitable<SubscriptionRegistry::UnsubscribeOutcome> SubscriptionRegistry::unsubscribe(std::string id,
                                                                                            std::uint64_t caller) {
  auto guard = co_await mutex_.lock();
  auto it = entries_.find(id);
  if (it == entries_.end()) co_return UnsubscribeOutcome{UnsubscribeOutcome::Kind::NotFound, 0};
  if (it->second.owner != caller) {
    // Left in place: the owner's relay goes on.
    co_return UnsubscribeOutcome{UnsubscribeOutcome::Kind::OwnedElsewhere, it->second.owner};
  }
  SubscriptionEntry entry = std::move(it->second);
  entries_.erase(it);
  // Aborted under the lock, after the entry left the map: the relay never finds it again.
  if (entry.relay_task) entry.relay_task->abort();
  co_return UnsubscribeOutcome{UnsubscribeOutcome::Kind::Removed, caller};
}

asio::awaitable<std::size_t> SubscriptionRegistry::size() {
  auto guard = co_await mutex_.lock();
  co_return entries_.size();
}

asio::awaitable<bool> SubscriptionRegistry::contains(std::string id) {
  auto guard = co_await mutex_.lock();
  co_return entries_.contains(id);
}

asio::awaitable<SubscriptionRegistry::UnsubscribeOutcome> unsubscribe(const RegistryHandle& registry, std::string id,
                                                                      std::uint64_t caller) {
  co_return co_await registry->unsubscribe(std::move(id), caller);
}

std::string make_subscription_id(std::string_view prefix) {
  std::string id(prefix);
  id += detail::uuid_v4_hyphenated();
  return id;
}

HandlerResult subscription_answer(std::string id, std::string_view serialize_text) {
  (void)serialize_text;  // a JSON value always writes; the text is for a writer that could fail
  return subscription_id_result(std::move(id));
}

void RelayHandle::abort() const {
  stop_->store(true, std::memory_order_release);
  std::lock_guard lock(mutex_);
  handle_.abort();
}

void RelayHandle::attach(runtime::AbortHandle handle) {
  std::lock_guard lock(mutex_);
  if (!ended_) handle_ = std::move(handle);
}

void RelayHandle::release() {
  runtime::AbortHandle last;
  std::lock_guard lock(mutex_);
  ended_ = true;
  last = std::move(handle_);
}

namespace {

// Opened once the subscribe handler is past recording the entry, or gone without recording it.
struct RelayGate {
  runtime::Event opened;
  std::atomic<bool> recorded{false};
};

// Lets go of the task's own handle however the task's frame goes: returned, aborted, or
// dropped by the runtime's shutdown before it ever ran (a parameter is destroyed with the frame
// even then).
class ReleaseOnEnd {
 public:
  explicit ReleaseOnEnd(std::shared_ptr<RelayHandle> handle) : handle_(std::move(handle)) {}
  ReleaseOnEnd(ReleaseOnEnd&& other) noexcept : handle_(std::move(other.handle_)) {}
  ReleaseOnEnd& operator=(ReleaseOnEnd&&) = delete;
  ~ReleaseOnEnd() {
    if (handle_) handle_->release();
  }

 private:
  std::shared_ptr<RelayHandle> handle_;
};

asio::awaitable<void> gated_relay(std::shared_ptr<RelayGate> gate, ReleaseOnEnd release, asio::awaitable<void> relay,
                                  std::shared_ptr<RelayHandle> handle, RegistryHandle registry, std::string id) {
  (void)release;
  co_await gate->opened.wait();
  if (gate->recorded.load(std::memory_order_acquire)) co_await relay_stop.scope(handle->stop_flag(), std::move(relay));
  // Also when the subscriber went away before the entry was recorded: removal finds nothing.
  co_await registry->remove_relay(std::move(id), std::move(handle));
}

}  // namespace

namespace {

// A place in `count` below `limit`, or false.
bool take_place(std::atomic<std::size_t>& count, std::size_t limit) {
  std::size_t held = count.load(std::memory_order_relaxed);
  do {
    if (held >= limit) return false;
  } while (!count.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
  return true;
}

}  // namespace

std::expected<SubscriptionSlot, JsonRpcError> SubscriptionSlot::take(const ConnectionInfo& connection) {
  SubscriptionSlot slot;
  if (!take_place(*connection.subscriptions, kMaxSubscriptionsPerConnection)) {
    return std::unexpected(subscription_limit_error());
  }
  slot.count_ = connection.subscriptions;
  if (connection.token_subscriptions) {
    if (!take_place(*connection.token_subscriptions, kMaxSubscriptionsPerClientToken)) {
      return std::unexpected(token_subscription_limit_error());  // the connection's place goes back with `slot`
    }
    slot.token_count_ = connection.token_subscriptions;
  }
  return slot;
}

SubscriptionSlot& SubscriptionSlot::operator=(SubscriptionSlot&& other) noexcept {
  if (this != &other) {
    give_back();
    count_ = std::move(other.count_);
    token_count_ = std::move(other.token_count_);
  }
  return *this;
}

void SubscriptionSlot::give_back() {
  if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
  if (token_count_) token_count_->fetch_sub(1, std::memory_order_relaxed);
  count_.reset();
  token_count_.reset();
}

JsonRpcError subscription_limit_error() {
  return dispatcher::rpc_error(dispatcher::kInvalidParams,
                               fmt::format("a connection holds at most {} subscriptions; unsubscribe from one first",
                                           kMaxSubscriptionsPerConnection));
}

JsonRpcError token_subscription_limit_error() {
  return dispatcher::rpc_error(
      dispatcher::kInvalidParams,
      fmt::format(
          "the connections of a client token hold at most {} subscriptions together; unsubscribe from one first",
          kMaxSubscriptionsPerClientToken));
}

asio::awaitable<std::expected<void, JsonRpcError>> start_relay(RegistryHandle registry, std::string id,
                                                               const ConnectionInfo& owner,
                                                               asio::awaitable<void> relay) {
  auto gate = std::make_shared<RelayGate>();
  struct Opener {
    std::shared_ptr<RelayGate> gate;
    ~Opener() { gate->opened.set(); }
  } opener{gate};
  auto handle = std::make_shared<RelayHandle>();
  auto executor = co_await asio::this_coro::executor;
  auto task = runtime::spawn(executor, gated_relay(gate, ReleaseOnEnd(handle), std::move(relay), handle, registry, id));
  handle->attach(task.abort_handle());
  std::move(task).detach();
  // Named, not a temporary inside the co_await: GCC 12 destroys such a temporary twice, which
  // here dropped one reference too many on the relay task's control block (its cancellation
  // signal was then freed while the task still waited on it).
  auto recording = registry->record(id, handle, owner);
  auto recorded = co_await std::move(recording);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));  // the relay never runs
  gate->recorded.store(true, std::memory_order_release);
  co_return std::expected<void, JsonRpcError>{};
}

std::expected<std::string, json::Error> read_unsubscribe_params(const json::Value& params) {
  const json::Value* id = nullptr;
  if (const auto* object = params.as_object()) {
    id = object->find("subscription_id");
    if (!id) id = object->find("subscriptionId");
    if (!id) return std::unexpected(json::Error("missing field `subscription_id`"));
  } else if (const auto* array = params.as_array()) {
    if (array->size() != 1) {
      return std::unexpected(json::Error(
          fmt::format("invalid length {}, expected struct UnsubscribeParams with 1 element", array->size())));
    }
    id = &(*array)[0];
  } else {
    return std::unexpected(json::Error(fmt::format("invalid type: {}, expected struct UnsubscribeParams",
                                                   params.is_null() ? "null" : "a non-object value")));
  }
  if (const auto* text = id->as_string()) return *text;
  return std::unexpected(json::Error("invalid type: a non-string value, expected a string"));
}

JsonRpcError foreign_subscription_error(std::string_view id, std::uint64_t owner) {
  return dispatcher::rpc_error(
      dispatcher::kInvalidParams,
      fmt::format("subscription {} belongs to a different connection (owned by {})", protocol::echoed(id), owner));
}

asio::awaitable<HandlerResult> UnsubscribeHandler::call(json::Value params, const ConnectionInfo& connection) {
  auto id = read_unsubscribe_params(params);
  if (!id) co_return std::unexpected(dispatcher::params_error(method_, id.error()));
  auto outcome = co_await registry_->unsubscribe(*id, connection.connection_id);
  switch (outcome.kind) {
    case SubscriptionRegistry::UnsubscribeOutcome::Kind::Removed: co_return json::Value::object({{"ok", true}});
    case SubscriptionRegistry::UnsubscribeOutcome::Kind::NotFound: co_return json::Value::object({{"ok", false}});
    case SubscriptionRegistry::UnsubscribeOutcome::Kind::OwnedElsewhere: break;
  }
  co_return std::unexpected(foreign_subscription_error(*id, outcome.owner));
}

void register_unsubscribe(dispatcher::MethodRouter& router, std::string_view method, Access access,
                          RegistryHandle registry) {
  router.register_method(method, access, UnsubscribeHandler(std::move(registry), std::string(method)));
}

}  // namespace scrivanta::ipc_server::subscription
