// The working bodies of the sign-ins and the sign-out where the keyring and the service answer
// late, refuse or fail, in process against the cloud stand-in and the real keyring (behind a
// gate where the test needs it to hold or refuse): a session the keyring has not confirmed in
// time still signs in, the sign-out's keyring refusal has its text, and a revocation that fails
// is logged with its status and never the token; and what a forced refresh makes of each stored
// session.

#include "scrivanta/ipc_server/parcelon_session.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "sign_in_fixture.hpp"

namespace scrivanta::ipc_server::parcelon {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

using SessionBodies = GatedSignInTest;

TEST_F(SessionBodies, ASessionTheKeyringHasNotConfirmedInTimeStillSignsIn) {
  ASSERT_TRUE(stub_->set_state(R"({"browser_answer": "none"})"));
  struct Case {
    std::string method, params, answer, label;
  };
  const Case cases[] = {
      {"parcelon.auth.setSession", R"({"access_token":"held-bearer","refresh_token":"held-refresh"})", "ok {}",
       "set session"},
      {"parcelon.auth.createAccount", R"({"email":"held@example.com"})", R"(ok {"ok":true})", "account creation"},
      {"parcelon.auth.signIn.password", R"({"email":"ada@example.com","password":"correct horse"})",
       R"(ok {"ok":true})", "password sign-in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    testing::LogCapture logs;
    gate_->close();
    const int writes = gate_->writes_reached();
    auto call = start_call(c.method, c.params);
    // The write is held at the keyring; the body waits 15 s for it beside the call's own wait.
    ASSERT_TRUE(testing::eventually([&] { return gate_->writes_reached() == writes + 1; }));
    advance_when_asleep(2, 15s);
    EXPECT_EQ(answer_text(finish_call(call)), c.answer);
    auto event = next_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->state, AuthEventState::signed_in);
    EXPECT_EQ(
        logs.count(c.label + ": the keychain hasn't answered (a prompt?) — signing in once it stores the session"), 1u);
    EXPECT_EQ(logs.count(c.label + ": storing the session failed"), 0u);
    // The queued write lands once the keyring answers.
    gate_->open();
    EXPECT_TRUE(
        testing::eventually([&] { return logs.count(c.label + ": the keychain stored the session late") == 1; }));
    EXPECT_TRUE(keyring_entry("parcelon-bearer").has_value());
  }
}

TEST_F(SessionBodies, ASignOutWhoseClearTheKeyringRefusesAnswersItsText) {
  EXPECT_EQ(answer_text(call("parcelon.auth.setSession", R"({"access_token":"kept-bearer"})")), "ok {}");
  ASSERT_TRUE(next_event());
  gate_->refuse("the collection is locked");
  EXPECT_EQ(answer_text(call("parcelon.auth.signOut")),
            "error -32603 sign out: auth endpoint error: clear token: keychain error: the collection is locked");
  EXPECT_TRUE(no_event_waiting());
}

using SignOutRevocation = SignInTest;

TEST_F(SignOutRevocation, AFailedRevocationIsLoggedWithItsStatusAndNeverTheToken) {
  struct Case {
    std::string name;
    std::string script;   // the revocation's answer; empty: the stand-in's own
    std::string message;  // the warning logged, empty for none
    std::string status;
  };
  const Case cases[] = {
      {"revoked", "", "", ""},
      {"refused by the service", R"([{"status": 500}])",
       "the service refused to revoke the stored session; signing out anyway", "500"},
      {"refused as unauthorised", R"([{"status": 401}])",
       "the service refused to revoke the stored session; signing out anyway", "401"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bearer = "revoked-bearer-" + std::to_string(++n);
    EXPECT_EQ(answer_text(call("parcelon.auth.setSession", R"({"access_token":")" + bearer + R"("})")), "ok {}");
    ASSERT_TRUE(next_event());
    if (!c.script.empty()) {
      ASSERT_TRUE(stub_->script("POST", "/api/v1/auth/revoke", c.script));
    }
    testing::LogCapture logs;
    EXPECT_EQ(answer_text(call("parcelon.auth.signOut")), "ok {}");
    auto event = next_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->state, AuthEventState::signed_out);
    EXPECT_FALSE(keyring_entry("parcelon-bearer").has_value());
    std::size_t warned = 0;
    for (const auto& e : logs.events()) {
      EXPECT_EQ(e.message.find(bearer), std::string::npos) << e.message;
      for (const auto& f : e.fields) EXPECT_EQ(f.text().find(bearer), std::string::npos) << e.message;
      if (e.level != platform::LogLevel::Warn || e.target != "scrivanta_parcelon_client") continue;
      ++warned;
      EXPECT_EQ(e.message, c.message);
      EXPECT_EQ(e.field("status"), c.status);
    }
    EXPECT_EQ(warned, c.message.empty() ? 0u : 1u);
  }
}

TEST_F(SignOutRevocation, AnUnreachableServiceIsLoggedAndTheSignOutGoesOn) {
  // A client whose service is a loopback port nobody listens on.
  auto closed = make_client("http://127.0.0.1:1");
  start_service(closed);
  client_ = closed;
  EXPECT_EQ(answer_text(call("parcelon.auth.setSession", R"({"access_token":"lonely-bearer"})")), "ok {}");
  ASSERT_TRUE(next_event());
  testing::LogCapture logs;
  EXPECT_EQ(answer_text(call("parcelon.auth.signOut")), "ok {}");
  const auto warned = logs.with_message("revoking the stored session failed; signing out anyway");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_FALSE(warned[0].field("error").empty());
  EXPECT_EQ(warned[0].field("error").find("lonely-bearer"), std::string::npos);
  EXPECT_FALSE(keyring_entry("parcelon-bearer").has_value());
}

}  // namespace
}  // namespace scrivanta::ipc_server::parcelon

namespace scrivanta::ipc_server::parcelon {
namespace {

using namespace testing_support;

using ForcedRefresh = SignInTest;

TEST_F(ForcedRefresh, EachStoredSessionEndsStandsOrIsRenewed) {
  ASSERT_TRUE(stub_->set_state(R"({"refresh":{"known-refresh":"known-bearer"}})"));
  struct Case {
    std::string name;
    std::optional<SessionPair> stored;       // none: nothing stored
    std::optional<SessionPair> replaced_by;  // stored after the record was read
    std::string script;                      // the token endpoint's answer; empty: the stand-in's own
    RefreshOutcome outcome;
    std::string access_token;  // "<none>" for none, "<renewed>" for a fresh one
    std::string log;
    std::string left;  // the bearer the keyring holds afterwards, "<none>" for none
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, "", RefreshOutcome::ended, "<none>",
       "forced refresh with nothing stored — no session to end", "<none>"},
      {"no refresh token", SessionPair{"lone-bearer", std::nullopt}, std::nullopt, "", RefreshOutcome::ended, "<none>",
       "stored bearer refused and no refresh token can renew it — session ended", "<none>"},
      {"no refresh token, replaced meanwhile", SessionPair{"old-bearer", std::nullopt},
       SessionPair{"newer-bearer", std::nullopt}, "", RefreshOutcome::kept, "<none>",
       "the refused session was replaced meanwhile — the newer one stands", "newer-bearer"},
      {"refresh fails at the service", SessionPair{"known-bearer", "known-refresh"}, std::nullopt,
       R"([{"status": 502}])", RefreshOutcome::kept, "known-bearer", "", "known-bearer"},
      {"refresh token rejected", SessionPair{"stale-bearer", "stale-refresh"}, std::nullopt, "", RefreshOutcome::ended,
       "<none>", "refresh token rejected — session ended", "<none>"},
      {"renewed", SessionPair{"known-bearer", "known-refresh"}, std::nullopt, "", RefreshOutcome::rotated, "<renewed>",
       "", "<renewed>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case runs before anything was stored; each later one stores its own session.
    if (c.stored) sign_in(c.stored->bearer, c.stored->refresh);
    auto read = parcelon_client::testing_support::run(
        rt_, parcelon_client::token_store::load_session(client_->token_store(), clock_));
    ASSERT_TRUE(read);
    std::optional<StoredSession> record = std::move(*read);
    ASSERT_EQ(record.has_value(), c.stored.has_value());
    if (c.replaced_by) sign_in(c.replaced_by->bearer, c.replaced_by->refresh);
    if (!c.script.empty()) {
      ASSERT_TRUE(stub_->script("POST", "/api/v1/auth/token", c.script));
    }
    testing::LogCapture logs;
    const RefreshVerdict verdict =
        parcelon_client::testing_support::run(rt_, forced_refresh_body(service_, std::move(record)));
    EXPECT_EQ(verdict.outcome, c.outcome);
    const std::string token = verdict.access_token.value_or("<none>");
    std::string expected_left = c.left;
    if (c.access_token == "<renewed>") {
      EXPECT_TRUE(token.starts_with("access-")) << token;
      expected_left = token;
    } else {
      EXPECT_EQ(token, c.access_token);
    }
    // A clear or a rotation the body queued lands in the keyring shortly after.
    std::string stored;
    EXPECT_TRUE(testing::eventually([&] {
      stored = keyring_entry("parcelon-bearer").value_or("<none>");
      return stored == expected_left;
    })) << stored;
    if (!c.log.empty()) {
      EXPECT_EQ(logs.count(c.log), 1u);
    }
  }
}

}  // namespace
}  // namespace scrivanta::ipc_server::parcelon
