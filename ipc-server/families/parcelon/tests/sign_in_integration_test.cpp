// The sign-in service in process against the real keyring and the cloud stand-in, on a clock the
// test moves: the browser road through the loopback listener, the races the epochs decide, a
// keyring that answers late, a grant that expires, the listener's answers to bad connections
// and its bound on idle ones, and the session methods.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "scrivanta/testing/connection_flood.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "sign_in_fixture.hpp"

namespace scrivanta::ipc_server::parcelon {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

std::uint16_t port_of(const std::string& authorization_url) {
  const std::string redirect = query_member(authorization_url, "redirect_uri");
  const std::string prefix = "http://127.0.0.1:";
  EXPECT_TRUE(redirect.starts_with(prefix)) << redirect;
  return static_cast<std::uint16_t>(std::stoi(redirect.substr(prefix.size())));
}

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool port_open(std::uint16_t port) {
  const int fd = connect_to(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string read_to_end(int fd) {
  std::string got;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    got.append(chunk, static_cast<std::size_t>(n));
  }
  return got;
}

std::string raw_exchange(std::uint16_t port, std::string_view request) {
  const int fd = connect_to(port);
  if (fd < 0) return "<no connection>";
  send_all(fd, request);
  ::shutdown(fd, SHUT_WR);
  std::string got = read_to_end(fd);
  ::close(fd);
  return got;
}

std::string plain_answer(std::string_view status_line, std::string_view body) {
  return std::string(status_line) + "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + std::string(body);
}
std::string html_answer(std::string_view status_line, std::string_view body) {
  return std::string(status_line) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + std::string(body);
}

std::optional<std::string> first_access_token(const json::Value& state) {
  const auto* issued = state["access"].as_array();
  if (!issued || issued->empty() || !(*issued)[0].as_string()) return std::nullopt;
  return *(*issued)[0].as_string();
}

using Browser = SignInTest;

TEST_F(Browser, LoopbackRoadStoresTheSessionAndSignOutUndoesIt) {
  const std::string url = start_sign_in();
  EXPECT_EQ(query_member(url, "redirect_uri").substr(0, 17), "http://127.0.0.1:");
  const BrowserAnswer page = browse(url);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, kSuccessPage);
  EXPECT_EQ(page.header("Cache-Control"), "no-store");

  auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->state, AuthEventState::signed_in);
  EXPECT_FALSE(event->message);

  const auto entries = journal(*stub_);
  ASSERT_EQ(parcelon_client::testing_support::count(entries, "POST", "/api/v1/auth/token"), 1u);
  for (const auto& e : entries) {
    if (e.path == "/api/v1/auth/token") {
      EXPECT_EQ(e.pkce, "ok");
      EXPECT_EQ(e.verifier_s256, query_member(url, "code_challenge"));
    }
  }
  const auto bearer = first_access_token(stub_state());
  ASSERT_TRUE(bearer);
  EXPECT_EQ(keyring_entry("parcelon-bearer"), bearer);
  EXPECT_TRUE(keyring_entry("parcelon-refresh").has_value());
  EXPECT_EQ(answer_text(call("parcelon.auth.status")), R"(ok {"session_kept":"keychain","signed_in":true})");

  EXPECT_EQ(answer_text(call("parcelon.auth.signOut")), "ok {}");
  bool saw_signed_out = false;
  while (auto next = next_event()) {
    EXPECT_EQ(next->state, AuthEventState::signed_out);
    saw_signed_out = true;
    if (no_event_waiting()) break;
  }
  EXPECT_TRUE(saw_signed_out);
  EXPECT_TRUE(revoked_at_stub(*bearer));
  EXPECT_FALSE(keyring_entry("parcelon-bearer").has_value());
  EXPECT_FALSE(keyring_entry("parcelon-refresh").has_value());
  EXPECT_EQ(answer_text(call("parcelon.auth.status")), R"(ok {"session_kept":"keychain","signed_in":false})");
}

TEST_F(Browser, NewSignInDuringTheExchangeRevokesTheOldTokensAndAnnouncesNothing) {
  testing::LogCapture logs;
  ASSERT_TRUE(stub_->script("POST", "/api/v1/auth/token", R"([{"hold":"exchange","pass":true}])"));
  const std::string first = start_sign_in();
  const BrowserAnswer page = browse(first);
  EXPECT_EQ(page.status, 200);
  ASSERT_TRUE(stub_->wait_held("exchange"));

  const std::string second = start_sign_in();
  ASSERT_TRUE(stub_->release("exchange"));
  // The stub forgets a token it revoked; the one it issued first is "access-1-...".
  ASSERT_TRUE(testing::eventually([&] { return stub_state()["revoked"].as_array()->size() == 1; }));
  const json::Value model = stub_state();
  const std::string* revoked = (*model["revoked"].as_array())[0].as_string();
  ASSERT_TRUE(revoked);
  EXPECT_TRUE(revoked->starts_with("access-1-")) << *revoked;
  EXPECT_EQ(model["issued"], json::Value(1));
  EXPECT_EQ(logs.count("browser sign-in superseded while its exchange was in flight — discarding the answer"), 1u);
  EXPECT_TRUE(no_event_waiting());
  EXPECT_FALSE(keyring_entry("parcelon-bearer").has_value());
  // The newer grant still waits for its redirect.
  const std::string cancel = R"({"state":")" + query_member(second, "state") + R"("})";
  EXPECT_EQ(answer_text(call("parcelon.auth.signIn.cancel", cancel)), R"(ok {"ok":true})");
}

TEST_F(Browser, GrantExpiresOnceAtItsLifetimeAndItsPortCloses) {
  const std::string url = start_sign_in();
  const std::uint16_t port = port_of(url);
  EXPECT_TRUE(port_open(port));
  advance_when_asleep(1, 599s);
  EXPECT_TRUE(no_event_waiting());
  clock_.advance(1s);
  auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->state, AuthEventState::expired);
  EXPECT_FALSE(event->message);
  EXPECT_TRUE(testing::eventually([&] { return !port_open(port); }));
  clock_.advance(600s);
  EXPECT_TRUE(no_event_waiting());
  // Nothing is pending any more: a cancellation without state finds nothing to end.
  EXPECT_EQ(answer_text(call("parcelon.auth.signIn.cancel")), R"(ok {"ok":false})");
}

TEST_F(Browser, ListenerAnswersBadConnectionsAndKeepsListening) {
  testing::LogCapture logs;
  const std::string url = start_sign_in();
  const std::uint16_t port = port_of(url);
  const std::string state = query_member(url, "state");
  const std::string bad = plain_answer("HTTP/1.1 400 Bad Request", "Bad request");
  const std::string missing = plain_answer("HTTP/1.1 404 Not Found", "Not found");
  const std::string mismatch = html_answer("HTTP/1.1 400 Bad Request", kMismatchPage);
  struct Case {
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"GET /callback HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", mismatch},
      {"GET /callback?state=other&code=c HTTP/1.1\r\n\r\n", mismatch},
      {"GET /callback?code=c&state= HTTP/1.1\r\n\r\n", mismatch},
      {"GET /callbackx?state=" + state + " HTTP/1.1\r\n\r\n", missing},
      {"GET /other HTTP/1.1\r\n\r\n", missing},
      {"POST /callback?state=" + state + " HTTP/1.1\r\n\r\n", bad},
      {"GET callback?state=" + state + " HTTP/1.1\r\n\r\n", bad},
      {"GET\r\n\r\n", bad},
      {"\xff\xfe\r\n\r\n", bad},
      {"", bad},
      // Over the limit without an empty line: judged on what was read.
      {"GET /elsewhere HTTP/1.1\r\nX: " + std::string(9000, 'a'), missing},
      {"GET /callback?state=" + std::string(9000, 'a'), mismatch},
  };
  for (const Case& c : cases) EXPECT_EQ(raw_exchange(port, c.request), c.answer) << c.request.substr(0, 60);
  // Any local user can knock at the port while a sign-in waits: the four refusals of a wrong
  // state reach the log as one line, the rest counted on the next.
  EXPECT_EQ(logs.count("loopback sign-in callback refused: unknown or mismatched state — still listening"), 1u);

  // A connection that sends only part of its head gets 400 once 2 s have passed.
  const int slow = connect_to(port);
  ASSERT_GE(slow, 0);
  send_all(slow, "GET /callback?state=");
  advance_when_asleep(2, 2s);
  EXPECT_EQ(read_to_end(slow), bad);
  ::close(slow);

  // Still listening: the right state is shown the success page even though the code is bad,
  // and the listener ends once it handed the redirect over.
  EXPECT_EQ(raw_exchange(port, "GET /callback?code=bad&state=" + state + " HTTP/1.1\r\n\r\n"),
            html_answer("HTTP/1.1 200 OK", kSuccessPage));
  auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->state, AuthEventState::error);
  EXPECT_TRUE(testing::eventually([&] { return !port_open(port); }));
}

// True when the server has closed the connection and sent nothing on it.
bool closed_unanswered(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Anybody on the machine can open the callback port while a sign-in waits and send nothing. The
// listener reads every connection as it comes and keeps a bounded number of each user's: beyond
// that the oldest idle ones are closed, never one whose request line is already the callback with
// the expected state, and a request that comes after them all is answered at once. (The clock
// stands still here, so no head deadline ends any of them.)
TEST_F(Browser, IdleConnectionsAreBoundedAndNeverHoldTheCallbackBack) {
  constexpr int kIdle = 2000;
  ASSERT_TRUE(testing::allow_open_files(kIdle + 256));
  const std::string url = start_sign_in();
  const std::uint16_t port = port_of(url);
  const std::string state = query_member(url, "state");
  // The browser's callback, the rest of its head still to come.
  const int browser = connect_to(port);
  ASSERT_GE(browser, 0);
  send_all(browser, "GET /callback?code=bad&state=" + state + " HTTP/1.1\r\n");
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(connect_to(port));
    ASSERT_GE(idle.back(), 0) << i;
  }
  const auto closed = [&] { return std::count_if(idle.begin(), idle.end(), closed_unanswered); };
  const auto kept = static_cast<long>(kMaxCallbackConnections) - 1;  // and the browser's
  EXPECT_TRUE(testing::eventually([&] { return closed() == kIdle - kept; })) << closed() << " closed";
  // The oldest ones closed, the newest kept.
  int out_of_turn = 0;
  for (int i = 0; i < kIdle; ++i) out_of_turn += closed_unanswered(idle[i]) != (i < kIdle - kept) ? 1 : 0;
  EXPECT_EQ(out_of_turn, 0);

  EXPECT_EQ(raw_exchange(port, "GET /callback?state=other HTTP/1.1\r\n\r\n"),
            html_answer("HTTP/1.1 400 Bad Request", kMismatchPage));
  send_all(browser, "Host: 127.0.0.1\r\n\r\n");
  ::shutdown(browser, SHUT_WR);
  EXPECT_EQ(read_to_end(browser), html_answer("HTTP/1.1 200 OK", kSuccessPage));
  ::close(browser);
  auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->state, AuthEventState::error);
  EXPECT_TRUE(testing::eventually([&] { return !port_open(port); }));
  for (int fd : idle) ::close(fd);
}

// A browser sends its callback at once, but the network may hand the request line over in pieces.
// A connection that has sent the start of a GET of the callback path is kept while idle ones make
// room, as one whose line came whole is, and is answered once the rest comes; one whose start can
// no longer be the callback makes room as an idle one does. (The clock stands still, so no head
// deadline ends any of them.)
TEST_F(Browser, ACallbackWhoseRequestLineComesInPiecesIsKeptWhileIdleOnesMakeRoom) {
  constexpr int kIdle = 300;
  ASSERT_TRUE(testing::allow_open_files(kIdle + 256));
  struct Case {
    const char* name;
    std::string first;  // before the idle connections; the rest of the request follows them
    bool kept;
  };
  const Case cases[] = {
      {"the first letter", "G", true},
      {"part of the path", "GET /cal", true},
      {"the path", "GET /callback", true},
      {"part of the query", "GET /callback?code=bad&st", true},
      {"the whole line but its end", "GET /callback?code=bad&state=", true},
      {"another path", "GET /callbackx", false},
      {"another method", "POST /cal", false},
      {"a path that is not the callback", "GET /other", false},
  };
  const auto kept_idle = static_cast<long>(kMaxCallbackConnections) - 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = start_sign_in();
    const std::uint16_t port = port_of(url);
    const std::string state = query_member(url, "state");
    const std::string whole = "GET /callback?code=bad&state=" + state + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const int browser = connect_to(port);
    ASSERT_GE(browser, 0);
    send_all(browser, c.first);
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
      idle.push_back(connect_to(port));
      ASSERT_GE(idle.back(), 0) << i;
    }
    const auto closed = [&] { return std::count_if(idle.begin(), idle.end(), closed_unanswered); };
    const long closed_idle = kIdle - kept_idle - (c.kept ? 0 : 1);
    EXPECT_TRUE(testing::eventually([&] { return closed() == closed_idle; })) << closed() << " closed";
    EXPECT_EQ(closed_unanswered(browser), !c.kept);
    if (c.kept) {
      send_all(browser, whole.substr(c.first.size()));
      ::shutdown(browser, SHUT_WR);
      EXPECT_EQ(read_to_end(browser), html_answer("HTTP/1.1 200 OK", kSuccessPage));
    } else {
      // Still listening: a callback that comes whole after them all is answered at once.
      EXPECT_EQ(raw_exchange(port, whole), html_answer("HTTP/1.1 200 OK", kSuccessPage));
    }
    for (int fd : idle) ::close(fd);
    ::close(browser);
    // The bad code ends the sign-in, and with it the listener.
    const auto ended = next_event();
    EXPECT_TRUE(ended && ended->state == AuthEventState::error);
    EXPECT_TRUE(testing::eventually([&] { return !port_open(port); }));
  }
}

TEST_F(Browser, CompleteCancelFinishAndStartAnswerTheirTexts) {
  const std::string url = start_sign_in(R"({"mode":"browser","redirect":"deep-link"})");
  EXPECT_EQ(query_member(url, "redirect_uri"), "scrivanta-plexo://auth/callback");
  const std::string state = query_member(url, "state");
  const std::string retired = R"( {"reason":"device_code_retired"})";
  struct Case {
    std::string method, params, answer;
  };
  const Case cases[] = {
      {"parcelon.auth.signIn.complete", "null",
       "error -32602 parcelon.auth.signIn.complete params: invalid type: unit value, expected struct "
       "ParcelonSignInCompleteRequest"},
      {"parcelon.auth.signIn.complete", R"({"redirect_url":"a b"})",
       "error -32602 parcelon.auth.signIn.complete: redirect URL: mismatch"},
      {"parcelon.auth.signIn.complete", R"({"redirect_url":"scrivanta-plexo://auth/callback?code=x"})",
       R"(ok {"ok":false})"},
      {"parcelon.auth.signIn.complete", R"({"redirect_url":"scrivanta-plexo://auth/callback?code=x&state=no"})",
       R"(ok {"ok":false})"},
      {"parcelon.auth.signIn.complete",
       R"({"redirect_url":"scrivanta-plexo://auth/callback/?code=x&state=)" + state + R"("})", R"(ok {"ok":false})"},
      {"parcelon.auth.signIn.complete",
       R"({"redirect_url":"scrivanta-plexo://auth/Callback?code=x&state=)" + state + R"("})", R"(ok {"ok":false})"},
      {"parcelon.auth.signIn.cancel", R"({"user_code":"ABCD-EFGH"})", R"(ok {"ok":false})"},
      {"parcelon.auth.signIn.cancel", R"(["ABCD",null])", R"(ok {"ok":false})"},
      {"parcelon.auth.signIn.cancel", R"({"state":"an-older-grant"})", R"(ok {"ok":false})"},
      {"parcelon.auth.signIn.finish", "[1,2]",
       "error -32024 parcelon.auth.signIn.finish: the device-code sign-in is retired; sign in with a password or "
       "in the browser" +
           retired},
      {"parcelon.auth.signIn", "null",
       "error -32024 parcelon.auth.signIn: the device-code sign-in is retired; sign in with a password or in the "
       "browser" +
           retired},
      {"parcelon.auth.signIn", R"({"redirect":"loopback"})",
       "error -32024 parcelon.auth.signIn: the device-code sign-in is retired; sign in with a password or in the "
       "browser" +
           retired},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer_text(call(c.method, c.params)).substr(0, c.answer.size()), c.answer) << c.method << c.params;
  }
  EXPECT_TRUE(no_event_waiting());  // none of these touched the grant

  // The application's callback, written with upper-case scheme and host and without the two
  // slashes, still names the grant's target; access_denied ends the grant.
  EXPECT_EQ(answer_text(
                call("parcelon.auth.signIn.complete",
                     R"({"redirect_url":"SCRIVANTA-PLEXO:Auth/callback?error=access_denied&state=)" + state + R"("})")),
            R"(ok {"ok":false})");
  auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->state, AuthEventState::denied);
  EXPECT_EQ(answer_text(call("parcelon.auth.signIn.complete",
                             R"({"redirect_url":"scrivanta-plexo://auth/callback?code=x&state=)" + state + R"("})")),
            R"(ok {"ok":false})");
  EXPECT_EQ(answer_text(call("parcelon.auth.signIn.cancel")), R"(ok {"ok":false})");
  EXPECT_TRUE(no_event_waiting());
}

TEST_F(Browser, DeepLinkGrantCompletesThroughTheApplication) {
  const std::string url = start_sign_in(R"(["browser","deep-link"])");
  const BrowserAnswer redirect = browse(url, false);
  EXPECT_EQ(redirect.status, 302);
  const std::string location = redirect.header("Location");
  ASSERT_TRUE(location.starts_with("scrivanta-plexo://auth/callback?code=")) << location;
  std::string params;
  json::append_quoted(params, location);
  EXPECT_EQ(answer_text(call("parcelon.auth.signIn.complete", "[" + params + "]")), R"(ok {"ok":true})");
  auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->state, AuthEventState::signed_in);
  // The same redirect again finds no grant.
  EXPECT_EQ(answer_text(call("parcelon.auth.signIn.complete", "[" + params + "]")), R"(ok {"ok":false})");
  EXPECT_TRUE(no_event_waiting());
}

class LateKeyring : public GatedSignInTest {
 protected:
  // setSession while the keyring holds its write: the call answers at its 15 s deadline, and the
  // queued write counts as stored, so the sign-in is announced at once.
  void set_session_unconfirmed() {
    gate_->close();
    auto call = start_call("parcelon.auth.setSession", R"({"access_token":"late-bearer","refresh_token":"late-r"})");
    advance_when_asleep(2, 15s);
    // Both the handler's deadline and the keyring wait end at the same moment of the test clock;
    // either way the answer is the body's.
    EXPECT_EQ(answer_text(finish_call(call)), "ok {}");
    EXPECT_TRUE(testing::eventually([&] {
      return logs_.count(
                 "set session: the keychain hasn't answered (a prompt?) — signing in once it stores the session") == 1;
    }));
    auto event = next_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->state, AuthEventState::signed_in);
  }

  testing::LogCapture logs_;
};

TEST_F(LateKeyring, SessionStoredAfterFifteenSecondsStaysSignedIn) {
  set_session_unconfirmed();
  gate_->open();
  EXPECT_TRUE(
      testing::eventually([&] { return logs_.count("set session: the keychain stored the session late") == 1; }));
  EXPECT_EQ(keyring_entry("parcelon-bearer"), "late-bearer");
  EXPECT_FALSE(revoked_at_stub("late-bearer"));
}

TEST_F(LateKeyring, SessionReplacedBeforeTheKeyringAnsweredIsRevoked) {
  set_session_unconfirmed();
  auto sign_out = start_call("parcelon.auth.signOut");
  advance_when_asleep(2, 15s);  // the session read waits behind the held write
  advance_when_asleep(2, 15s);  // and so does the clear's confirmation
  EXPECT_EQ(answer_text(finish_call(sign_out)), "ok {}");
  auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->state, AuthEventState::signed_out);
  gate_->open();
  EXPECT_TRUE(testing::eventually([&] { return revoked_at_stub("late-bearer"); }));
  EXPECT_EQ(logs_.count("set session: replaced before the keychain answered — revoking it"), 1u);
  EXPECT_TRUE(testing::eventually([&] { return !keyring_entry("parcelon-bearer").has_value(); }));
}

using Session = SignInTest;

TEST_F(Session, MethodsAnswerTheirTextsAndRefreshDecidesTheSession) {
  ASSERT_TRUE(stub_->set_state(R"({"refresh":{"known-refresh":"known-bearer"}})"));
  struct Case {
    std::string method, params, answer;
  };
  const Case before[] = {
      {"parcelon.auth.status", "[1]", R"(ok {"session_kept":"keychain","signed_in":false})"},
      {"parcelon.auth.accessToken", "null", "ok {}"},
      {"parcelon.auth.accessToken", "[]", "ok {}"},
      {"parcelon.auth.accessToken", "{}", "ok {}"},
      {"parcelon.auth.accessToken", "[true]", R"(ok {"outcome":"ended"})"},
      {"parcelon.auth.accessToken", R"({"refresh":1})", "error -32602 parcelon.auth.accessToken params: "},
      {"parcelon.auth.accessToken", "[true,false]", "error -32602 parcelon.auth.accessToken params: "},
      {"parcelon.auth.setSession", R"({"access_token":""})",
       "error -32602 parcelon.auth.setSession: access_token must not be empty"},
      {"parcelon.auth.setSession", "{}", "error -32602 parcelon.auth.setSession params: missing field `access_token`"},
      {"parcelon.auth.signIn.password", R"({"email":"a@b.c","password":"p"})",
       R"(error -32023 password sign-in: incorrect email or password {"status":401})"},
  };
  for (const Case& c : before) {
    EXPECT_EQ(answer_text(call(c.method, c.params)).substr(0, c.answer.size()), c.answer) << c.method << c.params;
  }

  // A session without a refresh token ends at a forced refresh.
  EXPECT_EQ(answer_text(call("parcelon.auth.setSession", R"({"access_token":"only-bearer"})")), "ok {}");
  auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->state, AuthEventState::signed_in);
  EXPECT_EQ(answer_text(call("parcelon.auth.accessToken")), R"(ok {"access_token":"only-bearer"})");
  EXPECT_EQ(answer_text(call("parcelon.auth.accessToken", R"({"refresh":true})")), R"(ok {"outcome":"ended"})");
  event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->state, AuthEventState::signed_out);
  EXPECT_FALSE(keyring_entry("parcelon-bearer").has_value());

  // One with a refresh token the service knows is rotated.
  EXPECT_EQ(answer_text(
                call("parcelon.auth.setSession", R"({"access_token":"known-bearer","refresh_token":"known-refresh"})")),
            "ok {}");
  event = next_event();
  ASSERT_TRUE(event);
  const auto rotated = call("parcelon.auth.accessToken", "[true]");
  ASSERT_TRUE(rotated);
  EXPECT_EQ((*rotated)["outcome"], json::Value("rotated"));
  const std::string* token = (*rotated)["access_token"].as_string();
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->starts_with("access-")) << *token;
  EXPECT_EQ(keyring_entry("parcelon-bearer"), *token);
}

}  // namespace
}  // namespace scrivanta::ipc_server::parcelon
