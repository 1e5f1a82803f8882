#include "scrivanta/plexod/listeners.hpp"

#include "scrivanta/platform/paths.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::plexod {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::IoError;

}  // namespace

std::expected<BoundEndpoints, IoError> start_listeners(const asio::any_io_executor& executor, ListenerConfig config) {
  namespace transport = ipc_server::transport;
  const asio::ip::tcp::endpoint ws_addr =
      config.ws_addr.value_or(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto tcp = transport::bind_ws_listener(executor, ws_addr);
  if (!tcp) return std::unexpected(tcp.error());
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint bound = tcp->local_endpoint(ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));

  auto server = std::make_shared<transport::ServerContext>();
  server->router = config.router;
  server->limiter = transport::make_connection_limiter();
  server->discovery_token = config.token;
  server->client_tokens = config.client_tokens;
  std::move(runtime::spawn(executor, transport::accept_ws_loop(std::move(*tcp), server))).detach();

  BoundEndpoints endpoints{std::nullopt, std::nullopt, bound, server};
  if (!config.uds_path) return endpoints;
  const fs::path& path = *config.uds_path;

  // The single-instance lock, before the socket path is touched.
  std::optional<InstanceLock> lock = std::move(config.lock);
  if (!lock) {
    if (!path.parent_path().empty()) {
      std::error_code fec;
      fs::create_directories(path.parent_path(), fec);
    }
    auto taken = InstanceLock::acquire(instance_lock_path(path));
    if (!taken) return std::unexpected(taken.error());
    lock.emplace(std::move(*taken));
  }
  auto listener = transport::bind_uds_listener(executor, path);
  if (!listener) return std::unexpected(listener.error());
  // The accept loop holds the lock from here on.
  std::move(runtime::spawn(executor, transport::accept_uds_loop(std::move(*listener), server, std::move(lock))))
      .detach();
  endpoints.uds_path = path;
  return endpoints;
}

void remove_ipc_endpoints(const std::optional<fs::path>& uds_path) {
  std::error_code ignored;
  if (uds_path) {
    fs::remove(*uds_path, ignored);
    fs::remove(instance_lock_path(*uds_path), ignored);
  }
  if (auto discovery = platform::discovery_file_path()) fs::remove(*discovery, ignored);
}

}  // namespace scrivanta::plexod
