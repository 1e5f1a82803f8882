/*
 * Connects a Unix stream socket, or adopts a connected one, and splits it into a reader and a
 * writer. The writer keeps the socket, whose executor is a strand; the reader gets a duplicated
 * descriptor in a socket object of its own. Each send runs as a separate coroutine on the strand,
 * holding the frame text, the writer lock's guard and a share of the socket, and reports back
 * through a oneshot. Closing is posted to the same strand, so it cannot overlap a running step of
 * a write.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connection_strand.hpp"
#include "scrivanta/protocol/frame_asio.hpp"
#include "scrivanta/runtime/oneshot.hpp"
#include "scrivanta/runtime/task_executor.hpp"
#include "scrivanta/runtime/try.hpp"
#include "transports.hpp"

namespace scrivanta::ipc_client {

namespace asio = boost::asio;
using Socket = asio::generic::stream_protocol::socket;
using SendResult = std::expected<void, ClientError>;

namespace {

// Every frame error becomes an Io error. A broken stream keeps its own code; the other kinds have
// none, so they get a generic code and keep the frame reader's message as text.
ClientError frame_error(const protocol::FrameError& error) {
  switch (error.kind) {
    case protocol::FrameErrorKind::Stream: return ClientError::io(error.stream_error);
    case protocol::FrameErrorKind::UnexpectedEof:
      return ClientError::io(std::make_error_code(std::errc::io_error), error.message);
    case protocol::FrameErrorKind::InvalidData: break;
  }
  return ClientError::io(std::make_error_code(std::errc::invalid_argument), error.message);
}

class UnixReader final : public ReaderHalf {
 public:
  explicit UnixReader(Socket socket) : socket_(std::move(socket)), frames_(socket_) {}

  asio::awaitable<std::expected<std::string, std::string>> next_message() override {
    auto frame = co_await frames_.read_frame();
    if (!frame) co_return std::unexpected("daemon connection failed: " + frame_error(frame.error()).display());
    // No error and no frame is taken as an orderly end, so the reason lacks the "connection
    // failed" prefix.
    if (!*frame) co_return std::unexpected(std::string("daemon closed"));
    co_return std::move(**frame);
  }

 private:
  // Must stay declared before frames_, which is constructed over it: members are initialised in
  // this order and destroyed in reverse.
  Socket socket_;
  protocol::AsyncFrameReader<Socket> frames_;
};

// Shared by the writer, each running write and the posted close, so the socket lives until the
// last of them is done, even if the writer is destroyed during a write.
struct WriteSide {
  explicit WriteSide(Socket s) : socket(std::move(s)) {}
  Socket socket;  // its executor is the strand every write runs on
};

// Takes everything by value, because it may outlive the send_frame() call that started it.
asio::awaitable<void> write_frame_op(std::shared_ptr<WriteSide> side, runtime::MutexGuard guard, std::string text,
                                     runtime::OneshotSender<SendResult> done) {
  auto written = co_await protocol::async_write_frame(side->socket, text);
  // Released on success and failure alike, and before the result is reported, so the next sender
  // need not wait for this one's caller to resume.
  guard.unlock();
  if (written) {
    (void)done.send(SendResult());
  } else {
    (void)done.send(std::unexpected(ClientError::io(written.error())));
  }
}

class UnixWriter final : public Writer {
 public:
  explicit UnixWriter(Socket socket) : side_(std::make_shared<WriteSide>(std::move(socket))) {}
  ~UnixWriter() override { shutdown(); }

  asio::awaitable<SendResult> send_frame(runtime::MutexGuard guard, std::string text) override {
    auto [tx, rx] = runtime::make_oneshot<SendResult>();
    // Spawned detached so that cancelling the caller ends only its wait on rx. Awaiting the write
    // directly would carry the cancellation into it and could leave half a frame on the stream.
    asio::co_spawn(side_->socket.get_executor(),
                   write_frame_op(side_, std::move(guard), std::move(text), std::move(tx)), asio::detached);
    auto result = co_await rx.receive();
    // The oneshot ended without a value, so the write went away before it could report; the caller
    // sees a cancelled operation.
    if (!result) co_return std::unexpected(ClientError::io(std::make_error_code(std::errc::operation_canceled)));
    co_return std::move(*result);
  }

  // The guard is taken by value, so the writer lock is given back here too once the coroutine is
  // gone.
  asio::awaitable<SendResult> close(runtime::MutexGuard) override { co_return SendResult(); }
  bool is_websocket() const override { return false; }

  // Closing makes a write that is still pending end with an error, which frees the writer lock. It
  // may run twice, from the client and then from the destructor; the second finds the socket
  // closed. The peer sees the end of the connection only once the reader's duplicate is closed as
  // well.
  void shutdown() override {
    asio::post(side_->socket.get_executor(), [side = side_] {
      boost::system::error_code ignored;
      side->socket.close(ignored);
    });
  }

 private:
  std::shared_ptr<WriteSide> side_;
};

// Splits a connected socket whose executor is its write strand: the socket writes, a duplicate
// of its descriptor reads.
std::expected<TransportHalves, ClientError> split(Socket writer, const asio::any_io_executor& base) {
  // Both descriptors refer to the same connection. The close-on-exec flag is set in the same call,
  // so a program started meanwhile from another thread cannot inherit the copy.
  const int copy = ::fcntl(writer.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(ClientError::io(std::error_code(errno, std::generic_category())));
  boost::system::error_code ec;
  Socket reader(base);
  reader.assign(asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), copy, ec);
  // assign() takes ownership only when it succeeds, so the copy has to be closed by hand. The
  // writer was passed by value and closes its own descriptor on return.
  if (ec) {
    ::close(copy);
    return std::unexpected(ClientError::io(static_cast<std::error_code>(ec)));
  }
  TransportHalves halves;
  halves.reader = std::make_unique<UnixReader>(std::move(reader));
  halves.writer = std::make_unique<UnixWriter>(std::move(writer));
  return halves;
}

struct UnixAddress {
  sockaddr_un addr{};
  std::size_t length = 0;
};

// The address rules of the standard library's Unix sockets: at most 107 bytes of path or of
// abstract name.
std::expected<UnixAddress, std::string> unix_address(std::string_view path) {
  UnixAddress out;
  out.addr.sun_family = AF_UNIX;
  constexpr std::size_t kCapacity = sizeof(out.addr.sun_path);
  const std::size_t base = offsetof(sockaddr_un, sun_path);
  if (!path.empty() && path.front() == '\0') {
    const std::string_view name = path.substr(1);
    // The leading NUL uses one of the 108 bytes on Linux: a name of 107 bytes just fits, one of
    // 108 is refused.
    if (name.size() + 1 > kCapacity)
      return std::unexpected(std::string("abstract socket name must be shorter than SUN_LEN"));
    std::memcpy(out.addr.sun_path + 1, name.data(), name.size());
    // An abstract name has no terminator and each byte within the length counts, so the length
    // must be exact: with the path at offset 2, the name "abc" gives 2 + 1 + 3 = 6.
    out.length = base + 1 + name.size();
    return out;
  }
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("paths must not contain interior null bytes"));
  }
  // Uses >= because a path needs room for its terminator, which the zeroed address already
  // supplies.
  if (path.size() >= kCapacity) return std::unexpected(std::string("path must be shorter than SUN_LEN"));
  std::memcpy(out.addr.sun_path, path.data(), path.size());
  // "/tmp/s" gives 2 + 6 + 1 = 9; an empty path leaves just the offset, 2.
  out.length = base + path.size() + (path.empty() ? 0 : 1);
  return out;
}

}  // namespace

// Owns connected_fd from the start: the error returns close it as well, so the caller must not.
std::expected<TransportHalves, ClientError> unix_transport(const asio::any_io_executor& executor, int connected_fd) {
  const auto base = runtime::base_executor(executor);
  boost::system::error_code ec;
  Socket writer(detail::connection_strand(base));
  writer.assign(asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), connected_fd, ec);
  if (ec) {
    ::close(connected_fd);
    return std::unexpected(ClientError::io(static_cast<std::error_code>(ec)));
  }
  return split(std::move(writer), base);
}

namespace detail {

asio::awaitable<std::expected<TransportHalves, std::string>> connect_unix(asio::any_io_executor executor,
                                                                          std::string uds_path) {
  // An unusable path ends here, before a socket is opened.
  SCRIVANTA_CO_TRY(const auto address, unix_address(uds_path));
  const auto base = runtime::base_executor(executor);
  Socket socket(detail::connection_strand(base));
  boost::system::error_code ec;
  socket.open(asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), ec);
  if (ec) co_return std::unexpected(ec.message());
  // A non-blocking connect: started, awaited until writable, then the pending error read.
  const asio::generic::stream_protocol::endpoint endpoint(&address.addr, address.length);
  // redirect_error puts a failed connect into ec; without it the co_await would throw.
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());
  auto halves = split(std::move(socket), base);
  if (!halves) co_return std::unexpected(halves.error().display());
  co_return std::move(*halves);
}

}  // namespace detail
}  // namespace scrivanta::ipc_client
