// parcelon.auth.signIn.password in process against the cloud stand-in and the real keyring: the
// params refusals, the answers of a refused sign-in, the road to a stored session, and a
// sign-out arriving while the token endpoint is asked, which supersedes the sign-in.

#include "scrivanta/testing/log_capture.hpp"
#include "sign_in_fixture.hpp"

namespace scrivanta::ipc_server::parcelon {
namespace {

using namespace testing_support;

using PasswordSignIn = SignInTest;

// The first three cases fail on the shape of the params: a number for the e-mail, a missing
// password, and null. The next two have the right shape but an empty value, and an e-mail of two
// spaces counts as empty. Only the last case gets the service's own refusal, which is why its
// answer carries a status.
TEST_F(PasswordSignIn, AnswersEachRefusal) {
  ASSERT_TRUE(stub_->set_state(R"({"browser_answer": "none"})"));
  const std::string unreadable =
      "error -32602 parcelon.auth.signIn.password: expected an object with string fields (see the method's params "
      "type)";
  const std::string empty = "error -32602 parcelon.auth.signIn.password: email and password must not be empty";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"email": 7, "password": "x"})", unreadable},
      {R"({"email": "ada@example.com"})", unreadable},
      {"null", unreadable},
      {R"({"email": "  ", "password": "x"})", empty},
      {R"({"email": "ada@example.com", "password": ""})", empty},
      {R"({"email": "ada@example.com", "password": "wrong"})",
       R"(error -32023 password sign-in: incorrect email or password {"status":401})"},
  };
  for (const auto& [params, expected] : cases) {
    EXPECT_EQ(answer_text(call("parcelon.auth.signIn.password", params)), expected) << params;
  }
  // Checked once after the loop, since the cases share one keyring: a bearer stored by any of the
  // six would still be there.
  EXPECT_FALSE(keyring_entry("parcelon-bearer").has_value());
}

TEST_F(PasswordSignIn, StoresTheSessionAndLogsNoSecret) {
  ASSERT_TRUE(stub_->set_state(R"({"browser_answer": "none"})"));
  // Capturing starts before the call, so the log lines of the whole sign-in are searched below.
  testing::LogCapture logs;
  // The params come as an array here, e-mail first and then password, and the sign-in succeeds
  // despite the spaces around the e-mail.
  EXPECT_EQ(answer_text(call("parcelon.auth.signIn.password", R"([" ada@example.com ", "correct horse"])")),
            R"(ok {"ok":true})");
  auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->state, AuthEventState::signed_in);
  const json::Value state = stub_state();
  // Exactly one token may have been issued. The assertion also guards the next line, which reads
  // element 0.
  ASSERT_EQ(state["access"].as_array()->size(), 1u);
  EXPECT_EQ(keyring_entry("parcelon-bearer"), *(*state["access"].as_array())[0].as_string());
  EXPECT_TRUE(keyring_entry("parcelon-refresh").has_value());
  // The password could leak through the message or through a field's value, so both are searched
  // in each event.
  for (const auto& e : logs.events()) {
    EXPECT_EQ(e.message.find("correct horse"), std::string::npos) << e.message;
    for (const auto& f : e.fields) EXPECT_EQ(e.field(f.name).find("correct horse"), std::string::npos) << e.message;
  }
}

TEST_F(PasswordSignIn, ASignOutDuringTheExchangeSupersedesIt) {
  ASSERT_TRUE(stub_->set_state(R"({"browser_answer": "none"})"));
  ASSERT_TRUE(stub_->script("POST", "/api/v1/auth/token", R"([{"pass": true, "hold": "token"}])"));
  auto signing_in =
      start_call("parcelon.auth.signIn.password", R"({"email": "ada@example.com", "password": "correct horse"})");
  // The sign-out must not start before the sign-in has reached the token endpoint. Without this
  // wait it could run first and leave nothing to supersede.
  ASSERT_TRUE(stub_->wait_held("token"));
  EXPECT_EQ(answer_text(call("parcelon.auth.signOut")), "ok {}");
  ASSERT_TRUE(stub_->release("token"));
  EXPECT_EQ(answer_text(finish_call(signing_in)),
            R"(error -32027 password sign-in: a newer sign-in or sign-out replaced this one {"superseded":true})");
  // The one token the stand-in issued (its name tells) is revoked in the background.
  EXPECT_TRUE(testing::eventually([&] {
    const json::Value state = stub_state();
    const auto* revoked = state["revoked"].as_array();
    return revoked && revoked->size() == 1 && (*revoked)[0].as_string()->starts_with("access-1-");
  }));
  EXPECT_FALSE(keyring_entry("parcelon-bearer").has_value());
}

// Each script holds one answer, used up by its own case. The second case therefore gets past the
// e-mail sign-in that the first had forbidden, and fails at the authorization instead.
TEST_F(PasswordSignIn, AnswersTheRefusalOfEachStep) {
  ASSERT_TRUE(stub_->set_state(R"({"browser_answer": "none"})"));
  struct Case {
    std::string name, method, path, answers, expected;
  };
  // In the first case "correct horse is weak" is dropped for containing the password while "Too
  // short." stays, and the plain string under "detail" becomes a list of one. A status of 200 can
  // fail too: without a redirect it is -32024, with a redirect to another target -32026.
  const Case cases[] = {
      // The field messages of the body, except those that echo the password.
      {"e-mail sign-in forbidden", "POST", "/api/auth/sign-in/email",
       R"([{"status": 403, "json": {"email": ["Blocked for now."], "password": ["correct horse is weak", "Too short."],)"
       R"( "detail": "Too many attempts."}}])",
       R"(error -32024 password sign-in: Parcelon refused the request (HTTP 403) )"
       R"({"fields":{"detail":["Too many attempts."],"email":["Blocked for now."],"password":["Too short."]},)"
       R"("status":403})"},
      {"authorization without a redirect", "GET", "/api/v1/auth/authorize", R"([{"status": 200, "json": {}}])",
       R"(error -32024 password sign-in: Parcelon refused the request (HTTP 200) {"status":200})"},
      {"token endpoint still pending", "POST", "/api/v1/auth/token",
       R"([{"status": 400, "json": {"error": "authorization_pending"}}])",
       R"(error -32024 password sign-in: Parcelon refused the request (HTTP 400) )"
       R"({"fields":{"error":["authorization_pending"]},"status":400})"},
      {"approval for another target", "POST", "/api/v1/auth/authorize/approve",
       R"([{"status": 200, "json": {"redirect_to": "http://127.0.0.1:9/callback?code=c&state=s"}}])",
       R"(error -32026 password sign-in: Parcelon answered without a session token {"status":200})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(stub_->script(c.method, c.path, c.answers)) << c.name;
    EXPECT_EQ(answer_text(call("parcelon.auth.signIn.password",
                               R"({"email": "ada@example.com", "password": "correct horse"})")),
              c.expected)
        << c.name;
  }
  // Covers all four cases at once: none of them may have announced a sign-in.
  EXPECT_TRUE(no_event_waiting());
  EXPECT_FALSE(keyring_entry("parcelon-bearer").has_value());
}

TEST_F(PasswordSignIn, EndsAsTimedOutThirtySecondsAfterItStarted) {
  ASSERT_TRUE(stub_->set_state(R"({"browser_answer": "none"})"));
  ASSERT_TRUE(stub_->script("GET", "/api/v1/auth/authorize/lookup", R"([{"pass": true, "hold": "lookup"}])"));
  auto signing_in =
      start_call("parcelon.auth.signIn.password", R"({"email": "ada@example.com", "password": "correct horse"})");
  ASSERT_TRUE(stub_->wait_held("lookup"));
  // The call's 45 s wait and the sign-in's own 30 s deadline.
  advance_when_asleep(2, std::chrono::seconds(29));
  // At 29 s neither limit has been reached, so the call must still be open.
  EXPECT_FALSE(signing_in.is_finished());
  // This makes 30 s, the sign-in's own deadline. The call's wait has 15 s left, so the answer
  // checked next is the sign-in's and not the call's.
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(answer_text(finish_call(signing_in)),
            R"(error -32025 password sign-in: Parcelon didn't respond (request timed out) {"timed_out":true})");
  // The late answer must not revive the sign-in: no event, no request to the token endpoint and no
  // stored bearer may follow.
  ASSERT_TRUE(stub_->release("lookup"));
  EXPECT_TRUE(no_event_waiting());
  EXPECT_EQ(count(journal(*stub_), "POST", "/api/v1/auth/token"), 0u);
  EXPECT_FALSE(keyring_entry("parcelon-bearer").has_value());
}

}  // namespace
}  // namespace scrivanta::ipc_server::parcelon
