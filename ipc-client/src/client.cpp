#include "scrivanta/ipc_client/client.hpp"

#include <limits>

#include <boost/asio/this_coro.hpp>

#include "log_target.hpp"
#include "routing.hpp"
#include "scrivanta/ipc_client/method_bounds.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/url_policy.hpp"
#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/select.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/runtime/try.hpp"
#include "transports.hpp"

namespace scrivanta::ipc_client {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kGoodbyeLimit{1000};

// The writer behind its lock: one sender at a time, in arrival order.
struct LockedWriter {
  runtime::AsyncMutex lock;
  std::unique_ptr<Writer> writer;
};

runtime::Clock& clock_of(const ClientOptions& options) {
  return options.clock ? *options.clock : runtime::steady_clock();
}

// Takes the writer lock and sends; a close of the connection ends the wait for either. A write
// already started is not cut off: it ends on its own and then gives the lock back.
asio::awaitable<std::expected<void, ClientError>> send_locked(std::shared_ptr<LockedWriter> writer,
                                                              std::shared_ptr<Shared> shared, std::string text) {
  auto raced = co_await runtime::select(writer->lock.lock(), shared->wait_closed());
  if (raced.index() == 1) co_return std::expected<void, ClientError>();
  auto sent = co_await runtime::select(writer->writer->send_frame(std::move(std::get<0>(raced)), std::move(text)),
                                       shared->wait_closed());
  if (sent.index() == 1) co_return std::expected<void, ClientError>();
  co_return std::move(std::get<0>(sent));
}

asio::awaitable<void> reader_task(std::unique_ptr<ReaderHalf> reader, std::shared_ptr<Shared> shared,
                                  runtime::Sender<Notification> notifications) {
  auto cancel = co_await asio::this_coro::cancellation_state;
  std::string reason;
  for (;;) {
    auto message = co_await reader->next_message();
    // An aborted reader records nothing: the client that aborted it decides how the state ends.
    if (cancel.cancelled() != asio::cancellation_type::none) co_return;
    if (!message) {
      reason = std::move(message.error());
      break;
    }
    detail::route_inbound(*message, *shared, notifications);
  }
  shared->close(reason);
}

asio::awaitable<void> goodbye_steps(std::shared_ptr<LockedWriter> writer, std::shared_ptr<Shared> shared) {
  auto guard = co_await writer->lock.lock();
  auto closed = co_await writer->writer->close(std::move(guard));
  if (closed) co_await shared->wait_closed();
}

asio::awaitable<void> goodbye_task(std::shared_ptr<LockedWriter> writer, std::shared_ptr<Shared> shared,
                                   runtime::AbortHandle reader, runtime::Clock* clock) {
  // The steps run as a task of their own so that the limit bounds all of them, not only the
  // first wait that takes effect.
  auto steps = runtime::spawn(co_await asio::this_coro::executor, goodbye_steps(writer, shared));
  auto said = co_await runtime::timeout(*clock, kGoodbyeLimit, steps.join());
  if (!said) {
    steps.abort();
    platform::log_event(platform::LogLevel::Debug, detail::kLogTarget,
                        "ipc: the daemon didn't take the goodbye in time; closing without it");
  }
  shared->close("connection closed");
  reader.abort();
  writer->writer->shutdown();
}

}  // namespace

struct Client::Inner {
  std::shared_ptr<LockedWriter> writer;
  std::shared_ptr<Shared> shared;
  runtime::AbortHandle reader;
  std::atomic<std::uint64_t> next_id{1};
  runtime::AsyncMutex notifications_lock;
  runtime::Receiver<Notification> notifications;
  bool is_websocket = false;
  runtime::Clock* clock = nullptr;

  Inner() = default;
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  // The drop of the last copy: decide, then either start the goodbye or end at once. Nothing is
  // sent or awaited here.
  ~Inner() {
    runtime::Runtime* current = runtime::Runtime::current();
    if (is_websocket && !shared->is_closed() && current != nullptr) {
      try {
        std::move(runtime::spawn(current->executor(), goodbye_task(writer, shared, reader, clock))).detach();
        return;
      } catch (...) {
        // Could not start the goodbye: end without it.
      }
    }
    reader.abort();
    writer->writer->shutdown();
  }
};

Client from_transport(const asio::any_io_executor& executor, TransportHalves halves, ClientOptions options) {
  auto inner = std::make_shared<Client::Inner>();
  inner->shared = std::make_shared<Shared>();
  auto [tx, rx] = runtime::make_queue<Notification>(std::numeric_limits<std::size_t>::max());
  inner->notifications = std::move(rx);
  auto reader = runtime::spawn(executor, reader_task(std::move(halves.reader), inner->shared, std::move(tx)));
  inner->reader = reader.abort_handle();
  std::move(reader).detach();
  inner->is_websocket = halves.writer->is_websocket();
  inner->writer = std::make_shared<LockedWriter>();
  inner->writer->writer = std::move(halves.writer);
  inner->clock = &clock_of(options);
  return Client(std::move(inner));
}

asio::awaitable<std::expected<json::Value, ClientError>> Client::call_value(std::string method,
                                                                            json::Value params) const {
  const std::shared_ptr<Inner> inner = inner_;
  const auto id = static_cast<std::int64_t>(inner->next_id.fetch_add(1, std::memory_order_relaxed));

  protocol::JsonRpcRequest request;
  request.jsonrpc = "2.0";
  request.id = protocol::RequestId(id);
  request.method = method;
  request.params = std::move(params);
  std::string text = protocol::write_request(request);

  SCRIVANTA_CO_TRY(auto slot, inner->shared->register_pending(id));

  // The send races the connection state, so a call stuck behind the writer lock of a connection
  // that has closed stops waiting at once (the close has then answered its slot).
  auto sent = co_await send_locked(inner->writer, inner->shared, std::move(text));
  if (!sent) {
    inner->shared->forget_pending(id);
    co_return std::unexpected(std::move(sent.error()));
  }

  // The bound counts from the end of the send.
  const milliseconds bound = call_timeout(method);
  auto reply = co_await slot.receive_until(*inner->clock, inner->clock->now() + bound);
  if (!reply) {
    inner->shared->forget_pending(id);
    platform::log_event(platform::LogLevel::Warn, detail::kLogTarget,
                        "ipc: call timed out; a late response will be dropped", {{"method", method}, {"id", id}});
    co_return std::unexpected(ClientError::unexpected("call timed out"));
  }
  if (!*reply) co_return std::unexpected(ClientError::unexpected("daemon closed"));
  Reply& answer = **reply;
  if (auto* error = std::get_if<ClientError>(&answer)) co_return std::unexpected(std::move(*error));
  auto& response = std::get<protocol::JsonRpcResponse>(answer);
  if (const auto* error = response.error()) co_return std::unexpected(ClientError::daemon(*error));
  co_return std::move(*std::get_if<json::Value>(&response.outcome));
}

asio::awaitable<std::expected<HandshakeResponse, ClientError>> Client::handshake(
    protocol::ClientKind kind, std::string client_version, std::optional<std::string> build_id) const {
  const Client self = *this;
  json::Value params = json::Value::object({{"client_kind", json::to_value(kind)},
                                            {"client_version", client_version},
                                            {"build_id", build_id ? json::Value(*build_id) : json::Value()}});
  auto answer = co_await self.call<HandshakeResponse>("system.handshake", params);
  if (!answer && answer.error().kind() == ClientError::Kind::Daemon &&
      answer.error().daemon_error().code == kIncompatibleClientCode) {
    co_return std::unexpected(ClientError::incompatible(std::move(client_version), "?", "?"));
  }
  co_return answer;
}

asio::awaitable<std::optional<Notification>> Client::next_notification() const {
  const std::shared_ptr<Inner> inner = inner_;
  auto guard = co_await inner->notifications_lock.lock();
  co_return co_await inner->notifications.receive();
}

asio::awaitable<void> Client::wait_state_change() const {
  const std::shared_ptr<Shared> shared = inner_->shared;
  co_await shared->wait_closed();
}

std::optional<std::string> Client::close_reason() const { return inner_->shared->close_reason(); }
bool Client::is_closed() const { return inner_->shared->is_closed(); }
bool Client::is_websocket() const { return inner_->is_websocket; }
const std::shared_ptr<Shared>& Client::shared() const { return inner_->shared; }

asio::awaitable<std::expected<Client, ClientError>> connect(ClientEndpoints endpoints, ClientOptions options) {
  auto executor = co_await asio::this_coro::executor;
  if (endpoints.uds_path) {
    // An unusable or unreachable socket is not reported: the WebSocket is tried instead.
    auto halves = co_await detail::connect_unix(executor, *endpoints.uds_path);
    if (halves) co_return from_transport(executor, std::move(*halves), options);
  }
  if (!endpoints.ws_url)
    co_return std::unexpected(ClientError::unexpected("no transport available in ClientEndpoints"));
  const bool carries_token = endpoints.token.has_value();
  // The host is judged first; the WebSocket transport then refuses any scheme but ws, as it
  // speaks no TLS, so the token only ever takes the loopback route.
  if (carries_token && !protocol::has_loopback_host(*endpoints.ws_url)) {
    co_return std::unexpected(
        ClientError::unexpected("refusing to send the discovery token to a WebSocket host that is not loopback "
                                "(127.0.0.1, [::1] or localhost)"));
  }
  auto url = websocket_url_with_token(*endpoints.ws_url, endpoints.token);
  SCRIVANTA_CO_TRY(auto halves, co_await detail::connect_websocket(executor, std::move(url), carries_token));
  co_return from_transport(executor, std::move(halves), options);
}

}  // namespace scrivanta::ipc_client
