// Routing of inbound frames, over both transports, against a scripted service.
#include "client_fixture.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_client {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using json::Value;

// The transport a test case runs on. It is the test parameter, so each test below runs once per
// value against the same expected frames and results.
enum class Link { UnixSocket, WebSocket };

// Joins a client to a scripted peer: a test starts calls as tasks, reads the requests at the peer,
// writes back frames of its choice, then joins the tasks. Members are destroyed in reverse order,
// so the client goes before the peer, server, runtime and clock it works with; keep it declared
// last.
class RoutingTest : public ::testing::TestWithParam<Link> {
 protected:
  void SetUp() override {
    // The socket pair is connected from the start, so the client is simply built over one end. The
    // WebSocket branch goes through the real connect.
    if (GetParam() == Link::UnixSocket) {
      auto pair = socket_pair();
      client.emplace(client_over(rt, pair.client, {.clock = &clock}));
      peer = std::move(pair.peer);
    } else {
      ClientEndpoints endpoints;
      endpoints.ws_url = server.url();
      endpoints.token = "tok";
      // Connecting has to overlap with the accept on the next line, so it runs as a task and is
      // joined only after the server has taken the connection.
      auto pending = runtime::spawn(rt, connect(endpoints, {.clock = &clock}));
      peer = server.accept();
      auto connected = join_task(rt, pending);
      ASSERT_TRUE(connected) << connected.error().display();
      client.emplace(std::move(*connected));
    }
  }
  void TearDown() override { client.reset(); }

  // Starts the call and returns without waiting, which leaves the test thread free to read the
  // request and play the service. The result is collected with join.
  runtime::Task<std::expected<Value, ClientError>> call(std::string method, Value params = Value::empty_object()) {
    return runtime::spawn(rt, client->call_value(std::move(method), std::move(params)));
  }
  std::expected<Value, ClientError> join(runtime::Task<std::expected<Value, ClientError>>& task) {
    return join_task(rt, task);
  }
  // Waits for the next notification; nullopt means the stream has ended. The tests write a
  // notification or close the peer first, since otherwise this would go on waiting.
  std::optional<Notification> next() { return run(rt, client->next_notification()); }

  LogCapture logs;
  // Moves only when a test advances it, so in tests that never do, no call can run into its time
  // limit however slow the machine is.
  runtime::ManualClock clock;
  runtime::Runtime rt{{.worker_threads = 3}};
  WsServer server;
  std::unique_ptr<PeerLink> peer;
  std::optional<Client> client;
};

TEST_P(RoutingTest, RequestsAreNumberedFromOneAndWrittenCompactly) {
  auto first = call("alpha", Value::object({{"x", 1}}));
  // Compared as text, not as parsed JSON, so member order and the absence of spaces are checked
  // too. Id 1 also shows that connecting uses up no id.
  EXPECT_EQ(peer->read_message(), R"({"jsonrpc":"2.0","id":1,"method":"alpha","params":{"x":1}})");
  peer->answer(1, R"({"ok":true})");
  auto result = join(first);
  ASSERT_TRUE(result) << error_text(result);
  EXPECT_EQ(*result, Value::object({{"ok", true}}));
  auto second = call("beta");
  EXPECT_EQ(peer->read_request("beta"), 2);
  peer->answer(2, "[]");
  EXPECT_EQ(*join(second), Value(json::Array{}));
}

TEST_P(RoutingTest, AnswersOutOfOrderUnknownIdsAndInterleavedNotifications) {
  auto a = call("alpha");
  auto b = call("beta");
  auto c = call("gamma");
  // The three calls are separate tasks on several worker threads, so beta may well be written
  // first and get id 1. The ids are therefore taken from the requests, keyed by method.
  std::map<std::string, std::int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto request = json::parse(peer->read_message());
    ASSERT_TRUE(request);
    ids[*(*request)["method"].as_string()] = *(*request)["id"].as_i64();
  }
  peer->write_message(
      R"({"jsonrpc":"2.0","method":"preferences.event","params":{"theme":"dark"},"subscription":"s-1"})");
  // Only three ids have been given out, so 999 belongs to no call. It must be logged and must not
  // disturb the answers that follow.
  peer->answer(999, R"("stray")");
  peer->answer(ids["gamma"], R"("third")");
  // The subscription is a number here, not a string, and params is missing: the notification is
  // still delivered, with no subscription and null params.
  peer->write_message(R"({"jsonrpc":"2.0","method":"devices.known.event","subscription":7})");
  peer->write_message(R"({"jsonrpc":"2.0","id":)" + std::to_string(ids["alpha"]) +
                      R"(,"error":{"code":-32601,"message":"method not found","data":null}})");
  // A null id beside a method does not make this a response; it is delivered as a notification.
  peer->write_message(R"({"jsonrpc":"2.0","id":null,"method":"focus.event","params":[1]})");
  peer->answer(ids["beta"], R"({"n":2})");

  EXPECT_EQ(*join(c), Value("third"));
  auto alpha = join(a);
  ASSERT_FALSE(alpha);
  EXPECT_EQ(alpha.error().kind(), ClientError::Kind::Daemon);
  EXPECT_EQ(alpha.error().display(), "daemon returned error: -32601 method not found");
  EXPECT_EQ(*join(b), Value::object({{"n", 2}}));

  // The notifications arrived between the answers and were queued while the calls were joined;
  // they come out in the order written.
  auto n1 = next();
  ASSERT_TRUE(n1);
  EXPECT_EQ(n1->method, "preferences.event");
  EXPECT_EQ(n1->subscription, "s-1");
  EXPECT_EQ(n1->params, Value::object({{"theme", "dark"}}));
  auto n2 = next();
  ASSERT_TRUE(n2);
  EXPECT_EQ(n2->method, "devices.known.event");
  EXPECT_EQ(n2->subscription, std::nullopt);
  EXPECT_TRUE(n2->params.is_null());
  auto n3 = next();
  ASSERT_TRUE(n3);
  EXPECT_EQ(n3->method, "focus.event");
  EXPECT_EQ(n3->params, Value::array({1}));

  auto stray = logs.with_message("ipc: discarding response nobody is waiting for (timed-out call?)");
  ASSERT_EQ(stray.size(), 1u);
  EXPECT_EQ(stray[0].field("id"), "999");
  EXPECT_EQ(stray[0].level, platform::LogLevel::Warn);
}

TEST_P(RoutingTest, UnusableFramesAreLoggedAndDropped) {
  auto waiting = call("alpha");
  const auto id = peer->read_request("alpha");
  // A frame with an integer id is taken as a response, and its shape is checked before its id is
  // looked up: 50 to 52 match no call, yet are reported as malformed. The ids "7", 7.0 and
  // 9223372036854775808, one above the largest signed 64-bit value, do not count as integer ids.
  // An id_field of "<absent>" turns off the id comparison, so the message alone has to match.
  struct Case {
    std::string frame;
    std::string message;
    std::string id_field;
  } cases[] = {
      {"not json", "ipc: discarding unparseable inbound frame", "<absent>"},
      {"", "ipc: discarding unparseable inbound frame", "<absent>"},
      {"{}", "ipc: discarding frame that is neither a response to our request nor a notification", "null"},
      {"[1]", "ipc: discarding frame that is neither a response to our request nor a notification", "null"},
      {R"({"jsonrpc":"2.0","id":"7","result":1})",
       "ipc: discarding frame that is neither a response to our request nor a notification", R"("7")"},
      {R"({"jsonrpc":"2.0","id":7.0,"result":1})",
       "ipc: discarding frame that is neither a response to our request nor a notification", "7.0"},
      {R"({"jsonrpc":"2.0","id":9223372036854775808,"result":1})",
       "ipc: discarding frame that is neither a response to our request nor a notification", "9223372036854775808"},
      {R"({"jsonrpc":"2.0","result":1})",
       "ipc: discarding frame that is neither a response to our request nor a notification", "null"},
      {R"({"method":"x.event"})", "ipc: discarding malformed notification", "<absent>"},
      {R"({"jsonrpc":"2.0","id":50,"result":null})", "ipc: discarding malformed response frame", "50"},
      {R"({"jsonrpc":"2.0","id":51})", "ipc: discarding malformed response frame", "51"},
      {R"({"id":52,"result":1})", "ipc: discarding malformed response frame", "52"},
  };
  for (const auto& c : cases) peer->write_message(c.frame);
  // Frames are handled in order: once this notification arrives, every case above was seen.
  peer->write_message(R"({"jsonrpc":"2.0","method":"sync.event"})");
  ASSERT_EQ(next()->method, "sync.event");
  for (const auto& c : cases) {
    auto events = logs.with_message(c.message);
    const bool found = std::any_of(events.begin(), events.end(), [&](const LoggedEvent& e) {
      return e.field("id") == c.id_field || c.id_field == "<absent>";
    });
    EXPECT_TRUE(found) << c.frame;
  }
  EXPECT_EQ(logs.with_message("ipc: discarding unparseable inbound frame").size(), 2u);
  // Ids 50, 51 and 52. The first logged is 50, whose null result counts as no result at all, hence
  // the error text checked next.
  EXPECT_EQ(logs.with_message("ipc: discarding malformed response frame").size(), 3u);
  EXPECT_NE(logs.with_message("ipc: discarding malformed response frame")[0].field("error").find(
                "carries neither `result` nor `error`; exactly one is required"),
            std::string::npos);

  // The call was untouched by all of it; a malformed answer under its own id ends it.
  EXPECT_FALSE(waiting.is_finished());
  // Carries both result and error, which breaks the rule of exactly one. The waiting call gets the
  // same text as on a closed connection, although the connection stays open.
  peer->write_message(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                      R"(,"result":1,"error":{"code":1,"message":"m"}})");
  auto ended = join(waiting);
  EXPECT_EQ(error_text(ended), "unexpected: daemon closed");
  EXPECT_FALSE(client->is_closed());
}

TEST_P(RoutingTest, CallTimesOutAtItsBoundAndTheLateAnswerIsDropped) {
  auto slow = call("device.drafts.list");
  const auto id = peer->read_request("device.drafts.list");
  // Having read the request does not prove that the call's timer is set. Advancing before it
  // sleeps could start its 375 s from the later time, and the last 1 ms would then not reach the
  // bound.
  run(rt, clock.wait_for_sleepers(1));
  // Stops at 374.999 s, where the call must still be pending; the 1 ms further down reaches 375 s
  // exactly.
  clock.advance(375s - 1ms);
  EXPECT_FALSE(slow.is_finished());
  clock.advance(1ms);
  EXPECT_EQ(error_text(join(slow)), "unexpected: call timed out");
  auto warned = logs.with_message("ipc: call timed out; a late response will be dropped");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("method"), "device.drafts.list");
  EXPECT_EQ(warned[0].field("id"), std::to_string(id));

  peer->answer(id, "1");
  // Frames are handled in order, so once this notification arrives the late answer before it has
  // been dropped and logged.
  peer->write_message(R"({"jsonrpc":"2.0","method":"sync.event"})");
  ASSERT_TRUE(next());
  auto late = logs.with_message("ipc: discarding response nobody is waiting for (timed-out call?)");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].field("id"), std::to_string(id));
}

TEST_P(RoutingTest, HandshakeReadsTheAnswerAndTurnsAVersionRefusalIntoIncompatible) {
  auto hello = runtime::spawn(rt, client->handshake(protocol::ClientKind::plexo_ui, "1.0.1", std::nullopt));
  auto request = json::parse(peer->read_message());
  ASSERT_TRUE(request);
  // A missing build id is sent as an explicit null, not left out.
  EXPECT_EQ((*request)["params"],
            Value::object({{"client_kind", "plexo-ui"}, {"client_version", "1.0.1"}, {"build_id", nullptr}}));
  peer->answer(*(*request)["id"].as_i64(),
               R"({"daemon_version":"2.0.0","supported_client_range":{"min":"1.0.0","max":"2.9.9"},)"
               R"("session_token":"cvvsohgxdx-yqcwym","build_id":"abc","channel":"beta"})");
  auto answer = join_task(rt, hello);
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer->daemon_version, "2.0.0");
  EXPECT_EQ(answer->channel, UpdateChannel::beta);

  auto refused = runtime::spawn(rt, client->handshake(protocol::ClientKind::plexoctl, "1.0.1", "b1"));
  auto second = json::parse(peer->read_message());
  EXPECT_EQ((*second)["params"]["build_id"], Value("b1"));
  // Code -32001 becomes the incompatible-version error. The range in the message text is not read
  // out of it, so the display shows ?..=? in place of 3.0.0..=3.9.9.
  peer->write_message(R"({"jsonrpc":"2.0","id":)" + std::to_string(*(*second)["id"].as_i64()) +
                      R"(,"error":{"code":-32001,"message":"supports 3.0.0..=3.9.9"}})");
  auto r = join_task(rt, refused);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "client version 1.0.1 is incompatible with daemon (supports ?..=?); restart Plexo to apply update");

  auto other = runtime::spawn(rt, client->handshake(protocol::ClientKind::plexoctl, "1.0.1", "b1"));
  auto third = json::parse(peer->read_message());
  // A success answer without supported_client_range, among other members: the call succeeds, but
  // its result cannot be read as a handshake answer, so the error kind is Json, not Daemon.
  peer->write_message(R"({"jsonrpc":"2.0","id":)" + std::to_string(*(*third)["id"].as_i64()) +
                      R"(,"result":{"daemon_version":"2.0.0","session_token":"s"}})");
  auto bad = join_task(rt, other);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ClientError::Kind::Json);
}

TEST_P(RoutingTest, ServiceClosingFailsWaitingAndLaterCallsAndEndsNotifications) {
  auto one = call("a");
  auto two = call("b");
  auto three = call("c");
  // Reading all three requests first makes sure each call is sent and waiting when the peer
  // closes. Their order does not matter here.
  for (int i = 0; i < 3; ++i) peer->read_message();
  peer->write_message(R"({"jsonrpc":"2.0","method":"queued.event"})");
  peer->close();
  for (auto* task : {&one, &two, &three}) EXPECT_EQ(error_text(join(*task)), "unexpected: daemon closed");
  run(rt, client->wait_state_change());
  EXPECT_EQ(client->close_reason(), "daemon closed");
  auto late = call("d");
  EXPECT_EQ(error_text(join(late)), "unexpected: daemon closed");
  // What was queued before the end is still delivered, then the stream ends.
  auto queued = next();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->method, "queued.event");
  EXPECT_FALSE(next());
  run(rt, client->wait_state_change());  // at once when already closed
}

// Both this naming and SetUp treat every value other than UnixSocket as WebSocket. A further Link
// value needs its own branch and name, as GoogleTest rejects duplicate names.
INSTANTIATE_TEST_SUITE_P(Transports, RoutingTest, ::testing::Values(Link::UnixSocket, Link::WebSocket),
                         [](const auto& info) { return info.param == Link::UnixSocket ? "Unix" : "WebSocket"; });

}  // namespace
}  // namespace scrivanta::ipc_client
