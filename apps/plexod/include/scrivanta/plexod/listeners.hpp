#pragma once
// The local API's listeners, bound through the transport's listener functions.
//
// The Unix socket sits behind the transport's single-instance lock on "<socket>.lock": the lock
// is taken before the socket path is touched, so a second instance of the same instance name
// fails ("address in use") without disturbing the first one's socket. The lock is held for as
// long as the Unix-socket accept loop runs, that is until the process ends.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "scrivanta/ipc_server/client_tokens.hpp"
#include "scrivanta/ipc_server/instance_lock.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/transport.hpp"
#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/runtime/semaphore.hpp"

namespace scrivanta::plexod {

// The single-instance lock is the transport's own; the service takes it early in its start.
using ipc_server::transport::instance_lock_held;
using ipc_server::transport::instance_lock_path;
using ipc_server::transport::InstanceLock;
using ipc_server::transport::is_address_in_use;

struct ListenerConfig {
  std::optional<std::filesystem::path> uds_path;
  std::optional<std::string> pipe_name;  // never used on this platform
  std::string token;
  std::optional<boost::asio::ip::tcp::endpoint> ws_addr;  // 127.0.0.1:0 when absent
  std::shared_ptr<ipc_server::client_tokens::ClientTokenStore> client_tokens;
  std::shared_ptr<const ipc_server::dispatcher::MethodRouter> router;
  // The instance lock of uds_path when the caller took it already; taken here otherwise.
  std::optional<InstanceLock> lock;
};

struct BoundEndpoints {
  std::optional<std::filesystem::path> uds_path;
  std::optional<std::string> pipe_name;
  boost::asio::ip::tcp::endpoint ws_addr;
  // What both accept loops share, among it the connections that a stop closes.
  std::shared_ptr<ipc_server::transport::ServerContext> server;
};

// Binds the WebSocket listener, then takes the lock (unless given) and binds the Unix socket; starts both
// accept loops (detached), which share 256 connection permits.
std::expected<BoundEndpoints, platform::IoError> start_listeners(const boost::asio::any_io_executor& executor,
                                                                 ListenerConfig config);

// Removes the socket file and its lock file (when a socket path is given), then the discovery
// file. Every failure is ignored.
void remove_ipc_endpoints(const std::optional<std::filesystem::path>& uds_path);

}  // namespace scrivanta::plexod
