#pragma once
// Who owns the far end of a loopback TCP connection, asked of the kernel's socket table.

#include <sys/types.h>

#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace scrivanta::ipc_server::transport::detail {

// The uid owning the socket at the other end of the accepted connection `local` ← `peer`, when
// that socket is on this machine: the kernel's one exact lookup (sock_diag) of the socket whose
// own end is `peer` and whose far end is `local`. None when the kernel cannot tell (a peer on
// another machine, a connection already gone, no sock_diag), so callers must not take "none"
// for the service's own user.
std::optional<uid_t> loopback_peer_uid(const boost::asio::ip::tcp::endpoint& local,
                                       const boost::asio::ip::tcp::endpoint& peer);

}  // namespace scrivanta::ipc_server::transport::detail
