#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "connection_loop.hpp"
#include "scrivanta/ipc_server/pending_connections.hpp"
#include "scrivanta/ipc_server/upgrade_gate.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/runtime/select.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::transport {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using detail::Inbound;
using detail::kTarget;
using WsStream = websocket::stream<TcpSocket>;

// A revoked token's upgrade is refused as the gate refuses a token it does not know.
constexpr std::string_view kInvalidTokenReason = "missing or invalid token";
constexpr std::string_view kTooManyWaitingReason = "too many connections waiting";

bool peer_is_loopback(const TcpSocket& socket) {
  boost::system::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return false;
  const auto address = endpoint.address();
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.is_v6() && address.to_v6() == asio::ip::address_v6::loopback();
}

// The admission the token of an upgrade's request line earned, kept for the gate, which reads the
// same target once the request is parsed: a token is looked up once per upgrade.
class LineAdmission {
 public:
  LineAdmission() = default;
  LineAdmission(const LineAdmission&) = delete;
  LineAdmission& operator=(const LineAdmission&) = delete;
  ~LineAdmission() { ::explicit_bzero(target_.data(), target_.size()); }

  bool look_up(std::string_view target, const ServerContext& server) {
    ::explicit_bzero(target_.data(), target_.size());
    target_.assign(target);
    admission_ = token_admission(target, server.discovery_token, server.client_tokens);
    return admission_.has_value();
  }

  // The request line looked up named the owner's discovery token.
  bool owners() const { return admission_ && admission_->admitted && !admission_->token_id; }

  // The admission of `target`: the one found for the request line where that named it.
  std::optional<UpgradeDecision> of(std::string_view target, const ServerContext& server) const {
    if (!target_.empty() && target == target_) return admission_;
    return token_admission(target, server.discovery_token, server.client_tokens);
  }

 private:
  std::string target_;  // holds the token: wiped
  std::optional<UpgradeDecision> admission_;
};

// A pending upgrade's credential: its request line names a token the gate admits.
std::shared_ptr<RequestStart> request_start(const std::shared_ptr<ServerContext>& server,
                                            const std::shared_ptr<LineAdmission>& admission) {
  return std::make_shared<RequestStart>([server, admission](std::string_view line) {
    const auto target = request_line_target(line);
    return target && admission->look_up(*target, *server);
  });
}

struct UpgradeOutcome {
  std::optional<ConnectionError> error;
  UpgradeDecision decision;
  http::request<http::empty_body> request;
};

void close_lowest(const std::shared_ptr<WsStream>& ws) {
  boost::system::error_code ignored;
  beast::get_lowest_layer(*ws).close(ignored);
}

// Answers the upgrade with a refusal (the status, the body "upgrade rejected") and says why in
// the rate-limited line; the connection ends with the error returned.
asio::awaitable<ConnectionError> refuse(std::shared_ptr<WsStream> ws, std::uint16_t status, std::string_view reason) {
  log_rejected_upgrade(reason);
  http::response<http::string_body> response{static_cast<http::status>(status), 11};
  response.body() = std::string(kRejectedBody);
  response.prepare_payload();
  boost::system::error_code ec;
  co_await http::async_write(ws->next_layer(), response, asio::redirect_error(asio::use_awaitable, ec));
  co_return ConnectionError::other(ConnectionError::Kind::UpgradeRefused,
                                   fmt::format("upgrade refused with {} ({})", status, reason));
}

// A refusal once the gate has admitted the upgrade: answered, then the stream closed.
asio::awaitable<ConnectionResult> refuse_and_close(std::shared_ptr<WsStream> ws, std::uint16_t status,
                                                   std::string_view reason) {
  auto refusing = refuse(ws, status, reason);
  ConnectionError refused = co_await std::move(refusing);
  close_lowest(ws);
  co_return std::unexpected(std::move(refused));
}

// Reads the upgrade request and runs the gate; answers a refusal. An admitted upgrade is
// answered later, once the connection has its permit.
asio::awaitable<UpgradeOutcome> upgrade(std::shared_ptr<WsStream> ws, std::shared_ptr<ServerContext> server,
                                        bool loopback_peer, std::uint16_t listener_port,
                                        std::shared_ptr<RequestStart> start,
                                        std::shared_ptr<const LineAdmission> line_admission,
                                        PendingConnections::Ticket& ticket) {
  // The request line first, so that a connection asked to make room can tell whether it carries
  // a credential; what follows, and the end of the stream, is left to the parser, which tells an
  // empty request from a cut one.
  auto reading = read_request_line(ws->next_layer(), *start, ticket);
  boost::system::error_code ec = co_await std::move(reading);
  if (ec) co_return UpgradeOutcome{ConnectionError::websocket(ec), {}, {}};
  if (line_admission->owners()) ticket.carries_owners_credential();
  beast::flat_buffer& buffer = start->buffer;
  // The parser takes the head out of the buffer once it is whole: a connection asked to make room
  // meanwhile is told by the flag that its request has come.
  const auto read = buffer.cdata();
  start->head_whole =
      std::string_view(static_cast<const char*>(read.data()), read.size()).find("\r\n\r\n") != std::string_view::npos;
  http::request_parser<http::empty_body> parser;
  co_await http::async_read(ws->next_layer(), buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return UpgradeOutcome{ConnectionError::websocket(ec), {}, {}};
  start->head_whole = true;
  auto request = parser.release();
  if (!websocket::is_upgrade(request)) {
    // Not a WebSocket upgrade: the library answers and fails it by itself.
    co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    co_return UpgradeOutcome{
        ConnectionError::websocket(ec ? ec : make_error_code(websocket::error::no_connection_upgrade)), {}, {}};
  }
  if (auto origin = request.find(http::field::origin); origin != request.end()) {
    const std::string_view value(origin->value().data(), origin->value().size());
    if (is_printable_header_value(value) && !classify_origin(value)) {
      platform::log_event(platform::LogLevel::Debug, kTarget, "ws: non-first-party Origin (token-gated)",
                          {{"origin", std::string(value)}});
    }
  }
  std::optional<std::string_view> host;
  if (auto field = request.find(http::field::host); field != request.end()) {
    host = std::string_view(field->value().data(), field->value().size());
  }
  const std::string_view target(request.target().data(), request.target().size());
  UpgradeDecision decision =
      check_ws_upgrade(line_admission->of(target, *server), host, server->discovery_token || server->client_tokens,
                       loopback_peer, listener_port);
  if (!decision.admitted) {
    auto refusing = refuse(ws, decision.status, decision.reason);
    ConnectionError refused = co_await std::move(refusing);
    co_return UpgradeOutcome{std::move(refused), {}, {}};
  }
  co_return UpgradeOutcome{std::nullopt, std::move(decision), std::move(request)};
}

// Completes once the peer has closed its end (or the stream broke) while its upgrade waits for
// an answer. A peer that sends more before it has the answer is not watched further.
asio::awaitable<void> peer_gone(TcpSocket& socket) {
  for (;;) {
    boost::system::error_code ec;
    co_await socket.async_wait(TcpSocket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) break;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    co_return;
  }
  co_await runtime::never();
}

// The closing handshake: our Close with `code`, then the peer's. The outcome changes nothing
// for the caller, which closes the socket afterwards in any case.
asio::awaitable<boost::system::error_code> close_handshake(std::shared_ptr<WsStream> ws, websocket::close_code code) {
  boost::system::error_code ec;
  co_await ws->async_close(websocket::close_reason(code), asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Where a revocation of the connection's client token goes: to the wait for a connection permit
// while the connection waits for one, and to the connection's mailbox once it is served. From any
// thread.
class Revocation {
 public:
  void revoke() {
    std::shared_ptr<detail::Mailbox> served;
    {
      std::lock_guard lock(mutex_);
      revoked_ = true;
      served = mailbox_;
    }
    event_.set();
    if (served) served->revoke();
  }

  // Completes once the token is revoked. Abort: changes nothing.
  asio::awaitable<void> revoked() const { co_await event_.wait(); }
  bool is_revoked() {
    std::lock_guard lock(mutex_);
    return revoked_;
  }

  void forward_to(std::shared_ptr<detail::Mailbox> mailbox) {
    bool revoked = false;
    {
      std::lock_guard lock(mutex_);
      mailbox_ = mailbox;
      revoked = revoked_;
    }
    if (revoked) mailbox->revoke();
  }

 private:
  std::mutex mutex_;
  bool revoked_ = false;
  std::shared_ptr<detail::Mailbox> mailbox_;
  runtime::Event event_;
};

// One text message per answer and per notification; the library does the framing, so every
// write is started by the loop and finished there.
class WsTransport {
 public:
  explicit WsTransport(std::shared_ptr<WsStream> ws) : ws_(std::move(ws)) {}

  detail::WriteAttempt start_write(std::string text) {
    pending_ = std::move(text);
    return {detail::WriteAttempt::State::Pending, std::nullopt};
  }

  asio::awaitable<ConnectionResult> finish_write() {
    auto ws = ws_;
    boost::system::error_code ec;
    co_await ws->async_write(asio::buffer(pending_), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ConnectionError::websocket(ec));
    co_return ConnectionResult{};
  }

  void expire() { close_lowest(ws_); }

 private:
  std::shared_ptr<WsStream> ws_;
  std::string pending_;
};

using WsCore = detail::ConnectionCore<WsTransport>;

// How much of a message one read takes at most, so that a large message's text grows as it
// arrives rather than being laid out whole at its first read.
constexpr std::size_t kReadStepBytes = std::size_t{256} << 10;

// Reads each message into a text of its own, which goes with the request. A message's first
// bytes, up to the connection's allowance, are read into one buffer the connection keeps (a
// message within it is copied out at its length), so that ordinary messages cost no fresh pages;
// a flat buffer, whose room for a read is not zeroed first as a string's would be.
// A message that grows past the allowance takes the message limit of the read budget before more
// of it is read (see ReadBudget), and gives it back once it is handed over.
asio::awaitable<void> ws_reader(std::shared_ptr<WsStream> ws, std::shared_ptr<WsCore> core,
                                std::shared_ptr<ReadShare> share) {
  beast::flat_buffer first(kReadAllowanceBytes);  // kept from message to message
  for (;;) {
    first.clear();
    std::string text;  // a message past the allowance
    ReadHold hold;
    boost::system::error_code ec;
    do {
      if (!hold && first.size() >= kReadAllowanceBytes) {
        auto held = co_await core->hold_for_read(*share, kMaxWsMessageBytes);
        if (!held) co_return;
        hold = std::move(*held);
        // Laid out once, at the length its frame announces (the library's hint is the rest of
        // the frame): a text grown as it arrives is copied at every doubling and holds up to
        // twice its length in the end, and one laid out at the message limit takes a fresh
        // region of the heap, whose pages are faulted in again for every message.
        text.reserve(std::min(kMaxWsMessageBytes, first.size() + ws->read_size_hint()));
        text.append(static_cast<const char*>(first.cdata().data()), first.size());
      }
      const std::size_t limit = hold ? kMaxWsMessageBytes : kReadAllowanceBytes;
      const std::size_t size = hold ? text.size() : first.size();
      const std::size_t step = std::min(kReadStepBytes, limit > size ? limit - size : 1);
      if (!hold) {
        co_await ws->async_read_some(first, step, asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      auto buffer = asio::dynamic_buffer(text, kMaxWsMessageBytes);
      if (text.capacity() - text.size() < std::min(step, ws->read_size_hint(buffer))) {
        // A message that goes on in further frames: laid out at the limit it has taken, once.
        text.reserve(kMaxWsMessageBytes);
      }
      co_await ws->async_read_some(buffer, step, asio::redirect_error(asio::use_awaitable, ec));
    } while (!ec && !ws->is_message_done());
    Inbound item;
    if (ec == websocket::error::closed) {
      item.kind = Inbound::Kind::Closed;
    } else if (ec == asio::error::eof) {
      item.kind = Inbound::Kind::End;
    } else if (ec) {
      item.kind = Inbound::Kind::Error;
      item.error = ConnectionError::websocket(ec);
    } else {
      item.text = hold ? std::move(text) : beast::buffers_to_string(first.cdata());
      if (!ws->got_text() && protocol::validate_utf8(item.text)) {
        platform::log_event(platform::LogLevel::Debug, kTarget, "ws: dropping non-UTF8 binary frame");
        core->touch();
        core->read_done(hold, item.text.size());
        continue;
      }
    }
    const bool go_on = co_await core->deliver_read(std::move(item), hold);
    if (!go_on) co_return;
  }
}

// Reads the upgrade request (within the upgrade time limit) and runs the gate; an admitted
// connection takes one of the shared connection permits, or a place among those waiting for one,
// before its upgrade is answered; then it is served.
asio::awaitable<ConnectionResult> serve_ws(TcpSocket accepted, std::shared_ptr<ServerContext> server,
                                           std::optional<PendingConnections::Ticket> pending);

// Logged and counted among the pending upgrades (before the next accept, so that the count is
// exact); never waits for a connection permit.
asio::awaitable<void> admit_ws(TcpSocket socket, std::shared_ptr<ServerContext> server, PendingSets& pending,
                               asio::any_io_executor executor) {
  boost::system::error_code pec;
  const auto peer = socket.remote_endpoint(pec);
  platform::log_event(
      platform::LogLevel::Debug, kTarget, "ws: incoming connection",
      {{"peer", pec ? std::string("unknown") : fmt::format("{}:{}", peer.address().to_string(), peer.port())}});
  auto ticket = pending.for_peer(socket).add();
  auto serving = serve_ws(std::move(socket), server, std::move(ticket));
  std::move(runtime::spawn(executor, detail::connection_task("ws", std::move(serving), std::nullopt))).detach();
  co_return;
}

}  // namespace

std::expected<TcpListener, platform::IoError> bind_ws_listener(const asio::any_io_executor& executor,
                                                               unsigned short port) {
  return bind_ws_listener(executor, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
}

std::expected<TcpListener, platform::IoError> bind_ws_listener(const asio::any_io_executor& executor,
                                                               const asio::ip::tcp::endpoint& endpoint) {
  TcpListener listener(executor);
  boost::system::error_code ec;
  listener.open(endpoint.protocol(), ec);
  if (!ec) listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(platform::IoError::from_errno(ec.value(), "bind WebSocket listener"));
  return listener;
}

asio::awaitable<void> accept_ws_loop(TcpListener listener, std::shared_ptr<ServerContext> server) {
  // Each user's pending upgrades bounded on their own: however many connections other users keep
  // open, they crowd out only each other, never the desktop application's upgrade.
  PendingSets pending(kMaxPendingUpgrades, kTarget, "ws: per-uid accounting of pending upgrades is off");
  auto admit = [&server, &pending](TcpSocket socket, const asio::any_io_executor& executor) {
    return admit_ws(std::move(socket), server, pending, executor);
  };
  co_await detail::accept_connections(listener, *server, "ws", admit);
}

namespace {

asio::awaitable<ConnectionResult> serve_ws(TcpSocket accepted, std::shared_ptr<ServerContext> server,
                                           std::optional<PendingConnections::Ticket> pending) {
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  // The stream and its library's timers live on the connection's own strand.
  const auto local = accepted.local_endpoint(ec);
  if (ec) co_return std::unexpected(ConnectionError::io(ec));
  const auto protocol = local.protocol();
  SCRIVANTA_CO_TRY(auto own, detail::adopt_socket(accepted, protocol, executor));
  const bool loopback_peer = peer_is_loopback(own);
  auto ws = std::make_shared<WsStream>(std::move(own));
  ws->read_message_max(kMaxWsMessageBytes);
  ws->write_buffer_bytes(kWsWriteBufferBytes);
  ws->auto_fragment(false);

  auto expire = [ws] { close_lowest(ws); };
  auto line_admission = std::make_shared<LineAdmission>();
  auto start = request_start(server, line_admission);
  auto handshake = upgrade(ws, server, loopback_peer, local.port(), start, line_admission, *pending);
  auto deadline = detail::expire_after(*server->limits.clock, server->limits.upgrade_timeout, expire);
  auto crowding = expire_when_crowded(ws->next_layer(), *start, *pending, expire);
  auto raced = co_await runtime::select_biased(std::move(handshake), std::move(deadline), std::move(crowding));
  pending.reset();  // no longer pending, whatever the outcome
  if (raced.index() == 1) {
    close_lowest(ws);
    co_return std::unexpected(
        ConnectionError::other(ConnectionError::Kind::UpgradeTimeout, "ws upgrade handshake timed out"));
  }
  if (raced.index() == 2) {
    close_lowest(ws);
    co_return std::unexpected(ConnectionError::other(ConnectionError::Kind::UpgradeCrowdedOut,
                                                     "ws upgrade closed unfinished: too many upgrades pending"));
  }
  std::optional<UpgradeOutcome> upgraded(std::move(std::get<0>(raced)));
  if (upgraded->error) {
    close_lowest(ws);
    co_return std::unexpected(std::move(*upgraded->error));
  }
  // Admitted: from here on the connection counts against the limit both transports share, and
  // one admitted with a client token against that token's share as well. Revoking the token
  // reaches the connection from here on, whether it is served already or still waits for a
  // permit: a revoked token's connection is never served.
  const std::optional<std::string>& token_id = upgraded->decision.token_id;
  auto revocation = std::make_shared<Revocation>();
  client_tokens::ClientTokenStore::Tracking tracking;
  if (token_id && server->client_tokens) {
    tracking = client_tokens::ClientTokenStore::track(server->client_tokens, *token_id,
                                                      [revocation] { revocation->revoke(); });
    // The gate checked the token before it was tracked: a revocation in between found nothing
    // of this connection to close, so the token must still be live now that one would. The
    // gate's match says whether any revoke has been done since; only then is it looked up again.
    if (!server->client_tokens->holds_since(*token_id, upgraded->decision.revocations)) {
      auto refusing = refuse_and_close(ws, 401, kInvalidTokenReason);
      co_return co_await std::move(refusing);
    }
  }
  // The permit before the upgrade's answer: a connection that must wait for one sees its upgrade
  // pending, and one that may not even wait is refused, rather than upgraded and left unserved.
  std::optional<ConnectionPermit> permit;
  std::optional<detail::LoopResult> result;
  if (server->limiter) {
    Admission admission = token_id ? server->limiter->admit_client_token(*token_id) : server->limiter->admit();
    if (admission.kind() == Admission::Kind::Served) {
      permit.emplace(admission.take_permit());
    } else if (admission.kind() == Admission::Kind::Refused) {
      auto refusing = refuse_and_close(ws, 503, kTooManyWaitingReason);
      co_return co_await std::move(refusing);
    } else {
      // Without a time limit, as long as the peer waits too: its upgrade's time limit starts
      // once it is served.
      auto waiting = admission.wait();
      auto revoked = revocation->revoked();
      auto gone = peer_gone(ws->next_layer());
      auto waited = co_await runtime::select_biased(std::move(waiting), std::move(revoked), std::move(gone));
      if (waited.index() == 0) permit.emplace(std::move(std::get<0>(waited)));
      if (waited.index() == 1) {
        auto refusing = refuse_and_close(ws, 401, kInvalidTokenReason);
        co_return co_await std::move(refusing);
      }
      if (waited.index() == 2) {
        close_lowest(ws);
        co_return std::unexpected(ConnectionError::io(make_error_code(asio::error::connection_reset)));
      }
    }
  }
  if (revocation->is_revoked()) {
    auto refusing = refuse_and_close(ws, 401, kInvalidTokenReason);
    co_return co_await std::move(refusing);
  }
  // The switching-protocols answer, within the upgrade's time limit, which the stream keeps for
  // it on its own timer: nothing has been written to the connection before, so the answer goes
  // into the socket at once unless the peer's end is broken, and a step of its own with a second
  // timer would only add to every upgrade's cost.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(server->limits.upgrade_timeout);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws->set_option(timeouts);
  co_await ws->async_accept(upgraded->request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) {
    close_lowest(ws);
    co_return std::unexpected(
        ConnectionError::other(ConnectionError::Kind::UpgradeTimeout, "ws upgrade handshake timed out"));
  }
  if (ec) {
    close_lowest(ws);
    co_return std::unexpected(ConnectionError::websocket(ec));
  }
  ws->text(true);
  timeouts.handshake_timeout =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(server->limits.close_flush_timeout);
  ws->set_option(timeouts);
  // Held until the closing handshake is over, so that a stopping server waits for it.
  ConnectionSet::Membership membership;
  auto start_reader = [&](std::shared_ptr<WsCore> core, const std::shared_ptr<detail::Mailbox>& mailbox) {
    revocation->forward_to(mailbox);
    // Pings and pongs, which the library answers by itself, count as activity too.
    std::weak_ptr<WsCore> weak = core;
    ws->control_callback([weak](websocket::frame_type, beast::string_view) {
      if (auto c = weak.lock()) c->touch();
    });
    auto share = token_id ? server->read_budget->client_token(*token_id) : server->read_budget->owner("application");
    return ws_reader(ws, std::move(core), std::move(share));
  };
  WsTransport transport(ws);
  result = co_await detail::serve_core(*server, membership, upgraded->decision.credential, token_id,
                                       std::move(transport), "ws connection idle past timeout; reaping", start_reader);
  tracking.reset();
  if (*result && **result == detail::LoopEnd::Revoked) {
    log_listener_line(platform::LogLevel::Info, "ws connection closed: its client token was revoked", "token_id",
                      *token_id);
  }
  // The server ends the session, so it says why and waits briefly for the peer's Close rather
  // than cutting the connection: a normal closure when the server stops, a policy violation when
  // the connection's client token was revoked. (The reader takes the peer's answer.)
  if (*result && (**result == detail::LoopEnd::Stopping || **result == detail::LoopEnd::Revoked)) {
    const auto code =
        **result == detail::LoopEnd::Revoked ? websocket::close_code::policy_error : websocket::close_code::normal;
    auto closing = close_handshake(ws, code);
    co_await detail::within(*server->limits.clock, server->limits.close_flush_timeout, std::move(closing), expire);
  }
  close_lowest(ws);  // ends the reader
  SCRIVANTA_CO_TRY_VOID(std::move(*result));
  co_return ConnectionResult{};
}

}  // namespace

}  // namespace scrivanta::ipc_server::transport
