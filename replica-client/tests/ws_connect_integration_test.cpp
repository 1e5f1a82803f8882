// The cloud WebSocket connect against the loopback Parcelon stand-in: the URL builder, how every
// refused handshake is sorted, the one refresh after an invalid_token 401, the bearer checks
// that keep a token off the wire, the bound on a silent peer, and frames both ways once open.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/replica_client/ws_connect.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/cloud_journal.hpp"
#include "scrivanta/testing/cloud_stub.hpp"

namespace scrivanta::replica_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = WsConnectError::Kind;

// Hands out fixed answers and counts the calls. The counters are atomic because a connect may run
// on a worker thread while the test reads them; the two answers are plain members, so a test sets
// them only while no connect is under way.
class ScriptedCredentials final : public CredentialSource {
 public:
  Bearer answer{BearerKind::Token, "token-1"};
  RefreshOutcome refresh_answer = RefreshOutcome::Refreshed;
  std::atomic<int> bearer_calls{0};
  std::atomic<int> refresh_calls{0};

  asio::awaitable<Bearer> bearer() override {
    ++bearer_calls;
    co_return answer;
  }
  asio::awaitable<RefreshOutcome> refresh() override {
    ++refresh_calls;
    co_return refresh_answer;
  }
};

TEST(WsUrl, TurnsABaseIntoAWebSocketUrl) {
  struct Case {
    std::string_view base, path, expected;
  };
  const Case cases[] = {
      {"https://workers.example.com/", "/replica/ws", "wss://workers.example.com/replica/ws"},
      {"https://workers.example.com:8443/", "/replica/ws", "wss://workers.example.com:8443/replica/ws"},
      {"http://127.0.0.1:5173", "/api/v2/notifications/ws", "ws://127.0.0.1:5173/api/v2/notifications/ws"},
      {"http://127.0.0.1:5173//", "/x", "ws://127.0.0.1:5173/x"},
      {"https://a.example/base", "/x", "wss://a.example/base/x"},
      {"///", "/x", "/x"},
      {"https://a.example/via/https://b.example", "/x", "wss://a.example/via/wss://b.example/x"},
      {"https://a.example/via/http://b.example", "/x", "wss://a.example/via/ws://b.example/x"},
      {"ftp://a.example/", "/x", "ftp://a.example/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ws_url(c.base, c.path), c.expected) << c.base;
}

TEST(InvalidToken, ReadsEveryChallengeValue) {
  struct Case {
    std::vector<std::string> values;
    bool expected;
  };
  // One matching value among several is enough, in any letter case, with or without quotes, and
  // with a tab after the scheme. A value holding a control byte or a byte above ASCII counts as no
  // match, although the error text in it is complete.
  const Case cases[] = {
      {{}, false},
      {{"Bearer"}, false},
      {{R"(Bearer error="invalid_token")"}, true},
      {{R"(Bearer error="INVALID_Token")"}, true},
      {{"Basic realm=x", R"(Bearer error="invalid_token")"}, true},
      {{"Bearer error=\"invalid_token\"\x01"}, false},
      {{"Bearer error=\"invalid_token\"\xc3\xa9"}, false},
      {{"Bearer\terror=invalid_token"}, true},
      {{R"(Bearer error="insufficient_scope")"}, false},
  };
  for (const auto& c : cases) {
    boost::beast::http::fields answer;
    // insert adds a further field of the same name where set would replace the earlier one; the
    // Basic and Bearer case needs both to be present.
    for (const auto& v : c.values) answer.insert(boost::beast::http::field::www_authenticate, v);
    // The case without values has no front(), so the failure message names it separately.
    EXPECT_EQ(is_invalid_token(answer), c.expected) << (c.values.empty() ? "<none>" : c.values.front());
  }
}

class WsConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A fatal failure in SetUp keeps the test body from running, so the tests use stub_ without
    // checking it again.
    stub_ = testing::CloudStub::start(&why);
    ASSERT_TRUE(stub_) << why;
    // This matches the default answer of ScriptedCredentials, so a connect is let in unless the
    // test scripts a refusal or changes the token.
    ASSERT_TRUE(stub_->set_state(R"({"access": ["token-1"]})"));
  }

  std::string url(std::string_view path = "/replica/ws") const { return ws_url(stub_->http_base(), path); }

  // Blocks until the connect has ended and strips the outer layer of block_on, so that a test sees
  // only the socket or the connect's own error.
  std::expected<WebSocket, WsConnectError> connect(std::string target, ConnectOptions options = {}) {
    auto done = rt_.block_on(connect_websocket(std::move(target), credentials_, options));
    if (!done) return std::unexpected(WsConnectError::other("the connect did not finish"));
    return std::move(*done);
  }

  std::size_t upgrades() const {
    std::size_t n = 0;
    for (const auto& e : testing::read_journal(*stub_)) n += e.path == "/replica/ws" ? 1 : 0;
    return n;
  }

  protocol::json::Value peers() const {
    auto parsed = protocol::json::parse(stub_->ws_peers());
    // EXPECT rather than ASSERT, since ASSERT returns without a value and can't be used in a
    // function that returns one. A failed parse is recorded and the caller goes on with a default
    // Value.
    EXPECT_TRUE(parsed.has_value());
    return parsed ? std::move(*parsed) : protocol::json::Value();
  }

  // The wait is bounded on the real clock, so a frame that never arrives fails the test instead of
  // hanging it.
  std::optional<WsFrame> next(runtime::Receiver<WsFrame>& frames) {
    auto got = rt_.block_on(runtime::timeout(runtime::steady_clock(), 30s, frames.receive()));
    // The layers are checked from the outside in, because each dereference is valid only after the
    // check before it: block_on finished, the timeout did not strike, and the receive gave a
    // frame.
    if (!got || !*got || !**got) return std::nullopt;
    return std::move(***got);
  }

  std::unique_ptr<testing::CloudStub> stub_;
  ScriptedCredentials credentials_;
  // Declared last and so destroyed first: the runtime goes while the credentials and the stub,
  // which its tasks may still use, are alive.
  runtime::Runtime rt_{{.worker_threads = 2}};
};

TEST_F(WsConnect, SortsEveryRefusedHandshake) {
  struct Case {
    std::string_view name;
    std::string script;  // answers of the upgrade request
    RefreshOutcome refresh;
    WsConnectError expected;
    int refreshes;
  };
  // Only a 401 whose challenge says invalid_token may cost a refresh, and then exactly one. A
  // refresh that succeeds and one without a verdict both still end as http(401); only SignedOut
  // turns the result into NotSignedIn, with status 0 in place of 401. A 401 without that challenge
  // is Refused, and a 404 has a kind of its own.
  const Case cases[] = {
      {"404", R"([{"status": 404}])", RefreshOutcome::Refreshed, {Kind::RouteMissing, 404, {}}, 0},
      {"426", R"([{"status": 426}])", RefreshOutcome::Refreshed, WsConnectError::http(426), 0},
      {"500", R"([{"status": 500}])", RefreshOutcome::Refreshed, WsConnectError::http(500), 0},
      {"401 scheme only",
       R"([{"status": 401, "headers": [["WWW-Authenticate", "Bearer"]]}])",
       RefreshOutcome::Refreshed,
       {Kind::Refused, 401, {}},
       0},
      {"401 without challenge", R"([{"status": 401}])", RefreshOutcome::Refreshed, {Kind::Refused, 401, {}}, 0},
      {"401 invalid_token, refreshed",
       R"([{"status": 401, "headers": [["WWW-Authenticate", "Bearer error=\"INVALID_TOKEN\""]]}])",
       RefreshOutcome::Refreshed, WsConnectError::http(401), 1},
      {"401 invalid_token, no verdict",
       R"([{"status": 401, "headers": [["WWW-Authenticate", "Bearer error=\"invalid_token\""]]}])",
       RefreshOutcome::NoVerdict, WsConnectError::http(401), 1},
      {"401 invalid_token, signed out",
       R"([{"status": 401, "headers": [["WWW-Authenticate", "Bearer error=\"invalid_token\""]]}])",
       RefreshOutcome::SignedOut,
       {Kind::NotSignedIn, 0, {}},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(stub_->script("GET", "/replica/ws", c.script));
    credentials_.refresh_answer = c.refresh;
    // All cases share one credentials object, so the count has to start again from zero for each.
    credentials_.refresh_calls = 0;
    auto connected = connect(url());
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), c.expected) << connected.error().display();
    EXPECT_EQ(credentials_.refresh_calls.load(), c.refreshes);
  }
  // The bearer went out on every attempt, and nothing else the handshake does not need.
  for (const auto& e : testing::read_journal(*stub_)) {
    EXPECT_EQ(e.header("Authorization"), "Bearer token-1");
    EXPECT_EQ(e.header("User-Agent"), "<none>");
    EXPECT_EQ(e.header("Origin"), "<none>");
    EXPECT_EQ(e.header("Sec-WebSocket-Protocol"), "<none>");
  }
}

TEST_F(WsConnect, KeepsTheBearerOffTheWireWhenItMayNotGo) {
  struct Case {
    std::string_view name;
    CredentialSource::Bearer bearer;
    std::string target;
    WsConnectError expected;
  };
  const Case cases[] = {
      {"signed out", {CredentialSource::BearerKind::NotStored, {}}, url(), {Kind::NotSignedIn, 0, {}}},
      {"unreadable", {CredentialSource::BearerKind::Unreadable, {}}, url(), {Kind::Credential, 0, {}}},
      {"line feed",
       {CredentialSource::BearerKind::Token, "tok\nen"},
       url(),
       WsConnectError::other("bearer is not a valid header value")},
      {"DEL",
       {CredentialSource::BearerKind::Token, "tok\x7f"},
       url(),
       WsConnectError::other("bearer is not a valid header value")},
      {"plain ws to another host",
       {CredentialSource::BearerKind::Token, "token-1"},
       "ws://example.com/replica/ws",
       WsConnectError::other("refusing to send the bearer over plain ws:// to a host that is not loopback")},
      {"plain ws to another address",
       {CredentialSource::BearerKind::Token, "token-1"},
       "ws://10.0.0.1/replica/ws",
       WsConnectError::other("refusing to send the bearer over plain ws:// to a host that is not loopback")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    credentials_.answer = c.bearer;
    auto connected = connect(c.target);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), c.expected) << connected.error().display();
  }
  // Read once after all the cases: a single request from any of the four aimed at the stub would
  // show up here. The two foreign targets never reach its journal and are judged by their error
  // alone.
  EXPECT_EQ(upgrades(), 0u);
  EXPECT_EQ(credentials_.refresh_calls.load(), 0);
}

TEST_F(WsConnect, AnUnusableTargetIsOther) {
  // An unsupported scheme, a text that is no URL, and a loopback port where no listener is
  // expected. Only the kind and the presence of a text are checked, as the wording of a system
  // error can differ between platforms.
  const std::string targets[] = {"ftp://127.0.0.1/x", "not a url", "ws://127.0.0.1:1/replica/ws"};
  for (const auto& target : targets) {
    auto connected = connect(target);
    ASSERT_FALSE(connected) << target;
    EXPECT_EQ(connected.error().kind, Kind::Other) << target;
    EXPECT_FALSE(connected.error().text.empty()) << target;
  }
}

TEST_F(WsConnect, ATabOrHighBytesInTheTokenAreSent) {
  // The counterpart of the line feed and DEL cases: these bytes are allowed in a header value. The
  // scripted 403 shows that the request went out, since a token rejected locally would give an
  // Other error and no journal entry.
  credentials_.answer = {CredentialSource::BearerKind::Token, "tok\ten\xc3\xa9"};
  ASSERT_TRUE(stub_->script("GET", "/replica/ws", R"([{"status": 403}])"));
  auto connected = connect(url());
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error(), WsConnectError::http(403));
  EXPECT_EQ(upgrades(), 1u);
}

TEST_F(WsConnect, ASilentPeerIsGivenUpAfterTheLimit) {
  // Accepts the connection (the kernel does, from the backlog) and never answers the handshake.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one; getsockname reads it back below for
  // the target URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof(address);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string target = "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/replica/ws";

  // The connect measures its limit on this clock, so no real 30 seconds pass. It is given only the
  // address, so the clock has to outlive the task.
  runtime::ManualClock clock;
  auto task = runtime::spawn(rt_.executor(), connect_websocket(target, credentials_, {.clock = &clock}));
  // The connect must have its timer set before the clock moves. Were the clock advanced earlier,
  // the limit would be counted from the later time and 29 s + 1 s would not reach it.
  auto asleep = rt_.block_on(runtime::timeout(runtime::steady_clock(), 30s, clock.wait_for_sleepers(1)));
  ASSERT_TRUE(asleep && *asleep);
  clock.advance(29s);
  // At 29 s the limit has not passed; the next second brings the total to exactly 30 s and must
  // end the task.
  EXPECT_FALSE(task.is_finished());
  clock.advance(1s);
  auto done = rt_.block_on(runtime::timeout(runtime::steady_clock(), 30s, task.join()));
  ::close(listener);
  // Three layers lie around the connect's own result: block_on, the timeout and the join. The
  // fourth dereference below reaches the result itself, which must be the error.
  ASSERT_TRUE(done && *done && **done);
  ASSERT_FALSE(***done);
  EXPECT_EQ((***done).error(), WsConnectError::other("connect, TLS and handshake didn't finish within 30 s"));
}

TEST_F(WsConnect, FramesGoBothWaysOnceOpen) {
  auto socket = connect(url());
  ASSERT_TRUE(socket) << socket.error().display();
  auto frames = socket->frames();
  ASSERT_TRUE(stub_->ws_send(R"([{"text": "{\"type\": \"x\"}"}, {"binary": "AAEC"}, {"ping": "p1"}])"));
  // The binary data is built with an explicit length, because a string made from the bare literal
  // would end at its leading zero byte and be empty. The order matters too: the loop expects the
  // frames as they were sent.
  const std::pair<WsFrame::Kind, std::string> expected[] = {
      {WsFrame::Kind::Text, R"({"type": "x"})"},
      {WsFrame::Kind::Binary, std::string("\x00\x01\x02", 3)},
      {WsFrame::Kind::Ping, "p1"},
  };
  for (const auto& [kind, data] : expected) {
    auto frame = next(frames);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, kind);
    EXPECT_EQ(frame->data, data);
  }
  auto sent = rt_.block_on(socket->send_text("ping"));
  ASSERT_TRUE(sent && *sent);
  // Waiting for this answer also orders the check below: once it is here, the stub has read the
  // text ping, and the journal of its peers can be compared.
  auto pong = next(frames);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, WsFrame::Kind::Text);
  EXPECT_EQ(pong->data, "pong");
  // The stub saw the pong of its ping (same payload) and the text ping.
  const auto all = peers();
  ASSERT_TRUE(all.as_array() && all.as_array()->size() == 1u);
  const auto& received = (*all.as_array())[0]["received"];
  ASSERT_TRUE(received.as_array());
  std::vector<std::string> seen;
  for (const auto& r : *received.as_array()) {
    // An entry is a pair of kind and payload, joined here so that ["pong", "p1"] reads "pong:p1".
    seen.push_back(*(*r.as_array())[0].as_string() + ":" + *(*r.as_array())[1].as_string());
  }
  // The test sends no pong itself, so the first entry shows that the socket answers a ping on its
  // own and returns the same payload.
  EXPECT_EQ(seen, (std::vector<std::string>{"pong:p1", "text:ping"}));

  ASSERT_TRUE(stub_->ws_send(R"([{"close": true}])"));
  auto closed = next(frames);
  ASSERT_TRUE(closed);
  // A close by the peer arrives as a last frame of kind Closed, apart from Failed, which stands
  // for a broken read.
  EXPECT_EQ(closed->kind, WsFrame::Kind::Closed) << closed->data;
}

TEST_F(WsConnect, AMessageOverTheLimitFailsTheRead) {
  auto socket = connect(url(), {.message_limit = 64});
  ASSERT_TRUE(socket) << socket.error().display();
  auto frames = socket->frames();
  // 65 bytes against a limit of 64, the smallest message that is over it.
  ASSERT_TRUE(stub_->ws_send(R"([{"text": ")" + std::string(65, 'a') + R"("}])"));
  auto frame = next(frames);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, WsFrame::Kind::Failed);
}

TEST_F(WsConnect, ConnectsOverTlsWithTheGivenTrustAnchors) {
  auto socket = connect(ws_url(stub_->https_base(), "/replica/ws"), {.ca_file = stub_->ca_file()});
  ASSERT_TRUE(socket) << socket.error().display();
  auto frames = socket->frames();
  ASSERT_TRUE(stub_->ws_send(R"([{"text": "hello"}])"));
  auto frame = next(frames);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->data, "hello");
  // Without them the stub's certificate is not trusted.
  auto untrusted = connect(ws_url(stub_->https_base(), "/replica/ws"));
  // Same stub and path as the connect that succeeded above, with only ca_file left out, so the
  // difference lies in the trust anchors. No HTTP answer was received, hence the kind Other.
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, Kind::Other);
}

}  // namespace
}  // namespace scrivanta::replica_client
