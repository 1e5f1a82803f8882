#pragma once
// The table of local-API methods: name -> handler, access class and declared time bound.
//
// A method family registers its methods once, at start-up, before any listener opens:
//
//   struct GetHandler final : dispatcher::MethodHandler {
//     std::shared_ptr<Store> store;
//     boost::asio::awaitable<dispatcher::HandlerResult> call(json::Value params,
//                                                         const dispatcher::ConnectionInfo&) override {
//       // A params error is answered as -32602 with its text.
//       SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<GetRequest>(params, "thing.get"));
//       co_return json::to_value(store->get(request.id));
//     }
//   };
//   router.register_method("thing.get", Access::Public, GetHandler{{}, store});
//   router.register_method("thing.set", Access::Requires(Capability::DeviceWrite), SetHandler{...})
//       .bound(std::chrono::seconds(30));
//   router.register_public("thing.list", dispatcher::make_handler(
//       [store](json::Value, const dispatcher::ConnectionInfo&) -> boost::asio::awaitable<dispatcher::HandlerResult> {
//         co_return json::to_value(store->list());   // captures live in the router: safe
//       }));
//
// A handler's coroutine may keep the ConnectionInfo reference only for the call; copy it (cheap)
// into anything that outlives the call, such as a subscription relay. The dispatcher answers an
// exception that escapes a handler with -32603.
//
// Registration mistakes are programming errors and stop the process with a message: a `factory.*`
// method without Requires(Factory), a declared bound of zero, an overflowing computed bound.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/access.hpp"
#include "scrivanta/ipc_server/connection.hpp"
#include "scrivanta/ipc_server/handshake_settings.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/protocol/jsonrpc.hpp"

namespace scrivanta::ipc_server::dispatcher {

namespace json = protocol::json;
using protocol::JsonRpcError;

// What a handler's work yields: the JSON result or the error to answer.
using HandlerResult = std::expected<json::Value, JsonRpcError>;

class AtOnceHandler;

class MethodHandler {
 public:
  virtual ~MethodHandler() = default;
  // Starts nothing: returns the coroutine that does the method's work, which the dispatcher
  // drives. `params` is JSON null when the request carried none.
  virtual boost::asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo& connection) = 0;
  // The wire text of a result `call` answered, for a method whose result must keep an order of
  // its own (a json::Value object writes its members sorted by key); none: the value is written
  // as it stands. The text must be the compact JSON of the same value.
  virtual std::optional<std::string> result_text(const json::Value& result) const {
    (void)result;
    return std::nullopt;
  }
  // The handler as a plain call, for a method whose work never waits (see AtOnceHandler); null
  // for one whose work may wait.
  virtual AtOnceHandler* at_once() noexcept { return nullptr; }
};

// A handler whose work never waits. A connection runs it as a plain call in the step that read
// the request, with no task, executor or coroutine of its own (see dispatcher::serve_at_once);
// call() runs the same work for everybody else, so both give the same answer.
class AtOnceHandler : public MethodHandler {
 public:
  virtual HandlerResult answer(json::Value params, const ConnectionInfo& connection) = 0;
  // The wire text of the result answer() would give, for a handler that keeps it ready (it stays
  // alive as long as the handler); none: answer() is called. A connection that serves the
  // request in its own step then writes the text without making the value. The text must be
  // the one result_text gives for answer()'s result.
  virtual std::optional<std::string_view> ready_result_text(const json::Value& params,
                                                            const ConnectionInfo& connection) const {
    (void)params;
    (void)connection;
    return std::nullopt;
  }

  boost::asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo& connection) final {
    co_return answer(std::move(params), connection);
  }
  AtOnceHandler* at_once() noexcept final { return this; }
};

// A handler made of a callable with the signature of MethodHandler::call. The callable lives in
// the router for the life of the process, so its captures may be used by the coroutine.
template <typename F>
class FunctionHandler final : public MethodHandler {
 public:
  explicit FunctionHandler(F function) : function_(std::move(function)) {}
  boost::asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo& connection) override {
    return function_(std::move(params), connection);
  }

 private:
  F function_;
};

template <typename F>
FunctionHandler<std::decay_t<F>> make_handler(F&& function) {
  return FunctionHandler<std::decay_t<F>>(std::forward<F>(function));
}

using Duration = std::chrono::nanoseconds;

class MethodRoute {
 public:
  MethodRoute(std::shared_ptr<MethodHandler> handler, Access access) : handler_(std::move(handler)), access_(access) {}

  // Declares the route's time bound (published in the manifest, not enforced here). Zero stops
  // the process.
  MethodRoute& bound(Duration duration);

  const std::shared_ptr<MethodHandler>& handler() const { return handler_; }
  Access access() const { return access_; }
  const std::optional<Duration>& declared_bound() const { return bound_; }

 private:
  std::shared_ptr<MethodHandler> handler_;
  Access access_;
  std::optional<Duration> bound_;
};

// The names in the order of their first registration, each once; shared with
// system.capabilities, which reads it at every call.
struct MethodNameList {
  mutable std::shared_mutex mutex;
  std::vector<std::string> names;

  std::vector<std::string> snapshot() const {
    std::shared_lock lock(mutex);
    return names;
  }
};

class MethodRouter {
 public:
  explicit MethodRouter(HandshakeSettings settings);
  MethodRouter(const MethodRouter&) = delete;
  MethodRouter& operator=(const MethodRouter&) = delete;

  // Registers (or replaces) a method and returns its route for a bound declaration.
  MethodRoute& register_method(std::string_view name, Access access, std::shared_ptr<MethodHandler> handler);
  template <typename H>
  requires std::is_base_of_v<MethodHandler, std::decay_t<H>> MethodRoute& register_method(std::string_view name,
                                                                                          Access access, H&& handler) {
    return register_method(name, access, std::make_shared<std::decay_t<H>>(std::forward<H>(handler)));
  }
  template <typename H>
  MethodRoute& register_public(std::string_view name, H&& handler) {
    return register_method(name, Access::Public, std::forward<H>(handler));
  }

  // The route under exactly that name, or null.
  const MethodRoute* find(std::string_view name) const;
  std::size_t size() const { return routes_.size(); }
  template <typename F>
  void for_each_route(F&& visit) const {
    for (const auto& [name, route] : routes_) visit(name, route);
  }

  const HandshakeSettings& handshake_settings() const { return settings_; }
  const std::shared_ptr<MethodNameList>& method_names() const { return method_names_; }
  // Each connection of either transport takes the next id (the first is 1).
  std::uint64_t next_connection_id() const { return next_connection_id_.fetch_add(1, std::memory_order_relaxed); }

 private:
  // Every call looks its method up: a name (a few words long) is mixed eight bytes at a time,
  // for a fraction of the library's byte-wise hash.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const;
  };

  HandshakeSettings settings_;
  std::unordered_map<std::string, MethodRoute, NameHash, std::equal_to<>> routes_;
  std::shared_ptr<MethodNameList> method_names_ = std::make_shared<MethodNameList>();
  mutable std::atomic<std::uint64_t> next_connection_id_{1};
};

// Stops the process: registration mistakes are programming errors found at start-up.
[[noreturn]] void registration_failure(std::string_view message);

// a + b, stopping the process with "overflow when adding durations" when it overflows.
Duration checked_add(Duration a, Duration b);

}  // namespace scrivanta::ipc_server::dispatcher
