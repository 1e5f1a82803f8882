/*
 * Serves the IPC protocol on a Unix domain socket. bind_uds_listener() prepares the folder and the
 * path, accept_uds_loop() takes a permit for an accepted socket and spawns a task, and that task
 * runs serve_uds_connection(). There a reader coroutine passes frames through a queue to the
 * shared connection loop, which is given a UdsWriter for what goes out. Reader and writer share
 * one socket through a shared_ptr, and closing it is what stops the reader.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "connection_loop.hpp"
#include "scrivanta/protocol/frame_asio.hpp"

namespace scrivanta::ipc_server::transport {

namespace {

using detail::Inbound;
using detail::kTarget;

std::expected<void, platform::IoError> chmod_or_error(const std::filesystem::path& path, mode_t mode,
                                                      std::string_view what) {
  while (::chmod(path.c_str(), mode) != 0) {
    // A signal may interrupt the call before it has done anything; that is no failure, so it is
    // tried again.
    if (errno == EINTR) continue;
    return std::unexpected(platform::IoError::from_errno(errno, fmt::format("{} {}", what, path.string())));
  }
  return {};
}

// Sends one item per frame, then one last item, Error or End, that tells the loop why no more will
// come. The coroutine keeps its own shared_ptr because the frame reader holds only a reference to
// the socket.
asio::awaitable<void> uds_reader(std::shared_ptr<UdsSocket> socket, runtime::Sender<Inbound> inbound) {
  protocol::AsyncFrameReader<UdsSocket> reader(*socket);
  for (;;) {
    auto frame = co_await reader.read_frame();
    Inbound item;
    // Set to false only for a whole frame, so an error or an end of stream is passed on once and
    // then ends the coroutine.
    bool last = true;
    if (!frame) {
      item.kind = Inbound::Kind::Error;
      item.error = ConnectionError::frame(frame.error());
    } else if (!*frame) {
      item.kind = Inbound::Kind::End;
    } else {
      item.text = std::move(**frame);
      last = false;
    }
    auto sent = co_await inbound.send(std::move(item));
    // A failed send means the receiving side is gone, so reading on would serve nobody.
    if (!sent || last) co_return;
  }
}

// Owns the frame by value, so the bytes stay in place while the write is suspended. With a frame
// of 10 bytes and done at 4, it sends the last 6.
asio::awaitable<std::error_code> write_rest(std::shared_ptr<UdsSocket> socket, std::string frame, std::size_t done) {
  boost::system::error_code ec;
  co_await asio::async_write(*socket, asio::buffer(frame.data() + done, frame.size() - done),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return static_cast<std::error_code>(ec);
}

// Writes a frame at once when the socket takes it, else waits for the client within the
// write time limit.
class UdsWriter {
 public:
  UdsWriter(std::shared_ptr<UdsSocket> socket, const ConnectionLimits& limits) : socket_(std::move(socket)), limits_(limits) {}

  // Sends header and body as one buffer. It relies on the socket being non-blocking, which
  // serve_uds_connection() sets: a full send buffer then gives would_block here instead of
  // stopping the thread.
  asio::awaitable<ConnectionResult> write(std::string body) {
    std::string frame = protocol::frame_header(body.size());
    frame += body;
    std::size_t done = 0;
    boost::system::error_code ec;
    while (done < frame.size()) {
      const std::size_t n = socket_->write_some(asio::buffer(frame.data() + done, frame.size() - done), ec);
      if (ec) break;
      done += n;
    }
    // The usual case for a client that keeps reading: the coroutine returns without starting a
    // timer or waiting.
    if (done == frame.size()) co_return ConnectionResult{};
    // would_block and try_again only say that the send buffer is full, and the remaining bytes are
    // sent below; another error ends the connection.
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      co_return std::unexpected(ConnectionError::io(ec));
    }
    // The closure gets its own shared_ptr and does not capture this, so closing the socket does
    // not depend on the writer.
    auto socket = socket_;
    auto expire = [socket] {
      boost::system::error_code ignored;
      socket->close(ignored);
    };
    auto rest = write_rest(socket_, std::move(frame), done);
    auto outcome = co_await detail::within(*limits_.clock, limits_.write_timeout, std::move(rest), expire);
    // No outcome means that the time limit passed. Part of the frame may already be out, so the
    // stream could not carry another frame after it.
    if (!outcome) {
      co_return std::unexpected(
          ConnectionError::other(ConnectionError::Kind::WriteTimeout, "write to client timed out"));
    }
    if (*outcome) co_return std::unexpected(ConnectionError::io(*outcome));
    co_return ConnectionResult{};
  }

 private:
  std::shared_ptr<UdsSocket> socket_;
  // Only a reference: the limits must outlive the writer. They belong to the ServerContext, which
  // serve_uds_connection() holds by shared_ptr for as long as its writer exists.
  const ConnectionLimits& limits_;
};

// Carries the permit through the whole connection and gives it back only after serving has ended,
// which is what lets a waiting accept loop go on.
asio::awaitable<void> uds_connection_task(UdsSocket socket, std::shared_ptr<ServerContext> server,
                                          runtime::SemaphorePermit permit) {
  auto result = co_await serve_uds_connection(std::move(socket), server);
  if (!result) log_connection_end("uds", result.error());
  permit.release();
}

}  // namespace

std::expected<UdsListener, platform::IoError> bind_uds_listener(const asio::any_io_executor& executor,
                                                                const std::filesystem::path& path) {
  std::error_code ec;
  const auto folder = path.parent_path();
  // A bare file name has no parent path; then no folder is created and no mode is changed.
  if (!folder.empty()) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(platform::IoError::from_errno(ec.value(), "create socket folder " + folder.string()));
    // Applies to a folder that was already there as well. It comes before bind(), which creates
    // the socket file with a mode that depends on the umask until the 0600 below is set.
    if (auto restricted = chmod_or_error(folder, 0700, "restrict socket folder"); !restricted) {
      return std::unexpected(restricted.error());
    }
  }
  struct stat st {};
  // lstat() does not follow links, so a symbolic link at the path is judged as itself and refused
  // as a non-socket, whatever it points to.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return std::unexpected(platform::IoError::custom(
          platform::IoErrorKind::AlreadyExists, fmt::format("a folder is in the way of the socket at {}", path.string())));
    }
    if (!S_ISSOCK(st.st_mode)) {
      return std::unexpected(platform::IoError::custom(
          platform::IoErrorKind::AlreadyExists, fmt::format("a non-socket file is in the way of the socket at {}", path.string())));
    }
    // bind() fails on a path that exists, so a socket file left by an earlier run has to go first.
    // ENOENT means it vanished since the lstat() call, which is just as good.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(platform::IoError::from_errno(errno, "remove stale socket " + path.string()));
    }
  }
  UdsListener listener(executor);
  boost::system::error_code bec;
  listener.open(asio::local::stream_protocol(), bec);
  // Each step runs only if the one before left bec clear, so the single check below reports the
  // first failure.
  if (!bec) listener.bind(asio::local::stream_protocol::endpoint(path.string()), bec);
  if (!bec) listener.listen(asio::socket_base::max_listen_connections, bec);
  if (bec) return std::unexpected(platform::IoError::from_errno(bec.value(), "bind socket " + path.string()));
  if (auto restricted = chmod_or_error(path, 0600, "restrict socket"); !restricted) {
    return std::unexpected(restricted.error());
  }
  return listener;
}

asio::awaitable<void> accept_uds_loop(UdsListener listener, std::shared_ptr<ServerContext> server,
                                      std::optional<platform::SiblingLock> instance_lock) {
  (void)instance_lock;  // held for as long as the loop runs
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    boost::system::error_code ec;
    UdsSocket socket = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // This code means that the accept was cancelled or the listener closed. Retrying would never
      // succeed, so the exception ends the loop.
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      platform::log_event(platform::LogLevel::Warn, kTarget, "uds accept failed; retrying", {{"error", ec.message()}});
      // A lasting cause, such as having no free descriptors, would otherwise make this loop spin
      // and flood the log.
      co_await runtime::sleep_for(*server->limits.clock, server->limits.accept_retry_pause);
      continue;
    }
    platform::log_event(platform::LogLevel::Debug, kTarget, "uds: incoming connection");
    // Taken after the accept: with 2 permits and 2 connections open, a third is accepted and held
    // here unserved, and later clients wait in the listen backlog until a permit is released.
    runtime::SemaphorePermit permit = co_await server->limiter->acquire();
    std::move(runtime::spawn(executor, uds_connection_task(std::move(socket), server, std::move(permit)))).detach();
  }
}

asio::awaitable<ConnectionResult> serve_uds_connection(UdsSocket accepted, std::shared_ptr<ServerContext> server) {
  auto executor = co_await asio::this_coro::executor;
  // The connection's operations all run on its own strand.
  auto socket = std::make_shared<UdsSocket>(executor);
  boost::system::error_code ec;
  // release() gives up the accepted socket's descriptor, so the new socket is its only owner and
  // nothing closes it twice.
  socket->assign(asio::local::stream_protocol(), accepted.release(ec), ec);
  if (ec) co_return std::unexpected(ConnectionError::io(ec));

  // The socket's file mode is one guard; the peer's uid is the other, so that no other user's
  // process reaches the API through a socket handed over or a folder opened up.
  struct ucred peer {};
  socklen_t length = sizeof peer;
  if (::getsockopt(socket->native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    co_return std::unexpected(ConnectionError::io(std::error_code(errno, std::system_category())));
  }
  // Compares for equality, so with the service running as uid 1000, uid 1001 is refused and so is
  // uid 0.
  if (peer.uid != ::geteuid()) {
    co_return std::unexpected(ConnectionError::other(
        ConnectionError::Kind::PeerRefused,
        fmt::format("peer uid {} is not the service's uid {}; closing", peer.uid, ::geteuid())));
  }
  // Needed by UdsWriter, whose first attempt is a plain write_some() call.
  socket->non_blocking(true, ec);

  // Declared outside the block so that the outcome survives while the queues and the connection's
  // record are taken down.
  std::expected<detail::LoopEnd, ConnectionError> result = detail::LoopEnd::EndOfInput;
  {
    // With room for one item, the reader cannot run far ahead of the loop: a client that sends
    // faster is held back by its own socket.
    auto [inbound_tx, inbound_rx] = runtime::make_queue<Inbound>(1);
    asio::co_spawn(executor, uds_reader(socket, std::move(inbound_tx)), asio::detached);
    auto [outbound_tx, outbound_rx] = runtime::make_queue<Notification>(server->limits.outbound_capacity);
    ConnectionInfo info;
    info.notifications = dispatcher::NotificationSink(std::move(outbound_tx));
    info.connection_id = server->router->next_connection_id();
    UdsWriter writer(socket, server->limits);
    // Nothing sets this event; it only fills the loop's parameter, since this transport admits a
    // peer by uid and not by a token that could be revoked.
    runtime::Event never_revoked;
    result = co_await detail::run_connection_loop(*server, info, inbound_rx, outbound_rx, writer,
                                                  "lsp connection idle past timeout; reaping", nullptr, never_revoked);
    // Leaving this scope drops the connection's own record, the outbound queue's receiving side
    // (so every relay's closed() completes and try_send reports Closed) and the inbound channel.
  }
  socket->close(ec);  // ends the frame reader
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return ConnectionResult{};
}

}  // namespace scrivanta::ipc_server::transport
