#pragma once
// The strand that serialises the operations on one connection's socket.

#include <boost/asio/any_io_executor.hpp>

#include "scrivanta/runtime/socket_strand.hpp"

namespace scrivanta::ipc_client::detail {

inline boost::asio::any_io_executor connection_strand(const boost::asio::any_io_executor& executor) {
  return runtime::socket_strand(executor);
}

}  // namespace scrivanta::ipc_client::detail
