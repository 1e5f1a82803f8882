#include "scrivanta/ipc_server/dispatcher.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "request_context.hpp"
#include "scrivanta/ipc_server/handshake.hpp"
#include "scrivanta/ipc_server/random.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/platform/log/line_window.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/echo.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/jsonrpc_trace.hpp"
#include "scrivanta/protocol/trace_id.hpp"
#include "scrivanta/runtime/detail/locals.hpp"
#include "user_paths.hpp"

namespace scrivanta::ipc_server::dispatcher {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "scrivanta_ipc_server::dispatcher";
constexpr std::string_view kMethodFailed = "IPC method failed";

// Before the handshake only Public methods pass, and Lifecycle ones for the desktop
// application's credential or for a connection without credential.
bool access_allows(Access access, const ConnectionInfo& connection) {
  const auto required = access.capability();
  if (!required) return true;
  const auto granted = connection.capabilities->granted();
  if (granted) return granted->contains(*required);
  return *required == Capability::Lifecycle &&
         (!connection.credential || *connection.credential == ClientKind::plexo_ui);
}

// The longest error message an answer (and its log line) carries. A value a client sent is
// echoed through protocol::echoed() where a message is built; a message reaches this bound only
// when a builder did not, and is then cut here, marked as cut: its start and the mark together
// stay within the bound, so a message cut once is never cut again.
constexpr std::size_t kErrorMessageLimit = 2048;
constexpr std::size_t kCutMarkRoom = 32;  // "…(<up to 20 digits> bytes)"

JsonRpcError bounded_error(JsonRpcError error) {
  if (protocol::echo_cuts(error.message, kErrorMessageLimit)) {
    error.message = protocol::echoed(error.message, kErrorMessageLimit - kCutMarkRoom);
  }
  return error;
}

std::optional<std::string> answer(protocol::RequestId id, HandlerResult outcome) {
  if (outcome) return protocol::write_response(protocol::JsonRpcResponse::success(std::move(id), std::move(*outcome)));
  return protocol::write_response(
      protocol::JsonRpcResponse::failure(std::move(id), bounded_error(std::move(outcome.error()))));
}

// What a handler's exception is answered with: -32603 "internal error: <what>". The request's own
// cancellation (operation_aborted) is thrown on instead.
JsonRpcError handler_failure(const std::exception_ptr& failure) {
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    text = e.what();
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown failure";
  }
  return rpc_error(kInternalError, fmt::format("internal error: {}", text));
}

// Runs the handler; an exception other than the request's own cancellation becomes -32603.
asio::awaitable<HandlerResult> run_handler(std::shared_ptr<MethodHandler> handler, json::Value params,
                                           const ConnectionInfo& connection) {
  std::exception_ptr failure;
  try {
    co_return co_await handler->call(std::move(params), connection);
  } catch (...) {
    failure = std::current_exception();
  }
  JsonRpcError error = handler_failure(failure);
  auto cancel = co_await asio::this_coro::cancellation_state;
  if (cancel.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::unexpected(std::move(error));
}

// The same for a handler that answers at once, which nothing can cancel in the middle.
HandlerResult run_at_once(AtOnceHandler& handler, json::Value params, const ConnectionInfo& connection) {
  try {
    return handler.answer(std::move(params), connection);
  } catch (...) {
    return std::unexpected(handler_failure(std::current_exception()));
  }
}

// Why a request gets no handler: its method is unknown (-32601) or its access class refuses the
// caller (-32004); none when the handler runs.
std::optional<JsonRpcError> refusal(const MethodRoute* route, const std::string& method,
                                    const ConnectionInfo& connection) {
  if (!route) return rpc_error(kMethodNotFound, "method not found: " + protocol::echoed(method));
  if (!access_allows(route->access(), connection)) {
    return rpc_error(kMissingCapability, fmt::format("method `{}` requires capability {}", method,
                                                     capability_name(*route->access().capability())));
  }
  return std::nullopt;
}

// The answer to what the handler yielded; a failure is logged first, inside the request's scope.
// A client token's call runs within its token's window of lines (see `calls_window`), which this
// line asks like every other line of the call; the owner's connections hold only their failures
// to a window of their own, and their other lines are written whole. The count held back since
// the last line written goes in `suppressed`. The log keeps the failure's text (bounded); a
// connection admitted with a client token is answered without the paths of the user's files in
// the error the service composed, which name where the user keeps them and the user's name. A
// result is the handler's and goes out as it is.
std::optional<std::string> answer_outcome(const MethodRoute& route, const PreparedRequest& prepared,
                                          protocol::RequestId id, HandlerResult outcome,
                                          const ConnectionInfo& connection) {
  if (!outcome) {
    outcome.error() = bounded_error(std::move(outcome.error()));
    // One message for every method; the window tells the failures of one method from another's,
    // so that one method failing over and over hides no other method's failure. The method is one
    // of the routed ones: a client cannot make up more kinds.
    const std::string kind = fmt::format("{} {}", kMethodFailed, prepared.request->method);
    const bool own_window = connection.client_lines && !connection.token_transfers;
    const std::optional<std::uint64_t> held_back =
        own_window ? connection.client_lines->admit(kTarget, kind) : std::optional<std::uint64_t>(0);
    if (held_back) {
      platform::log_event_of_kind(platform::LogLevel::Warn, kTarget, kMethodFailed, kind,
                                  {{"method", prepared.request->method},
                                   {"trace_id", *prepared.trace_id()},
                                   {"code", outcome.error().code},
                                   {"error", outcome.error().message},
                                   {"suppressed", *held_back}});
    }
    if (connection.token_transfers) shorten_user_paths(outcome.error());
  }
  if (outcome) {
    if (auto text = route.handler()->result_text(*outcome)) return protocol::write_result_text(id, *text);
  }
  return answer(std::move(id), std::move(outcome));
}

// system.capabilities: every registered name, sorted, for every caller.
class CapabilitiesHandler final : public AtOnceHandler {
 public:
  explicit CapabilitiesHandler(std::shared_ptr<MethodNameList> names) : names_(std::move(names)) {}
  HandlerResult answer(json::Value, const ConnectionInfo&) override {
    std::vector<std::string> names = names_->snapshot();
    std::sort(names.begin(), names.end());
    json::Array list;
    list.reserve(names.size());
    for (auto& name : names) list.emplace_back(std::move(name));
    return json::Value::object({{"methods", json::Value(std::move(list))}});
  }

 private:
  std::shared_ptr<MethodNameList> names_;
};

class HandshakeHandler final : public MethodHandler {
 public:
  explicit HandshakeHandler(HandshakeSettings settings) : settings_(std::move(settings)) {}
  asio::awaitable<HandlerResult> call(json::Value params, const ConnectionInfo& connection) override {
    co_return co_await handshake(settings_, std::move(params), connection);
  }

 private:
  HandshakeSettings settings_;
};

// The answer never changes while the process runs: it is made once, with its wire text, so that a
// call copies it instead of building and writing it again.
class VersionHandler final : public AtOnceHandler {
 public:
  explicit VersionHandler(const HandshakeSettings& settings)
      : result_(version(settings)), text_(result_ ? std::optional(json::to_text(*result_)) : std::nullopt) {}
  HandlerResult answer(json::Value, const ConnectionInfo&) override { return result_; }
  std::optional<std::string> result_text(const json::Value&) const override { return text_; }
  std::optional<std::string_view> ready_result_text(const json::Value&, const ConnectionInfo&) const override {
    if (!text_) return std::nullopt;
    return std::string_view(*text_);
  }

 private:
  HandlerResult result_;
  std::optional<std::string> text_;
};

}  // namespace

std::string fresh_trace_id() { return detail::uuid_v4_simple_pooled(); }

PreparedRequest prepare_request(std::string_view text) {
  PreparedRequest prepared;
  auto request = protocol::read_request(text);
  if (!request) {
    prepared.answer = answer(protocol::RequestId::null(),
                             std::unexpected(rpc_error(kParseError, "invalid JSON: " + request.error().text())));
    return prepared;
  }
  if (request->jsonrpc != "2.0") {
    prepared.answer = answer(request->id ? std::move(*request->id) : protocol::RequestId::null(),
                             std::unexpected(rpc_error(kInvalidRequest, "jsonrpc field must be \"2.0\"")));
    return prepared;
  }
  if (!request->id) return prepared;
  if (request->trace) {
    if (auto parsed = protocol::parse_trace_id(*request->trace)) {
      prepared.trace_id_ = std::make_shared<const std::string>(std::move(*parsed));
    }
  }
  prepared.request = std::move(*request);
  return prepared;
}

const std::shared_ptr<const std::string>& PreparedRequest::trace_id() const {
  if (!trace_id_ && request) trace_id_ = std::make_shared<const std::string>(fresh_trace_id());
  return trace_id_;
}

runtime::TaskLocalValues PreparedRequest::task_locals() const {
  if (!request) return {};
  return runtime::TaskLocalValues()
      .bind(kRequestSpan, request_span(request->method, *trace_id()))
      .bind(protocol::kTraceScope, trace_id());
}

namespace {

// The window every line of a call counts toward: its token's, for a client token; none for the
// owner's connections, whose lines a client cannot cause.
std::shared_ptr<const platform::LogLineWindow> calls_window(const ConnectionInfo& connection) {
  if (!connection.token_transfers) return nullptr;
  return connection.client_lines;
}

// The request's trace scope and span, innermost first, as the binds of task_locals leave them,
// below the window of its client's lines when there is one.
std::shared_ptr<const runtime::detail::LocalNode> request_locals(
    const PreparedRequest& prepared, std::shared_ptr<const platform::LogLineWindow> lines = nullptr) {
  using runtime::detail::LocalNode;
  std::shared_ptr<const LocalNode> outer;
  if (lines) outer = std::make_shared<const LocalNode>(LocalNode{&platform::kLogLineWindow, std::move(lines), nullptr});
  auto span = std::make_shared<const LocalNode>(
      LocalNode{&kRequestSpan, request_span(prepared.request->method, *prepared.trace_id()), std::move(outer)});
  return std::make_shared<const LocalNode>(LocalNode{&protocol::kTraceScope, prepared.trace_id(), std::move(span)});
}

// The same values for a request served in place, made only if its handler (or a log line of it)
// reads one: most at-once answers read neither the trace id nor the span.
class DeferredRequestLocals final : public runtime::detail::DeferredLocals {
 public:
  DeferredRequestLocals(const PreparedRequest& prepared, const ConnectionInfo& connection)
      : prepared_(prepared), connection_(connection) {}
  std::shared_ptr<const runtime::detail::LocalNode> make() const override {
    return request_locals(prepared_, calls_window(connection_));
  }

 private:
  const PreparedRequest& prepared_;
  const ConnectionInfo& connection_;
};

}  // namespace

std::shared_ptr<const runtime::detail::TaskContext> request_context(const PreparedRequest& prepared) {
  if (!prepared.request) return nullptr;
  auto context = std::make_shared<runtime::detail::TaskContext>();
  context->locals = request_locals(prepared);
  return context;
}

namespace {

// The handler's run and the answer to it.
asio::awaitable<std::optional<std::string>> run_and_answer(const MethodRoute& route, const PreparedRequest& prepared,
                                                           protocol::RequestId id, json::Value params,
                                                           const ConnectionInfo& connection) {
  // A client token's network transfers, on whichever of its connections, wait for their turn
  // once the token has its share in flight.
  HandlerResult outcome;
  if (connection.token_transfers) {
    auto handled = run_handler(route.handler(), std::move(params), connection);
    outcome = co_await platform::http::kTransferShare.scope(connection.token_transfers, std::move(handled));
  } else {
    outcome = co_await run_handler(route.handler(), std::move(params), connection);
  }
  co_return answer_outcome(route, prepared, std::move(id), std::move(outcome), connection);
}

}  // namespace

asio::awaitable<std::optional<std::string>> serve(const MethodRouter& router, PreparedRequest prepared,
                                                  const ConnectionInfo& connection) {
  if (!prepared.request) co_return std::move(prepared.answer);
  protocol::JsonRpcRequest& request = *prepared.request;
  protocol::RequestId id = std::move(*request.id);
  const MethodRoute* route = router.find(request.method);
  if (auto refused = refusal(route, request.method, connection)) {
    co_return answer(std::move(id), std::unexpected(std::move(*refused)));
  }
  json::Value params = request.params ? std::move(*request.params) : json::Value();
  auto served = run_and_answer(*route, prepared, std::move(id), std::move(params), connection);
  // Every line the call causes, whatever its answer, counts toward its client's window.
  if (auto window = calls_window(connection))
    co_return co_await platform::kLogLineWindow.scope(std::move(window), std::move(served));
  co_return co_await std::move(served);
}

ServedAtOnce serve_at_once(const MethodRouter& router, PreparedRequest& prepared, const ConnectionInfo& connection) {
  protocol::JsonRpcRequest& request = *prepared.request;
  const MethodRoute* route = router.find(request.method);
  if (auto refused = refusal(route, request.method, connection)) {
    return {true, answer(std::move(*request.id), std::unexpected(std::move(*refused)))};
  }
  AtOnceHandler* handler = route->handler()->at_once();
  if (!handler) return {};
  // The scope a task of the request would have had in every step, for this one.
  const DeferredRequestLocals locals(prepared, connection);
  runtime::detail::DeferredContextScope scope(locals);
  protocol::RequestId id = std::move(*request.id);
  json::Value params = request.params ? std::move(*request.params) : json::Value();
  if (const auto text = handler->ready_result_text(params, connection)) {
    return {true, protocol::write_result_text(id, *text)};
  }
  HandlerResult outcome = run_at_once(*handler, std::move(params), connection);
  return {true, answer_outcome(*route, prepared, std::move(id), std::move(outcome), connection)};
}

std::shared_ptr<const platform::LogSpan> request_span(std::string_view method, const std::string& trace_id) {
  // Built in place: a braced list of fields would be copied into the vector, trace id and all,
  // and this runs for every request.
  auto span = std::make_shared<platform::LogSpan>();
  span->name = "ipc";
  span->fields.reserve(2);
  span->fields.emplace_back("method", std::string(method));
  span->fields.emplace_back("trace_id", trace_id);
  return span;
}

namespace {
std::vector<platform::LogSpan> current_request_spans() {
  auto span = kRequestSpan.get();
  if (!span) return {};
  return {*span};
}
}  // namespace

std::unique_ptr<MethodRouter> register_system(HandshakeSettings settings) {
  platform::set_log_span_source(current_request_spans);
  auto router = std::make_unique<MethodRouter>(settings);
  router->register_public("system.handshake", HandshakeHandler(settings));
  router->register_public("system.version", VersionHandler(settings));
  router->register_public("system.capabilities", CapabilitiesHandler(router->method_names()));
  return router;
}

}  // namespace scrivanta::ipc_server::dispatcher
