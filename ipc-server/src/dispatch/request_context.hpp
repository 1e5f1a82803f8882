#pragma once
// The task-local values a request's handler runs with (the request span and the trace scope, as
// PreparedRequest::task_locals binds them), made into one context for a transport that runs the
// request alongside its connection.

#include <memory>

#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/runtime/task_executor.hpp"

namespace scrivanta::ipc_server::dispatcher {

// Null when the message needs no handler.
std::shared_ptr<const runtime::detail::TaskContext> request_context(const PreparedRequest& prepared);

}  // namespace scrivanta::ipc_server::dispatcher
