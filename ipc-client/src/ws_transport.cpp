#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include <optional>
#include <vector>

#include "connection_strand.hpp"
#include "scrivanta/protocol/url_parse.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/runtime/event.hpp"
#include "scrivanta/runtime/oneshot.hpp"
#include "transports.hpp"

namespace scrivanta::ipc_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::any_io_executor;  // a strand (connection_strand)
using SendResult = std::expected<void, ClientError>;
using ReadResult = std::expected<std::string, std::string>;

namespace {

// One WebSocket, shared by both halves. Every operation on it runs on `strand`, so one read and
// one write (or the close) may be in flight together, as the WebSocket stream allows.
struct WsConnection {
  explicit WsConnection(Strand s) : strand(s), ws(s) {}
  Strand strand;
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  // Our own Close: the stream ends a pending read when it starts closing and finishes the
  // closing handshake itself, so the reading side learns from the close how the service took it.
  bool closing = false;
  bool close_answered = false;
  runtime::Event close_done;
  // The stream hands the failure that ends it to the first operation that meets it, and an abort
  // (operation_aborted) to every other operation, including any started later. The real failure
  // is kept here so that whoever got the abort can tell why the connection really ended.
  std::optional<boost::system::error_code> failure;
};

ClientError ws_error(const boost::system::error_code& ec) { return ClientError::unexpected(ec.message()); }

// Runs on the strand after a failed operation: keeps the first real failure.
void note_failure(WsConnection& conn, const boost::system::error_code& ec) {
  if (ec != asio::error::operation_aborted && ec != websocket::error::closed && !conn.failure) conn.failure = ec;
}

template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> op, runtime::OneshotSender<T> done) {
  (void)done.send(co_await std::move(op));
}

// Runs `op` on the connection's strand and waits for its value; none when the operation was
// dropped unfinished (the runtime stopping). A waiter that is aborted only stops waiting: the
// operation goes on until it ends or the socket is closed, so an abort never cuts into a
// WebSocket operation halfway.
template <class T>
asio::awaitable<std::optional<T>> on_strand(const Strand& strand, asio::awaitable<T> op) {
  auto [tx, rx] = runtime::make_oneshot<T>();
  asio::co_spawn(strand, deliver(std::move(op), std::move(tx)), asio::detached);
  auto value = co_await rx.receive();
  if (!value) co_return std::nullopt;
  co_return std::move(*value);
}

// The read ended because our own Close started; the reader then waits for the close's outcome.
constexpr std::string_view kCutByOurClose = "\x01cut by our close";

asio::awaitable<ReadResult> read_op(std::shared_ptr<WsConnection> conn) {
  conn->buffer.clear();
  boost::system::error_code ec;
  co_await conn->ws.async_read(conn->buffer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec && conn->closing) co_return std::unexpected(std::string(kCutByOurClose));
  if (ec == websocket::error::closed) co_return std::unexpected(std::string("daemon closed"));
  // An abort here means a send met the end first (a reset during a long write): its failure is
  // why the connection ended.
  if (ec == asio::error::operation_aborted && conn->failure) ec = *conn->failure;
  note_failure(*conn, ec);
  if (ec) co_return std::unexpected("daemon connection failed: " + ws_error(ec).display());
  std::string text = beast::buffers_to_string(conn->buffer.data());
  conn->buffer.clear();
  if (conn->ws.got_binary()) {
    if (auto bad = protocol::validate_utf8(text)) {
      co_return std::unexpected("daemon connection failed: " + ClientError::unexpected(bad->message()).display());
    }
  }
  co_return text;
}

class WsReader final : public ReaderHalf {
 public:
  explicit WsReader(std::shared_ptr<WsConnection> conn) : conn_(std::move(conn)) {}

  // Pings and pongs are answered and skipped by the stream itself while it reads.
  asio::awaitable<ReadResult> next_message() override {
    auto message = co_await on_strand(conn_->strand, read_op(conn_));
    if (!message) co_return std::unexpected(std::string("daemon closed"));
    if (!*message && message->error() == kCutByOurClose) {
      co_await conn_->close_done.wait();
      if (conn_->close_answered) co_return std::unexpected(std::string("daemon closed"));
      co_return std::unexpected(
          std::string("daemon connection failed: unexpected: connection closed without the closing handshake"));
    }
    co_return std::move(*message);
  }

 private:
  std::shared_ptr<WsConnection> conn_;
};

asio::awaitable<void> write_op(std::shared_ptr<WsConnection> conn, runtime::MutexGuard guard, std::string text,
                               runtime::OneshotSender<SendResult> done) {
  boost::system::error_code ec;
  conn->ws.text(true);
  co_await conn->ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  guard.unlock();
  if (ec == asio::error::operation_aborted) {
    // The stream had already ended (the service's Close, or a failure another operation met),
    // and the reader reports that end with its reason, which the close hands to this call: the
    // same outcome as the connection closing before the send, not a failure of this send.
    (void)done.send(SendResult());
  } else if (ec) {
    note_failure(*conn, ec);
    (void)done.send(std::unexpected(ws_error(ec)));
  } else {
    (void)done.send(SendResult());
  }
}

asio::awaitable<void> close_op(std::shared_ptr<WsConnection> conn, runtime::MutexGuard guard,
                               runtime::OneshotSender<SendResult> done) {
  boost::system::error_code ec;
  conn->closing = true;
  // No status code and no reason: an empty Close payload.
  co_await conn->ws.async_close(websocket::close_reason{}, asio::redirect_error(asio::use_awaitable, ec));
  conn->close_answered = !ec || ec == websocket::error::closed;
  note_failure(*conn, ec);
  conn->close_done.set();
  guard.unlock();
  // The service's Close may reach the reading side first; the close then reports the stream
  // as closed, which is the outcome asked for.
  if (ec && ec != websocket::error::closed) {
    (void)done.send(std::unexpected(ws_error(ec)));
  } else {
    (void)done.send(SendResult());
  }
}

asio::awaitable<SendResult> await_op(runtime::OneshotReceiver<SendResult> rx) {
  auto result = co_await rx.receive();
  if (!result) co_return std::unexpected(ClientError::unexpected("connection closed"));
  co_return std::move(*result);
}

class WsWriter final : public Writer {
 public:
  explicit WsWriter(std::shared_ptr<WsConnection> conn) : conn_(std::move(conn)) {}
  ~WsWriter() override { shutdown(); }

  asio::awaitable<SendResult> send_frame(runtime::MutexGuard guard, std::string text) override {
    auto [tx, rx] = runtime::make_oneshot<SendResult>();
    asio::co_spawn(conn_->strand, write_op(conn_, std::move(guard), std::move(text), std::move(tx)), asio::detached);
    co_return co_await await_op(std::move(rx));
  }

  asio::awaitable<SendResult> close(runtime::MutexGuard guard) override {
    auto [tx, rx] = runtime::make_oneshot<SendResult>();
    asio::co_spawn(conn_->strand, close_op(conn_, std::move(guard), std::move(tx)), asio::detached);
    co_return co_await await_op(std::move(rx));
  }

  bool is_websocket() const override { return true; }

  void shutdown() override {
    asio::post(conn_->strand, [conn = conn_] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(conn->ws).socket().close(ignored);
    });
  }

 private:
  std::shared_ptr<WsConnection> conn_;
};

std::string port_of(const boost::urls::url_view& url) {
  if (url.has_port() && !url.port().empty()) return std::string(url.port());
  return "80";
}

asio::awaitable<SendResult> open_op(std::shared_ptr<WsConnection> conn, std::string url, bool loopback_only) {
  auto parsed = protocol::parse_url(url);
  if (!parsed) co_return std::unexpected(ClientError::unexpected("URL error: the WebSocket URL does not parse"));
  if (parsed->scheme_id() != boost::urls::scheme::ws) {
    co_return std::unexpected(ClientError::unexpected("URL error: URL scheme not supported"));
  }
  std::string host;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4: host = parsed->host_ipv4_address().to_string(); break;
    case boost::urls::host_type::ipv6: host = parsed->host_ipv6_address().to_string(); break;
    case boost::urls::host_type::name: host = parsed->host(); break;
    default: co_return std::unexpected(ClientError::unexpected("URL error: no host name in the URL"));
  }
  if (host.empty()) co_return std::unexpected(ClientError::unexpected("URL error: no host name in the URL"));

  boost::system::error_code ec;
  tcp::resolver resolver(conn->strand);
  auto results = co_await resolver.async_resolve(host, port_of(*parsed), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ws_error(ec));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) {
    // The token goes only to this machine, whatever the name resolves to.
    if (loopback_only && !entry.endpoint().address().is_loopback()) continue;
    endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) {
    co_return std::unexpected(ClientError::unexpected(
        loopback_only ? "refusing to send the discovery token: the host resolves to no loopback address"
                      : "the host resolves to no address"));
  }
  co_await beast::get_lowest_layer(conn->ws).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ws_error(ec));

  // Only the headers the opening handshake needs.
  conn->ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
  std::string target(parsed->encoded_target());
  if (target.empty() || target.front() != '/') target.insert(0, "/");  // "?token=..." alone
  co_await conn->ws.async_handshake(std::string(parsed->encoded_host_and_port()), target,
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ws_error(ec));
  conn->ws.text(true);
  co_return SendResult();
}

}  // namespace

namespace detail {

asio::awaitable<std::expected<TransportHalves, ClientError>> connect_websocket(asio::any_io_executor executor,
                                                                               std::string url, bool loopback_only) {
  auto conn = std::make_shared<WsConnection>(detail::connection_strand(executor));
  auto opened = co_await on_strand(conn->strand, open_op(conn, std::move(url), loopback_only));
  if (!opened || !*opened) {
    // Nothing of a failed attempt survives.
    asio::post(conn->strand, [conn] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(conn->ws).socket().close(ignored);
    });
    if (!opened) co_return std::unexpected(ClientError::unexpected("connection attempt abandoned"));
    co_return std::unexpected(std::move(opened->error()));
  }
  TransportHalves halves;
  halves.reader = std::make_unique<WsReader>(conn);
  halves.writer = std::make_unique<WsWriter>(conn);
  co_return halves;
}

}  // namespace detail
}  // namespace scrivanta::ipc_client
