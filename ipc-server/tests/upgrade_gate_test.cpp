/*
 * Runs table rows and short scenarios through the upgrade gate: a Host check and a token check
 * decide whether a WebSocket upgrade is admitted, and which client kind it counts as. The token
 * may match the discovery token or one issued by a client token store, and the same rows also
 * exercise the check that sees the request line alone. Separate tests cover the Origin list and
 * the rate limiter for refusal lines, which runs on a manual clock so that no test waits.
 */
#include "scrivanta/ipc_server/upgrade_gate.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace scrivanta::ipc_server::transport {
namespace {

const std::string kDiscovery = "0f8e9d2c-1b3a-4c5d-8e7f-001122334455";
// The Host port must equal this one when present. The row with 114688 guards against 16-bit
// wraparound: 114688 - 65536 = 49152, so a parser that truncated the number would take it for the
// listener's port.
constexpr std::uint16_t kListenerPort = 49152;

// One request and its expected decision. Every row expecting 400 or 403 carries a valid token,
// because the loop derives the request-line expectation from the status alone; a row with both a
// bad Host and a bad token would break that.
struct GateCase {
  const char* target;
  // No value means the header is absent (400), while an empty string is a header that is present
  // but names no loopback host (403).
  std::optional<const char*> host;
  // When false, even the name localhost with the right port is refused, under a reason of its own.
  bool loopback_peer;
  std::uint16_t status;  // 0: admitted
  const char* reason;
  // The discovery token counts as plexo_ui, a store token as the kind it was issued for; a refusal
  // carries none, even if its token was valid.
  std::optional<ClientKind> credential;
};

TEST(UpgradeGate, HostAndTokenChecks) {
  auto store = std::make_shared<client_tokens::ClientTokenStore>();
  const std::string plugin = store->issue(ClientKind::plugin, "p")->token;
  const std::string t = "/?token=" + kDiscovery;
  // The token need not be the first query parameter.
  const std::string pt = "/?a=1&token=" + plugin;
  // A valid second token does not make up for a wrong first one.
  const std::string twice = "/?token=x&token=" + kDiscovery;
  const std::string capital = "/?Token=" + kDiscovery;
  const std::string other_key = "/?access_token=" + kDiscovery;
  std::string encoded = "/?token=";
  // Writes the four hyphens as %2D. The row expects 401, so the token is matched as raw text,
  // without percent-decoding.
  for (char c : kDiscovery) encoded += c == '-' ? std::string("%2D") : std::string(1, c);
  const std::string any_path = "/anything?token=" + kDiscovery;
  // The rows keep pointers from c_str(), so the strings above must outlive this array and stay
  // unmodified.
  const GateCase cases[] = {
      {t.c_str(), "127.0.0.1:49152", true, 0, "", ClientKind::plexo_ui},
      {t.c_str(), "[::1]:49152", true, 0, "", ClientKind::plexo_ui},
      {t.c_str(), "[::1]", true, 0, "", ClientKind::plexo_ui},
      {t.c_str(), "::1", true, 403, "non-loopback Host", std::nullopt},
      {t.c_str(), "localhost:49152", true, 0, "", ClientKind::plexo_ui},
      {t.c_str(), "localhost:49152", false, 403, "non-loopback localhost Host", std::nullopt},
      {t.c_str(), "LOCALHOST", true, 403, "non-loopback Host", std::nullopt},
      {t.c_str(), "192.168.1.2:80", true, 403, "non-loopback Host", std::nullopt},
      {t.c_str(), "", true, 403, "non-loopback Host", std::nullopt},
      {t.c_str(), std::nullopt, true, 400, "missing Host", std::nullopt},
      {t.c_str(), "127.0.0.1\x7f", true, 400, "missing Host", std::nullopt},
      {t.c_str(), "127.0.0.1:1\xc3\xa9", true, 400, "missing Host", std::nullopt},
      // A loopback host alone, without user information, at the listener's port if any.
      {t.c_str(), "127.0.0.1:80@evil.example", true, 403, "non-loopback Host", std::nullopt},
      {t.c_str(), "user@127.0.0.1:49152", true, 403, "non-loopback Host", std::nullopt},
      {t.c_str(), "@localhost", true, 403, "non-loopback Host", std::nullopt},
      {t.c_str(), "127.0.0.1:49153", true, 403, "non-loopback Host", std::nullopt},
      {t.c_str(), "127.0.0.1:80", true, 403, "non-loopback Host", std::nullopt},
      {t.c_str(), "[::1]:1", true, 403, "non-loopback Host", std::nullopt},
      {t.c_str(), "localhost:5173", true, 403, "non-loopback Host", std::nullopt},
      {t.c_str(), "127.0.0.1:", true, 403, "non-loopback Host", std::nullopt},
      {t.c_str(), "127.0.0.1:114688", true, 403, "non-loopback Host", std::nullopt},
      {t.c_str(), "127.0.0.1:49152/x", true, 403, "non-loopback Host", std::nullopt},
      {t.c_str(), "127.0.0.1.evil.example:49152", true, 403, "non-loopback Host", std::nullopt},
      {t.c_str(), "127.1:49152", true, 403, "non-loopback Host", std::nullopt},
      {t.c_str(), "localhost", true, 0, "", ClientKind::plexo_ui},
      {t.c_str(), "127.0.0.1", true, 0, "", ClientKind::plexo_ui},
      {pt.c_str(), "127.0.0.1", true, 0, "", ClientKind::plugin},
      {twice.c_str(), "127.0.0.1", true, 401, "missing or invalid token", std::nullopt},
      {capital.c_str(), "127.0.0.1", true, 401, "missing or invalid token", std::nullopt},
      {other_key.c_str(), "127.0.0.1", true, 401, "missing or invalid token", std::nullopt},
      {"/", "127.0.0.1", true, 401, "missing or invalid token", std::nullopt},
      {"/?token=", "127.0.0.1", true, 401, "missing or invalid token", std::nullopt},
      {encoded.c_str(), "127.0.0.1", true, 401, "missing or invalid token", std::nullopt},
      {any_path.c_str(), "127.0.0.1", true, 0, "", ClientKind::plexo_ui},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> host;
    if (c.host) host = *c.host;
    auto d = check_ws_upgrade(c.target, host, kDiscovery, store, c.loopback_peer, kListenerPort);
    EXPECT_EQ(d.admitted, c.status == 0) << c.target << " " << c.host.value_or("<none>");
    EXPECT_EQ(d.status, c.status) << c.target << " " << c.host.value_or("<none>");
    EXPECT_EQ(d.reason, c.reason) << c.target;
    EXPECT_EQ(d.credential, c.credential) << c.target;
    // The request line alone tells a pending upgrade that carries a credential (whatever its
    // Host) from one that does not.
    EXPECT_EQ(request_line_carries_credential(std::string("GET ") + c.target + " HTTP/1.1", kDiscovery, store),
              c.status != 401)
        << c.target;
  }
  // Without the trailing HTTP version the line is incomplete, and the valid token in it does not
  // count.
  EXPECT_FALSE(request_line_carries_credential("GET /?token=" + kDiscovery, kDiscovery, store));
}

// With neither a discovery token nor a store, the gate has to cope with a null store and answer
// 401.
TEST(UpgradeGate, NoCredentialSourceAdmitsNobody) {
  auto d = check_ws_upgrade("/?token=anything", "127.0.0.1", std::nullopt, nullptr, true, kListenerPort);
  EXPECT_FALSE(d.admitted);
  EXPECT_EQ(d.status, 401);
  EXPECT_FALSE(check_ws_upgrade("/", "127.0.0.1", std::nullopt, nullptr, true, kListenerPort).admitted);
  // A client token alone still works without a discovery token.
  auto store = std::make_shared<client_tokens::ClientTokenStore>();
  const std::string token = store->issue(ClientKind::nordelle, "n")->token;
  EXPECT_EQ(check_ws_upgrade("/?token=" + token, "127.0.0.1", std::nullopt, store, true, kListenerPort).credential,
            ClientKind::nordelle);
  // A revoked token admits nothing.
  store->revoke(store->list()[0].token_id);
  EXPECT_FALSE(check_ws_upgrade("/?token=" + token, "127.0.0.1", std::nullopt, store, true, kListenerPort).admitted);
}

TEST(UpgradeGate, OriginClassification) {
  for (const char* trusted : {"plexo://localhost", "http://plexo.localhost", "https://plexo.localhost",
                              "http://localhost:5173", "http://127.0.0.1:1"}) {
    EXPECT_TRUE(classify_origin(trusted)) << trusted;
  }
  for (const char* other : {"https://localhost:5173", "http://localhost", "http://localhost:", "http://[::1]:5173",
                            "null", "http://localhost:51a", "HTTP://localhost:1", "http://evil.example"}) {
    EXPECT_FALSE(classify_origin(other)) << other;
  }
}

TEST(UpgradeGate, RefusalLogIsRateLimited) {
  testing::LogCapture log;
  runtime::ManualClock clock;
  RateLimitedLine limiter(clock, "scrivanta_ipc_server::transport", platform::LogLevel::Warn, "ws: rejected upgrade",
                          "reason");
  // The first call writes the line, the other 99 are counted as suppressed.
  for (int i = 0; i < 100; ++i) limiter.log("missing or invalid token");
  auto lines = log.with_message("ws: rejected upgrade");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, platform::LogLevel::Warn);
  EXPECT_EQ(lines[0].field("suppressed"), "0");
  EXPECT_EQ(lines[0].field("reason"), "missing or invalid token");
  // Still inside the window: counted, not logged.
  clock.advance(std::chrono::milliseconds(4999));
  limiter.log("missing Host");
  EXPECT_EQ(log.with_message("ws: rejected upgrade").size(), 1u);
  // The first refusal 5 s or more after the line reports every refusal since. (The first line
  // is stamped 1 ns after the reference instant, since 0 means "no line yet".)
  clock.advance(std::chrono::milliseconds(2));
  limiter.log("missing Host");
  // The earlier result is a snapshot, so the lines are fetched again.
  lines = log.with_message("ws: rejected upgrade");
  ASSERT_EQ(lines.size(), 2u);
  // 99 from the loop plus the one at 4999 ms; the call that writes this line is not counted.
  EXPECT_EQ(lines[1].field("suppressed"), "100");
  EXPECT_EQ(lines[1].field_kind("suppressed"), platform::LogValueKind::Number);
  // The reason is that of the call that wrote the line; reasons of suppressed calls are not kept
  // here.
  EXPECT_EQ(lines[1].field("reason"), "missing Host");
}

}  // namespace
}  // namespace scrivanta::ipc_server::transport
