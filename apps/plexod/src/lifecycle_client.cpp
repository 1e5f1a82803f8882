#include "scrivanta/plexod/lifecycle_client.hpp"

#include <chrono>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/plexod/listeners.hpp"
#include "scrivanta/protocol/frame_asio.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/jsonrpc.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::plexod {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = protocol::json;

constexpr auto kCallBound = std::chrono::seconds(120);
constexpr auto kConnectBound = std::chrono::seconds(10);
constexpr auto kGoodbyeBound = std::chrono::seconds(1);
constexpr std::string_view kConnectContext = "connect to running daemon for lifecycle preparation";
constexpr std::string_view kRequestContext = "request daemon lifecycle preparation";

struct PrepareResult {
  bool accepted = false;
  std::uint32_t activeFirmwareInstalls = 0;
  std::uint32_t activeOfflineUpdates = 0;
};

struct ResultEnvelope {
  PrepareResult result;
};

}  // namespace
}  // namespace scrivanta::plexod

namespace scrivanta::plexod {
namespace {

const json::Type& json_type(json::TypeTag<PrepareResult>) {
  static const json::RecordType type = json::record<PrepareResult>("PrepareForLifecycleResponse")
                                           .field("accepted", &PrepareResult::accepted)
                                           .field("activeFirmwareInstalls", &PrepareResult::activeFirmwareInstalls)
                                           .field("activeOfflineUpdates", &PrepareResult::activeOfflineUpdates);
  return type;
}

const json::Type& json_type(json::TypeTag<ResultEnvelope>) {
  static const json::RecordType type =
      json::record<ResultEnvelope>("JsonRpcResponse").field("result", &ResultEnvelope::result);
  return type;
}

// A stream that reads and writes whole message texts.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual asio::awaitable<std::expected<void, std::string>> send(std::string text) = 0;
  // The next message; an error text when the connection ended or failed.
  virtual asio::awaitable<std::expected<std::string, std::string>> receive() = 0;
  virtual asio::awaitable<void> close() = 0;
};

class UdsChannel final : public Channel {
 public:
  explicit UdsChannel(asio::local::stream_protocol::socket socket) : socket_(std::move(socket)), reader_(socket_) {}
  asio::awaitable<std::expected<void, std::string>> send(std::string text) override {
    auto written = co_await protocol::async_write_frame(socket_, text);
    if (!written) co_return std::unexpected(written.error().message());
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<std::string, std::string>> receive() override {
    auto frame = co_await reader_.read_frame();
    if (!frame) co_return std::unexpected(frame.error().message);
    if (!*frame) co_return std::unexpected(std::string("connection closed"));
    co_return std::move(**frame);
  }
  asio::awaitable<void> close() override {
    boost::system::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_both, ec);
    socket_.close(ec);
    co_return;
  }

 private:
  asio::local::stream_protocol::socket socket_;
  protocol::AsyncFrameReader<asio::local::stream_protocol::socket> reader_;
};

class WsChannel final : public Channel {
 public:
  explicit WsChannel(beast::websocket::stream<asio::ip::tcp::socket> ws) : ws_(std::move(ws)) {}
  asio::awaitable<std::expected<void, std::string>> send(std::string text) override {
    boost::system::error_code ec;
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<std::string, std::string>> receive() override {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
      co_return std::unexpected(ec == beast::websocket::error::closed ? std::string("connection closed")
                                                                      : ec.message());
    co_return beast::buffers_to_string(buffer.data());
  }
  asio::awaitable<void> close() override {
    boost::system::error_code ec;
    co_await ws_.async_close(beast::websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  beast::websocket::stream<asio::ip::tcp::socket> ws_;
};

struct WsTarget {
  std::string host;  // as the Host header gives it
  std::string address;
  unsigned short port = 0;
};

// Only loopback addresses: the discovery token must not travel anywhere else.
std::expected<WsTarget, std::string> parse_loopback_ws_url(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) return std::unexpected(std::string("ws_url is not a ws:// address"));
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find('/'));
  WsTarget target;
  std::string_view port_text;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("ws_url has a malformed host"));
    target.address = std::string(rest.substr(1, close - 1));
    port_text = rest.substr(close + 1);
    if (!port_text.starts_with(':')) return std::unexpected(std::string("ws_url has no port"));
    port_text.remove_prefix(1);
  } else {
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string("ws_url has no port"));
    target.address = std::string(rest.substr(0, colon));
    port_text = rest.substr(colon + 1);
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(target.address == "localhost" ? "127.0.0.1" : target.address, ec);
  if (ec || !address.is_loopback()) return std::unexpected(std::string("ws_url is not a loopback address"));
  target.address = address.to_string();
  unsigned port = 0;
  if (port_text.empty() || port_text.size() > 5) return std::unexpected(std::string("ws_url has no usable port"));
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("ws_url has no usable port"));
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::unexpected(std::string("ws_url has no usable port"));
  target.port = static_cast<unsigned short>(port);
  target.host = std::string(rest);
  return target;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

asio::awaitable<std::expected<std::unique_ptr<Channel>, std::string>> connect_uds(const std::string& name) {
  auto executor = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket socket(executor);
  // A name starting with NUL is an abstract socket name; asio passes the bytes as they are.
  asio::local::stream_protocol::endpoint endpoint(name);
  boost::system::error_code ec;
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(fmt::format("{}: {}", name, ec.message()));
  co_return std::make_unique<UdsChannel>(std::move(socket));
}

asio::awaitable<std::expected<std::unique_ptr<Channel>, std::string>> connect_ws(const std::string& url,
                                                                                 const std::string& token) {
  SCRIVANTA_CO_TRY(auto target, parse_loopback_ws_url(url));
  auto executor = co_await asio::this_coro::executor;
  beast::websocket::stream<asio::ip::tcp::socket> ws(executor);
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(target.address), target.port);
  co_await ws.next_layer().async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(fmt::format("{}: {}", url, ec.message()));
  co_await ws.async_handshake(target.host, "/?token=" + percent_encode(token),
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(fmt::format("{}: WebSocket handshake: {}", url, ec.message()));
  co_return std::make_unique<WsChannel>(std::move(ws));
}

asio::awaitable<Result<std::unique_ptr<Channel>>> connect(const platform::logs::DiscoveryFile& record) {
  std::optional<std::string> last;
  if (record.uds_path) {
    auto uds =
        co_await runtime::timeout(runtime::steady_clock(), kConnectBound, connect_uds(record.uds_path->native()));
    if (uds && *uds) co_return std::move(**uds);
    last = uds ? uds->error() : std::string("connect timed out");
  }
  if (record.ws_url) {
    auto ws = co_await runtime::timeout(runtime::steady_clock(), kConnectBound,
                                        connect_ws(*record.ws_url, record.token.value_or("")));
    if (ws && *ws) co_return std::move(**ws);
    last = ws ? ws->error() : std::string("connect timed out");
  }
  if (!last) last = "no transport available in ClientEndpoints";
  co_return std::unexpected(Error::message(*last).context(std::string(kConnectContext)));
}

asio::awaitable<std::expected<std::string, std::string>> call(Channel& channel, std::string request, std::uint64_t id) {
  SCRIVANTA_CO_TRY_VOID(co_await channel.send(std::move(request)));
  for (;;) {
    SCRIVANTA_CO_TRY(auto message, co_await channel.receive());
    auto response = protocol::read_response(message);
    if (!response) continue;  // a notification or something else: not our answer
    if (response->id != protocol::RequestId(static_cast<std::int64_t>(id))) continue;
    co_return std::move(message);
  }
}

std::atomic<std::uint64_t> next_request_id{1};

}  // namespace

std::string prepare_request_text(LifecycleOperation operation, std::uint64_t id) {
  protocol::JsonRpcRequest request;
  request.jsonrpc = "2.0";
  request.id = protocol::RequestId(static_cast<std::int64_t>(id));
  request.method = "system.prepareForLifecycle";
  request.params = json::Value::object({{"operation", lifecycle_operation_text(operation)}});
  return protocol::write_request(request);
}

Result<LifecycleOutcome> read_prepare_result(std::string_view response_text, std::uint64_t expected_id) {
  auto response = protocol::read_response(response_text);
  if (!response) return std::unexpected(Error::message(response.error().text()).context(std::string(kRequestContext)));
  if (response->id != protocol::RequestId(static_cast<std::int64_t>(expected_id))) {
    return std::unexpected(Error::message("answer carries another request id").context(std::string(kRequestContext)));
  }
  if (const auto* error = response->error()) {
    // The client library's text for a refusal, so both kinds of client report it alike.
    return std::unexpected(Error::message(fmt::format("daemon returned error: {} {}", error->code, error->message))
                               .context(std::string(kRequestContext)));
  }
  auto typed = json::from_text<ResultEnvelope>(response_text);
  if (!typed) return std::unexpected(Error::message(typed.error().text()).context(std::string(kRequestContext)));
  LifecycleOutcome outcome;
  outcome.prepared = typed->result.accepted;
  outcome.active = typed->result.activeFirmwareInstalls + typed->result.activeOfflineUpdates;  // 32-bit sum
  return outcome;
}

asio::awaitable<Result<LifecycleOutcome>> request_lifecycle_preparation_with(
    LifecycleOperation operation, std::optional<platform::logs::DiscoveryFile> record,
    std::optional<std::filesystem::path> socket_path) {
  if (!record) {
    // No record, yet the instance's lock is held: a service runs that cannot be reached, and
    // answering "prepared" would let an update replace files under it.
    if (socket_path && instance_lock_held(*socket_path)) {
      co_return std::unexpected(
          Error::message(fmt::format("a scrivanta-plexod of this instance holds {} but its discovery file is missing "
                                     "or unreadable",
                                     platform::path_text(instance_lock_path(*socket_path))))
              .context(std::string(kConnectContext)));
    }
    co_return LifecycleOutcome{};
  }
  SCRIVANTA_CO_TRY(auto channel, co_await connect(*record));
  const std::uint64_t id = next_request_id.fetch_add(1);
  auto answer = co_await runtime::timeout(runtime::steady_clock(), kCallBound,
                                          call(*channel, prepare_request_text(operation, id), id));
  (void)co_await runtime::timeout(runtime::steady_clock(), kGoodbyeBound, channel->close());
  if (!answer) co_return std::unexpected(Error::message("call timed out").context(std::string(kRequestContext)));
  if (!*answer) co_return std::unexpected(Error::message(answer->error()).context(std::string(kRequestContext)));
  co_return read_prepare_result(**answer, id);
}

asio::awaitable<Result<LifecycleOutcome>> request_lifecycle_preparation(LifecycleOperation operation) {
  // The current location first, then the legacy one; a file another user could have written is
  // refused before its token goes anywhere.
  std::optional<platform::logs::DiscoveryFile> record;
  std::vector<std::optional<std::filesystem::path>> locations{platform::discovery_file_path(),
                                                              platform::legacy_discovery_file_path()};
  for (const auto& location : locations) {
    std::error_code missing;
    if (!location || !std::filesystem::exists(*location, missing)) continue;
    if (auto refused = platform::logs::discovery_file_refusal(*location)) {
      co_return std::unexpected(Error::message(*refused).context(std::string(kConnectContext)));
    }
    record = platform::logs::read_discovery_at(*location);
    if (record) break;
  }
  co_return co_await request_lifecycle_preparation_with(operation, std::move(record), platform::socket_path());
}

}  // namespace scrivanta::plexod
