#pragma once
// Request dispatch: the text of one received message in, the text of its answer (or nothing) out.
//
//   auto router = dispatcher::register_system(HandshakeSettings::current_release("abc1234"));
//   ... every family registers into *router ...
//   std::optional<std::string> answer = co_await dispatcher::dispatch_request(*router, text, info);

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/task_local.hpp"

namespace scrivanta::ipc_server::dispatcher {

// Parses the request, refuses what is not to be served (-32700, -32600, -32601, -32004), runs
// the handler inside the request's trace scope and writes the answer. Nothing for a request
// without id. A handler that throws is answered -32603 "internal error: <what>".
boost::asio::awaitable<std::optional<std::string>> dispatch_request(const MethodRouter& router, std::string text,
                                                                    const ConnectionInfo& connection);

// dispatch_request in two steps, for a transport that starts every request as a task of its own
// and binds the trace scope and the request span as it starts it:
//   auto prepared = prepare_request(text);
//   prepared.answer            -> answered without a handler (unreadable, jsonrpc not "2.0")
//   prepared.request           -> to be served (it has an id), under prepared.trace_id
//   neither                    -> a request without id: neither run nor answered
struct PreparedRequest {
  std::optional<std::string> answer;
  std::optional<protocol::JsonRpcRequest> request;
  std::shared_ptr<const std::string> trace_id;
};
PreparedRequest prepare_request(std::string_view text);

// Serves a prepared request (router look-up, access check, handler, answer). Runs inside the
// trace scope of `trace_id`, which the caller has bound.
boost::asio::awaitable<std::optional<std::string>> serve_prepared(const MethodRouter& router,
                                                                  protocol::JsonRpcRequest request,
                                                                  const ConnectionInfo& connection,
                                                                  std::shared_ptr<const std::string> trace_id);

// The log span "ipc" a request's handler runs in (fields method and trace_id), bound like the
// trace scope: every event logged inside the request carries it. register_system installs the
// process's span source once.
inline const runtime::TaskLocal<platform::LogSpan> kRequestSpan;
std::shared_ptr<const platform::LogSpan> request_span(std::string_view method, const std::string& trace_id);

// 32 lower-case hexadecimal digits of a fresh random version-4 UUID.
std::string fresh_trace_id();

std::optional<std::string> write_response(const protocol::JsonRpcResponse& response);

// The router with the three system methods: system.handshake, system.version,
// system.capabilities (all Public, no bound).
std::unique_ptr<MethodRouter> register_system(HandshakeSettings settings);

}  // namespace scrivanta::ipc_server::dispatcher
