/*
 * Answers the parcelon.replica methods by turning each request into work on the replica service.
 * Reads go through status_snapshot and are cut down to what the connection may see. Writes change
 * the engine under its lock and, once the lock is free, notify the service so that waiting tasks
 * look again. Small adapter classes lend the same service to the subscription, sync and sign-in
 * code through their interfaces. The service handle may be null, which the handlers test on each
 * call.
 */
#include "scrivanta/ipc_server/parcelon_replica/replica_methods.hpp"

#include <algorithm>

#include "scrivanta/api/device_params.hpp"
#include "scrivanta/ipc_server/relay_snapshot.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/replica_client/catalogue.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::parcelon_replica {

const json::Type& json_type(json::TypeTag<ParcelonReplicaSetRequest>) {
  using R = ParcelonReplicaSetRequest;
  // Being a function-local static, the description is built once, on the first call, and the
  // returned reference stays valid afterwards.
  static const json::RecordType type = json::record<R>("ParcelonReplicaSetRequest")
                                           .field("scope", &R::scope)
                                           .field("key", &R::key)
                                           .field("value_json", &R::value_json);
  return type;
}

namespace {

using dispatcher::Access;
using dispatcher::Capability;
using dispatcher::ConnectionInfo;
namespace catalogue = replica_client::catalogue;

constexpr std::string_view kNotRunning = "the settings replica is not running";

HandlerResult invalid(std::string message) {
  return std::unexpected(dispatcher::rpc_error(dispatcher::kInvalidParams, std::move(message)));
}

// A missing grant set counts as no access: the set must be there and must contain Account.
bool may_read_values(const subscription::Viewer& viewer) {
  return viewer.granted && viewer.granted->contains(Capability::Account);
}

// The status as `viewer` may read it: the values behind Account, and its last error, which may
// name one of the service's files, without the user's folders for a client token.
json::Value shown_to(const subscription::Viewer& viewer, json::Value status) {
  // The status is taken by value, so the cuts made for one viewer in subscribe_body leave the
  // broadcast status untouched for the next.
  status = subscription::last_error_shown_to(viewer, std::move(status));
  return may_read_values(viewer) ? std::move(status) : without_values(std::move(status));
}

json::Value shown_to(const ConnectionInfo& connection, json::Value status) {
  // A connection without a capabilities object gives an empty grant, which may_read_values
  // refuses, so the register values are dropped for it.
  const auto granted = connection.capabilities ? connection.capabilities->granted() : std::nullopt;
  return shown_to(subscription::Viewer{granted, connection.token_transfers != nullptr}, std::move(status));
}

// Written as a coroutine so that it has the same awaitable type as the real bodies and can be the
// other arm of the handlers' conditional expressions.
asio::awaitable<HandlerResult> not_running() {
  co_return std::unexpected(dispatcher::rpc_error(dispatcher::kInternalError, std::string(kNotRunning)));
}

// The outbox's newest operation for the register, 0 without one.
std::uint64_t newest_op_id(const replica_client::engine::Engine& engine, std::string_view scope, std::string_view key) {
  // The caller must hold the engine lock, since this is a reference into the live outbox. The walk
  // starts at the back: with operations 4, 5 and 6, where 4 and 6 are for the wanted register, it
  // returns 6 at the first step.
  const auto& ops = engine.outbox().ops();
  for (auto op = ops.rbegin(); op != ops.rend(); ++op) {
    if (op->scope == scope && op->key == key) return op->op_id;
  }
  return 0;
}

// Built in place rather than as `"`" + std::string(key) + "`"`: GCC 12 reports a false overlap
// (-Wrestrict) in the inlined insert of a literal before a temporary string.
std::string ticked(std::string_view key) {
  std::string out(1, '`');
  out += key;
  out += '`';
  return out;
}

class ReplicaStatusSource final : public subscription::StatusSource {
 public:
  explicit ReplicaStatusSource(ReplicaServiceHandle service) : service_(std::move(service)) {}
  runtime::BroadcastReceiver<json::Value> subscribe() override { return service_->events().sender().subscribe(); }
  asio::awaitable<json::Value> status_snapshot() override {
    // The namespace qualifier is needed, because inside the class the plain name finds this member
    // function, which takes no argument.
    StatusSnapshot snapshot = co_await parcelon_replica::status_snapshot(service_);
    co_return snapshot.status.to_value();
  }

 private:
  ReplicaServiceHandle service_;
};

class ReplicaSyncSections final : public parcelon_sync::ReplicaSections {
 public:
  explicit ReplicaSyncSections(ReplicaServiceHandle service) : service_(std::move(service)) {}
  // Takes the state lock because start, stop and the transport follower all change the
  // availability. Only active gives true; a session that is still probing does not serve registers
  // yet.
  asio::awaitable<bool> serves_registers() override {
    auto guard = co_await service_->state_lock().lock();
    co_return service_->state().availability == api::ReplicaAvailability::active;
  }

 private:
  ReplicaServiceHandle service_;
};

// Holds the service by a strong handle, so a follower that is still running keeps the service
// alive. The calls inside are qualified because the members have the same names as the free
// functions they forward to.
class ReplicaFollower final : public parcelon::SignInFollower {
 public:
  explicit ReplicaFollower(ReplicaServiceHandle service) : service_(std::move(service)) {}
  asio::awaitable<void> start() override { co_await parcelon_replica::start(service_); }
  asio::awaitable<void> on_session_change() override { co_await parcelon_replica::on_session_change(service_); }

 private:
  ReplicaServiceHandle service_;
};

asio::awaitable<HandlerResult> subscribe_body(ReplicaServiceHandle service, subscription::RegistryHandle registry,
                                              ConnectionInfo connection) {
  // Each subscriber is sent the status as its connection may see it when the change is sent.
  auto encoder = subscription::TopicEncoder<json::Value>::for_viewer(
      connection, [](const json::Value& status, const subscription::Viewer& viewer) {
        return subscription::encode_replica_status(shown_to(viewer, status));
      });
  // The clock goes in as a raw pointer; the coroutine's own copy of service keeps the service
  // alive until the awaited call has ended.
  co_return co_await subscription::subscribe_status(status_source(service), std::move(registry),
                                                    "parcelon.replica.event", std::move(encoder), &service->clock(),
                                                    connection);
}

}  // namespace

asio::awaitable<HandlerResult> status_body(ReplicaServiceHandle service, ConnectionInfo connection) {
  StatusSnapshot snapshot = co_await status_snapshot(service);
  co_return shown_to(connection, snapshot.status.to_value());
}

// The checks run before the engine is touched: scope form, known key, matching scope class, owner,
// then JSON syntax. The engine applies its own rules in set and may still refuse, in which case
// nobody is notified.
asio::awaitable<HandlerResult> set_body(ReplicaServiceHandle service, json::Value params) {
  SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<ParcelonReplicaSetRequest>(params, "parcelon.replica.set"));
  const std::string& scope = request.scope;
  const std::string& key = request.key;
  if (!is_valid_scope(scope)) co_return invalid("scope " + scope + " is not user or device:<udid>");
  const auto entry = catalogue::lookup(key);
  if (!entry) co_return invalid(key + " is not a register in the catalogue");
  // A well-formed scope can still be the wrong one for the key: a register of class user is
  // refused for any scope that starts with "device:", and a device register is refused for "user".
  const bool scope_matches = (entry->scope_class == catalogue::ScopeClass::user && scope == "user") ||
                             (entry->scope_class == catalogue::ScopeClass::device && scope.starts_with("device:"));
  if (!scope_matches) {
    co_return invalid(key + " lives in the " + std::string(catalogue::scope_class_word(entry->scope_class)) +
                      " scope, not " + scope);
  }
  // Registers owned by admin or server show up in the status but cannot be written through this
  // method.
  if (entry->owner_class == catalogue::OwnerClass::admin || entry->owner_class == catalogue::OwnerClass::server) {
    co_return invalid(key + " is " + std::string(catalogue::owner_class_word(entry->owner_class)) +
                      "-owned — read-back only on this surface");
  }
  // The field is a string that itself holds JSON, so a text value needs its own quotes inside it:
  // true parses as a boolean, while a bare word such as hello is refused.
  auto value = json::parse(request.value_json);
  if (!value) co_return invalid("value_json is not JSON: " + value.error().text());
  std::uint64_t op_id = 0;
  {
    auto& shared = *service->engine();
    // One guard covers both the write and the lookup of its operation. If the lock were released
    // between them, another write to the same register could slip in and its op_id would be
    // returned here.
    auto guard = co_await shared.lock.lock();
    auto written = shared.engine.set(scope, key, std::move(*value));
    if (!written) co_return invalid(written.error().text());
    op_id = newest_op_id(shared.engine, scope, key);
  }
  // Sent after the block has ended, so the engine lock is already free when the woken tasks want
  // it.
  service->wake().notify();
  service->signal_changed();
  co_return json::Value::object({{"ok", true}, {"op_id", static_cast<double>(op_id)}});
}

// All choices are checked against the open conflicts before the first one is applied: every open
// key needs a choice, every choice must name an open key, and no key may come twice. With a and b
// open, the choices a, a, b are refused as a duplicate and the engine stays as it was.
asio::awaitable<HandlerResult> resolve_body(ReplicaServiceHandle service, json::Value params) {
  SCRIVANTA_CO_TRY(auto request,
                   dispatcher::parse_params<api::ParcelonSyncResolveRequest>(params, "parcelon.replica.resolve"));
  constexpr std::string_view kPrefix = "replica:";
  if (!request.conflict_id.starts_with(kPrefix)) co_return invalid("not a replica conflict id");
  // The rest of the id is the scope itself, undoing what build_status does: "replica:device:X1"
  // gives "device:X1". Both places must keep the same prefix.
  const std::string scope = request.conflict_id.substr(kPrefix.size());
  const auto& choices = request.choices;
  std::optional<std::string> failure;
  std::size_t applied = 0;
  {
    auto& shared = *service->engine();
    // Held from reading the open conflicts to the last pick, so the set that was checked is the
    // set that gets resolved.
    auto guard = co_await shared.lock.lock();
    std::vector<std::string> keys;
    if (auto found = shared.engine.conflicts().find(scope); found != shared.engine.conflicts().end()) {
      for (const auto& [key, conflict] : found->second) keys.push_back(key);
    }
    // An unknown scope and one whose conflicts are already settled both leave the list empty and
    // get the same answer.
    if (keys.empty()) co_return invalid("unknown or already-resolved conflict id");
    for (const std::string& key : keys) {
      const bool decided = std::any_of(choices.begin(), choices.end(), [&](const auto& c) { return c.key == key; });
      if (!decided) co_return invalid("missing decision for " + ticked(key));
    }
    for (std::size_t i = 0; i < choices.size(); ++i) {
      const std::string& key = choices[i].key;
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        co_return invalid("no open conflict for " + ticked(key) + " in this scope — nothing was resolved");
      }
      for (std::size_t j = 0; j < i; ++j) {
        if (choices[j].key == key)
          co_return invalid("duplicate decision for " + ticked(key) + " — nothing was resolved");
      }
    }
    for (const auto& choice : choices) {
      // The flag is true for the remote pick; any other pick passes false.
      auto resolved = shared.engine.resolve(scope, choice.key, choice.pick == protocol::SyncPick::remote);
      if (!resolved) {
        // Choices are applied in order, so the ones already done are the first `applied` entries.
        // If the third of three fails, the message says 2 of 3 and names the keys of the first
        // two.
        std::string message = "resolving " + ticked(choice.key) + " failed: " + resolved.error().text() + " — " +
                              std::to_string(applied) + " of " + std::to_string(choices.size()) +
                              " picks already applied";
        if (applied > 0) {
          message += ": ";
          for (std::size_t i = 0; i < applied; ++i) {
            if (i > 0) message += ", ";
            message += choices[i].key;
          }
        }
        // Kept instead of returned at once, so that the lock is released and the earlier picks are
        // announced before the caller gets the error.
        failure = std::move(message);
        break;
      }
      ++applied;
    }
  }
  // Picks already applied are saved, published and sent even when a later one failed.
  if (applied > 0 || !failure) {
    service->wake().notify();
    service->signal_changed();
  }
  if (failure) co_return invalid(std::move(*failure));
  co_return json::Value::object({{"ok", true}, {"reconflicted", false}, {"pending", false}});
}

std::shared_ptr<subscription::StatusSource> status_source(ReplicaServiceHandle service) {
  return std::make_shared<ReplicaStatusSource>(std::move(service));
}

std::shared_ptr<parcelon_sync::ReplicaSections> sync_sections(ReplicaServiceHandle service) {
  return std::make_shared<ReplicaSyncSections>(std::move(service));
}

std::shared_ptr<parcelon::SignInFollower> sign_in_follower(ReplicaServiceHandle service) {
  return std::make_shared<ReplicaFollower>(std::move(service));
}

void register_parcelon_replica(dispatcher::MethodRouter& router, ReplicaServiceHandle service,
                               subscription::RegistryHandle registry) {
  // Only set and resolve need Account at the router. Status and subscribe are open to connections
  // without it, and their bodies decide what such a connection gets to see.
  const Access account = Access::Requires(Capability::Account);
  router.register_public("parcelon.replica.status",
                         dispatcher::make_handler([service](json::Value, const ConnectionInfo& c) {
                           // The handler holds its own copy of the handle, so the service lives at
                           // least as long as the handler. The null test gives a clear "not
                           // running" error where the body would otherwise dereference null.
                           return service ? status_body(service, c) : not_running();
                         }));
  router.register_public("parcelon.replica.subscribe",
                         dispatcher::make_handler([service, registry](json::Value, const ConnectionInfo& c) {
                           return service ? subscribe_body(service, registry, c) : not_running();
                         }));
  // Needs the registry but not the service, so it has no null test.
  subscription::register_unsubscribe(router, "parcelon.replica.unsubscribe", Access::Public, registry);
  router.register_method("parcelon.replica.set", account,
                         dispatcher::make_handler([service](json::Value params, const ConnectionInfo&) {
                           return service ? set_body(service, std::move(params)) : not_running();
                         }));
  router.register_method("parcelon.replica.resolve", account,
                         dispatcher::make_handler([service](json::Value params, const ConnectionInfo&) {
                           return service ? resolve_body(service, std::move(params)) : not_running();
                         }));
}

}  // namespace scrivanta::ipc_server::parcelon_replica
