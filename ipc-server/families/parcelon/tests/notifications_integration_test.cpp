// The account notifications in process, against the cloud stand-in's notifications WebSocket and
// the real keyring, on a clock the test moves: how each refused upgrade shows, the back-off
// series, which frames reach subscribers, the silence limit, and the follower of the sign-in
// state.

#include "scrivanta/ipc_server/parcelon_notifications.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "sign_in_fixture.hpp"

namespace scrivanta::ipc_server::parcelon_notifications {
namespace {

using namespace parcelon::testing_support;
using namespace std::chrono_literals;
using parcelon::AuthEventState;
namespace json = protocol::json;

constexpr std::string_view kCapabilities =
    R"({"capabilities": ["auth.authorization_code", "notifications.ws"], "access": ["bearer-1"]})";

std::string shown(const FeedEvent& event) {
  if (const auto* n = std::get_if<FeedNotification>(&event)) return "notification " + n->event_json;
  const auto& status = std::get<FeedStatus>(event);
  std::string text = "status " + std::string(subscription::feed_state_text(status.state));
  if (status.last_error) text += " " + *status.last_error;
  return text;
}

class Notifications : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(stub_->set_state(kCapabilities));
  }
  void TearDown() override {
    if (wiring_.service) wiring_.follower.abort();
    wiring_ = {};
    // An aborted task ends at its next step on the runtime, which outlives this fixture's
    // members: stop the runtime before the socket clock the task sleeps on goes.
    rt_.shutdown();
  }

  // Installs a session and waits for the sign-in service's announcement of it: announced after
  // the follower has subscribed, it would start the socket task a second time mid-test.
  void sign_in(const std::string& bearer, std::optional<std::string> refresh) {
    SignInTest::sign_in(bearer, std::move(refresh));
    if (HasFatalFailure()) return;
    auto announced = next_event();
    ASSERT_TRUE(announced && announced->state == AuthEventState::signed_in);
  }

  void start_notifications() {
    wiring_ = spawn_notifications_service(client_, hub_, events_, rt_.executor(),
                                          {.clock = &socket_clock_, .connect_clock = &runtime::steady_clock()});
  }
  bool feed_empty() {
    auto got = feed_.try_receive();
    return !got && got.error().status == runtime::BroadcastStatus::Empty;
  }

  // The next hub event; none when nothing comes within a generous limit.
  std::optional<std::string> next_feed() {
    auto got = rt_.block_on(runtime::timeout(runtime::steady_clock(), 30s, feed_.receive()));
    if (!got || !*got || !**got) return std::nullopt;
    return shown(***got);
  }
  // Waits until the socket task sleeps on its clock, then moves the clock on.
  void advance_socket_clock(std::chrono::milliseconds by) {
    auto waited = rt_.block_on(runtime::timeout(runtime::steady_clock(), 30s, socket_clock_.wait_for_sleepers(1)));
    ASSERT_TRUE(waited && *waited) << "the socket task does not sleep";
    socket_clock_.advance(by);
  }
  std::size_t upgrades() const {
    std::size_t n = 0;
    for (const auto& e : journal(*stub_)) n += e.path == kRoute ? 1 : 0;
    return n;
  }
  json::Value peers() const { return parse_json(stub_->ws_peers()); }
  std::size_t open_peers() const {
    std::size_t n = 0;
    const auto all = parse_json(stub_->ws_peers());
    for (const auto& p : *all.as_array()) n += p["closed"].as_bool() && !*p["closed"].as_bool() ? 1 : 0;
    return n;
  }

  runtime::ManualClock socket_clock_;
  NotificationsHub hub_ = new_notifications_hub();
  runtime::BroadcastReceiver<FeedEvent> feed_ = hub_.subscribe();
  NotificationsWiring wiring_;
};

TEST_F(Notifications, WithoutASessionTheTaskEndsSignedOutSilently) {
  start_notifications();
  // signed_out equals the initial status: nothing is sent, nothing is probed.
  ASSERT_TRUE(testing::eventually([&] { return feed_empty(); }));
  EXPECT_EQ(shown(rt_.block_on(wiring_.service->status()).value()), "status signed_out");
  EXPECT_EQ(parcelon_client::testing_support::count(journal(*stub_), "GET", "/api/v1/system/capabilities"), 0u);
}

TEST_F(Notifications, EachRefusedUpgradeShowsAsItsStatus) {
  struct Case {
    std::string_view name;
    std::string_view state;           // model members set first
    std::string_view upgrade_script;  // answers of the upgrade, or empty
    std::string_view capabilities_script;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"not advertised",
       R"({"capabilities": ["auth.authorization_code"]})",
       "",
       "",
       {"status unavailable notifications.ws is not advertised"}},
      {"probe fails",
       "{}",
       "",
       R"([{"status": 503, "body": "down"}])",
       {"status connecting capability probe failed: "}},
      {"route missing",
       "{}",
       R"([{"status": 404}])",
       "",
       {"status connecting", "status unavailable notifications route answered 404"}},
      {"sign-in refused",
       "{}",
       R"([{"status": 401, "headers": [["WWW-Authenticate", "Bearer realm=\"x\""]]}])",
       "",
       {"status connecting", "status unavailable the notifications route refused this sign-in"}},
      {"server error", "{}", R"([{"status": 500}])", "", {"status connecting", "status connecting HTTP 500"}},
  };
  sign_in("bearer-1", "refresh-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(stub_->set_state(kCapabilities));
    ASSERT_TRUE(stub_->set_state(c.state));
    if (!c.upgrade_script.empty()) {
      ASSERT_TRUE(stub_->script("GET", std::string(kRoute), c.upgrade_script));
    }
    if (!c.capabilities_script.empty()) {
      ASSERT_TRUE(stub_->script("GET", "/api/v1/system/capabilities", c.capabilities_script));
    }
    start_notifications();
    for (const auto& expected : c.expected) {
      auto got = next_feed();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->substr(0, expected.size()), expected);
    }
    rt_.block_on(on_session_change(wiring_.service));
    EXPECT_EQ(next_feed(), "status signed_out");
    wiring_.follower.abort();
    // A failed probe answers the probes just after it: the next case probes anew.
    clock_.advance(parcelon_client::kCapabilityFailureKept);
  }
}

TEST_F(Notifications, FailuresBackOffDoublingEachTime) {
  sign_in("bearer-1", "refresh-1");
  ASSERT_TRUE(stub_->script("GET", std::string(kRoute), R"([{"status": 500}, {"status": 500}, {"status": 500}])"));
  start_notifications();
  EXPECT_EQ(next_feed(), "status connecting");
  EXPECT_EQ(next_feed(), "status connecting HTTP 500");
  // 0.5 s, 1 s, 2 s: each wait ends exactly at its length, and only then comes the next attempt,
  // which shows connecting again once the probe passed, then its failure.
  std::size_t attempts = 1;
  for (const auto wait : {500ms, 1000ms, 2000ms}) {
    ASSERT_EQ(upgrades(), attempts);
    advance_socket_clock(wait - 1ms);
    EXPECT_EQ(upgrades(), attempts);
    socket_clock_.advance(1ms);
    ++attempts;
    EXPECT_EQ(next_feed(), "status connecting") << "after " << wait.count() << " ms";
    if (attempts < 4) {
      EXPECT_EQ(next_feed(), "status connecting HTTP 500");
    }
  }
  EXPECT_EQ(next_feed(), "status live");
  EXPECT_EQ(upgrades(), 4u);
}

TEST_F(Notifications, OnlyEventFramesReachSubscribersAsReceived) {
  sign_in("bearer-1", "refresh-1");
  start_notifications();
  EXPECT_EQ(next_feed(), "status connecting");
  EXPECT_EQ(next_feed(), "status live");
  const std::string_view kept = R"({ "type" : "doc.changed", "id": 7 })";
  ASSERT_TRUE(stub_->ws_send(R"([{"text": "{\"type\": 3}"}, {"text": "[1, 2]"}, {"text": "not json"},)"
                             R"( {"text": "pong"}, {"binary": "eyJ0eXBlIjoieCJ9"}, {"text": "{\"id\": 1}"},)"
                             R"( {"text": "{ \"type\" : \"doc.changed\", \"id\": 7 }"}])"));
  EXPECT_EQ(next_feed(), "notification " + std::string(kept));
  EXPECT_TRUE(feed_empty());
  // A subscriber that comes now first sees the live status, without an error.
  EXPECT_EQ(shown(rt_.block_on(wiring_.service->status()).value()), "status live");
}

TEST_F(Notifications, SilenceEndsTheConnectionAndADropRetries) {
  ASSERT_TRUE(stub_->set_state(R"({"ws_pong": false})"));
  sign_in("bearer-1", "refresh-1");
  testing::LogCapture logs;
  start_notifications();
  EXPECT_EQ(next_feed(), "status connecting");
  EXPECT_EQ(next_feed(), "status live");
  // Ticks at 0, 20, 40 and 60 s send a ping each; at 80 s the silence is over 65 s.
  for (int tick = 1; tick <= 4; ++tick) {
    advance_socket_clock(20s);
    if (tick < 4) {
      ASSERT_TRUE(testing::eventually([&] {
        const auto all = peers();
        return all.as_array()->size() == 1 &&
               (*all.as_array())[0]["received"].as_array()->size() == static_cast<std::size_t>(tick + 1);
      })) << "tick "
          << tick;
    }
  }
  EXPECT_EQ(next_feed(), "status connecting");
  ASSERT_TRUE(testing::eventually(
      [&] { return !logs.with_message("parcelon notifications: no pong — reconnecting").empty(); }));
  ASSERT_TRUE(testing::eventually([&] { return open_peers() == 0; }));
  // A connection that lasted 80 s starts the series again: the next attempt comes after 0.5 s.
  advance_socket_clock(500ms);
  EXPECT_EQ(next_feed(), "status live");
  EXPECT_EQ(upgrades(), 2u);
}

TEST_F(Notifications, TheFollowerStartsOnSignInAndStopsOnSignOut) {
  start_notifications();
  const std::string url = start_sign_in();
  browse(url);
  auto signed_in = next_event();
  ASSERT_TRUE(signed_in && signed_in->state == AuthEventState::signed_in);
  EXPECT_EQ(next_feed(), "status connecting");
  EXPECT_EQ(next_feed(), "status live");
  ASSERT_TRUE(testing::eventually([&] { return open_peers() == 1; }));
  const auto journal_entries = journal(*stub_);
  for (const auto& e : journal_entries) {
    if (e.path == kRoute) {
      EXPECT_EQ(e.header("Authorization").substr(0, 14), "Bearer access-");
    }
  }

  ASSERT_TRUE(call("parcelon.auth.signOut"));
  EXPECT_EQ(next_feed(), "status signed_out");
  ASSERT_TRUE(testing::eventually([&] { return open_peers() == 0; }));
}

TEST_F(Notifications, UnavailableWaitsHalfAnHourThenProbesAgain) {
  sign_in("bearer-1", "refresh-1");
  ASSERT_TRUE(stub_->set_state(R"({"capabilities": ["auth.authorization_code"]})"));
  start_notifications();
  EXPECT_EQ(next_feed(), "status unavailable notifications.ws is not advertised");
  const auto probes = [&] {
    return parcelon_client::testing_support::count(journal(*stub_), "GET", "/api/v1/system/capabilities");
  };
  EXPECT_EQ(probes(), 1u);
  // The service starts offering the route; the client's cached set (its clock stands still)
  // still lacks it, so only a fresh probe finds it.
  ASSERT_TRUE(stub_->set_state(kCapabilities));
  advance_socket_clock(kUnavailableWait - 1ms);
  ASSERT_TRUE(rt_.block_on(runtime::timeout(runtime::steady_clock(), 30s, socket_clock_.wait_for_sleepers(1))));
  EXPECT_TRUE(feed_empty());
  EXPECT_EQ(probes(), 1u);
  EXPECT_EQ(upgrades(), 0u);
  socket_clock_.advance(1ms);
  EXPECT_EQ(next_feed(), "status connecting");
  EXPECT_EQ(next_feed(), "status live");
  EXPECT_EQ(probes(), 2u);
  EXPECT_EQ(upgrades(), 1u);
}

TEST_F(Notifications, ASignInDuringTheWaitStartsAgainAtOnce) {
  sign_in("bearer-1", "refresh-1");
  ASSERT_TRUE(stub_->set_state(R"({"capabilities": ["auth.authorization_code"]})"));
  start_notifications();
  EXPECT_EQ(next_feed(), "status unavailable notifications.ws is not advertised");
  ASSERT_TRUE(rt_.block_on(runtime::timeout(runtime::steady_clock(), 30s, socket_clock_.wait_for_sleepers(1))));
  ASSERT_TRUE(stub_->set_state(R"({"capabilities": ["auth.authorization_code", "notifications.ws"],)"
                               R"( "access": ["bearer-2"]})"));
  // A new session mid-wait: the follower restarts the task, which connects with it without
  // waiting out the half hour.
  EXPECT_EQ(answer_text(call("parcelon.auth.setSession", R"({"access_token":"bearer-2","refresh_token":"r-2"})")),
            "ok {}");
  EXPECT_EQ(next_feed(), "status connecting");
  EXPECT_EQ(next_feed(), "status live");
  ASSERT_TRUE(testing::eventually([&] { return open_peers() == 1; }));
  std::vector<std::string> bearers;
  for (const auto& e : journal(*stub_)) {
    if (e.path == kRoute) bearers.push_back(e.header("Authorization"));
  }
  EXPECT_EQ(bearers, std::vector<std::string>{"Bearer bearer-2"});
}

}  // namespace
}  // namespace scrivanta::ipc_server::parcelon_notifications
