// The WebSocket transport: the opening handshake with the token, message kinds, the goodbye and
// its time limit, the loopback rule, refusals and reconnecting.
#include "client_fixture.hpp"

namespace scrivanta::ipc_client {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using json::Value;

class WebSocketTest : public ::testing::Test {
 protected:
  // Connects with the given endpoints and accepts on the server.
  void open(ClientEndpoints to) {
    auto pending = runtime::spawn(rt, connect(std::move(to), {.clock = &clock}));
    peer = server.accept();
    auto connected = join_task(rt, pending);
    ASSERT_TRUE(connected) << connected.error().display();
    client.emplace(std::move(*connected));
  }
  void TearDown() override { client.reset(); }

  LogCapture logs;
  runtime::ManualClock clock;
  runtime::Runtime rt{{.worker_threads = 3}};
  WsServer server;
  std::unique_ptr<WsServer::Peer> peer;
  std::optional<Client> client;
};

TEST_F(WebSocketTest, HandshakeCarriesTheEncodedTokenAndOnlyTheNeededHeaders) {
  open(ws_endpoints(server.url(), "a b+/\xC3\xA9"));
  EXPECT_TRUE(client->is_websocket());
  EXPECT_EQ(peer->target, "/?token=a%20b%2B%2F%C3%A9");
  EXPECT_EQ(peer->host, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_FALSE(peer->had_user_agent);
}

TEST_F(WebSocketTest, UnreachableSocketFallsBackAndAReachableOneNeverOpensTheWebSocket) {
  const std::string too_long(108, 'p');
  open(endpoints(too_long, "ws://localhost:" + std::to_string(server.port()) + "/", "t"));
  EXPECT_TRUE(client->is_websocket());
  EXPECT_EQ(peer->target, "/?token=t");
}

TEST_F(WebSocketTest, MessageKindsOfTheService) {
  open(ws_endpoints(server.url()));
  peer->ping();
  peer->write_binary("{}");
  peer->write_binary(R"({"jsonrpc":"2.0","method":"bin.event"})");
  EXPECT_EQ(run(rt, client->next_notification())->method, "bin.event");
  auto neither =
      logs.with_message("ipc: discarding frame that is neither a response to our request nor a notification");
  ASSERT_EQ(neither.size(), 1u);
  EXPECT_EQ(neither[0].field("id"), "null");
  EXPECT_FALSE(client->is_closed());

  peer->write_binary("\xFF");
  run(rt, client->wait_state_change());
  EXPECT_EQ(client->close_reason(),
            "daemon connection failed: unexpected: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST_F(WebSocketTest, CloseMessageOfTheServiceEndsTheConnection) {
  open(ws_endpoints(server.url()));
  auto waiting = runtime::spawn(rt, client->call_value("a", Value::empty_object()));
  peer->read_request("a");
  peer->close();
  EXPECT_EQ(error_text(join_task(rt, waiting)), "unexpected: daemon closed");
  EXPECT_EQ(client->close_reason(), "daemon closed");
}

// Calls that are still being sent when the service's Close arrives end with the close reason,
// not with the WebSocket client's own "the stream is closed" refusal of their send.
TEST_F(WebSocketTest, CallsSentAsTheServiceClosesEndWithTheCloseReason) {
  open(ws_endpoints(server.url()));
  std::vector<runtime::Task<std::expected<Value, ClientError>>> calls;
  for (int i = 0; i < 64; ++i) calls.push_back(runtime::spawn(rt, client->call_value("a", Value::empty_object())));
  peer->read_request("a");
  peer->close();
  for (auto& call : calls) EXPECT_EQ(error_text(join_task(rt, call)), "unexpected: daemon closed");
  EXPECT_EQ(client->close_reason(), "daemon closed");
}

// A service that resets the connection while a large message is being written: the write sees
// the failure first, and the close reason carries that failure, not the abort the WebSocket
// client reports to the read behind it.
TEST_F(WebSocketTest, ResetDuringALongWriteIsTheCloseReason) {
  open(ws_endpoints(server.url()));
  auto big = runtime::spawn(rt, client->call_value("big", Value::object({{"blob", std::string(16 << 20, 'x')}})));
  // Let the write fill the socket buffers, then reset: the peer closes with unread data.
  EXPECT_FALSE(peer->read_raw(4096).empty());
  ::linger hard{1, 0};
  ::setsockopt(beast::get_lowest_layer(peer->ws()).native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  peer->drop();
  auto failed = join_task(rt, big);
  ASSERT_FALSE(failed);
  run(rt, client->wait_state_change());
  const std::string reason = client->close_reason().value_or("<open>");
  EXPECT_TRUE(reason.starts_with("daemon connection failed: unexpected: ")) << reason;
  EXPECT_EQ(reason.find("Operation canceled"), std::string::npos) << reason;
  EXPECT_EQ(failed.error().display().find("Operation canceled"), std::string::npos) << failed.error().display();
}

TEST_F(WebSocketTest, ServiceDyingMidFrameIsAFailureOfTheConnection) {
  open(ws_endpoints(server.url()));
  auto waiting = runtime::spawn(rt, client->call_value("a", Value::empty_object()));
  peer->read_request("a");
  peer->write_raw(std::string("\x81\x0A{\"js", 6));  // a text frame of 10 bytes, 4 of them sent
  peer->drop();
  auto failed = join_task(rt, waiting);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display().rfind("unexpected: daemon connection failed: unexpected: ", 0), 0u)
      << failed.error().display();
}

TEST_F(WebSocketTest, GoodbyeSendsACloseWithoutStatusAndWaitsForTheService) {
  open(ws_endpoints(server.url()));
  auto shared = client->shared();
  // The last copy goes inside the runtime.
  run(rt, [](Client) -> boost::asio::awaitable<void> { co_return; }(std::move(*client)));
  client.reset();
  auto reason = peer->read_until_close();
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->code, websocket::close_code::none);
  EXPECT_TRUE(reason->reason.empty());
  run(rt, shared->wait_closed());
  EXPECT_EQ(shared->close_reason(), "daemon closed");
  EXPECT_TRUE(logs.with_message("ipc: the daemon didn't take the goodbye in time; closing without it").empty());
}

TEST_F(WebSocketTest, GoodbyeGivesUpAfterOneSecond) {
  open(ws_endpoints(server.url()));
  auto shared = client->shared();
  run(rt, [](Client) -> boost::asio::awaitable<void> { co_return; }(std::move(*client)));
  client.reset();
  // The Close frame arrives (2 header bytes and a 4-byte mask, no payload) and is not answered.
  const std::string raw = peer->read_raw(6);
  ASSERT_GE(raw.size(), 6u);
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x88);
  EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0x80);
  run(rt, clock.wait_for_sleepers(1));
  clock.advance(999ms);
  EXPECT_FALSE(shared->is_closed());
  clock.advance(1ms);
  run(rt, shared->wait_closed());
  EXPECT_EQ(shared->close_reason(), "connection closed");
  auto debug = logs.with_message("ipc: the daemon didn't take the goodbye in time; closing without it");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].level, platform::LogLevel::Debug);
}

TEST_F(WebSocketTest, DroppedOutsideTheRuntimeSendsNoClose) {
  open(ws_endpoints(server.url()));
  client.reset();  // on the test thread
  const std::string raw = peer->read_raw(1);
  EXPECT_TRUE(raw.empty());
}

TEST_F(WebSocketTest, RefusedUpgradeIsUnexpected) {
  auto pending = runtime::spawn(rt, connect(ws_endpoints(server.url(), "wrong")));
  EXPECT_EQ(server.accept(/*refuse=*/true), nullptr);
  auto refused = join_task(rt, pending);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::Unexpected);
}

TEST_F(WebSocketTest, TokenGoesToNoOtherHost) {
  struct Case {
    ClientEndpoints to;
    std::string error;
  } cases[] = {
      {ws_endpoints("ws://192.0.2.7:9/", "secret"),
       "unexpected: refusing to send the discovery token to a WebSocket host that is not loopback (127.0.0.1, "
       "[::1] or localhost)"},
      {ws_endpoints("ws://127.0.0.1.example.com:9/", "secret"),
       "unexpected: refusing to send the discovery token to a WebSocket host that is not loopback (127.0.0.1, "
       "[::1] or localhost)"},
      {ws_endpoints("wss://127.0.0.1:9/", "secret"), "unexpected: URL error: URL scheme not supported"},
      {endpoints("/nonexistent/plexo.sock"), "unexpected: no transport available in ClientEndpoints"},
      {endpoints(std::nullopt), "unexpected: no transport available in ClientEndpoints"},
  };
  for (const auto& c : cases) {
    auto r = run(rt, connect(c.to));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
}

// The token goes to each spelling of this machine: the IPv4 and IPv6 loopback addresses and
// localhost (resolved, and connected only on loopback addresses).
TEST_F(WebSocketTest, TokenReachesEveryLoopbackSpelling) {
  WsServer v6("::1");
  struct Case {
    WsServer& on;
    std::string url;
  } cases[] = {
      {server, server.url()},
      {v6, v6.url()},
      {server, "ws://localhost:" + std::to_string(server.port()) + "/"},
      {server, "ws://LOCALHOST:" + std::to_string(server.port()) + "/?v=1"},
  };
  for (auto& c : cases) {
    auto pending = runtime::spawn(rt, connect(ws_endpoints(c.url, "s3cret")));
    auto accepted = c.on.accept();
    auto connected = join_task(rt, pending);
    ASSERT_TRUE(connected) << c.url << ": " << connected.error().display();
    EXPECT_NE(accepted->target.find("token=s3cret"), std::string::npos) << c.url << " " << accepted->target;
  }
}

TEST_F(WebSocketTest, ConnectsAgainAfterTheServiceComesBack) {
  open(ws_endpoints(server.url(), "t"));
  peer.reset();  // the service goes away without a Close
  run(rt, client->wait_state_change());
  EXPECT_EQ(client->close_reason().value_or("").rfind("daemon connection failed: unexpected: ", 0), 0u);

  WsServer restarted;  // on a new port, as a restarted service publishes
  auto pending = runtime::spawn(rt, connect(ws_endpoints(restarted.url(), "t")));
  auto again = restarted.accept();
  auto second = join_task(rt, pending);
  ASSERT_TRUE(second);
  auto call = runtime::spawn(rt, second->call_value("system.version", Value::empty_object()));
  EXPECT_EQ(again->read_request("system.version"), 1);
  again->answer(1, "true");
  EXPECT_EQ(*join_task(rt, call), Value(true));
}

}  // namespace
}  // namespace scrivanta::ipc_client
