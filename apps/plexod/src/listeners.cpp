#include "scrivanta/plexod/listeners.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "scrivanta/platform/log_event.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::plexod {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::IoError;
using platform::IoErrorKind;

// "<path>: <cause>", keeping the cause's kind and number.
IoError path_error(const fs::path& path, const IoError& cause) { return cause.wrapped(platform::path_text(path)); }

IoError path_errno(const fs::path& path, int error_number) { return path_error(path, IoError::from_errno(error_number)); }

asio::awaitable<void> serve_unix_socket(ipc_server::transport::UdsListener listener,
                                        std::shared_ptr<ipc_server::transport::ServerContext> server,
                                        InstanceLock lock) {
  (void)lock;  // held for as long as this loop runs: the single-instance lock
  co_await ipc_server::transport::accept_uds_loop(std::move(listener), std::move(server));
}

std::expected<ipc_server::transport::UdsListener, IoError> bind_socket(const asio::any_io_executor& executor,
                                                                       const fs::path& path) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) {
    return std::unexpected(
        path_error(path, IoError::custom(IoErrorKind::InvalidInput, "paths must not contain interior null bytes")));
  }
  if (native.size() >= sizeof(sockaddr_un::sun_path)) {
    return std::unexpected(
        path_error(path, IoError::custom(IoErrorKind::InvalidInput, "path must be shorter than SUN_LEN")));
  }
  ipc_server::transport::UdsListener listener(executor);
  boost::system::error_code ec;
  listener.open(asio::local::stream_protocol(), ec);
  if (!ec) listener.bind(asio::local::stream_protocol::endpoint(native), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(path_errno(path, ec.value()));
  return listener;
}

}  // namespace

fs::path instance_lock_path(const fs::path& socket_path) {
  fs::path lock = socket_path;
  lock += ".lock";
  return lock;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<InstanceLock, IoError> InstanceLock::acquire(const fs::path& lock_path) {
  int fd = -1;
  do {
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(path_errno(lock_path, errno));
  InstanceLock lock(fd);
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      return std::unexpected(
          IoError{IoErrorKind::Other, EADDRINUSE, "another scrivanta-plexod is already listening on the UDS socket"});
    }
    return std::unexpected(path_errno(lock_path, errno));
  }
  return lock;
}

bool is_address_in_use(const IoError& error) { return error.os_error == EADDRINUSE; }

bool instance_lock_held(const fs::path& socket_path) {
  const fs::path lock_path = instance_lock_path(socket_path);
  int fd = -1;
  do {
    fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  // A shared probe that is let go at once: it conflicts only with the running service's lock.
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_SH | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  const bool held = rc != 0 && errno == EWOULDBLOCK;
  if (rc == 0) ::flock(fd, LOCK_UN);
  ::close(fd);
  return held;
}

std::expected<BoundEndpoints, IoError> start_listeners(const asio::any_io_executor& executor, ListenerConfig config) {
  namespace transport = ipc_server::transport;
  const asio::ip::tcp::endpoint ws_addr =
      config.ws_addr.value_or(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));

  // WebSocket listener.
  transport::TcpListener tcp(executor);
  boost::system::error_code ec;
  tcp.open(ws_addr.protocol(), ec);
  if (!ec) tcp.bind(ws_addr, ec);
  if (!ec) tcp.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  const asio::ip::tcp::endpoint bound = tcp.local_endpoint(ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));

  auto server = std::make_shared<transport::ServerContext>();
  server->router = config.router;
  server->limiter = transport::make_connection_limiter();
  server->discovery_token = config.token;
  server->client_tokens = config.client_tokens;
  std::move(runtime::spawn(executor, transport::accept_ws_loop(std::move(tcp), server))).detach();

  BoundEndpoints endpoints{std::nullopt, std::nullopt, bound, server->limiter};
  if (!config.uds_path) return endpoints;
  const fs::path& path = *config.uds_path;

  // 1. The socket's folder, private like every folder of the service: only the user may reach
  // the socket, whatever mode it ends up with.
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code fec;
    fs::create_directories(folder, fec);
    if (fec) return std::unexpected(path_errno(folder, fec.value()));
    int folder_rc = 0;
    do {
      folder_rc = ::chmod(folder.c_str(), 0700);
    } while (folder_rc != 0 && errno == EINTR);
    if (folder_rc != 0) return std::unexpected(path_errno(folder, errno));
  }
  // 2, 3. The single-instance lock, before the socket path is touched.
  std::optional<InstanceLock> lock = std::move(config.lock);
  if (!lock) {
    auto taken = InstanceLock::acquire(instance_lock_path(path));
    if (!taken) return std::unexpected(taken.error());
    lock.emplace(std::move(*taken));
  }
  // 4. Whatever is at the socket path, without following a symbolic link.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return std::unexpected(IoError{IoErrorKind::AlreadyExists, EEXIST,
                                     fmt::format("{} is a folder, where Plexo’s socket goes", platform::path_text(path))});
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(path_errno(path, errno));
  }
  // 5. Bind.
  auto listener = bind_socket(executor, path);
  if (!listener) return std::unexpected(listener.error());
  // 6. Private socket file.
  int rc = 0;
  do {
    rc = ::chmod(path.c_str(), 0600);
  } while (rc != 0 && errno == EINTR);
  // A socket left with a wider mode does not open: the start stops instead.
  if (rc != 0) {
    const IoError failed = IoError::from_errno(errno);
    platform::log_event(platform::LogLevel::Warn, "scrivanta_ipc_server::transport",
                        "uds: failed to restrict socket permissions to 0600", {{"error", failed.text}});
    ::unlink(path.c_str());
    return std::unexpected(path_error(path, failed));
  }
  // 7. The accept loop holds the lock from here on.
  std::move(runtime::spawn(executor, serve_unix_socket(std::move(*listener), server, std::move(*lock)))).detach();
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
