/*
 * Finds the uid behind the far end of a TCP connection with one sock_diag request over netlink and
 * one reply. Both addresses are first reduced to their real family, then written into the request
 * from the peer's point of view. A failed system call becomes an error, while a reply that does
 * not describe the wanted socket becomes nullopt.
 */
#include "peer_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace scrivanta::ipc_server::transport::detail {

namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// A v4-mapped IPv6 address is the IPv4 socket it stands for on the other side.
address unmapped(const address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// to_bytes is already in network order, so no swap is needed. An IPv4 address fills only out[0];
// the other words keep the zeros the caller's message was initialised with.
void put_address(const address& a, __be32 (&out)[4]) {
  if (a.is_v4()) {
    const auto bytes = a.to_v4().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  } else {
    const auto bytes = a.to_v6().to_bytes();
    std::memcpy(out, bytes.data(), bytes.size());
  }
}

// Closes the netlink socket on every return path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::optional<uid_t>, std::error_code> loopback_peer_uid(const boost::asio::ip::tcp::endpoint& local,
                                                                       const boost::asio::ip::tcp::endpoint& peer) {
  // The error is built from errno before the locals are destroyed, so the close in ~Fd cannot
  // change it.
  const auto unavailable = [] { return std::unexpected(std::error_code(errno, std::system_category())); };
  const address local_address = unmapped(local.address());
  const address peer_address = unmapped(peer.address());
  // One connection cannot join two address families, so there is nothing to ask.
  if (local_address.is_v4() != peer_address.is_v4()) return std::nullopt;

  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return unavailable();

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, looked up exactly; no table walk
  message.request.sdiag_family = local_address.is_v4() ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // All state bits are set, so the request itself rules out no TCP state.
  message.request.idiag_states = ~0U;
  // The peer's socket: its own end is the peer's address, its far end ours.
  inet_diag_sockid& id = message.request.id;
  id.idiag_sport = htons(peer.port());
  id.idiag_dport = htons(local.port());
  put_address(peer_address, id.idiag_src);
  put_address(local_address, id.idiag_dst);
  // No cookie is known here, so the socket is identified by addresses and ports alone.
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    return unavailable();
  }
  // The kernel answers an exact lookup while it takes the request, so the answer is waiting.
  alignas(nlmsghdr) std::array<char, 8192> answer;
  // Without a waiting answer this fails with EAGAIN instead of blocking the caller.
  const ssize_t n = ::recv(fd.get(), answer.data(), answer.size(), MSG_DONTWAIT);
  if (n < 0) return unavailable();
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  const auto* header = reinterpret_cast<const nlmsghdr*>(answer.data());
  // NLMSG_OK checks that the stated length fits in the n bytes received; the last test makes sure
  // a whole inet_diag_msg is there before it is read.
  if (!NLMSG_OK(header, static_cast<unsigned>(n)) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;  // NLMSG_ERROR: no such socket
  }
  const auto* found = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // The kernel's lookup can fall back to a listening socket on the peer's port. Its far port is 0,
  // so this comparison keeps its owner from being returned.
  if (found->id.idiag_sport != id.idiag_sport || found->id.idiag_dport != id.idiag_dport) return std::nullopt;
  return std::optional<uid_t>(static_cast<uid_t>(found->idiag_uid));
}

}  // namespace scrivanta::ipc_server::transport::detail
