#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <string.h>

#include "scrivanta/ipc_server/log_window.hpp"
#include "scrivanta/ipc_server/parcelon_browser.hpp"
#include "scrivanta/ipc_server/pending_connections.hpp"
#include "scrivanta/parcelon_client/error.hpp"
#include "scrivanta/parcelon_client/wipe.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/select.hpp"
#include "scrivanta/runtime/task_set.hpp"

namespace scrivanta::ipc_server::parcelon {

namespace {

using platform::log_event;
using platform::LogLevel;
namespace errc = boost::asio::error;

constexpr std::size_t kChunk = 1024;
constexpr std::size_t kDrainLimit = 65536;
constexpr auto kDrainWait = std::chrono::seconds(1);

using transport::PendingConnections;
using transport::RequestStart;

// One accepted connection with its place among the pending connections of its user, or the
// accept failure that stops the listener.
struct Accepted {
  std::optional<tcp::socket> socket;
  std::optional<PendingConnections::Ticket> ticket;
  boost::system::error_code failure;
};

bool transient_accept_error(const boost::system::error_code& ec) {
  return ec == errc::connection_reset || ec == errc::connection_aborted || ec == errc::interrupted ||
         ec == errc::try_again || ec == errc::would_block;
}

// Accepts without waiting for anything: each connection takes its place among the pending ones
// of its user before the next accept, so that the count is exact, and the oldest of them without
// the callback makes room when too many wait.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, runtime::Sender<Accepted> accepted) {
  transport::PendingSets pending(kMaxCallbackConnections, kTarget,
                                 "loopback sign-in listener: per-uid accounting of pending connections is off");
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == errc::operation_aborted) co_return;
    if (ec && transient_accept_error(ec)) {
      log_event(LogLevel::Debug, kTarget, "loopback sign-in listener: connection dropped before accept",
                {{"error", ec.message()}});
      continue;
    }
    if (ec) {
      Accepted item{std::nullopt, std::nullopt, ec};
      (void)co_await accepted.send(std::move(item));
      co_return;
    }
    auto ticket = pending.for_peer(socket).add();
    Accepted item{std::move(socket), std::move(ticket), {}};
    auto sent = co_await accepted.send(std::move(item));
    if (!sent) co_return;
  }
}

// Reads the request head: until CR LF CR LF, kHeadLimit bytes or the end of the stream. The
// request line comes first, on its own, so that the connection can tell whether it carries the
// callback when it is asked to make room.
asio::awaitable<std::expected<std::string, boost::system::error_code>> read_head(tcp::socket& socket,
                                                                                 RequestStart& start,
                                                                                 PendingConnections::Ticket& ticket) {
  const boost::system::error_code failed = co_await transport::read_request_line(socket, start, ticket);
  const auto started = start.buffer.data();
  std::string buffer(static_cast<const char*>(started.data()), started.size());
  ::explicit_bzero(started.data(), started.size());
  start.buffer.clear();
  if (failed) {
    parcelon_client::wipe(buffer);
    co_return std::unexpected(failed);
  }
  buffer.reserve(kChunk);
  char chunk[kChunk];
  bool ended = buffer.find("\r\n\r\n") != std::string::npos;
  while (!ended && buffer.size() < kHeadLimit) {
    boost::system::error_code ec;
    const std::size_t got =
        co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == errc::eof) break;
    if (ec) {
      parcelon_client::wipe(buffer);
      co_return std::unexpected(ec);
    }
    const std::size_t from = buffer.size() >= 3 ? buffer.size() - 3 : 0;
    buffer.append(chunk, got);
    ended = buffer.find("\r\n\r\n", from) != std::string::npos;
  }
  ::explicit_bzero(chunk, sizeof chunk);
  co_return buffer;
}

// After an answer: takes what the peer still sends (briefly and boundedly), so closing does not
// reset a connection whose answer the peer has not read yet.
asio::awaitable<void> drain(tcp::socket& socket) {
  auto read_rest = [&socket]() -> asio::awaitable<void> {
    char chunk[kChunk];
    std::size_t total = 0;
    while (total < kDrainLimit) {
      boost::system::error_code ec;
      total += co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  };
  (void)co_await runtime::timeout(runtime::steady_clock(), kDrainWait, read_rest());
}

asio::awaitable<void> answer_and_close(tcp::socket& socket, unsigned status, std::string_view type,
                                       std::string_view body) {
  const auto written = co_await write_http_answer(socket, status, type, body);
  if (!written) co_await drain(socket);
  boost::system::error_code ignored;
  socket.close(ignored);
}

struct RequestLine {
  bool get = false;
  std::string target;
};

RequestLine request_line(std::string_view head) {
  std::string text = parcelon_client::lossy_utf8(head);
  const parcelon_client::WipedOnExit wiped(text);
  std::string_view line = text;
  if (const std::size_t lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size() && words.size() < 2) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  RequestLine out;
  out.get = !words.empty() && words[0] == "GET";
  if (words.size() > 1) out.target = std::string(words[1]);
  return out;
}

bool is_callback_target(std::string_view target) { return target == "/callback" || target.starts_with("/callback?"); }

// Whether the start of a request line, its end still to come, can still be a GET of the callback:
// a browser sends its request at once, but the network may hand it over in pieces.
bool may_become_the_callback(std::string_view started) {
  constexpr std::string_view kStart = "GET /callback";
  if (started.empty()) return false;
  if (started.size() <= kStart.size()) return kStart.starts_with(started);
  if (!started.starts_with(kStart)) return false;
  const char next = started[kStart.size()];
  return next == '?' || next == ' ';
}

std::string callback_url(const tcp::endpoint& local, std::string_view target) {
  return fmt::format("http://{}:{}{}", local.address().to_string(), local.port(), target);
}

bool carries_state(const std::string& url, const std::string& expected_state) {
  auto callback = parse_redirect_url(url);
  return callback && callback->state && parcelon_client::secrets_equal(*callback->state, expected_state);
}

// Whether a request line is the browser's callback with the expected state.
bool line_is_the_callback(std::string_view line, const tcp::endpoint& local, const std::string& expected_state) {
  RequestLine parsed = request_line(line);
  const parcelon_client::WipedOnExit wiped_target(parsed.target);
  if (!parsed.get || !is_callback_target(parsed.target)) return false;
  std::string url = callback_url(local, parsed.target);
  const parcelon_client::WipedOnExit wiped_url(url);
  return carries_state(url, expected_state);
}

// Reads the request and answers it, as the connection's own task does unless the connection is
// closed to make room first.
asio::awaitable<void> answer_request(tcp::socket& socket, const tcp::endpoint& local,
                                     const std::shared_ptr<const std::string>& expected_state,
                                     runtime::Sender<std::string>& redirects, runtime::Clock& clock,
                                     RequestStart& start, PendingConnections::Ticket& ticket) {
  auto head = co_await runtime::timeout(clock, kHeadDeadline, read_head(socket, start, ticket));
  if (!head || !*head) {
    co_await answer_and_close(socket, 400, "text/plain", "Bad request");
    co_return;
  }
  RequestLine line = request_line(**head);
  parcelon_client::wipe(**head);
  if (!line.get || line.target.empty() || line.target.front() != '/') {
    co_await answer_and_close(socket, 400, "text/plain", "Bad request");
    co_return;
  }
  if (!is_callback_target(line.target)) {
    parcelon_client::wipe(line.target);
    co_await answer_and_close(socket, 404, "text/plain", "Not found");
    co_return;
  }
  std::string url = callback_url(local, line.target);
  parcelon_client::wipe(line.target);
  if (!carries_state(url, *expected_state)) {
    parcelon_client::wipe(url);
    // Any local user can knock here while a sign-in waits: one line per window, as the listeners do.
    ipc_server::transport::log_listener_line(
        kTarget, LogLevel::Warn, "loopback sign-in callback refused: unknown or mismatched state — still listening");
    co_await answer_and_close(socket, 400, kHtmlType, kMismatchPage);
    co_return;
  }
  const auto written = co_await write_http_answer(socket, 200, kHtmlType, kSuccessPage);
  (void)written;
  if (auto offered = redirects.try_send(std::move(url)); !offered && offered.rejected) {
    parcelon_client::wipe(*offered.rejected);  // another redirect already waits
  }
  co_await drain(socket);
}

}  // namespace

std::string http_answer_head(unsigned status, std::string_view content_type, std::size_t body_length) {
  std::string_view reason;
  switch (status) {
    case 200: reason = "OK"; break;
    case 400: reason = "Bad Request"; break;
    case 404: reason = "Not Found"; break;
    default: break;
  }
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\nConnection: "
      "close\r\n\r\n",
      status, reason, content_type, body_length);
}

asio::awaitable<boost::system::error_code> write_http_answer(tcp::socket& socket, unsigned status,
                                                             std::string_view content_type, std::string_view body) {
  std::string bytes = http_answer_head(status, content_type, body.size());
  bytes += body;
  boost::system::error_code ec;
  co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec == errc::not_connected) ec.clear();
  co_return ec;
}

asio::awaitable<void> serve_loopback_connection(tcp::socket socket, tcp::endpoint local,
                                                std::shared_ptr<const std::string> expected_state,
                                                runtime::Sender<std::string> redirects, runtime::Clock& clock,
                                                transport::PendingConnections::Ticket ticket) {
  transport::RequestStart start(
      [local, expected_state](std::string_view line) { return line_is_the_callback(line, local, *expected_state); },
      may_become_the_callback);
  auto expire = [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  };
  auto answering = answer_request(socket, local, expected_state, redirects, clock, start, ticket);
  auto crowding = transport::expire_when_crowded(socket, start, ticket, expire);
  (void)co_await runtime::select_biased(std::move(answering), std::move(crowding));
  boost::system::error_code ignored;
  socket.close(ignored);
}

namespace {

enum class ListenEnd { HandedOver, Expired, Stopped };

struct AbortOnExit {
  runtime::AbortHandle handle;
  ~AbortOnExit() { handle.abort(); }
};

struct ListenerWake {
  enum Kind { Deadline, Redirect, Connection, Reaped } kind = Deadline;
  std::optional<std::string> redirect;
  std::optional<Accepted> incoming;
};

// The first of: a redirect handed over, an accepted connection (or the accept loop's end), a
// finished connection task; or the deadline.
asio::awaitable<ListenerWake> next_wake(runtime::Clock& clock, runtime::Clock::time_point deadline,
                                        runtime::Receiver<std::string>& redirects,
                                        runtime::Receiver<Accepted>& accepted, runtime::TaskSet<void>& connections) {
  ListenerWake wake;
  if (connections.empty()) {
    auto woke = co_await runtime::timeout_at(clock, deadline, runtime::select(redirects.receive(), accepted.receive()));
    if (!woke) co_return wake;
    if (woke->index() == 0) {
      wake.kind = ListenerWake::Redirect;
      wake.redirect = std::move(std::get<0>(*woke));
    } else {
      wake.kind = ListenerWake::Connection;
      wake.incoming = std::move(std::get<1>(*woke));
    }
    co_return wake;
  }
  auto woke = co_await runtime::timeout_at(
      clock, deadline, runtime::select(redirects.receive(), accepted.receive(), connections.join_next()));
  if (!woke) co_return wake;
  if (woke->index() == 0) {
    wake.kind = ListenerWake::Redirect;
    wake.redirect = std::move(std::get<0>(*woke));
  } else if (woke->index() == 1) {
    wake.kind = ListenerWake::Connection;
    wake.incoming = std::move(std::get<1>(*woke));
  } else {
    wake.kind = ListenerWake::Reaped;
  }
  co_return wake;
}

// Serves callback connections until a matching redirect is handed over, the deadline passes or
// the listener fails.
asio::awaitable<ListenEnd> listen_until(std::shared_ptr<AuthService> service, std::shared_ptr<tcp::acceptor> acceptor,
                                        tcp::endpoint local, std::shared_ptr<const std::string> expected_state,
                                        runtime::Clock::time_point deadline) {
  runtime::Clock& clock = service->clock();
  auto [accepted_tx, accepted_rx] = runtime::make_queue<Accepted>(1);
  auto [redirect_tx, redirect_rx] = runtime::make_queue<std::string>(1);
  auto accepting = runtime::spawn(service->executor(), accept_loop(std::move(acceptor), std::move(accepted_tx)));
  // The accept loop owns the acceptor: the port closes when that loop ends.
  const AbortOnExit stop_accepting{accepting.abort_handle()};
  runtime::TaskSet<void> connections(service->executor());

  for (;;) {
    ListenerWake wake = co_await next_wake(clock, deadline, redirect_rx, accepted_rx, connections);
    if (wake.kind == ListenerWake::Deadline) co_return ListenEnd::Expired;
    if (wake.kind == ListenerWake::Reaped) continue;
    std::optional<std::string>& redirect = wake.redirect;
    std::optional<Accepted>& incoming = wake.incoming;
    if (redirect) {
      run_callback_task(service, std::move(*redirect));
      co_return ListenEnd::HandedOver;  // dropping the set ends the connections still served
    }
    if (!incoming) co_return ListenEnd::Stopped;  // the accept loop ended
    if (incoming->failure) {
      log_event(LogLevel::Warn, kTarget, "loopback sign-in listener accept failed",
                {{"error", incoming->failure.message()}});
      co_return ListenEnd::Stopped;
    }
    connections.spawn(serve_loopback_connection(std::move(*incoming->socket), local, expected_state, redirect_tx, clock,
                                                std::move(*incoming->ticket)));
  }
}

}  // namespace

asio::awaitable<void> run_loopback_listener(std::shared_ptr<AuthService> service, std::optional<tcp::acceptor> listener,
                                            std::shared_ptr<const std::string> expected_state,
                                            runtime::Clock::duration lifetime) {
  runtime::Clock& clock = service->clock();
  const auto deadline = clock.now() + lifetime;
  ListenEnd end = ListenEnd::Expired;
  if (!listener) {
    co_await runtime::sleep_until(clock, deadline);
  } else {
    boost::system::error_code ec;
    const tcp::endpoint local = listener->local_endpoint(ec);
    if (ec) {
      end = ListenEnd::Stopped;
    } else {
      auto acceptor = std::make_shared<tcp::acceptor>(std::move(*listener));
      listener.reset();
      end = co_await listen_until(service, std::move(acceptor), local, expected_state, deadline);
    }
  }
  if (end == ListenEnd::HandedOver) co_return;
  if (end == ListenEnd::Stopped) {
    AuthEvent stopped{"browser sign-in: the redirect listener stopped", AuthEventState::error};
    std::string grant_state = *expected_state;
    const bool concluded = co_await conclude_pending_grant(*service, std::move(grant_state), std::move(stopped));
    if (concluded) {
      log_event(LogLevel::Warn, kTarget,
                "browser sign-in abandoned — its loopback listener stopped before the redirect");
    }
    co_return;
  }
  AuthEvent expired{std::nullopt, AuthEventState::expired};
  std::string grant_state = *expected_state;
  const bool concluded = co_await conclude_pending_grant(*service, std::move(grant_state), std::move(expired));
  if (concluded) {
    log_event(LogLevel::Info, kTarget, "browser sign-in expired before the redirect returned");
  }
}

}  // namespace scrivanta::ipc_server::parcelon
