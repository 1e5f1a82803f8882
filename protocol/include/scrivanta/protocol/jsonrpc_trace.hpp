#pragma once
// The trace scope of one request: the trace id a request's handler runs under, readable from every
// step of the handler and of the device operations it starts, whichever worker thread runs them.
//
//   co_await in_trace_scope(std::make_shared<const std::string>(id), handle(request));
//   auto id = current_trace_id();   // null outside every scope
//
// The id lives in the task's executor (runtime::TaskLocal), never in a bare thread_local, so a
// resumption on another thread keeps it and no other task sees it.

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/runtime/task_local.hpp"

namespace scrivanta::protocol {

inline const runtime::TaskLocal<std::string> kTraceScope;

inline std::shared_ptr<const std::string> current_trace_id() noexcept { return kTraceScope.get(); }

template <typename R>
boost::asio::awaitable<R> in_trace_scope(std::shared_ptr<const std::string> trace_id, boost::asio::awaitable<R> op) {
  return kTraceScope.scope(std::move(trace_id), std::move(op));
}

}  // namespace scrivanta::protocol
