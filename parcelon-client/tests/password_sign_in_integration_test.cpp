// The password sign-in against the loopback stand-in: the five requests and what each carries,
// the failures of every step, the deadline, and no secret in any log line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud_fixture.hpp"
#include "scrivanta/parcelon_client/password_sign_in.hpp"
#include "scrivanta/parcelon_client/refresh.hpp"
#include "scrivanta/parcelon_client/requests.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/log/redact.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::parcelon_client {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using password_sign_in::sign_in_with_password;

constexpr std::string_view kEmail = "ada@example.com";
constexpr std::string_view kPassword = "correct horse";

class PasswordSignIn : public CloudTest {
 protected:
  // Runs a whole sign-in to its end before returning, so answers must be scripted beforehand. A
  // test that has to act while the sign-in is under way spawns the task itself.
  std::expected<TokenResponse, SignInFailure> sign_in_now(std::string password = std::string(kPassword)) {
    return run(rt_, sign_in_with_password(*client_, 30s, std::string(kEmail), std::move(password)));
  }
};

TEST_F(PasswordSignIn, FiveRequestsWithTheCookiesAndCsrfTokenEachStepCarries) {
  auto token = sign_in_now();
  ASSERT_TRUE(token) << token.error().diagnostic();
  EXPECT_THAT(token->access_token, ::testing::StartsWith("access-1-"));
  ASSERT_TRUE(token->refresh_token);
  EXPECT_EQ(token->expires_in, 3600u);

  const auto requests = journal(*stub_);
  // The checks below index all five requests, so a shorter journal has to end the test here.
  ASSERT_EQ(requests.size(), 5u);
  const std::vector<std::string> order = {"POST /api/auth/sign-in/email", "GET /api/v1/auth/authorize",
                                          "GET /api/v1/auth/authorize/lookup", "POST /api/v1/auth/authorize/approve",
                                          "POST /api/v1/auth/token"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(requests[i].method + " " + requests[i].path, order[i]);
    EXPECT_EQ(requests[i].header("Accept"), "application/json");
    EXPECT_EQ(requests[i].header("Authorization"), "<none>");
  }
  // The e-mail step carries neither cookie nor token; the authorization request no cookie.
  EXPECT_EQ(requests[0].body, R"({"email":"ada@example.com","password":"correct horse"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Cookie"), "<none>");
  EXPECT_EQ(requests[0].header("X-CSRFToken"), "<none>");
  EXPECT_EQ(requests[1].header("Cookie"), "<none>");
  // The state and the challenge are random, so the pattern fixes their alphabet and length: 22
  // base64url characters hold 16 bytes, and 43 hold the 32 bytes of a SHA-256 digest.
  EXPECT_THAT(
      requests[1].query,
      ::testing::MatchesRegex("response_type=code&client_id=scrivanta-plexo&redirect_uri=scrivanta-plexo%3A%2F%2F"
                              "auth%2Fcallback&scope=plexo&state=[A-Za-z0-9_-]{22}&code_challenge=[A-Za-z0-9_-]{43}"
                              "&code_challenge_method=S256"));
  // The lookup carries the session cookie but no token; the approval both, with the csrftoken
  // the lookup rotated.
  EXPECT_THAT(requests[2].header("Cookie"), ::testing::MatchesRegex("sessionid=[^;]+; csrftoken=[^;]+"));
  EXPECT_EQ(requests[2].header("X-CSRFToken"), "<none>");
  EXPECT_THAT(requests[3].header("Cookie"), ::testing::MatchesRegex("sessionid=[^;]+; csrftoken=[^;]+"));
  const std::string cookie = requests[3].header("Cookie");
  // Skips the ten characters of "csrftoken=" and takes the rest. That is the bare token because
  // the pattern above has shown this cookie to be the last one.
  EXPECT_EQ(requests[3].header("X-CSRFToken"), cookie.substr(cookie.find("csrftoken=") + 10));
  // The lookup's answer changed the csrftoken, so equal headers would mean the approval was sent
  // with the cookies from before it.
  EXPECT_NE(requests[2].header("Cookie"), requests[3].header("Cookie"));
  // The token request redeems without cookies; the stand-in found the verifier's S256 to be the
  // challenge of the authorization request.
  EXPECT_EQ(requests[4].header("Cookie"), "<none>");
  EXPECT_EQ(requests[4].pkce, "ok");
  // The closing "&" makes the match cover the whole challenge and not just the start of a longer
  // one.
  EXPECT_THAT(requests[1].query, ::testing::HasSubstr("code_challenge=" + requests[4].verifier_s256 + "&"));

  // Stored as the new session, the pair is what the keyring holds for other programs too.
  auto ticket = client_->token_store().store_session(client_->token_store().sign_in_epoch(),
                                                     {token->access_token, token->refresh_token});
  ASSERT_TRUE(ticket);
  // The keyring is read only after the write behind the ticket has finished; read earlier, it
  // might not hold the pair yet.
  ASSERT_TRUE(run(rt_, token_store::await_write(*ticket, nullptr)));
  EXPECT_EQ(keyring_entry(token_store::kBearerEntry), token->access_token);
  EXPECT_EQ(keyring_entry(token_store::kRefreshEntry), token->refresh_token);
}

struct StepCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> scripts;  // path, answers (POST for the posted paths)
  SignInFailure failure;
  // Requests sent by this sign-in, counting the one that failed; it shows that no later step was
  // tried.
  std::size_t requests;
};

// Scripts are keyed by method as well as path. A path not named here counts as POST, so a new step
// that uses GET has to be added.
std::string method_of(const std::string& path) {
  return path == "/api/v1/auth/authorize" || path == "/api/v1/auth/authorize/lookup" ? "GET" : "POST";
}

// The status of the failing answer is carried into the failure. On the e-mail step 400 and 401
// mean refused credentials, while 403 is a refused request with its messages; the `password`
// message there, which repeats the password sent, must not appear in the failure. The approval's
// redirect has to match both the app's own callback and the state of this sign-in. A token answer
// counts only with status 200 and a token that isn't empty, and an HTML error page gets a made-up
// message with the status.
TEST_F(PasswordSignIn, EachStepsFailures) {
  using F = SignInFailure;
  const std::vector<StepCase> cases = {
      {"e-mail answered 200 without a cookie",
       {{"/api/auth/sign-in/email", R"([{"status": 200, "body": "{}"}])"}},
       F{F::NoSessionToken{200}},
       1},
      {"e-mail answered 401", {{"/api/auth/sign-in/email", R"([{"status": 401}])"}}, F{F::CredentialsRefused{401}}, 1},
      {"e-mail answered 400", {{"/api/auth/sign-in/email", R"([{"status": 400}])"}}, F{F::CredentialsRefused{400}}, 1},
      {"e-mail answered 403",
       {{"/api/auth/sign-in/email",
         R"([{"status": 403, "json": {"email": ["blocked"], "password": ["correct horse is not it"]}}])"}},
       F{F::RequestRefused{403, {{"email", {"blocked"}}}}},
       1},
      {"authorization answered 200",
       {{"/api/v1/auth/authorize", R"([{"status": 200, "json": {"detail": "no redirect"}}])"}},
       F{F::RequestRefused{200, {{"detail", {"no redirect"}}}}},
       2},
      {"location with an error",
       {{"/api/v1/auth/authorize", R"([{"status": 302, "headers": [["Location", "/signin?error=access_denied"]]}])"}},
       F{F::RequestRefused{302, {{"error", {"access_denied"}}}}},
       2},
      {"location with neither",
       {{"/api/v1/auth/authorize", R"([{"status": 302, "headers": [["Location", "/signin"]]}])"}},
       F{F::NoSessionToken{302}},
       2},
      {"no location", {{"/api/v1/auth/authorize", R"([{"status": 303}])"}}, F{F::NoSessionToken{303}}, 2},
      {"lookup refused",
       {{"/api/v1/auth/authorize/lookup", R"([{"status": 404, "json": {"detail": "gone"}}])"}},
       F{F::RequestRefused{404, {{"detail", {"gone"}}}}},
       3},
      {"approval without redirect_to",
       {{"/api/v1/auth/authorize/approve", R"([{"status": 200, "json": {"redirect": "x"}}])"}},
       F{F::NoSessionToken{200}},
       4},
      {"approval to the loopback callback",
       {{"/api/v1/auth/authorize/approve",
         R"([{"status": 200, "json": {"redirect_to": "http://127.0.0.1:4711/callback?code=c&state=s"}}])"}},
       F{F::NoSessionToken{200}},
       4},
      {"approval for another state",
       {{"/api/v1/auth/authorize/approve",
         R"([{"status": 200, "json": {"redirect_to": "scrivanta-plexo://auth/callback?code=c&state=other"}}])"}},
       F{F::NoSessionToken{200}},
       4},
      {"token pending",
       {{"/api/v1/auth/token", R"([{"status": 400, "json": {"error": "authorization_pending"}}])"}},
       F{F::RequestRefused{400, {{"error", {"authorization_pending"}}}}},
       5},
      {"token invalid_grant",
       {{"/api/v1/auth/token", R"([{"status": 400, "json": {"error": "invalid_grant"}}])"}},
       F{F::RequestRefused{400, {{"error", {"invalid_grant"}}}}},
       5},
      {"token empty",
       {{"/api/v1/auth/token", R"([{"status": 200, "json": {"access_token": ""}}])"}},
       F{F::NoSessionToken{200}},
       5},
      {"token 201",
       {{"/api/v1/auth/token", R"([{"status": 201, "json": {"access_token": "a"}}])"}},
       F{F::NoSessionToken{201}},
       5},
      {"token 502 html",
       {{"/api/v1/auth/token", R"([{"status": 502, "body": "<html>"}])"}},
       F{F::RequestRefused{502, {{"error", {"unexpected token error (HTTP 502)"}}}}},
       5},
  };
  // The journal keeps growing across the cases, so each one is judged by the difference. The first
  // four cases send one request each; the fifth brings the total to 6, and 6 - 4 gives its 2.
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, answers] : c.scripts) ASSERT_TRUE(stub_->script(method_of(path), path, answers));
    // Made anew for each case, so the events counted below belong to this sign-in alone.
    testing::LogCapture logs;
    auto got = sign_in_now();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.failure) << got.error().diagnostic();
    const auto requests = journal(*stub_);
    EXPECT_EQ(requests.size() - before, c.requests);
    before = requests.size();
    // The two cases are picked by the start of their names, so renaming them would silently drop
    // the log checks.
    if (c.name.starts_with("approval to") || c.name.starts_with("approval for")) {
      const auto warned = logs.events();
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].target, "scrivanta_parcelon_client::password_sign_in");
      EXPECT_EQ(warned[0].message, c.name.starts_with("approval to")
                                       ? "password sign-in: the approval answered a redirect for another grant "
                                         "(another redirect target) — not redeemed"
                                       : "password sign-in: the approval answered a redirect for another grant "
                                         "(another state) — not redeemed");
    }
  }
}

// The location has no leading slash and names `request` twice, the second time empty. The lookup
// is expected to be sent with `abc`, the last value that isn't empty.
TEST_F(PasswordSignIn, ARelativeLocationIsResolvedAndTheLastNonEmptyRequestCounts) {
  ASSERT_TRUE(stub_->script("GET", "/api/v1/auth/authorize",
                            R"([{"status": 302, "headers": [["Location", "signin?request=abc&request="]]}])"));
  // Refusing the lookup ends the sign-in right after the request whose query is of interest.
  ASSERT_TRUE(stub_->script("GET", "/api/v1/auth/authorize/lookup", R"([{"status": 403, "json": {}}])"));
  auto got = sign_in_now();
  ASSERT_FALSE(got);
  const auto requests = journal(*stub_);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].query, "request=abc");
}

// Follows the cookies from step to step. The e-mail answer sets three; the lookup's answer then
// removes `gone` through Max-Age=0 and gives `a` a new value.
TEST_F(PasswordSignIn, TheLookupsCookiesUpdateTheJarBeforeTheApproval) {
  ASSERT_TRUE(stub_->script("POST", "/api/auth/sign-in/email",
                            R"([{"status": 200, "headers": [["Set-Cookie", "a=1"], ["Set-Cookie", "gone=x"],
                                ["Set-Cookie", "csrftoken=t1"]]}])"));
  ASSERT_TRUE(stub_->script("GET", "/api/v1/auth/authorize",
                            R"([{"status": 302, "headers": [["Location", "/signin?request=r1"]]}])"));
  ASSERT_TRUE(stub_->script("GET", "/api/v1/auth/authorize/lookup",
                            R"([{"status": 200, "headers": [["Set-Cookie", "gone=; Max-Age=0"],
                                ["Set-Cookie", "a=2; Path=/"]]}])"));
  // The approval is refused because its headers and body are all that is checked; they are in the
  // journal by then.
  ASSERT_TRUE(stub_->script("POST", "/api/v1/auth/authorize/approve", R"([{"status": 403, "json": {}}])"));
  auto got = sign_in_now();
  ASSERT_FALSE(got);
  const auto requests = journal(*stub_);
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].header("Cookie"), "a=1; gone=x; csrftoken=t1");
  // The replaced `a` moves behind `csrftoken` instead of keeping its place, and its Path attribute
  // isn't sent back.
  EXPECT_EQ(requests[3].header("Cookie"), "csrftoken=t1; a=2");
  // The lookup set no new csrftoken this time, so the one from the e-mail step is still the one to
  // send.
  EXPECT_EQ(requests[3].header("X-CSRFToken"), "t1");
  EXPECT_EQ(requests[3].body, R"({"request":"r1"})");
}

TEST_F(PasswordSignIn, ADeadlineThatPassesDuringTheLookupEndsTheSignIn) {
  ASSERT_TRUE(stub_->script("GET", "/api/v1/auth/authorize/lookup", R"([{"hold": "lookup", "pass": true}])"));
  // Spawned, not run to its end, because this thread has to move the clock while the lookup hangs.
  auto task = runtime::spawn(rt_, sign_in_with_password(*client_, 30s, std::string(kEmail), std::string(kPassword)));
  ASSERT_TRUE(stub_->wait_held("lookup"));
  // The deadline must already be sleeping on the clock. If the clock moved first, the 30 seconds
  // could start from the later time and the sign-in would never end.
  rt_.block_on(clock_.wait_for_sleepers(1));
  clock_.advance(30s);
  auto got = finish(rt_, task);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            (SignInFailure{SignInFailure::Unreachable{true, "the password sign-in didn't finish in time"}}));
  // The held answer is let go only after the sign-in has failed, and even then no approval may
  // follow.
  ASSERT_TRUE(stub_->release("lookup"));
  EXPECT_EQ(count(journal(*stub_), "POST", "/api/v1/auth/authorize/approve"), 0u);
}

TEST_F(PasswordSignIn, ATransportFailureIsUnreachable) {
  // Replaces the fixture's client, which sign_in_now() uses, with one pointed at another port. The
  // first request already fails there.
  client_ = ParcelonClient::create({"http://127.0.0.1:9", "http://127.0.0.1:9", "x"},
                                   std::make_unique<token_store::KeyringBackend>(), {.clock = &clock_});
  auto got = sign_in_now();
  ASSERT_FALSE(got);
  const auto* unreachable = got.error().get_if<SignInFailure::Unreachable>();
  ASSERT_NE(unreachable, nullptr);
  // Tells a failed connection from a passed deadline; both are reported as unreachable.
  EXPECT_FALSE(unreachable->timed_out);
  EXPECT_EQ(unreachable->text.find("127.0.0.1:9/"), std::string::npos);
}

// Every secret of a sign-in and of the session it opens, planted and then looked for in every
// log event at every level, before any redaction.
TEST_F(PasswordSignIn, NoSecretReachesALogLine) {
  // Both the process-wide level and the capture's own have to be Trace, or detailed events could
  // be dropped before they are searched. The capture starts before the first sign-in so that the
  // refused one is covered too.
  platform::set_log_max_level(platform::LogLevel::Trace);
  testing::LogCapture logs(platform::LogLevel::Trace);
  auto token = sign_in_now("planted-password-7f3a");
  ASSERT_FALSE(token);  // the stand-in knows another password
  ASSERT_TRUE(stub_->set_state(R"({"accounts": {"ada@example.com": "planted-password-7f3a"}})"));
  token = sign_in_now("planted-password-7f3a");
  ASSERT_TRUE(token) << token.error().diagnostic();
  auto ticket = client_->token_store().store_session(client_->token_store().sign_in_epoch(),
                                                     {token->access_token, token->refresh_token});
  ASSERT_TRUE(ticket);
  ASSERT_TRUE(run(rt_, token_store::await_write(*ticket, nullptr)));
  // A refused bearer, a refresh, a rejected refresh and a failing request, all logged.
  (void)run(rt_, refresh_session(*client_, token->access_token));
  // The next refresh is answered with invalid_grant, which covers the log lines of a rejected
  // session.
  ASSERT_TRUE(stub_->script("POST", "/api/v1/auth/token", R"([{"status": 400, "json": {"error": "invalid_grant"}}])"));
  // Read after the first refresh, so this is the new pair; both pairs are searched for below.
  auto rotated = stored_pair();
  ASSERT_TRUE(rotated);
  (void)run(rt_, refresh_session(*client_, rotated->bearer));
  // Ten bytes more than the body cap, so that reading this answer fails.
  ASSERT_TRUE(stub_->script("GET", "/api/v1/system/capabilities",
                            "[{\"status\": 200, \"body\": \"" + std::string(kBodyCap + 10, 'x') + "\"}]"));
  (void)run(rt_, capabilities::fetch_capabilities(*client_));

  // The password and the two token pairs are known here; the cookies, code, verifier and state are
  // gathered from the journal below.
  std::vector<std::string> secrets = {"planted-password-7f3a", token->access_token, *token->refresh_token,
                                      rotated->bearer, *rotated->refresh};
  for (const auto& e : journal(*stub_)) {
    const std::string cookie = e.header("Cookie");
    for (std::size_t at = cookie.find('='); at != std::string::npos; at = cookie.find('=', at + 1)) {
      const std::size_t end = cookie.find(';', at);
      secrets.push_back(cookie.substr(at + 1, end == std::string::npos ? end : end - at - 1));
    }
    // Refreshes post to the same path. Only the redeeming request has a verifier, and the members
    // read below must exist before they are dereferenced.
    if (e.path == "/api/v1/auth/token" && e.body.find("code_verifier") != std::string::npos) {
      auto body = protocol::json::parse(e.body);
      ASSERT_TRUE(body);
      secrets.push_back(*(*body)["code"].as_string());
      secrets.push_back(*(*body)["code_verifier"].as_string());
    }
    if (e.path == "/api/v1/auth/authorize") {
      for (auto& [k, v] : form_decode(e.query)) {
        if (k == "state") secrets.push_back(v);
      }
    }
  }
  // Five secrets were there from the start, so this proves that the journal supplied more. Without
  // it, and the check that something was logged, the search could pass by looking at nothing.
  ASSERT_GE(secrets.size(), 10u);
  ASSERT_FALSE(logs.events().empty());
  for (const auto& event : logs.events()) {
    std::string line = event.target + " " + event.message;
    for (const auto& f : event.fields) line += " " + f.name + "=" + f.text();
    for (const auto& secret : secrets) {
      // An empty string is found in every line, so an empty secret would blame them all.
      ASSERT_FALSE(secret.empty());
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  platform::set_log_max_level(platform::LogLevel::Info);
}

}  // namespace
}  // namespace scrivanta::parcelon_client
