// The account sign-in through the real service over its socket, with the real keyring on a
// private bus and the cloud stand-in: the browser road through the loopback listener, the
// deep-link road through parcelon.auth.signIn.complete, account creation, the account
// notifications that follow the session, and the sign-out.

#define SCRIVANTA_PARCELON_TESTS SCRIVANTA_TEST_SOURCE_DIR "/../../../ipc-server/families/parcelon/tests"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <deque>

#include "../../../ipc-server/families/parcelon/tests/sign_in_fixture.hpp"
#include "scrivanta/platform/os/keyring.hpp"
#include "scrivanta/testing/connection_flood.hpp"
#include "scrivanta/testing/odd_api_bases.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/uds_connection.hpp"

namespace {

namespace json = scrivanta::protocol::json;
namespace testing_support = scrivanta::ipc_server::parcelon::testing_support;
using scrivanta::testing::ConnectionFlood;
using scrivanta::testing::rpc_request;
using scrivanta::testing::ServiceHome;
using scrivanta::testing::ServiceProcess;
using scrivanta::testing::UdsConnection;
using testing_support::browse;
using testing_support::parse_json;
using testing_support::query_member;

// The page the browser is shown once the redirect matched, byte for byte.
constexpr std::string_view kSuccessPage =
    R"(<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1"><title>Scrivanta Plexo</title><style>body{font-family:ui-monospace,Menlo,Consolas,monospace;margin:0;display:flex;min-height:100vh;align-items:center;justify-content:center;background:#fff;color:#373945}p{max-width:32rem;padding:2rem;line-height:1.5}</style></head><body><p>You can close this window and return to Scrivanta Plexo.</p></body></html>)";

class SignInService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    keyring = scrivanta::testing::PrivateKeyring::start(&why);
    ASSERT_TRUE(keyring) << why;
    stub = scrivanta::testing::CloudStub::start(&why);
    ASSERT_TRUE(stub) << why;
    ASSERT_TRUE(stub->set_state(R"({"browser_answer":"approve"})"));
    home.set("DBUS_SESSION_BUS_ADDRESS", keyring->bus_address());
    home.set("SCRIVANTA_PARCELON_API_BASE", stub->http_base());
    service = std::make_unique<ServiceProcess>(home, std::vector<std::string>{});
    ASSERT_TRUE(service->wait_until_up()) << service->err();
    client = std::make_unique<UdsConnection>(home.socket());
    ASSERT_TRUE(client->connected());
    ASSERT_TRUE(
        call("system.handshake", R"({"client_version":"1.0.1","client_kind":"plexoctl"})")["result"].is_object());
  }

  // The answer to one request; notifications that come first are kept for next_state().
  json::Value call(std::string_view method, std::string_view params = "null") {
    const long long mine = ++id;
    if (!client->send(rpc_request(mine, method, params))) return json::Value();
    while (auto message = client->next()) {
      json::Value value = parse_json(*message);
      if (value["id"] == json::Value(mine)) return value;
      notifications.push_back(std::move(value));
    }
    return json::Value();
  }
  // The next notification of `method`; notifications of other methods stay queued for their
  // readers, in order.
  std::optional<json::Value> next_of(std::string_view method) {
    for (;;) {
      for (auto it = notifications.begin(); it != notifications.end(); ++it) {
        if ((*it)["method"] == json::Value(method)) {
          json::Value n = std::move(*it);
          notifications.erase(it);
          return n;
        }
      }
      auto message = client->next();
      if (!message) return std::nullopt;
      notifications.push_back(parse_json(*message));
    }
  }
  // The state of the next parcelon.auth.event.
  std::string next_state() {
    auto n = next_of("parcelon.auth.event");
    if (!n) return "<nothing>";
    const std::string* state = (*n)["params"]["state"].as_string();
    return state ? *state : "<no state>";
  }
  // The next parcelon.notifications.event: "status {state}[ {last_error}]" or "notification {event_json}".
  std::string next_feed() {
    auto n = next_of("parcelon.notifications.event");
    if (!n) return "<nothing>";
    const json::Value& p = (*n)["params"];
    if (p["kind"] == json::Value("notification")) return "notification " + *p["event_json"].as_string();
    std::string text = "status " + *p["status"]["state"].as_string();
    if (const std::string* error = p["status"]["last_error"].as_string()) text += " " + *error;
    return text;
  }
  std::optional<std::string> entry(std::string_view account) const {
    return scrivanta::testing::secret_tool_lookup(
        keyring->bus_address(),
        {{"service", std::string(scrivanta::platform::kKeychainService)}, {"username", std::string(account)}});
  }
  json::Value stub_state() const { return parse_json(stub->state()); }

  std::unique_ptr<scrivanta::testing::PrivateKeyring> keyring;
  std::unique_ptr<scrivanta::testing::CloudStub> stub;
  ServiceHome home{"signin"};
  std::unique_ptr<ServiceProcess> service;
  std::unique_ptr<UdsConnection> client;
  std::deque<json::Value> notifications;
  long long id = 0;
};

TEST_F(SignInService, BrowserSignInThroughTheLoopbackListenerThenSignOut) {
  ASSERT_TRUE(call("parcelon.auth.subscribe")["result"]["subscription_id"].is_string());
  EXPECT_EQ(next_state(), "signed_out");

  const json::Value started = call("parcelon.auth.signIn", R"({"mode":"browser"})");
  ASSERT_TRUE(started["result"].is_object()) << json::to_text(started);
  EXPECT_EQ(started["result"]["expires_in"], json::Value(600));
  const std::string url = *started["result"]["authorization_url"].as_string();
  EXPECT_TRUE(url.starts_with(stub->http_base() + "/api/v1/auth/authorize?")) << url;
  EXPECT_EQ(next_state(), "awaiting_approval");

  const testing_support::BrowserAnswer page = browse(url);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Content-Length"), std::to_string(kSuccessPage.size()));
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_EQ(page.body, kSuccessPage);
  EXPECT_EQ(next_state(), "signed_in");

  std::size_t exchanges = 0;
  for (const auto& e : scrivanta::parcelon_client::testing_support::journal(*stub)) {
    if (e.path != "/api/v1/auth/token") continue;
    ++exchanges;
    EXPECT_EQ(e.pkce, "ok");
    EXPECT_EQ(e.verifier_s256, query_member(url, "code_challenge"));
  }
  EXPECT_EQ(exchanges, 1u);
  const json::Value model = stub_state();
  ASSERT_EQ(model["access"].as_array()->size(), 1u);
  const std::string bearer = *(*model["access"].as_array())[0].as_string();
  EXPECT_EQ(entry("parcelon-bearer"), bearer);
  ASSERT_TRUE(entry("parcelon-refresh").has_value());
  EXPECT_EQ(model["refresh"][*entry("parcelon-refresh")], json::Value(bearer));
  EXPECT_EQ(json::to_text(call("parcelon.auth.status")["result"]), R"({"session_kept":"keychain","signed_in":true})");

  EXPECT_EQ(json::to_text(call("parcelon.auth.signOut")["result"]), "{}");
  EXPECT_EQ(next_state(), "signed_out");
  const json::Value after = stub_state();
  ASSERT_EQ(after["revoked"].as_array()->size(), 1u);
  EXPECT_EQ((*after["revoked"].as_array())[0], json::Value(bearer));
  EXPECT_FALSE(entry("parcelon-bearer").has_value());
  EXPECT_FALSE(entry("parcelon-refresh").has_value());
  EXPECT_EQ(json::to_text(call("parcelon.auth.status")["result"]), R"({"session_kept":"keychain","signed_in":false})");
}

// The callback port is open to every local user while a sign-in waits. Idle connections, however
// many and whoever holds them (the owner's own programs, another user, or anybody where the
// service cannot ask the kernel whose a connection is), never hold back the browser that comes
// back with the right state: it is shown the success page at once and the sign-in completes.
TEST_F(SignInService, IdleConnectionsNeverHoldTheBrowsersCallbackBack) {
  constexpr int kFlood = 2000;
  struct Case {
    const char* name;
    bool socket_table;
    std::optional<uid_t> flood_user;
  };
  const Case cases[] = {
      {"the owner's own idle connections", true, std::nullopt},
      {"another user's idle connections", true, 65534},
      {"another user's idle connections, no socket table", false, 65534},
  };
  int starts = 0;
  bool subscribed = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases of another user's connections come last: without root, the ones before them
    // have run, and the rest is skipped with a reason.
    if (c.flood_user && ::geteuid() != 0) {
      GTEST_SKIP() << "needs root to connect as another user: \"" << c.name << "\" and the cases after it not run";
    }
    if (!c.socket_table) {
      client.reset();
      service->signal(SIGTERM);
      ASSERT_EQ(service->wait().exit_code, 0) << service->err();
      service = std::make_unique<ServiceProcess>(home, scrivanta::testing::without_sock_diag(),
                                                 std::vector<std::string>{}, "nodiag" + std::to_string(++starts));
      ASSERT_TRUE(service->wait_until_up()) << service->err();
      client = std::make_unique<UdsConnection>(home.socket());
      ASSERT_TRUE(client->connected()) << service->err();
      ASSERT_TRUE(
          call("system.handshake", R"({"client_version":"1.0.1","client_kind":"plexoctl"})")["result"].is_object());
      notifications.clear();
      subscribed = false;
    }
    if (!subscribed) {
      ASSERT_TRUE(call("parcelon.auth.subscribe")["result"].is_object());
      EXPECT_EQ(next_state(), "signed_out");
      subscribed = true;
    }
    const json::Value started = call("parcelon.auth.signIn", R"({"mode":"browser"})");
    ASSERT_TRUE(started["result"].is_object()) << json::to_text(started);
    EXPECT_EQ(next_state(), "awaiting_approval");
    const std::string url = *started["result"]["authorization_url"].as_string();
    const std::string redirect_uri = query_member(url, "redirect_uri");
    const std::string prefix = "http://127.0.0.1:";
    ASSERT_TRUE(redirect_uri.starts_with(prefix)) << redirect_uri;
    const auto port = static_cast<unsigned short>(std::stoi(redirect_uri.substr(prefix.size())));
    // Where the authorization page sends the browser back.
    const testing_support::BrowserAnswer approved = browse(url, false);
    ASSERT_EQ(approved.status, 302);
    const std::string callback = approved.header("Location");
    ASSERT_TRUE(callback.starts_with(redirect_uri + "?")) << callback;

    ConnectionFlood flood(port, kFlood, c.flood_user);
    ASSERT_TRUE(flood.reopened(0)) << "the idle connections could not all connect";
    const auto asked = std::chrono::steady_clock::now();
    const testing_support::BrowserAnswer page = browse(callback);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, kSuccessPage);
    EXPECT_EQ(next_state(), "signed_in");
    // The port closes once the callback is handed over, so the flood's reconnects fail from then on.
    (void)flood.stop();
    // At once means well within the browser's own patience, however loaded the machine; a
    // callback held back behind the flood waits for connections to time out instead.
    EXPECT_LT(waited, std::chrono::seconds(5))
        << "the browser's callback behind " << kFlood << " idle connections waited " << waited.count() << " ms";
    EXPECT_EQ(json::to_text(call("parcelon.auth.signOut")["result"]), "{}");
    EXPECT_EQ(next_state(), "signed_out");
  }
}

// The web API setting in odd spellings, each read by a service of its own: the authorization
// address it answers starts with the one origin the desktop application hands its pages for the
// same spelling (the stand-in's loopback origin, or the production default for a spelling the
// pages cannot name), and the user information reaches neither the answer nor the log.
TEST_F(SignInService, OddSpellingsOfTheSettingGiveTheOneOriginAndNoSecret) {
  const std::string port = stub->http_base().substr(stub->http_base().rfind(':') + 1);
  const std::string refused = "ignoring SCRIVANTA_PARCELON_API_BASE — falling back to production default";
  const std::string secret(scrivanta::testing::kOddApiBaseSecret);
  const auto cases = scrivanta::testing::odd_api_bases(port);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    ServiceHome odd("oddbase");
    odd.set("DBUS_SESSION_BUS_ADDRESS", keyring->bus_address());
    odd.set("SCRIVANTA_PARCELON_API_BASE", c.setting);
    ServiceProcess running(odd, {});
    ASSERT_TRUE(running.wait_until_up()) << running.err();
    UdsConnection uds(odd.socket());
    ASSERT_TRUE(uds.connected());
    const auto handshake =
        uds.call(rpc_request(1, "system.handshake", R"({"client_version":"1.0.1","client_kind":"plexoctl"})"));
    ASSERT_TRUE(parse_json(handshake)["result"].is_object()) << handshake;
    const std::string answer = uds.call(rpc_request(2, "parcelon.auth.signIn", R"({"mode":"browser"})"));
    const json::Value started = parse_json(answer);
    const std::string* url = started["result"]["authorization_url"].as_string();
    ASSERT_TRUE(url) << answer;
    EXPECT_TRUE(url->starts_with(c.origin + "/api/v1/auth/authorize?")) << *url;
    EXPECT_EQ(answer.find(secret), std::string::npos) << answer;
    running.signal(SIGTERM);
    EXPECT_EQ(running.wait().exit_code, 0);
    const std::string log = odd.log_text() + running.err();
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(log.find(refused) != std::string::npos, c.warned) << log;
    if (!c.reason.empty()) {
      EXPECT_NE(log.find("\"reason\":\"" + c.reason + "\""), std::string::npos) << log;
    }
  }
}

// The service reads the keyring only once its listeners are up. A client that calls the moment
// they are, before the keyring has been asked anything, gets the answers it gets later: its call
// waits for the keyring work instead of failing or answering from an empty store.
TEST_F(SignInService, TheFirstCallsAfterAStartSeeTheStoredSessionAsLaterOnesDo) {
  const struct {
    const char* name;
    bool stored;
  } cases[] = {{"no session stored", false}, {"a session stored before the start", true}};
  int starts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client.reset();
    // An orderly stop, so that no socket or discovery file of the last start is left to be found.
    service->signal(SIGTERM);
    ASSERT_EQ(service->wait().exit_code, 0) << service->err();
    if (c.stored) {
      for (const auto& [account, secret] : {std::pair{"parcelon-bearer", "bearer-before-start"},
                                            std::pair{"parcelon-refresh", "refresh-before-start"}}) {
        ASSERT_TRUE(
            scrivanta::testing::secret_tool_store(keyring->bus_address(), "another sign-in", secret,
                                                  {{"service", std::string(scrivanta::platform::kKeychainService)},
                                                   {"username", account},
                                                   {"target", "default"}}));
      }
    }
    service = std::make_unique<ServiceProcess>(home, std::vector<std::string>{}, "restart" + std::to_string(++starts));
    ASSERT_TRUE(service->wait_until_up()) << service->err();
    client = std::make_unique<UdsConnection>(home.socket());
    ASSERT_TRUE(client->connected()) << service->err();
    const std::string expected =
        std::string(R"({"session_kept":"keychain","signed_in":)") + (c.stored ? "true" : "false") + "}";
    // No handshake first: the status is public, and this is the earliest call a client can make.
    EXPECT_EQ(json::to_text(call("parcelon.auth.status")["result"]), expected) << "at once";
    EXPECT_EQ(json::to_text(call("parcelon.auth.status")["result"]), expected) << "once the keyring had been asked";
  }
}

TEST_F(SignInService, NotificationsGoLiveAfterSignInAndStopAtSignOut) {
  ASSERT_TRUE(stub->set_state(R"({"capabilities": ["auth.authorization_code", "notifications.ws"]})"));
  ASSERT_TRUE(call("parcelon.auth.subscribe")["result"].is_object());
  EXPECT_EQ(next_state(), "signed_out");
  ASSERT_TRUE(call("parcelon.notifications.subscribe")["result"]["subscription_id"].is_string());
  EXPECT_EQ(next_feed(), "status signed_out");

  const json::Value started = call("parcelon.auth.signIn", R"({"mode":"browser"})");
  ASSERT_TRUE(started["result"].is_object()) << json::to_text(started);
  EXPECT_EQ(next_state(), "awaiting_approval");
  EXPECT_EQ(browse(*started["result"]["authorization_url"].as_string()).status, 200);
  EXPECT_EQ(next_state(), "signed_in");
  EXPECT_EQ(next_feed(), "status connecting");
  EXPECT_EQ(next_feed(), "status live");

  // The socket carries the session's bearer; an event frame reaches the subscriber as received.
  const json::Value model = stub_state();
  const std::string bearer = *(*model["access"].as_array())[0].as_string();
  std::size_t upgrades = 0;
  for (const auto& e : scrivanta::parcelon_client::testing_support::journal(*stub)) {
    if (e.path != "/api/v2/notifications/ws") continue;
    ++upgrades;
    EXPECT_EQ(e.header("Authorization"), "Bearer " + bearer);
  }
  EXPECT_EQ(upgrades, 1u);
  ASSERT_TRUE(stub->ws_send(R"([{"text": "{\"type\":\"doc.shared\",  \"id\": 1}"}])"));
  EXPECT_EQ(next_feed(), R"(notification {"type":"doc.shared",  "id": 1})");

  EXPECT_EQ(json::to_text(call("parcelon.auth.signOut")["result"]), "{}");
  EXPECT_EQ(next_state(), "signed_out");
  EXPECT_EQ(next_feed(), "status signed_out");
  ASSERT_TRUE(scrivanta::testing::eventually([&] {
    const json::Value peers = parse_json(stub->ws_peers());
    return peers.as_array()->size() == 1 && (*peers.as_array())[0]["closed"] == json::Value(true);
  }));
}

TEST_F(SignInService, DeepLinkSignInCompletesThroughTheApplication) {
  ASSERT_TRUE(call("parcelon.auth.subscribe")["result"].is_object());
  EXPECT_EQ(next_state(), "signed_out");
  const json::Value started = call("parcelon.auth.signIn", R"({"mode":"browser","redirect":"deep-link"})");
  ASSERT_TRUE(started["result"].is_object()) << json::to_text(started);
  const std::string url = *started["result"]["authorization_url"].as_string();
  EXPECT_EQ(query_member(url, "redirect_uri"), "scrivanta-plexo://auth/callback");
  EXPECT_EQ(next_state(), "awaiting_approval");

  const testing_support::BrowserAnswer redirect = browse(url, false);
  ASSERT_EQ(redirect.status, 302);
  std::string params = "{\"redirect_url\":";
  json::append_quoted(params, redirect.header("Location"));
  params += "}";
  EXPECT_EQ(json::to_text(call("parcelon.auth.signIn.complete", params)["result"]), R"({"ok":true})");
  EXPECT_EQ(next_state(), "signed_in");
  EXPECT_TRUE(entry("parcelon-bearer").has_value());
}

TEST_F(SignInService, AccountCreationSignsTheNewAccountIn) {
  ASSERT_TRUE(call("parcelon.auth.subscribe")["result"].is_object());
  EXPECT_EQ(next_state(), "signed_out");
  const json::Value created = call("parcelon.auth.createAccount", R"({"email":"new@example.com"})");
  EXPECT_EQ(json::to_text(created["result"]), R"({"ok":true})") << json::to_text(created);
  EXPECT_EQ(next_state(), "signed_in");
  const json::Value model = stub_state();
  EXPECT_EQ(json::to_text(model["registered"]), R"(["new@example.com"])");
  ASSERT_EQ(model["access"].as_array()->size(), 1u);
  EXPECT_EQ(entry("parcelon-bearer"), *(*model["access"].as_array())[0].as_string());
  EXPECT_EQ(json::to_text(call("parcelon.auth.status")["result"]), R"({"session_kept":"keychain","signed_in":true})");
}

}  // namespace
