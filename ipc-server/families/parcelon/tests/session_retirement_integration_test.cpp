// The start-up retirement of device-token sessions in process, against the cloud stand-in and
// the real keyring: which stored sessions are probed, which probe answers end the session, and
// what each outcome leaves behind (the log line, the flag, the keyring, the revocation).

#include "scrivanta/ipc_server/parcelon_session.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "sign_in_fixture.hpp"

namespace scrivanta::ipc_server::parcelon {
namespace {

using namespace testing_support;

constexpr std::string_view kProbe = "/api/v2/account/profile";

using Retirement = SignInTest;

// Only a stored session without a refresh token is probed, and of the probe's answers only a 401
// whose WWW-Authenticate header names invalid_token ends it. A 401 without that error, or a 500,
// keeps the session, so a passing fault at the service signs nobody out.
TEST_F(Retirement, EndsOnlyARefusedSessionWithoutARefreshToken) {
  struct Case {
    std::string_view name;
    bool stored;
    std::optional<std::string> refresh;
    std::string script;  // the probe's answer; empty: none scripted
    bool probed;
    bool ended;
    std::string log;  // the message logged, empty for none
    std::string verdict;
  };
  const std::string kept = "parcelon.auth: a stored session without a refresh token isn't a device token — kept";
  const Case cases[] = {
      {"nothing stored", false, std::nullopt, "", false, false, "", ""},
      {"with a refresh token", true, "refresh-1", "", false, false, "", ""},
      {"still works", true, std::nullopt, R"([{"status": 200, "body": "{}"}])", true, false, kept, "accepted"},
      {"another refusal", true, std::nullopt,
       R"([{"status": 401, "headers": [["WWW-Authenticate", "Bearer realm=\"x\""]]}])", true, false, kept,
       "other_refusal"},
      {"server error", true, std::nullopt, R"([{"status": 500}])", true, false, kept, "other_refusal"},
      {"invalid token", true, std::nullopt,
       R"([{"status": 401, "headers": [["WWW-Authenticate", "Bearer error=\"invalid_token\""]]}])", true, true,
       "parcelon.auth: ended a device-token session from before the retirement of device-code sign-in — the writer "
       "signs in again once",
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bearer = "device-" + std::to_string(++n);
    if (c.stored) {
      sign_in(bearer, c.refresh);
    } else {
      // The first case: nothing was ever stored.
      ASSERT_FALSE(keyring_entry("parcelon-bearer").has_value());
    }
    if (!c.script.empty()) {
      ASSERT_TRUE(stub_->script("GET", std::string(kProbe), c.script));
    }
    // The service is shared by the cases, so the flag is reset to keep one case's outcome out of
    // the next.
    service_->sign_in_again().store(false);
    // The journal grows over the cases, so the probes of this one are the difference between two
    // counts.
    const std::size_t probes_before =
        parcelon_client::testing_support::count(journal(*stub_), "GET", std::string(kProbe));

    // Starts after the session is stored, so that only what the retirement logs is captured.
    testing::LogCapture logs;
    ASSERT_TRUE(rt_.block_on(retire_device_token_session(service_)));

    EXPECT_EQ(parcelon_client::testing_support::count(journal(*stub_), "GET", std::string(kProbe)) - probes_before,
              c.probed ? 1u : 0u);
    EXPECT_EQ(service_->sign_in_again().load(), c.ended);
    const bool still_stored = keyring_entry("parcelon-bearer").has_value();
    // A session is left only if there was one and it wasn't ended: "still works" gives true and
    // true, "invalid token" true and false, "nothing stored" false from the start.
    EXPECT_EQ(still_stored, c.stored && !c.ended);
    if (c.ended) {
      EXPECT_TRUE(testing::eventually([&] { return revoked_at_stub(bearer); }));
    } else {
      EXPECT_FALSE(revoked_at_stub(bearer));
    }
    std::size_t lines = 0;
    for (const auto& e : logs.events()) {
      // Lines of other targets don't count towards the single line expected.
      if (e.target != kTarget) continue;
      ++lines;
      EXPECT_EQ(e.message, c.log);
      if (!c.verdict.empty()) {
        EXPECT_EQ(e.field("verdict"), c.verdict);
      }
    }
    EXPECT_EQ(lines, c.log.empty() ? 0u : 1u);
  }
}

constexpr std::string_view kInvalidToken =
    R"([{"status": 401, "headers": [["WWW-Authenticate", "Bearer error=\"invalid_token\""]]}])";
constexpr std::string_view kHeldInvalidToken =
    R"([{"status": 401, "hold": "probe", "headers": [["WWW-Authenticate", "Bearer error=\"invalid_token\""]]}])";
constexpr std::string_view kEnded =
    "parcelon.auth: ended a device-token session from before the retirement of device-code sign-in — the writer "
    "signs in again once";
constexpr std::string_view kUnanswered =
    "parcelon.auth: the keychain hasn't answered the clear of a device-token session — it lands when it answers";
constexpr std::string_view kNotCleared =
    "parcelon.auth: couldn't clear a device-token session — tried again at the next start";

// Sums the three possible outcomes. A total of 1 beside a count of 1 for one message shows that
// the other two weren't logged, and 0 shows that the retirement stayed silent.
std::size_t retirement_lines(const testing::LogCapture& logs) {
  return logs.count(kEnded) + logs.count(kUnanswered) + logs.count(kNotCleared);
}

TEST_F(Retirement, ASessionSetDuringTheProbeIsNeverUndone) {
  sign_in("device-old", std::nullopt);
  ASSERT_TRUE(stub_->script("GET", std::string(kProbe), kHeldInvalidToken));
  testing::LogCapture logs;
  // Spawned rather than blocked on, because the test has to store another session while the probe
  // is held.
  auto retiring = runtime::spawn(rt_.executor(), retire_device_token_session(service_));
  // The old session has been read by now, so the one set next is newer than the record the
  // retirement works on.
  ASSERT_TRUE(stub_->wait_held("probe"));
  EXPECT_EQ(answer_text(call("parcelon.auth.setSession", R"({"access_token":"newer","refresh_token":"newer-r"})")),
            "ok {}");
  ASSERT_TRUE(stub_->release("probe"));
  // The checks below hold only once the retirement has finished, since a wrong clear could
  // otherwise still be on its way.
  ASSERT_TRUE(rt_.block_on(retiring.join()));

  // The clear was refused for the newer generation: nothing ended, logged or revoked.
  EXPECT_FALSE(service_->sign_in_again().load());
  EXPECT_EQ(keyring_entry("parcelon-bearer"), "newer");
  EXPECT_EQ(keyring_entry("parcelon-refresh"), "newer-r");
  EXPECT_EQ(retirement_lines(logs), 0u);
  // The list must be empty altogether, so neither the old bearer nor the new one was revoked.
  EXPECT_TRUE(stub_state()["revoked"].as_array()->empty());
}

using RetirementKeyring = GatedSignInTest;

TEST_F(RetirementKeyring, AClearTheKeyringDoesNotConfirmStillEndsTheSession) {
  auto stored = client_->token_store().set_session({"device-slow", std::nullopt});
  // The write has to be confirmed before the gate closes and the retirement reads the keyring.
  ASSERT_TRUE(rt_.block_on(parcelon_client::token_store::await_write(stored, nullptr)));
  ASSERT_TRUE(stub_->script("GET", std::string(kProbe), kHeldInvalidToken));
  // Holds back the clear but not the reading of the session, which has to succeed for the probe to
  // be sent.
  gate_->close_clears();
  testing::LogCapture logs;
  auto retiring = runtime::spawn(rt_.executor(), retire_device_token_session(service_));
  // Past the session read (it waits on the same clock): the clear's wait is then the one sleeper.
  ASSERT_TRUE(stub_->wait_held("probe"));
  ASSERT_TRUE(stub_->release("probe"));
  // The wait for the clear gives up after 15 s on the test's clock, and the retirement then goes
  // on without a confirmation.
  advance_when_asleep(1, std::chrono::seconds(15));
  ASSERT_TRUE(rt_.block_on(retiring.join()));

  EXPECT_EQ(logs.count(kUnanswered), 1u);
  EXPECT_EQ(retirement_lines(logs), 1u);
  // The flag is set and the bearer revoked although the keyring still holds the session: a clear
  // that is merely unanswered is still queued and counts as an end.
  EXPECT_TRUE(service_->sign_in_again().load());
  EXPECT_TRUE(testing::eventually([&] { return revoked_at_stub("device-slow"); }));
  // The clear lands once the keyring answers.
  EXPECT_EQ(keyring_entry("parcelon-bearer"), "device-slow");
  gate_->open();
  EXPECT_TRUE(testing::eventually([&] { return !keyring_entry("parcelon-bearer").has_value(); }));
}

// A refused clear differs from an unanswered one: nothing is queued to land later, so the flag
// stays false and the bearer isn't revoked. Revoking it here would leave a dead session in the
// keyring.
TEST_F(RetirementKeyring, AClearTheKeyringRefusesKeepsTheSessionForTheNextStart) {
  auto stored = client_->token_store().set_session({"device-kept", std::nullopt});
  ASSERT_TRUE(rt_.block_on(parcelon_client::token_store::await_write(stored, nullptr)));
  ASSERT_TRUE(stub_->script("GET", std::string(kProbe), kInvalidToken));
  // Set after the session is stored, since that write has to succeed first.
  gate_->refuse("the collection is locked");
  testing::LogCapture logs;
  ASSERT_TRUE(rt_.block_on(retire_device_token_session(service_)));

  const auto warned = logs.with_message(kNotCleared);
  // Guards the read of element 0 below, and shows that the refusal is reported once.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "keychain error: the collection is locked");
  EXPECT_EQ(retirement_lines(logs), 1u);
  EXPECT_FALSE(service_->sign_in_again().load());
  EXPECT_FALSE(revoked_at_stub("device-kept"));
  EXPECT_EQ(keyring_entry("parcelon-bearer"), "device-kept");
  // The session stays as it was, so the next start probes it again.
  const auto pair = stored_pair();
  // Reads the session back as a pair, beyond the single keyring entry checked above.
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->bearer, "device-kept");
}

}  // namespace
}  // namespace scrivanta::ipc_server::parcelon
