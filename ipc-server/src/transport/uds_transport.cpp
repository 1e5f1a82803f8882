#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "connection_loop.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/protocol/frame_asio.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::transport {

namespace {

using detail::Inbound;
using detail::kTarget;

std::expected<void, platform::IoError> chmod_or_error(const std::filesystem::path& path, mode_t mode) {
  while (::chmod(path.c_str(), mode) != 0) {
    if (errno == EINTR) continue;
    return std::unexpected(platform::IoError::from_errno(errno).wrapped(platform::path_text(path)));
  }
  return {};
}

// The header of protocol::frame_header for a body of `size` bytes, built without an allocation;
// its length.
std::size_t frame_header(char (&header)[48], std::size_t size) {
  std::memcpy(header, "Content-Length: ", 16);
  char* end = std::to_chars(header + 16, header + sizeof header - 4, size).ptr;
  std::memcpy(end, "\r\n\r\n", 4);
  return static_cast<std::size_t>(end + 4 - header);
}

// Writes frames straight to the socket while it takes them, without copying a body: the frames'
// headers and bodies go out as one gathered write over their own buffers, whether one answer or
// the notifications a round queued. What the client does not take at once stays in those same
// buffers for the loop to finish.
class UdsTransport {
 public:
  explicit UdsTransport(std::shared_ptr<UdsSocket> socket) : socket_(std::move(socket)) {}

  detail::WriteAttempt start_write(std::string body) {
    // One frame (nearly every answer), which the socket nearly always takes whole: it goes out
    // from the stack and the body's own buffer; what it does not take goes the batch's way.
    Header header;
    header.size = frame_header(header.text, body.size());
    iovec parts[2] = {{header.text, header.size}, {body.data(), body.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = body.empty() ? 1 : 2;
    const ssize_t sent = ::sendmsg(socket_->native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    const int error = sent < 0 ? errno : 0;
    if (sent >= 0 && static_cast<std::size_t>(sent) == header.size + body.size()) return {};
    const bool full = error == EAGAIN || error == EWOULDBLOCK;
    if (sent < 0 && error != EINTR && !full) {
      return {detail::WriteAttempt::State::Failed, ConnectionError::io(std::error_code(error, std::system_category()))};
    }
    bodies_.clear();
    bodies_.push_back(std::move(body));
    prepare_frames();
    if (sent > 0) consume(static_cast<std::size_t>(sent));
    if (full) return {detail::WriteAttempt::State::Pending, std::nullopt};
    return send_frames();
  }

  // Takes the bodies (`bodies` is left empty).
  detail::WriteAttempt start_write_batch(std::vector<std::string>& bodies) {
    bodies_.clear();
    bodies_.swap(bodies);
    return start_frames();
  }

  asio::awaitable<ConnectionResult> finish_write() {
    auto socket = socket_;
    std::vector<asio::const_buffer> rest;
    rest.reserve(iov_.size() - next_);
    for (std::size_t i = next_; i < iov_.size(); ++i) rest.emplace_back(iov_[i].iov_base, iov_[i].iov_len);
    boost::system::error_code ec;
    co_await asio::async_write(*socket, rest, asio::redirect_error(asio::use_awaitable, ec));
    // A client that was slow once need not keep a batch's worth of memory.
    release();
    if (ec) co_return std::unexpected(ConnectionError::io(ec));
    co_return ConnectionResult{};
  }

  void expire() {
    boost::system::error_code ignored;
    socket_->close(ignored);
  }

 private:
  struct Header {
    char text[48];
    std::size_t size = 0;
  };

  // One header and one body per frame in `bodies_`, sent by gathered writes until the socket
  // takes no more; the iovecs not yet (wholly) sent stay from `next_` on.
  detail::WriteAttempt start_frames() {
    prepare_frames();
    return send_frames();
  }

  void prepare_frames() {
    headers_.resize(bodies_.size());
    iov_.clear();
    for (std::size_t i = 0; i < bodies_.size(); ++i) {
      headers_[i].size = frame_header(headers_[i].text, bodies_[i].size());
      iov_.push_back({headers_[i].text, headers_[i].size});
      if (!bodies_[i].empty()) iov_.push_back({bodies_[i].data(), bodies_[i].size()});
    }
    next_ = 0;
  }

  // Sends the iovecs from `next_` on.
  detail::WriteAttempt send_frames() {
    const int fd = socket_->native_handle();
    while (next_ < iov_.size()) {
      msghdr message{};
      message.msg_iov = iov_.data() + next_;
      message.msg_iovlen = std::min<std::size_t>(iov_.size() - next_, IOV_MAX);
      const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {detail::WriteAttempt::State::Pending, std::nullopt};
        const std::error_code error(errno, std::system_category());
        release();
        return {detail::WriteAttempt::State::Failed, ConnectionError::io(error)};
      }
      consume(static_cast<std::size_t>(sent));
    }
    release();
    return {};
  }

  // Moves past `sent` bytes of the iovecs from `next_` on; a partly sent one keeps its rest.
  void consume(std::size_t sent) {
    while (sent > 0) {
      iovec& part = iov_[next_];
      if (sent < part.iov_len) {
        part.iov_base = static_cast<char*>(part.iov_base) + sent;
        part.iov_len -= sent;
        return;
      }
      sent -= part.iov_len;
      ++next_;
    }
  }

  void release() {
    bodies_.clear();
    iov_.clear();
    next_ = 0;
  }

  std::shared_ptr<UdsSocket> socket_;
  std::vector<std::string> bodies_;
  std::vector<Header> headers_;
  std::vector<iovec> iov_;
  std::size_t next_ = 0;
};

using UdsCore = detail::ConnectionCore<UdsTransport>;

// A frame whose announced body is larger than the connection's allowance takes that much of the
// read budget before more of its body is read (see ReadBudget), and gives it back once it is
// handed over.
asio::awaitable<void> uds_reader(std::shared_ptr<UdsSocket> socket, std::shared_ptr<UdsCore> core,
                                 std::shared_ptr<ReadShare> share) {
  protocol::AsyncFrameReader<UdsSocket> reader(*socket);
  ReadHold hold;
  for (;;) {
    // The frame reader's steps, taken here: a message costs no coroutine frame of read_frame's.
    std::optional<protocol::ReadFrameResult> frame = reader.take_buffered();
    if (!frame) {
      if (const std::size_t announced = reader.body_announced(); !hold && announced > kReadAllowanceBytes) {
        auto held = co_await core->hold_for_read(*share, announced);
        if (!held) co_return;
        hold = std::move(*held);
      }
      auto target = reader.read_target();
      boost::system::error_code ec;
      const std::size_t n = co_await socket->async_read_some(asio::buffer(target.data(), target.size()),
                                                             asio::redirect_error(asio::use_awaitable, ec));
      reader.commit_read(target, n, ec);
      continue;
    }
    Inbound item;
    if (!*frame) {
      item.kind = Inbound::Kind::Error;
      item.error = ConnectionError::frame(frame->error());
    } else if (!**frame) {
      item.kind = Inbound::Kind::End;
    } else {
      item.text = std::move(***frame);
    }
    if (hold) {
      if (!co_await core->deliver_read(std::move(item), hold)) co_return;
      continue;
    }
    // A message served at once costs no frame of deliver's; only what waits is awaited.
    const UdsCore::Handed handed = core->deliver_at_once(item);
    bool go_on = handed == UdsCore::Handed::GoOn;
    if (handed == UdsCore::Handed::FinishWrite) {
      go_on = co_await core->finish_reader_write();
    } else if (handed == UdsCore::Handed::Queue) {
      go_on = co_await core->queue_for_loop(std::move(item));
    }
    if (!go_on) co_return;
  }
}

// Serves one accepted stream: a peer of another user is closed at once.
asio::awaitable<ConnectionResult> serve_uds(UdsSocket accepted, std::shared_ptr<ServerContext> server) {
  auto executor = co_await asio::this_coro::executor;
  SCRIVANTA_CO_TRY(auto adopted, detail::adopt_socket(accepted, asio::local::stream_protocol(), executor));
  auto socket = std::make_shared<UdsSocket>(std::move(adopted));

  // The socket's file mode is one guard; the peer's uid is the other, so that no other user's
  // process reaches the API through a socket handed over or a folder opened up.
  struct ucred peer {};
  socklen_t length = sizeof peer;
  if (::getsockopt(socket->native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    co_return std::unexpected(ConnectionError::io(std::error_code(errno, std::system_category())));
  }
  if (peer.uid != ::geteuid()) {
    co_return std::unexpected(
        ConnectionError::other(ConnectionError::Kind::PeerRefused,
                               fmt::format("peer uid {} is not the service's uid {}; closing", peer.uid, ::geteuid())));
  }
  boost::system::error_code ec;
  socket->non_blocking(true, ec);

  // A stopping server ends the stream once the requests that were running are answered.
  ConnectionSet::Membership membership;
  UdsTransport transport(socket);
  // Each process on the socket holds its own part of the read budget.
  auto share = server->read_budget->owner(fmt::format("uds peer {}", peer.pid));
  auto start_reader = [&socket, &share](std::shared_ptr<UdsCore> core, const std::shared_ptr<detail::Mailbox>&) {
    return uds_reader(socket, std::move(core), std::move(share));
  };
  auto result = co_await detail::serve_core(*server, membership, std::nullopt, std::nullopt, std::move(transport),
                                            "lsp connection idle past timeout; reaping", start_reader);
  socket->close(ec);  // ends the frame reader
  SCRIVANTA_CO_TRY_VOID(std::move(result));
  co_return ConnectionResult{};
}

// Logs the stream and waits for a connection permit before the next accept, so that no more
// connections than the limit are served at once.
asio::awaitable<void> admit_uds(UdsSocket socket, std::shared_ptr<ServerContext> server,
                                asio::any_io_executor executor) {
  platform::log_event(platform::LogLevel::Debug, kTarget, "uds: incoming connection");
  ConnectionPermit permit = co_await server->limiter->acquire();
  auto serving = serve_uds(std::move(socket), server);
  std::move(runtime::spawn(executor, detail::connection_task("uds", std::move(serving), std::move(permit)))).detach();
}

}  // namespace

std::expected<UdsListener, platform::IoError> bind_uds_listener(const asio::any_io_executor& executor,
                                                                const std::filesystem::path& path) {
  using platform::IoError;
  using platform::IoErrorKind;
  const auto path_error = [](const std::filesystem::path& p, const IoError& cause) {
    return cause.wrapped(platform::path_text(p));
  };
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) {
    return std::unexpected(
        path_error(path, IoError::custom(IoErrorKind::InvalidInput, "paths must not contain interior null bytes")));
  }
  if (native.size() >= sizeof(sockaddr_un::sun_path)) {
    return std::unexpected(
        path_error(path, IoError::custom(IoErrorKind::InvalidInput, "path must be shorter than SUN_LEN")));
  }
  // The socket's folder, private like every folder of the service: only the user may reach the
  // socket, whatever mode it ends up with.
  const auto folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(path_error(folder, IoError::from_errno(ec.value())));
    if (auto restricted = chmod_or_error(folder, 0700); !restricted) return std::unexpected(restricted.error());
  }
  // Whatever is at the socket path, without following a symbolic link. Only a socket is taken
  // for one left by an earlier run; anything else may be somebody's file and stays.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return std::unexpected(
          IoError{IoErrorKind::AlreadyExists, EEXIST,
                  fmt::format("{} is a folder, where Plexo’s socket goes", platform::path_text(path))});
    }
    if (!S_ISSOCK(st.st_mode)) {
      return std::unexpected(IoError{IoErrorKind::AlreadyExists, EEXIST,
                                     fmt::format("{} is not a socket, where Plexo’s socket goes; it is left as it is",
                                                 platform::path_text(path))});
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(path_error(path, IoError::from_errno(errno)));
    }
  }
  UdsListener listener(executor);
  boost::system::error_code bec;
  listener.open(asio::local::stream_protocol(), bec);
  if (!bec) listener.bind(asio::local::stream_protocol::endpoint(native), bec);
  if (!bec) listener.listen(asio::socket_base::max_listen_connections, bec);
  if (bec) return std::unexpected(path_error(path, IoError::from_errno(bec.value())));
  // A socket left with a wider mode does not open: the start stops instead.
  if (auto restricted = chmod_or_error(path, 0600); !restricted) {
    platform::log_event(platform::LogLevel::Warn, kTarget, "uds: failed to restrict socket permissions to 0600",
                        {{"error", restricted.error().text}});
    ::unlink(path.c_str());
    return std::unexpected(restricted.error());
  }
  return listener;
}

asio::awaitable<void> accept_uds_loop(UdsListener listener, std::shared_ptr<ServerContext> server,
                                      std::optional<InstanceLock> instance_lock) {
  (void)instance_lock;  // held for as long as the loop runs
  auto admit = [&server](UdsSocket socket, const asio::any_io_executor& executor) {
    return admit_uds(std::move(socket), server, executor);
  };
  co_await detail::accept_connections(listener, *server, "uds", admit);
}

}  // namespace scrivanta::ipc_server::transport
