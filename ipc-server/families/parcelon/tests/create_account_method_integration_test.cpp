// parcelon.auth.createAccount in process against the cloud stand-in and the real keyring: the
// params refusals, each way a registration can fail, the road to a stored session (the PKCE
// challenge sent with the registration is the one the redeemed verifier hashes to), the cached
// capability set, a sign-out during the exchange, and a call that stops waiting while its body
// goes on to sign the service in.

#include "scrivanta/testing/log_capture.hpp"
#include "sign_in_fixture.hpp"

namespace scrivanta::ipc_server::parcelon {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

using CreateAccount = SignInTest;

std::string script_of(int status, std::string_view body) {
  return fmt::format(R"([{{"status": {}, "body": {}}}])", status, json::to_text(json::Value(std::string(body))));
}

// The address counts as empty once its surrounding whitespace is gone: the `\t` is a JSON escape,
// so that case sends blank, tab, blank. The array form meets the same check as the object form.
TEST_F(CreateAccount, RefusesUnreadableOrEmptyParams) {
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "error -32602 parcelon.auth.createAccount params: missing field `email`"},
      {R"({"email": 7})", "error -32602 parcelon.auth.createAccount params: invalid type: number, expected a string"},
      {R"({"email": " \t "})", "error -32602 parcelon.auth.createAccount: email must not be empty"},
      {R"([" "])", "error -32602 parcelon.auth.createAccount: email must not be empty"},
  };
  for (const auto& [params, expected] : cases) {
    EXPECT_EQ(answer_text(call("parcelon.auth.createAccount", params)), expected) << params;
  }
  // No registration and no capability probe: params are refused before the first request to the
  // cloud.
  EXPECT_EQ(count(journal(*stub_), "POST", "/api/v1/auth/register"), 0u);
  EXPECT_EQ(count(journal(*stub_), "GET", "/api/v1/system/capabilities"), 0u);
}

// Tells apart two kinds of failure under the same code -32024. A refusal hands back the cloud's
// fields; an account that exists without a session gets the reason
// `account_created_not_signed_in`, so a caller knows not to register the address again.
TEST_F(CreateAccount, AnswersEachFailedRegistration) {
  struct Case {
    std::string name, path, script, expected;
  };
  // A 503 counts as created only when its code is `account_created`; `maintenance` under 503, or
  // `account_created` under 500, stays a plain refusal. A 200 or 201 without a usable code counts
  // as created too. The status shown is the registration's: with the code `forged` the token
  // endpoint refuses, yet the answer says 201. Field texts come back as lists, so `"detail": "no"`
  // turns into `["no"]`.
  const Case cases[] = {
      {"address taken", "", "",
       R"(error -32024 account creation: Parcelon refused the request (HTTP 400) )"
       R"({"fields":{"email":["An account with this e-mail address already exists."]},"status":400})"},
      {"refused with fields", "/api/v1/auth/register", script_of(422, R"({"email": ["Too long."], "detail": "no"})"),
       R"(error -32024 account creation: Parcelon refused the request (HTTP 422) )"
       R"({"fields":{"detail":["no"],"email":["Too long."]},"status":422})"},
      {"created, but no grant issued", "/api/v1/auth/register", script_of(503, R"({"code": ["account_created"]})"),
       R"(error -32024 account creation: the account was created, but signing in to it failed )"
       R"({"reason":"account_created_not_signed_in","status":503})"},
      {"created, said as a single text", "/api/v1/auth/register", script_of(503, R"({"code": "account_created"})"),
       R"(error -32024 account creation: the account was created, but signing in to it failed )"
       R"({"reason":"account_created_not_signed_in","status":503})"},
      {"unavailable for another reason", "/api/v1/auth/register", script_of(503, R"({"code": ["maintenance"]})"),
       R"(error -32024 account creation: Parcelon refused the request (HTTP 503) )"
       R"({"fields":{"code":["maintenance"]},"status":503})"},
      {"account_created under another status", "/api/v1/auth/register",
       script_of(500, R"({"code": ["account_created"]})"),
       R"(error -32024 account creation: Parcelon refused the request (HTTP 500) )"
       R"({"fields":{"code":["account_created"]},"status":500})"},
      {"empty code", "/api/v1/auth/register", script_of(201, R"({"code": ""})"),
       R"(error -32024 account creation: the account was created, but signing in to it failed )"
       R"({"reason":"account_created_not_signed_in","status":201})"},
      {"blank code", "/api/v1/auth/register", script_of(201, R"({"code": "  "})"),
       R"(error -32024 account creation: the account was created, but signing in to it failed )"
       R"({"reason":"account_created_not_signed_in","status":201})"},
      {"not an object", "/api/v1/auth/register", script_of(200, R"(["code"])"),
       R"(error -32024 account creation: the account was created, but signing in to it failed )"
       R"({"reason":"account_created_not_signed_in","status":200})"},
      {"code the token endpoint refuses", "/api/v1/auth/register", script_of(201, R"({"code": "forged"})"),
       R"(error -32024 account creation: the account was created, but signing in to it failed )"
       R"({"reason":"account_created_not_signed_in","status":201})"},
      {"token answer without a token", "/api/v1/auth/token", script_of(200, R"({"access_token": ""})"),
       R"(error -32024 account creation: the account was created, but signing in to it failed )"
       R"({"reason":"account_created_not_signed_in","status":201})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (!c.path.empty()) {
      ASSERT_TRUE(stub_->script("POST", c.path, c.script)) << c.name;
    }
    // The case name picks the address, so renaming "address taken" changes what is sent. The other
    // ten cases get new1 to new10, a fresh address each, so that none fails because an earlier
    // case had registered it.
    const std::string email = c.name == "address taken" ? "ada@example.com" : fmt::format("new{}@example.com", ++n);
    EXPECT_EQ(answer_text(call("parcelon.auth.createAccount", fmt::format(R"({{"email": "{}"}})", email))), c.expected)
        << c.name;
  }
  // Checked once after the loop, so it covers all the cases together: no failed registration
  // announced a sign-in or left a bearer in the keyring.
  EXPECT_TRUE(no_event_waiting());
  EXPECT_FALSE(keyring_entry("parcelon-bearer").has_value());
}

// Follows one registration through all its traces: the answer, the event, the two requests, the
// keyring and the log. The address is sent with a blank before it and a newline after it, and must
// arrive trimmed.
TEST_F(CreateAccount, StoresTheSessionOfTheNewAccount) {
  testing::LogCapture logs;
  EXPECT_EQ(answer_text(call("parcelon.auth.createAccount", R"({"email": " grace@example.com\n"})")),
            R"(ok {"ok":true})");
  auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->state, AuthEventState::signed_in);
  EXPECT_EQ(*stub_state()["registered"].as_array(), json::Array{json::Value("grace@example.com")});

  // `registration` and `token` point into this vector, so it has to stay alive and unchanged until
  // the last check that uses them.
  const auto entries = journal(*stub_);
  const JournalEntry* registration = nullptr;
  const JournalEntry* token = nullptr;
  for (const auto& e : entries) {
    if (e.path == "/api/v1/auth/register") registration = &e;
    if (e.path == "/api/v1/auth/token") token = &e;
  }
  // Both pointers are dereferenced below, so a missing request has to end the test here.
  ASSERT_TRUE(registration && token);
  // The members in their order; the challenge is the S256 of the verifier the exchange sent.
  EXPECT_EQ(registration->body, fmt::format(R"({{"email":"grace@example.com","client_id":"scrivanta-plexo",)"
                                            R"("redirect_uri":"scrivanta-plexo://auth/callback",)"
                                            R"("code_challenge":"{}","code_challenge_method":"S256",)"
                                            R"("scope":"plexo"}})",
                                            token->verifier_s256));
  EXPECT_EQ(registration->header("cookie"), "<none>");
  EXPECT_EQ(registration->header("content-type"), "application/json");
  EXPECT_EQ(token->pkce, "ok");

  const json::Value state = stub_state();
  // Exactly one access token was issued; the size is asserted first because the next line indexes
  // the array.
  ASSERT_EQ(state["access"].as_array()->size(), 1u);
  EXPECT_EQ(keyring_entry("parcelon-bearer"), *(*state["access"].as_array())[0].as_string());
  EXPECT_TRUE(keyring_entry("parcelon-refresh").has_value());
  EXPECT_EQ(logs.count("account creation — signed in"), 1u);
}

// The params may be positional: an array's first element stands for `email`.
TEST_F(CreateAccount, TakesTheAddressAloneInAnArray) {
  EXPECT_EQ(answer_text(call("parcelon.auth.createAccount", R"(["lin@example.com"])")), R"(ok {"ok":true})");
  EXPECT_EQ(*stub_state()["registered"].as_array(), json::Array{json::Value("lin@example.com")});
}

// Time moves on the test's clock, so the minute passes without waiting. The number of probes shows
// whether an answer came from the cached set or from the cloud.
TEST_F(CreateAccount, ReusesTheCapabilitySetForAMinuteAndHonoursIt) {
  ASSERT_TRUE(stub_->set_state(R"({"capabilities": ["auth.authorization_code"]})"));
  const std::string unavailable =
      R"(error -32024 account creation: this Parcelon doesn't offer account creation from Plexo )"
      R"({"reason":"register_unavailable"})";
  EXPECT_EQ(answer_text(call("parcelon.auth.createAccount", R"({"email": "a@example.com"})")), unavailable);
  // The service starts offering it; the cached set still says no until a minute has passed.
  ASSERT_TRUE(stub_->set_state(R"({"capabilities": ["auth.register_grant"]})"));
  // At 59 s the set is still reused: two calls so far, one probe, and no registration sent.
  clock_.advance(59s);
  EXPECT_EQ(answer_text(call("parcelon.auth.createAccount", R"({"email": "a@example.com"})")), unavailable);
  EXPECT_EQ(count(journal(*stub_), "GET", "/api/v1/system/capabilities"), 1u);
  EXPECT_EQ(count(journal(*stub_), "POST", "/api/v1/auth/register"), 0u);
  // 59 s + 1 s = 60 s: at exactly one minute the set is no longer reused, so this call probes
  // again and finds the grant.
  clock_.advance(1s);
  EXPECT_EQ(answer_text(call("parcelon.auth.createAccount", R"({"email": "a@example.com"})")), R"(ok {"ok":true})");
  EXPECT_EQ(count(journal(*stub_), "GET", "/api/v1/system/capabilities"), 2u);
}

// A probe that fails is no answer about the offer. It gives -32025, not the -32024 with
// `register_unavailable` that a set without the grant gives, and the registration is not
// attempted.
TEST_F(CreateAccount, AFailedCapabilityProbeIsUnreachable) {
  ASSERT_TRUE(stub_->script("GET", "/api/v1/system/capabilities", script_of(500, "{}")));
  testing::LogCapture logs;
  EXPECT_EQ(answer_text(call("parcelon.auth.createAccount", R"({"email": "a@example.com"})")),
            R"(error -32025 account creation: couldn't reach Parcelon {"timed_out":false})");
  const auto warned = logs.with_message("account creation: couldn't reach Parcelon");
  ASSERT_EQ(warned.size(), 1u);
  // Only the start of the error is compared, which leaves the text after the status free to
  // change.
  EXPECT_TRUE(warned[0].field("error").starts_with("capabilities probe: HTTP 500")) << warned[0].field("error");
  EXPECT_EQ(count(journal(*stub_), "POST", "/api/v1/auth/register"), 0u);
}

TEST_F(CreateAccount, ASignOutDuringTheExchangeSupersedesIt) {
  ASSERT_TRUE(stub_->script("POST", "/api/v1/auth/token", R"([{"pass": true, "hold": "token"}])"));
  auto creating = start_call("parcelon.auth.createAccount", R"({"email": "sam@example.com"})");
  // Without this wait the sign-out could run before the exchange had begun, and the test would not
  // reach the case it is for.
  ASSERT_TRUE(stub_->wait_held("token"));
  EXPECT_EQ(answer_text(call("parcelon.auth.signOut")), "ok {}");
  ASSERT_TRUE(stub_->release("token"));
  EXPECT_EQ(answer_text(finish_call(creating)),
            R"(error -32027 account creation: a newer sign-in or sign-out replaced this one {"superseded":true})");
  // The revocation may reach the cloud after the call has answered, so it is polled. The `revoked`
  // list may not exist yet on the first tries, hence the null check. The token issued to the
  // superseded attempt must be the one revoked.
  EXPECT_TRUE(testing::eventually([&] {
    const json::Value state = stub_state();
    const auto* revoked = state["revoked"].as_array();
    return revoked && revoked->size() == 1 && (*revoked)[0].as_string()->starts_with("access-1-");
  }));
  EXPECT_FALSE(keyring_entry("parcelon-bearer").has_value());
}

TEST_F(CreateAccount, TheBodyOutlivesTheCallsWait) {
  ASSERT_TRUE(stub_->script("POST", "/api/v1/auth/token", R"([{"pass": true, "hold": "token"}])"));
  auto creating = start_call("parcelon.auth.createAccount", R"({"email": "kim@example.com"})");
  ASSERT_TRUE(stub_->wait_held("token"));
  // The clock moves once one sleeper waits on it; moved earlier, the call's time limit would start
  // counting from the later time and not run out.
  advance_when_asleep(1, 105s);
  EXPECT_EQ(answer_text(finish_call(creating)),
            "error -32027 account creation: couldn't store the session (the keychain didn't answer in time)");
  // While the token answer is held there must be no event; this ties the event received below to
  // the body that went on.
  EXPECT_TRUE(no_event_waiting());
  ASSERT_TRUE(stub_->release("token"));
  // Nobody waits any more, yet the account is signed in and subscribers learn of it.
  auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->state, AuthEventState::signed_in);
  // Polled, since the entry is not required to be there the moment the event arrives.
  EXPECT_TRUE(testing::eventually([&] { return keyring_entry("parcelon-bearer").has_value(); }));
}

}  // namespace
}  // namespace scrivanta::ipc_server::parcelon
