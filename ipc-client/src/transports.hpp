#pragma once
// Opening the two transports (used by connect).

#include <expected>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_client/transport.hpp"

namespace scrivanta::ipc_client::detail {

// The Unix socket at `uds_path` (a path, or NUL and an abstract name). The error text is for
// tests only: connect drops it and goes on to the WebSocket.
boost::asio::awaitable<std::expected<TransportHalves, std::string>> connect_unix(boost::asio::any_io_executor executor,
                                                                                 std::string uds_path);

// A WebSocket client connection to a ws:// URL. With `loopback_only` (the URL carries the
// discovery token) only loopback addresses are connected to.
boost::asio::awaitable<std::expected<TransportHalves, ClientError>> connect_websocket(
    boost::asio::any_io_executor executor, std::string url, bool loopback_only);

}  // namespace scrivanta::ipc_client::detail
