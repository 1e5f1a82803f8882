#pragma once
// The two transports of the local API, sharing one connection core: the Unix socket (header
// framing, trusted by its file mode and the peer's uid) and the loopback WebSocket (admitted by
// the upgrade gate).
//
//   auto server = std::make_shared<transport::ServerContext>(transport::ServerContext{
//       .router = std::move(router), .limiter = transport::make_connection_limiter(),
//       .discovery_token = token, .client_tokens = store});
//   auto uds = transport::bind_uds_listener(executor, socket_path);        // 0700 folder, 0600 socket
//   runtime::spawn(runtime, transport::accept_uds_loop(std::move(*uds), server, std::move(lock)));
//   runtime::spawn(runtime, transport::accept_ws_loop(std::move(tcp_listener), server));

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "scrivanta/ipc_server/client_tokens.hpp"
#include "scrivanta/ipc_server/connection_limiter.hpp"
#include "scrivanta/ipc_server/instance_lock.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/read_budget.hpp"
#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/protocol/frame.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/event.hpp"
#include "scrivanta/runtime/semaphore.hpp"

namespace scrivanta::ipc_server::transport {

namespace asio = boost::asio;
using dispatcher::ConnectionInfo;
using dispatcher::MethodRouter;

// WebSocket connections whose upgrade has not passed the gate yet, counted apart for the
// service's own user and for everybody else (the kernel names the user of a loopback peer).
// Anybody on the machine can reach the port, so these do not count against kMaxConnections;
// when more arrive, the oldest pending one of the same set is closed to make room, so that
// connections which never send an upgrade can hold up neither the owner's Unix socket nor a real
// client's upgrade, and another user's cannot crowd out the owner's. A pending upgrade whose
// request line carries a token the gate admits is never closed to make room for one that does
// not, which keeps the owner's upgrades whole where the kernel cannot name the peers' users and
// against tokenless connections of the owner's own user.
inline constexpr std::size_t kMaxPendingUpgrades = 16;
inline constexpr std::size_t kMaxWsMessageBytes = std::size_t{1} << 24;
inline constexpr std::size_t kWsWriteBufferBytes = 131072;

struct ConnectionLimits {
  std::size_t max_in_flight = 32;
  std::size_t outbound_capacity = 1024;
  // The bytes of notification frames one connection's outbound queue holds at most (one frame
  // larger than that still goes alone into an empty queue). A client that reads keeps its queue
  // near empty; one that does not holds at most this much of the service's memory, however big
  // the documents its topics send, and with every connection at it the queues together stay
  // within 1 GiB.
  std::size_t outbound_bytes = std::size_t{4} << 20;
  runtime::Clock::duration idle_timeout = std::chrono::seconds(600);
  runtime::Clock::duration upgrade_timeout = std::chrono::seconds(10);
  // How long a closing connection waits for the peer's Close, and how long a stopping server
  // lets the requests that are still running finish before it closes their connections.
  runtime::Clock::duration close_flush_timeout = std::chrono::seconds(1);
  // How long a stopping server waits for all its connections to end (both of the waits above,
  // and some room).
  runtime::Clock::duration stop_timeout = std::chrono::seconds(3);
  // A write that a client does not take within this time ends its connection, so a client that
  // stops reading cannot hold a connection slot for ever.
  runtime::Clock::duration write_timeout = std::chrono::seconds(30);
  runtime::Clock::duration accept_retry_pause = std::chrono::milliseconds(50);
  runtime::Clock* clock = &runtime::steady_clock();
};

// The connections being served, so that a stopping server can close them in order rather than
// drop them: each finishes the requests it is running (for a short while) and writes their
// answers; then a WebSocket sends its Close (normal closure) and waits briefly for the peer's,
// and the Unix socket ends its stream.
class ConnectionSet : public std::enable_shared_from_this<ConnectionSet> {
 public:
  // One connection's place in the set; it leaves the set when this goes.
  class Membership {
   public:
    Membership() = default;
    Membership(std::shared_ptr<ConnectionSet> set, std::uint64_t id) : set_(std::move(set)), id_(id) {}
    Membership(Membership&& other) noexcept : set_(std::move(other.set_)), id_(other.id_) {}
    Membership& operator=(Membership&& other) noexcept;
    ~Membership() { leave(); }
    void leave();

   private:
    std::shared_ptr<ConnectionSet> set_;
    std::uint64_t id_ = 0;
  };

  // `stop` asks the connection to close; it is called from any thread, at once when the set is
  // stopping already, and must not block.
  Membership join(std::function<void()> stop);
  // Asks every connection, present and later ones, to close.
  void stop();
  bool stopping() const;
  std::size_t size() const;
  // Completes once the set is stopping and empty. Abort: changes nothing.
  asio::awaitable<void> emptied() const;

 private:
  void leave(std::uint64_t id);

  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::function<void()>> members_;
  std::uint64_t next_id_ = 1;
  bool stopping_ = false;
  runtime::Event emptied_;
};

// Shared by both accept loops and every connection.
struct ServerContext {
  std::shared_ptr<const MethodRouter> router;
  std::shared_ptr<ConnectionLimiter> limiter;
  std::shared_ptr<ConnectionSet> connections = std::make_shared<ConnectionSet>();
  ConnectionLimits limits;
  std::optional<std::string> discovery_token;
  std::shared_ptr<client_tokens::ClientTokenStore> client_tokens;
  std::shared_ptr<dispatcher::ClientTokenShares> token_shares = std::make_shared<dispatcher::ClientTokenShares>();
  std::shared_ptr<dispatcher::ClientLineWindows> client_lines = std::make_shared<dispatcher::ClientLineWindows>();
  // What the connections hold of messages still being read (see ReadBudget).
  std::shared_ptr<ReadBudget> read_budget = make_read_budget();
};

// The orderly end of a stopping server: asks every connection to close (see ConnectionSet) and
// waits until all have ended, at most the stop time limit. The accept loops go on accepting;
// a connection that starts from now on is closed as soon as it is set up.
asio::awaitable<void> close_connections(const ServerContext& server);

// Why a connection ended.
struct ConnectionError {
  enum class Kind {
    Io,                 // the stream's read or write failed
    Frame,              // the framing of the Unix socket
    WebSocket,          // the WebSocket protocol or its library
    UpgradeTimeout,     // "ws upgrade handshake timed out"
    UpgradeRefused,     // the gate's refusal
    UpgradeCrowdedOut,  // closed unfinished to make room for a newer pending upgrade
    WriteTimeout,       // the client took no data for the write time limit
    PeerRefused,        // a Unix-socket peer of another user
  };
  Kind kind = Kind::Io;
  std::error_code code;
  std::string text;

  std::string message() const;
  // An ordinary disconnect: reset, aborted, not connected, broken pipe, an unexpected end of
  // input, a WebSocket closed or reset without the closing handshake.
  bool is_disconnect() const;

  static ConnectionError io(std::error_code code);
  static ConnectionError frame(const protocol::FrameError& error);
  static ConnectionError websocket(std::error_code code);
  static ConnectionError other(Kind kind, std::string text);
};

using ConnectionResult = std::expected<void, ConnectionError>;

// debug "<transport> peer disconnected" for a disconnect, warn "<transport> connection error"
// otherwise (at most once per window, with `suppressed`: see log_listener_line); field `error`.
void log_connection_end(std::string_view transport, const ConnectionError& error);

// ---- Unix socket ----

using UdsListener = asio::local::stream_protocol::acceptor;
using UdsSocket = asio::local::stream_protocol::socket;

// Creates the socket's folder (mode 0700), then looks at the socket path without following a
// link: a folder there is refused ("<path> is a folder, where Plexo’s socket goes", kind
// "already exists"), and so is anything else that is not a socket, which is left as it is; a
// stale socket is removed. Binds and sets the socket to 0600; a failed permission change
// removes the socket again and is an error. Errors name the path they concern. The caller takes
// the instance lock first, so that a running instance's socket is never touched.
std::expected<UdsListener, platform::IoError> bind_uds_listener(const asio::any_io_executor& executor,
                                                                const std::filesystem::path& path);

// Accepts until the runtime stops; keeps the instance lock (when given) for as long as it runs.
// A peer of another user is closed at once; every other connection waits for one of the shared
// connection permits before the next is accepted.
asio::awaitable<void> accept_uds_loop(UdsListener listener, std::shared_ptr<ServerContext> server,
                                      std::optional<InstanceLock> instance_lock = std::nullopt);

// ---- WebSocket ----

using TcpListener = asio::ip::tcp::acceptor;
using TcpSocket = asio::ip::tcp::socket;

// Binds 127.0.0.1 with the given port (0: chosen by the system), or the given address.
std::expected<TcpListener, platform::IoError> bind_ws_listener(const asio::any_io_executor& executor,
                                                               unsigned short port = 0);
std::expected<TcpListener, platform::IoError> bind_ws_listener(const asio::any_io_executor& executor,
                                                               const asio::ip::tcp::endpoint& endpoint);

// Accepts until the runtime stops, never waiting for a connection permit: at most
// kMaxPendingUpgrades connections of the service's user and as many of other users wait for
// their upgrade, the oldest of each without a credential making room for a new one of its own
// kind. Where the socket table cannot be asked, all wait as other users' connections, and a
// warning "ws: per-uid accounting of pending upgrades is off" says so once.
// Each connection's upgrade request is read within the upgrade time limit and passes the gate;
// only an admitted one takes a connection permit (one admitted with a client token a place in
// that token's share as well, see ConnectionLimiter), before its upgrade is answered. One that
// finds none free waits for it unanswered, if a place among those waiting is left, and is
// refused (503) otherwise. A connection whose client token is revoked while it waits is refused
// (401) and never served.
asio::awaitable<void> accept_ws_loop(TcpListener listener, std::shared_ptr<ServerContext> server);

}  // namespace scrivanta::ipc_server::transport
