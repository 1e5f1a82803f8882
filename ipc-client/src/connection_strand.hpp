#pragma once
// The strand that serialises the operations on one connection's socket.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

#include "scrivanta/runtime/task_executor.hpp"

namespace scrivanta::ipc_client::detail {

// A strand over the runtime's own io_context executor when there is one. That strand fits inside
// an any_io_executor; a strand over an any_io_executor does not, and the any_io_executor then
// keeps it on the heap behind a reference count released with a memory fence, which
// ThreadSanitizer does not follow (it reports every such release as a race).
inline boost::asio::any_io_executor connection_strand(const boost::asio::any_io_executor& executor) {
  namespace asio = boost::asio;
  const asio::any_io_executor base = runtime::base_executor(executor);
  using Plain = asio::io_context::executor_type;
  using Tracked =
      std::decay_t<decltype(asio::require(std::declval<Plain>(), asio::execution::outstanding_work.tracked))>;
  if (const auto* plain = base.target<Plain>()) return asio::make_strand(*plain);
  if (const auto* tracked = base.target<Tracked>()) return asio::make_strand(*tracked);
  return asio::make_strand(base);
}

}  // namespace scrivanta::ipc_client::detail
