#pragma once
// Who owns the far end of a loopback TCP connection, asked of the kernel's socket table.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>

namespace scrivanta::ipc_server::transport::detail {

// The uid owning the socket at the other end of the accepted connection `local` ← `peer`, when
// that socket is on this machine: the kernel's one exact lookup (sock_diag) of the socket whose
// own end is `peer` and whose far end is `local`. None when the kernel knows no such socket (a
// peer on another machine, a connection already gone), so callers must not take "none" for the
// service's own user; an error when the socket table cannot be asked at all (no sock_diag in the
// kernel, a filter of system calls that refuses it).
std::expected<std::optional<uid_t>, std::error_code> loopback_peer_uid(const boost::asio::ip::tcp::endpoint& local,
                                                                       const boost::asio::ip::tcp::endpoint& peer);

}  // namespace scrivanta::ipc_server::transport::detail
