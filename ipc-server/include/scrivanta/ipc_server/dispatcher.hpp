#pragma once
// Request dispatch: one received message is read, then served; the answer's text (or nothing)
// comes out.
//
//   auto router = dispatcher::register_system(HandshakeSettings::current_release("abc1234"));
//   ... every family registers into *router ...
//   dispatcher::PreparedRequest prepared = dispatcher::prepare_request(text);
//   auto locals = prepared.task_locals();
//   runtime::spawn(executor, dispatcher::serve(*router, std::move(prepared), info), std::move(locals));
//
// The request's trace scope and span are bound from its first step (no hop onto a scoped
// executor inside it); the transports run each request alongside its connection (alongside.hpp).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/task_local.hpp"

namespace scrivanta::ipc_server::dispatcher {

// One message, read:
//   answer   -> answered without a handler (unreadable, jsonrpc not "2.0")
//   request  -> to be served (it has an id), under trace_id
//   neither  -> a request without id: neither run nor answered
struct PreparedRequest {
  std::optional<std::string> answer;
  std::optional<protocol::JsonRpcRequest> request;

  // The request's trace id: the one it carried, or else a fresh one, made when first asked for
  // (a request served without reading it makes none) and the same on every call after.
  const std::shared_ptr<const std::string>& trace_id() const;

  // The values a task serving `request` starts with: the trace scope and the request span.
  runtime::TaskLocalValues task_locals() const;

 private:
  friend PreparedRequest prepare_request(std::string_view text);
  mutable std::shared_ptr<const std::string> trace_id_;
};
PreparedRequest prepare_request(std::string_view text);

// Serves a prepared message: its answer when it needs no handler, nothing for a request without
// id, otherwise router look-up, access check (-32601, -32004), the handler and its answer. A
// handler that throws is answered -32603 "internal error: <what>". Runs inside the trace scope
// the caller bound (see PreparedRequest::task_locals).
boost::asio::awaitable<std::optional<std::string>> serve(const MethodRouter& router, PreparedRequest prepared,
                                                         const ConnectionInfo& connection);

// What serve_at_once did with a prepared request.
struct ServedAtOnce {
  bool served = false;                // false: the handler may wait; the request is untouched
  std::optional<std::string> answer;  // when served: what serve() would have answered
};
// Serves a request in the caller's step when nothing on its way waits: its method is unknown, the
// caller may not call it, or its handler answers at once (AtOnceHandler), which then runs inside
// the request's trace scope and span, installed here for the call. The answers, logs and errors
// are serve()'s; the request's own cancellation (operation_aborted) escapes, as it does serve().
// `prepared` must carry a request.
ServedAtOnce serve_at_once(const MethodRouter& router, PreparedRequest& prepared, const ConnectionInfo& connection);

// The log span "ipc" a request's handler runs in (fields method and trace_id), bound like the
// trace scope: every event logged inside the request carries it. register_system installs the
// process's span source once.
inline const runtime::TaskLocal<platform::LogSpan> kRequestSpan;
std::shared_ptr<const platform::LogSpan> request_span(std::string_view method, const std::string& trace_id);

// 32 lower-case hexadecimal digits of a fresh random version-4 UUID.
std::string fresh_trace_id();

// The router with the three system methods: system.handshake, system.version,
// system.capabilities (all Public, no bound).
std::unique_ptr<MethodRouter> register_system(HandshakeSettings settings);

}  // namespace scrivanta::ipc_server::dispatcher
