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
    if (!c.script.empty()) ASSERT_TRUE(stub_->script("GET", std::string(kProbe), c.script));
    service_->sign_in_again().store(false);
    const std::size_t probes_before =
        parcelon_client::testing_support::count(journal(*stub_), "GET", std::string(kProbe));

    testing::LogCapture logs;
    ASSERT_TRUE(rt_.block_on(retire_device_token_session(service_)));

    EXPECT_EQ(parcelon_client::testing_support::count(journal(*stub_), "GET", std::string(kProbe)) - probes_before,
              c.probed ? 1u : 0u);
    EXPECT_EQ(service_->sign_in_again().load(), c.ended);
    const bool still_stored = keyring_entry("parcelon-bearer").has_value();
    EXPECT_EQ(still_stored, c.stored && !c.ended);
    if (c.ended) {
      EXPECT_TRUE(testing::eventually([&] { return revoked_at_stub(bearer); }));
    } else {
      EXPECT_FALSE(revoked_at_stub(bearer));
    }
    std::size_t lines = 0;
    for (const auto& e : logs.events()) {
      if (e.target != kTarget) continue;
      ++lines;
      EXPECT_EQ(e.message, c.log);
      if (!c.verdict.empty()) EXPECT_EQ(e.field("verdict"), c.verdict);
    }
    EXPECT_EQ(lines, c.log.empty() ? 0u : 1u);
  }
}

}  // namespace
}  // namespace scrivanta::ipc_server::parcelon
