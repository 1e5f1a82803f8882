/*
 * Opens an authenticated WebSocket and carries its traffic, with the socket's asynchronous work
 * confined to one strand per connection. connect_websocket fetches a bearer, splits the URL into a
 * Target, and runs open_op on the strand under a time limit: resolve, connect, TLS for wss, then
 * the upgrade request. Success hands the shared Connection to a WebSocket, whose sends and close
 * go back to the strand through on_strand, while frames() starts a single read loop feeding a
 * bounded queue. Failures travel as std::expected values, and a 401 or 404 answer gets separate
 * handling.
 */
#include "scrivanta/replica_client/ws_connect.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "scrivanta/protocol/url_parse.hpp"
#include "scrivanta/protocol/url_policy.hpp"
#include "scrivanta/runtime/oneshot.hpp"
#include "scrivanta/runtime/socket_strand.hpp"
#include "scrivanta/runtime/task_executor.hpp"

namespace scrivanta::replica_client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
// Capacity of the queue between read_loop and the receiver that frames() returns. Data messages
// wait for room in it; pings and pongs do not.
constexpr std::size_t kFrameQueue = 16;

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not matched again. `from` must not be empty: an empty string matches at every position and the
// loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Accepts tab and 0x20 to 0x7e, so bytes from 0x80 up fail here although valid_header_value lets
// them through. The loop reads unsigned char because a signed char would turn those bytes into
// negative numbers. An empty value passes.
bool visible_or_tab(std::string_view value) {
  for (const unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Rejects control characters other than tab, and DEL. That covers CR and LF, which would end the
// Authorization line early and turn the rest of the token into further header text. Bytes from
// 0x80 up are accepted.
bool valid_header_value(std::string_view value) {
  for (const unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string ws_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  replace_all(url, "https://", "wss://");
  replace_all(url, "http://", "ws://");
  url.append(path);
  return url;
}

std::string WsConnectError::display() const {
  switch (kind) {
    case Kind::NotSignedIn: return "not signed in";
    case Kind::Credential: return "the stored credential couldn't be read";
    case Kind::RouteMissing: return "HTTP 404";
    case Kind::Refused: return "HTTP 401";
    case Kind::Http: return fmt::format("HTTP {}", status);
    // Leaves the switch for the free text below, which the other kinds never show.
    case Kind::Other: break;
  }
  return text;
}

// Checks each WWW-Authenticate field in turn, as a server may send several; fields with the same
// name sit next to each other, so the walk stops at the first different name. The match is a plain
// substring search that ignores ASCII case: `Bearer error="Invalid_Token"` counts.
bool is_invalid_token(const http::fields& answer) {
  for (auto it = answer.find(http::field::www_authenticate);
       it != answer.end() && it->name() == http::field::www_authenticate; ++it) {
    const std::string_view value(it->value().data(), it->value().size());
    // An unreadable value is passed over, not treated as the answer, so a later field can still
    // match.
    if (!visible_or_tab(value)) continue;
    std::string lower(value);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.find("invalid_token") != std::string::npos) return true;
  }
  return false;
}

// State shared by the WebSocket handle and the coroutines on the strand. Each of those coroutines
// holds a shared_ptr, so the stream and buffer outlive the handle while an operation is still
// running.
struct WebSocket::Connection {
  explicit Connection(asio::any_io_executor s) : strand(std::move(s)) {}

  asio::any_io_executor strand;
  // Declared before `ws` so that it is destroyed after the stream built from it. Stays null for a
  // plain connection.
  std::unique_ptr<ssl::context> tls;
  // Holds monostate until open_op has built the stream, then the plain or the TLS variant for the
  // rest of the connection's life.
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<SecureWs>> ws;
  beast::flat_buffer buffer;
  // Set by the first frames() call and never cleared, which limits a connection to one read loop.
  bool reading = false;
  std::uint16_t local_port = 0;

  // Calls `f` with the concrete stream, so one generic lambda serves both variants and must return
  // the same type for each. A stream must already be stored: with monostate, std::get throws
  // std::bad_variant_access.
  template <class F>
  auto with(F&& f) {
    if (auto* secure = std::get_if<std::unique_ptr<SecureWs>>(&ws)) return f(**secure);
    return f(*std::get<std::unique_ptr<PlainWs>>(ws));
  }
  // On the strand. Ends every pending operation.
  void close_socket() {
    if (std::holds_alternative<std::monostate>(ws)) return;
    with([](auto& stream) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(stream).socket().close(ignored);
    });
  }
};

namespace {

using Connection = WebSocket::Connection;

// Posts the close because callers, destructors among them, may run outside the strand, where
// touching the socket would race with its pending operations. The captured pointer keeps the
// Connection alive until the close has run.
void close_later(const std::shared_ptr<Connection>& conn) {
  asio::post(conn->strand, [conn] { conn->close_socket(); });
}

// Awaits the operation and passes its result on. The send's outcome is ignored because the waiting
// side may have given up by then.
template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> op, runtime::OneshotSender<T> done) {
  (void)done.send(co_await std::move(op));
}

// Runs `op` on the connection's strand; none when it was dropped unfinished.
template <class T>
asio::awaitable<std::optional<T>> on_strand(const asio::any_io_executor& strand, asio::awaitable<T> op) {
  // An asio awaitable does not start until it is awaited, so an operation created by the caller
  // still runs entirely on the strand. It is spawned detached: a caller that stops waiting does
  // not stop it, and it therefore has to own what it uses.
  auto [tx, rx] = runtime::make_oneshot<T>();
  asio::co_spawn(strand, deliver(std::move(op), std::move(tx)), asio::detached);
  auto value = co_await rx.receive();
  if (!value) co_return std::nullopt;
  co_return std::move(*value);
}

// The connection details taken from the URL, kept by value so that open_op does not depend on the
// caller's string.
struct Target {
  bool secure = false;
  std::string host;  // for resolution and the certificate check
  std::string port;
  std::string host_and_port;  // the Host header
  std::string path;           // path and query
  bool loopback_only = false;
};

std::expected<Target, WsConnectError> target_of(std::string_view url) {
  auto parsed = protocol::parse_url(url);
  if (!parsed) return std::unexpected(WsConnectError::other(fmt::format("invalid WebSocket URL: {}", url)));
  Target target;
  if (parsed->scheme_id() == boost::urls::scheme::wss) {
    target.secure = true;
  } else if (parsed->scheme_id() != boost::urls::scheme::ws) {
    return std::unexpected(WsConnectError::other(fmt::format("URL scheme is not ws or wss: {}", parsed->scheme())));
  }
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4: target.host = parsed->host_ipv4_address().to_string(); break;
    case boost::urls::host_type::ipv6: target.host = parsed->host_ipv6_address().to_string(); break;
    case boost::urls::host_type::name: target.host = parsed->host(); break;
    default: break;
  }
  if (target.host.empty()) return std::unexpected(WsConnectError::other("no host in the WebSocket URL"));
  // Decided before any network activity, from the scheme and host alone. A Loopback result is only
  // provisional, since a name may resolve to something else; open_op applies loopback_only to the
  // resolved addresses.
  const auto route = protocol::credential_route_of(parsed->scheme(), target.host);
  if (route == protocol::CredentialRoute::Refused) {
    return std::unexpected(
        WsConnectError::other("refusing to send the bearer over plain ws:// to a host that is not loopback"));
  }
  target.loopback_only = route == protocol::CredentialRoute::Loopback;
  target.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                              : std::string(target.secure ? "443" : "80");
  target.host_and_port = std::string(parsed->encoded_host_and_port());
  target.path = std::string(parsed->encoded_target());
  if (target.path.empty() || target.path.front() != '/') target.path.insert(0, "/");
  return target;
}

// Why an attempt failed. Without a status, no HTTP refusal was received and connect_websocket
// returns `error` unchanged; with one, it picks the final error from the status and invalid_token.
struct OpenFailure {
  WsConnectError error;
  std::optional<std::uint16_t> status = std::nullopt;  // a rejected handshake's status
  bool invalid_token = false;
};

std::string failure_text(std::string_view what, const boost::system::error_code& ec) {
  return fmt::format("{}: {}", what, ec.message());
}

template <class Stream>
asio::awaitable<std::expected<void, OpenFailure>> handshake(Stream& ws, const Target& target,
                                                            const std::string& authorization) {
  // The decorator runs while async_handshake builds the request and refers to the string without
  // copying it. The caller keeps that string alive until the handshake returns, and the
  // replacement decorator set afterwards drops the reference.
  ws.set_option(websocket::stream_base::decorator([&authorization](websocket::request_type& request) {
    request.erase(http::field::user_agent);
    request.set(http::field::authorization, authorization);
  }));
  websocket::response_type answer;
  boost::system::error_code ec;
  co_await ws.async_handshake(answer, target.host_and_port, target.path, asio::redirect_error(asio::use_awaitable, ec));
  // The header is needed for the opening request only.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  if (!ec) co_return std::expected<void, OpenFailure>();
  // The server answered with HTTP but did not upgrade, so its status and challenge are kept for
  // the caller. Other errors become text only.
  if (ec == websocket::error::upgrade_declined && answer.result_int() != 0) {
    OpenFailure failure{WsConnectError::http(static_cast<std::uint16_t>(answer.result_int())),
                        static_cast<std::uint16_t>(answer.result_int()), is_invalid_token(answer.base())};
    co_return std::unexpected(std::move(failure));
  }
  {
    OpenFailure failed{WsConnectError::other(failure_text("WebSocket handshake", ec))};
    co_return std::unexpected(std::move(failed));
  }
}

// Takes its arguments by value or shared pointer because it runs detached and can outlive
// connect_websocket's frame, for example after the time limit. Each step reports through `ec`,
// which is checked before the next step begins.
asio::awaitable<std::expected<void, OpenFailure>> open_op(std::shared_ptr<Connection> conn, Target target,
                                                          std::shared_ptr<std::string> authorization,
                                                          ConnectOptions options) {
  boost::system::error_code ec;
  tcp::resolver resolver(conn->strand);
  auto results =
      co_await resolver.async_resolve(target.host, target.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    OpenFailure failed{WsConnectError::other(failure_text("resolve " + target.host, ec))};
    co_return std::unexpected(std::move(failed));
  }
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) {
    if (target.loopback_only && !entry.endpoint().address().is_loopback()) continue;
    endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) {
    OpenFailure failed{WsConnectError::other(
        target.loopback_only ? "refusing to send the bearer: the host resolves to no loopback address"
                             : "the host resolves to no address")};
    co_return std::unexpected(std::move(failed));
  }

  if (target.secure) {
    conn->tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    conn->tls->set_verify_mode(ssl::verify_peer);
    // A given ca_file is used instead of the default trust locations, not in addition to them. The
    // check below covers both branches.
    if (options.ca_file.empty()) {
      conn->tls->set_default_verify_paths(ec);
    } else {
      conn->tls->load_verify_file(options.ca_file.string(), ec);
    }
    if (ec) {
      OpenFailure failed{WsConnectError::other(failure_text("TLS trust anchors", ec))};
      co_return std::unexpected(std::move(failed));
    }
    auto ws = std::make_unique<SecureWs>(conn->strand, *conn->tls);
    // Verifying the peer only establishes that the chain is trusted; this callback also requires
    // the certificate to match the host.
    ws->next_layer().set_verify_callback(ssl::host_name_verification(target.host));
    if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), target.host.c_str())) {
      OpenFailure failed{WsConnectError::other("TLS: the host name can't be sent")};
      co_return std::unexpected(std::move(failed));
    }
    // Stored before connecting, so that close_socket can reach the socket and end a connect or
    // handshake in progress.
    conn->ws = std::move(ws);
  } else {
    conn->ws = std::make_unique<PlainWs>(conn->strand);
  }
  conn->with([&](auto& ws) { ws.read_message_max(options.message_limit); });

  co_await conn->with([&](auto& ws) {
    return beast::get_lowest_layer(ws).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  });
  if (ec) {
    OpenFailure failed{WsConnectError::other(failure_text("connect", ec))};
    co_return std::unexpected(std::move(failed));
  }
  // Recorded on the strand before the WebSocket exists, so local_port() can read it later without
  // going through the strand. If the endpoint can't be read, the port is 0.
  conn->local_port = conn->with([](auto& ws) {
    boost::system::error_code ignored;
    return beast::get_lowest_layer(ws).socket().local_endpoint(ignored).port();
  });

  if (auto* secure = std::get_if<std::unique_ptr<SecureWs>>(&conn->ws)) {
    co_await (*secure)->next_layer().async_handshake(ssl::stream_base::client,
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      OpenFailure failed{WsConnectError::other(failure_text("TLS handshake", ec))};
      co_return std::unexpected(std::move(failed));
    }
  }
  co_return co_await conn->with([&](auto& ws) { return handshake(ws, target, *authorization); });
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
// The connection held so far is closed before the new one replaces it. The moved-from object is
// left empty, and its methods then report "not connected", port 0 or an empty receiver.
WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
  if (this != &other) {
    if (connection_) close_later(connection_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}
// Closes the socket without a WebSocket closing handshake; a caller wanting one awaits close()
// first.
WebSocket::~WebSocket() {
  if (connection_) close_later(connection_);
}

std::uint16_t WebSocket::local_port() const { return connection_ ? connection_->local_port : 0; }

namespace {

// Reads whole messages until the peer closes, a read fails or the receiver is gone. Waiting for
// queue space before the next read means a slow consumer slows the reading down instead of losing
// messages.
asio::awaitable<void> read_loop(std::shared_ptr<Connection> conn, runtime::Sender<WsFrame> out) {
  // Control frames arrive while a read is pending; they are queued without waiting, and a full
  // queue drops them (they are signs of life only).
  conn->with([&](auto& ws) {
    ws.control_callback([out](websocket::frame_type kind, beast::string_view payload) mutable {
      if (kind == websocket::frame_type::close) return;
      (void)out.try_send(WsFrame{kind == websocket::frame_type::ping ? WsFrame::Kind::Ping : WsFrame::Kind::Pong,
                                 std::string(payload)});
    });
  });
  for (;;) {
    boost::system::error_code ec;
    // async_read appends to the buffer, so leftovers would be joined to the next message.
    conn->buffer.clear();
    co_await conn->with(
        [&](auto& ws) { return ws.async_read(conn->buffer, asio::redirect_error(asio::use_awaitable, ec)); });
    WsFrame frame;
    if (ec == websocket::error::closed) {
      frame.kind = WsFrame::Kind::Closed;
    } else if (ec) {
      frame.kind = WsFrame::Kind::Failed;
      frame.data = ec.message();
    } else {
      const bool binary = conn->with([](auto& ws) { return ws.got_binary(); });
      frame.kind = binary ? WsFrame::Kind::Binary : WsFrame::Kind::Text;
      frame.data = beast::buffers_to_string(conn->buffer.data());
    }
    conn->buffer.clear();
    // Closed and Failed are still delivered, then end the loop, so the consumer learns why the
    // frames stopped.
    const bool last = frame.kind == WsFrame::Kind::Closed || frame.kind == WsFrame::Kind::Failed;
    auto sent = co_await out.send(std::move(frame));
    if (!sent || last) break;
  }
  // The callback holds its own copy of the sender, which would otherwise stay alive as long as the
  // stream.
  conn->with([](auto& ws) { ws.control_callback(); });
}

// The payload lives in this coroutine's frame, so the buffer stays valid until the write
// completes. Beast allows one outstanding write per stream and nothing here queues them, so a
// caller awaits one send before starting the next.
asio::awaitable<std::expected<void, std::string>> write_op(std::shared_ptr<Connection> conn, std::string text,
                                                           bool binary) {
  boost::system::error_code ec;
  co_await conn->with([&](auto& ws) {
    // The text or binary mode is a setting of the stream, so it is set again for each message.
    ws.text(!binary);
    return ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  });
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>();
}

asio::awaitable<std::expected<void, std::string>> close_op(std::shared_ptr<Connection> conn) {
  boost::system::error_code ec;
  co_await conn->with([&](auto& ws) {
    return ws.async_close(websocket::close_reason(), asio::redirect_error(asio::use_awaitable, ec));
  });
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>();
}

}  // namespace

// Only the first call on a live connection yields frames; later calls, or calls on a moved-from
// object, get a default-constructed receiver.
runtime::Receiver<WsFrame> WebSocket::frames() {
  if (!connection_ || connection_->reading) return {};
  connection_->reading = true;
  auto [tx, rx] = runtime::make_queue<WsFrame>(kFrameQueue);
  asio::co_spawn(connection_->strand, read_loop(connection_, std::move(tx)), asio::detached);
  return std::move(rx);
}

asio::awaitable<std::expected<void, std::string>> WebSocket::send_text(std::string text) {
  if (!connection_) co_return std::unexpected(std::string("not connected"));
  auto done = co_await on_strand(connection_->strand, write_op(connection_, std::move(text), false));
  if (!done) co_return std::unexpected(std::string("the send was abandoned"));
  co_return std::move(*done);
}

asio::awaitable<std::expected<void, std::string>> WebSocket::send_binary(std::string bytes) {
  if (!connection_) co_return std::unexpected(std::string("not connected"));
  auto done = co_await on_strand(connection_->strand, write_op(connection_, std::move(bytes), true));
  if (!done) co_return std::unexpected(std::string("the send was abandoned"));
  co_return std::move(*done);
}

// Performs the closing handshake but keeps connection_, so the socket itself is still closed by
// the destructor or a move assignment.
asio::awaitable<std::expected<void, std::string>> WebSocket::close() {
  if (!connection_) co_return std::unexpected(std::string("not connected"));
  auto done = co_await on_strand(connection_->strand, close_op(connection_));
  if (!done) co_return std::unexpected(std::string("the close was abandoned"));
  co_return std::move(*done);
}

// Makes one attempt and never retries. The credential, URL and header checks come first, so a
// failure there opens no connection.
asio::awaitable<std::expected<WebSocket, WsConnectError>> connect_websocket(std::string url,
                                                                            CredentialSource& credentials,
                                                                            ConnectOptions options) {
  auto bearer = co_await credentials.bearer();
  if (bearer.kind == CredentialSource::BearerKind::NotStored) {
    WsConnectError failed = WsConnectError{WsConnectError::Kind::NotSignedIn};
    co_return std::unexpected(std::move(failed));
  }
  if (bearer.kind == CredentialSource::BearerKind::Unreadable) {
    WsConnectError failed = WsConnectError{WsConnectError::Kind::Credential};
    co_return std::unexpected(std::move(failed));
  }
  auto target = target_of(url);
  if (!target) {
    // OPENSSL_cleanse is used because a compiler may drop an ordinary memset on memory that is
    // about to be freed.
    OPENSSL_cleanse(bearer.token.data(), bearer.token.size());
    co_return std::unexpected(std::move(target.error()));
  }
  // Shared with the handshake's decorator; wiped when the attempt ends, however it ends.
  auto authorization = std::shared_ptr<std::string>(new std::string("Bearer " + bearer.token), [](std::string* text) {
    OPENSSL_cleanse(text->data(), text->size());
    delete text;
  });
  OPENSSL_cleanse(bearer.token.data(), bearer.token.size());
  if (!valid_header_value(*authorization)) {
    WsConnectError failed = WsConnectError::other("bearer is not a valid header value");
    co_return std::unexpected(std::move(failed));
  }

  runtime::Clock& clock = options.clock ? *options.clock : runtime::steady_clock();
  const auto limit = options.limit;
  auto conn = std::make_shared<Connection>(runtime::socket_strand(co_await asio::this_coro::executor));
  // Until the attempt succeeds, leaving this frame (a failure, the limit, an abort) closes the
  // socket, which ends the attempt on its strand.
  struct Closer {
    std::shared_ptr<Connection> conn;
    ~Closer() {
      if (conn) close_later(conn);
    }
  } closer{conn};
  // The result has three layers: no outer value means the limit passed, no inner value means the
  // operation was dropped unfinished, and the innermost holds open_op's own outcome.
  auto opened =
      co_await runtime::timeout(clock, limit, on_strand(conn->strand, open_op(conn, *target, authorization, options)));
  if (!opened) {
    WsConnectError failed =
        WsConnectError::other(fmt::format("connect, TLS and handshake didn't finish within {} s", limit.count()));
    co_return std::unexpected(std::move(failed));
  }
  if (!*opened) {
    WsConnectError failed = WsConnectError::other("the connection attempt was abandoned");
    co_return std::unexpected(std::move(failed));
  }
  std::expected<void, OpenFailure> outcome = std::move(**opened);
  if (outcome) {
    // Disarms the closer, since the returned WebSocket now has the duty of closing the socket.
    closer.conn.reset();
    co_return WebSocket(std::move(conn));
  }
  OpenFailure failure = std::move(outcome.error());
  if (!failure.status) co_return std::unexpected(std::move(failure.error));
  if (*failure.status == 404) {
    WsConnectError failed = WsConnectError{WsConnectError::Kind::RouteMissing, 404};
    co_return std::unexpected(std::move(failed));
  }
  if (*failure.status == 401) {
    // A refresh is tried only when the server named the token as invalid; any other 401 is
    // reported as Refused with the credentials untouched.
    if (!failure.invalid_token) {
      WsConnectError failed = WsConnectError{WsConnectError::Kind::Refused, 401};
      co_return std::unexpected(std::move(failed));
    }
    // Even a successful refresh ends in a 401 error, because the new bearer is only picked up by
    // the next connect_websocket call. SignedOut is reported separately as NotSignedIn.
    const RefreshOutcome refreshed = co_await credentials.refresh();
    if (refreshed == RefreshOutcome::SignedOut) {
      WsConnectError failed = WsConnectError{WsConnectError::Kind::NotSignedIn};
      co_return std::unexpected(std::move(failed));
    }
    {
      WsConnectError failed = WsConnectError::http(401);
      co_return std::unexpected(std::move(failed));
    }
  }
  {
    WsConnectError failed = WsConnectError::http(*failure.status);
    co_return std::unexpected(std::move(failed));
  }
}

}  // namespace scrivanta::replica_client
