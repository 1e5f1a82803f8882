// The replica transport against the cloud stub's replica route (a real HTTP and WebSocket server
// on loopback): the probe's outcomes, the back-off series, the fallback to polling and the return
// to the WebSocket, the stale window, bad frames and bad poll answers. Pauses and timers run on a
// manual clock and the wall clock is a counter moved with it, so no test waits for real time.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>

#include <fmt/format.h>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/replica_client/outbox.hpp"
#include "scrivanta/replica_client/store.hpp"
#include "scrivanta/replica_client/transport.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/cloud_journal.hpp"
#include "scrivanta/testing/cloud_stub.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::replica_client::transport {
namespace {

namespace asio = boost::asio;
namespace json = protocol::json;
using namespace std::chrono_literals;
using Kind = ProbeOutcome::Kind;

class ScriptedCredentials final : public CredentialSource {
 public:
  std::atomic<BearerKind> kind{BearerKind::Token};
  RefreshOutcome refresh_answer = RefreshOutcome::Refreshed;
  std::atomic<int> refresh_calls{0};

  asio::awaitable<Bearer> bearer() override {
    Bearer b{kind.load(), kind.load() == BearerKind::Token ? "token-1" : ""};
    co_return b;
  }
  asio::awaitable<RefreshOutcome> refresh() override {
    ++refresh_calls;
    co_return refresh_answer;
  }
};

json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  return v ? std::move(*v) : json::Value();
}

// A replica (engine over its own folder, node from its number) with its transport's inputs.
struct Replica {
  testing::TempDir dir;
  persist::SharedEngine shared;
  persist::PersistNotifier wake;
  std::pair<WatchSender<bool>, WatchReceiver<bool>> stop = make_watch(false);
  std::pair<WatchSender<TransportStatus>, WatchReceiver<TransportStatus>> status = make_watch(TransportStatus{});
  std::atomic<int> changes{0};

  explicit Replica(std::uint16_t node, const std::atomic<std::uint64_t>& wall)
      : shared(engine::Engine(store::load_state(dir.path()), outbox::load_outbox(dir.path()),
                              hlc::Clock(node, [&wall] { return wall.load(); }), "1.0.1")) {
    shared.engine.subscribe("user");
  }
  TransportStatus now() const { return status.second.borrow(); }
};

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    stub_ = testing::CloudStub::start(&why);
    ASSERT_TRUE(stub_) << why;
    ASSERT_TRUE(stub_->set_state(R"({"access": ["token-1"], "replica_server": true, "replica_head_every": 0})"));
    auto client = platform::http::Client::create({.user_agent = "scrivanta-test"});
    ASSERT_TRUE(client);
    http_ = std::make_unique<platform::http::Client>(*client);
  }
  void TearDown() override {
    for (auto& r : replicas_) r->stop.first.send(true);
    for (auto& t : runs_) {
      t.abort();
      (void)rt_.block_on(t.join());
    }
  }

  TransportConfig config(std::string base = {}) {
    TransportConfig c{
        .base_url = base.empty() ? stub_->http_base() : base, .http = *http_, .credentials = credentials_};
    c.clock = &clock_;
    c.wall_ms = [this] { return wall_.load(); };
    return c;
  }
  Replica& replica(std::uint16_t node = 1) {
    replicas_.push_back(std::make_unique<Replica>(node, wall_));
    return *replicas_.back();
  }
  // Starts a run of `r`; answers its index for result().
  std::size_t start(Replica& r, TransportConfig c) {
    ChangeCallback on_change = [&r] { ++r.changes; };
    runs_.push_back(runtime::spawn(rt_, run(std::move(c), r.shared, r.wake, r.stop.second, r.status.first, on_change)));
    return runs_.size() - 1;
  }
  std::optional<ProbeOutcome> result(std::size_t index) {
    auto joined = rt_.block_on(runtime::timeout(runtime::steady_clock(), 60s, runs_[index].join()));
    if (!joined || !*joined || !**joined) return std::nullopt;
    return ***joined;
  }

  // The wall clock first: a task woken by the advance reads it at once.
  void advance(runtime::Clock::duration d) {
    wall_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    clock_.advance(d);
  }
  // Waits until the run is in a pause (one sleeper) with the mode given, checks that the pause
  // lasts exactly `d`, and ends it.
  void expect_pause(const Replica& r, runtime::Clock::duration d, TransportMode mode = TransportMode::none) {
    wait_pause(r, mode);
    end_pause(r, d);
  }
  void wait_pause(const Replica& r, TransportMode mode = TransportMode::none) {
    ASSERT_TRUE(testing::eventually([&] { return clock_.sleepers() == 1 && r.now().mode == mode; }))
        << "no pause in mode " << mode_name(mode);
  }
  // Every pause of a run is followed by a status update (the probe's outcome, or the mode of the
  // next pass): that shows the pause is over even when the run has already gone into the next.
  void end_pause(const Replica& r, runtime::Clock::duration d) {
    const std::uint64_t before = r.status.second.version();
    advance(d - 1ms);
    ASSERT_EQ(clock_.sleepers(), 1u) << "the pause ended before " << (d / 1ms) << " ms";
    advance(1ms);
    ASSERT_TRUE(testing::eventually([&] { return r.status.second.version() > before; }))
        << "the pause lasted longer than " << (d / 1ms) << " ms";
  }
  // Waits until a WebSocket session serves (its two timers asleep).
  bool serving(const Replica& r) {
    return testing::eventually([&] { return clock_.sleepers() == 2 && r.now().mode == TransportMode::websocket; });
  }
  std::size_t requests(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& e : testing::read_journal(*stub_)) n += e.method == method && e.path == path ? 1 : 0;
    return n;
  }
  // Frames of the replica journal of one kind and direction.
  std::size_t frames(std::string_view kind, std::string_view dir, std::string_view via = "ws") const {
    std::size_t n = 0;
    const auto state = parse(stub_->replica());
    if (const auto* all = state["journal"].as_array()) {
      for (const auto& e : *all) {
        const auto* k = e["message"]["kind"].as_string();
        n += k && *k == kind && *e["dir"].as_string() == dir && *e["via"].as_string() == via ? 1 : 0;
      }
    }
    return n;
  }

  std::unique_ptr<testing::CloudStub> stub_;
  std::unique_ptr<platform::http::Client> http_;
  std::shared_ptr<ScriptedCredentials> credentials_ = std::make_shared<ScriptedCredentials>();
  runtime::ManualClock clock_;
  std::atomic<std::uint64_t> wall_{1'700'000'000'000};
  runtime::Runtime rt_{{.worker_threads = 2}};
  std::vector<std::unique_ptr<Replica>> replicas_;
  std::vector<runtime::Task<ProbeOutcome>> runs_;
};

TEST_F(Transport, ProbeOutcomesThatEndTheRun) {
  struct Case {
    std::string_view name;
    std::string script;  // answers of GET /replica/ws
    CredentialSource::BearerKind bearer;
    RefreshOutcome refresh;
    Kind expected;
    std::size_t probes;
    int refreshes;
  };
  const Case cases[] = {
      {"404", R"([{"status": 404}])", CredentialSource::BearerKind::Token, RefreshOutcome::Refreshed, Kind::RouteDark,
       1, 0},
      {"401 twice", R"([{"status": 401}, {"status": 401}])", CredentialSource::BearerKind::Token,
       RefreshOutcome::Refreshed, Kind::SignedOut, 2, 1},
      {"401, refresh signs out", R"([{"status": 401}])", CredentialSource::BearerKind::Token, RefreshOutcome::SignedOut,
       Kind::SignedOut, 1, 1},
      {"no session", "[]", CredentialSource::BearerKind::NotStored, RefreshOutcome::Refreshed, Kind::SignedOut, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(stub_->script("GET", "/replica/ws", c.script));
    credentials_->kind = c.bearer;
    credentials_->refresh_answer = c.refresh;
    credentials_->refresh_calls = 0;
    const std::size_t before = requests("GET", "/replica/ws");
    Replica& r = replica();
    auto ended = result(start(r, config()));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind, c.expected);
    EXPECT_EQ(r.now().probe.kind, c.expected);
    EXPECT_EQ(requests("GET", "/replica/ws") - before, c.probes);
    EXPECT_EQ(credentials_->refresh_calls, c.refreshes);
  }
}

TEST_F(Transport, FailedProbesPauseWithDoublingUpToAMinute) {
  testing::LogCapture logs(platform::LogLevel::Warn);
  ASSERT_TRUE(stub_->script("GET", "/replica/ws",
                            R"([{"status": 500}, {"status": 500}, {"status": 500}, {"status": 500}, {"status": 500},
                                {"status": 500}, {"status": 500}, {"status": 500}, {"status": 500}, {"status": 200}])"));
  Replica& r = replica();
  const auto index = start(r, config());
  for (auto seconds : {0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 32.0, 60.0, 60.0}) {
    SCOPED_TRACE(seconds);
    expect_pause(r, std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
  }
  wait_pause(r);
  r.stop.first.send(true);
  auto ended = result(index);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, ProbeOutcome::failed("HTTP 200"));
  EXPECT_EQ(requests("GET", "/replica/ws"), 10u);
  const auto warned = logs.with_message("replica: probe failed — retrying");
  ASSERT_EQ(warned.size(), 10u);
  EXPECT_EQ(warned.front().field("reason"), "HTTP 500");
  EXPECT_EQ(warned.back().field("reason"), "HTTP 200");
}

TEST_F(Transport, ProbeRetriesThenFindsTheRouteLive) {
  // A refresh without a verdict is retried; the doubled slash of the base is kept for the probe.
  ASSERT_TRUE(stub_->script("GET", "//replica/ws", R"([{"status": 401}, {"status": 426}])"));
  credentials_->refresh_answer = RefreshOutcome::NoVerdict;
  Replica& r = replica();
  const auto index = start(r, config(stub_->http_base() + "/"));
  wait_pause(r);
  EXPECT_EQ(r.now().probe, ProbeOutcome::failed("the refresh reached no verdict"));
  end_pause(r, 500ms);
  ASSERT_TRUE(serving(r));
  EXPECT_EQ(r.now().probe.kind, Kind::Live);
  EXPECT_EQ(requests("GET", "//replica/ws"), 2u);
  ASSERT_TRUE(testing::eventually([&] { return frames("HEAD", "out") == 1; }));
  r.stop.first.send(true);
  auto ended = result(index);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, Kind::Live);
}

TEST_F(Transport, RefusedSessionsFallBackToPollingThenTryTheWebSocketAgain) {
  testing::LogCapture logs(platform::LogLevel::Warn);
  ASSERT_TRUE(stub_->set_state(R"({"replica_ws_refusals": 4})"));
  // The first poll answer does not decode (a HEAD, then a frame cut short): dropped whole.
  ASSERT_TRUE(
      stub_->script("POST", "/replica/poll",
                    R"([{"status": 200, "body": "\u000a\u0006\u0001\u0004user\u0000\u0000\u0000\u0005\u0003"}])"));
  Replica& r = replica();
  const auto index = start(r, config());
  expect_pause(r, 500ms);
  expect_pause(r, 1s);
  wait_pause(r);
  EXPECT_EQ(r.now().failures, 3u);
  EXPECT_EQ(r.now().last_error, "HTTP 503");
  ASSERT_EQ(logs.with_message("replica: WebSocket session failed").size(), 3u);
  EXPECT_EQ(logs.with_message("replica: WebSocket session failed").back().field("failures"), "3");
  end_pause(r, 2s);

  // Polling, every 25 s, for 300 s.
  wait_pause(r, TransportMode::poll);
  ASSERT_EQ(logs.with_message("replica: WebSocket failing — falling back to /replica/poll").size(), 1u);
  ASSERT_EQ(logs.with_message("replica: poll failed").size(), 1u);
  EXPECT_EQ(logs.with_message("replica: poll failed").front().field("error").rfind("frame: ", 0), 0u);
  EXPECT_EQ(r.now().last_error.value_or("").rfind("frame: ", 0), 0u);
  {
    auto guard = rt_.block_on(r.shared.lock.lock());
    EXPECT_TRUE(r.shared.engine.heads().empty()) << "a part of an undecodable answer was applied";
  }
  end_pause(r, 25s);
  for (int i = 1; i < 12; ++i) {
    SCOPED_TRACE(i);
    wait_pause(r, TransportMode::poll);
    EXPECT_EQ(r.now().last_error, std::nullopt);
    EXPECT_EQ(r.now().failures, 3u) << "polls do not reset the count";
    if (i == 11) {
      EXPECT_EQ(requests("POST", "/replica/poll"), 12u);
      EXPECT_EQ(frames("HEAD", "out", "poll"), 11u);
    }
    end_pause(r, 25s);
  }

  // 300 s after the fallback began: one WebSocket attempt (refused once more), and at once back.
  expect_pause(r, 500ms);  // a successful poll set the back-off to its start
  EXPECT_EQ(r.now().failures, 4u);
  wait_pause(r, TransportMode::poll);
  EXPECT_EQ(logs.with_message("replica: WebSocket failing — falling back to /replica/poll").size(), 2u);
  EXPECT_EQ(requests("POST", "/replica/poll"), 13u);
  r.stop.first.send(true);
  auto ended = result(index);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, Kind::Live);
}

TEST_F(Transport, ShortSessionsCountAndALongOneResetsTheBackoff) {
  ASSERT_TRUE(stub_->set_state(R"({"replica_ws_close": 2})"));
  Replica& r = replica();
  start(r, config());
  wait_pause(r);  // closed by the server right after its catch-up
  EXPECT_EQ(r.now().failures, 1u);
  end_pause(r, 500ms);
  expect_pause(r, 1s);
  EXPECT_EQ(r.now().failures, 2u);
  ASSERT_TRUE(serving(r));
  ASSERT_TRUE(testing::eventually([&] { return frames("HEAD", "out") == 3; }));
  // HEADs keep coming for a minute; then the server closes.
  for (std::size_t i = 0; i < 12; ++i) {
    advance(5s);
    ASSERT_FALSE(stub_->replica_command(R"({"head": true})").empty());
    ASSERT_TRUE(testing::eventually([&] { return frames("HEAD", "out") == 4 + i; }));
    ASSERT_TRUE(serving(r)) << i;
  }
  ASSERT_FALSE(stub_->replica_command(R"({"close": true})").empty());
  expect_pause(r, 500ms);
  EXPECT_EQ(r.now().failures, 0u);
  ASSERT_TRUE(serving(r));
}

TEST_F(Transport, AMinuteWithoutAHeadReconnects) {
  testing::LogCapture logs(platform::LogLevel::Warn);
  Replica& r = replica();
  start(r, config());
  ASSERT_TRUE(serving(r));
  ASSERT_TRUE(testing::eventually([&] { return frames("HEAD", "out") == 1; }));
  ASSERT_TRUE(testing::eventually([&] {
    auto guard = rt_.block_on(r.shared.lock.lock());
    return r.shared.engine.heads().contains("user");
  }));
  // The HEAD is 60 s old at the twelfth check: still fresh. At the thirteenth it is stale.
  for (int i = 0; i < 12; ++i) {
    advance(5s);
    ASSERT_TRUE(serving(r)) << "check " << i + 1;
  }
  EXPECT_TRUE(logs.with_message("replica: no HEAD within the stale window — reconnecting").empty());
  EXPECT_TRUE(testing::eventually([&] { return frames("text", "in") == 3; })) << "a keep-alive every 20 s";
  advance(5s);
  expect_pause(r, 500ms);  // 65 s is a long session: the count stays 0 and the pause is the first
  EXPECT_EQ(logs.with_message("replica: no HEAD within the stale window — reconnecting").size(), 1u);
  EXPECT_EQ(r.now().failures, 0u);
  ASSERT_TRUE(serving(r));
  ASSERT_TRUE(testing::eventually([&] { return frames("HELLO", "in") == 2; }));
  EXPECT_GE(r.changes.load(), 12) << "every fresh check calls the change callback";
}

TEST_F(Transport, BadFramesAreDroppedAndTheSessionGoesOn) {
  testing::LogCapture logs(platform::LogLevel::Debug);
  Replica& r = replica();
  start(r, config());
  ASSERT_TRUE(serving(r));
  ASSERT_TRUE(testing::eventually([&] { return frames("HEAD", "out") == 1; }));
  // An unknown kind, an ACK with a trailing byte, two HEADs in one message.
  ASSERT_TRUE(
      stub_->replica_command(R"({"frames": ["0901", "0301070c00", "0601047573657200000006010475736572000000"]})")
          .find("scopes") != std::string::npos);
  ASSERT_FALSE(stub_->replica_command(R"({"texts": ["ping", "pong"]})").empty());
  ASSERT_TRUE(
      stub_->replica_command(R"({"write": {"scope": "user", "key": "theme", "value": "\"dark\""}})").find("theme") !=
      std::string::npos);
  ASSERT_TRUE(testing::eventually([&] {
    auto guard = rt_.block_on(r.shared.lock.lock());
    return r.shared.engine.find_register("user", "theme") != nullptr;
  }));
  const auto dropped = logs.with_message("replica: undecodable frame — dropped");
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(dropped[0].field("error").empty(), false);
  // Only "pong" passes silently; the server's "ping" is noted and not answered.
  const auto ignored = logs.with_message("replica: ignoring text frame");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].field("len"), "4");
  EXPECT_EQ(frames("text", "in"), 0u);
  EXPECT_EQ(r.now().mode, TransportMode::websocket);
  EXPECT_EQ(r.now().failures, 0u);
}

TEST_F(Transport, AMessageOverTheLimitEndsTheSessionOnly) {
  testing::LogCapture logs(platform::LogLevel::Warn);
  Replica& r = replica();
  TransportConfig c = config();
  c.websocket.message_limit = 256;
  start(r, c);
  ASSERT_TRUE(serving(r));
  ASSERT_TRUE(testing::eventually([&] { return frames("HEAD", "out") == 1; }));
  const std::string big = "\\\"" + std::string(400, 'x') + "\\\"";
  ASSERT_FALSE(
      stub_->replica_command(R"({"write": {"scope": "user", "key": "macro", "value": ")" + big + R"("}})").empty());
  wait_pause(r);
  EXPECT_EQ(logs.with_message("replica: WebSocket error").size(), 1u);
  EXPECT_EQ(r.now().failures, 1u);
  end_pause(r, 500ms);
  // The next session's catch-up holds the same value: it ends the same way, and the run goes on.
  wait_pause(r);
  EXPECT_EQ(r.now().failures, 2u);
  EXPECT_EQ(frames("HELLO", "in"), 2u);
  end_pause(r, 1s);
}

}  // namespace
}  // namespace scrivanta::replica_client::transport

namespace scrivanta::replica_client::transport {
namespace {

std::string json_text(std::string_view bytes) {
  std::string out;
  json::append_quoted(out, bytes);
  return out;
}

TEST_F(Transport, PollExchangeOutcomes) {
  using BK = CredentialSource::BearerKind;
  // An answer whose HEAD applies and whose CHANGES then fails in the engine.
  std::vector<codec::Message> refused_batch{
      codec::Head{"user", 0, 0, std::nullopt},
      codec::Changes{"user", 0, 1, {codec::ChangeEntry{"k", "{", 1, {5, 0, 9}, {}}}}};
  const std::string refused = R"([{"status": 200, "body": )" + json_text(codec::encode_batch(refused_batch)) + "}]";
  struct Case {
    std::string_view name;
    std::string script;  // answers of POST /replica/poll
    BK bearer;
    RefreshOutcome refresh;
    std::string error;  // the display text (a prefix for frame and engine errors); empty: success
    std::size_t posts;
    bool user_head;  // the engine took in a HEAD of "user"
  };
  const Case cases[] = {
      {"served", "[]", BK::Token, RefreshOutcome::Refreshed, "", 1, true},
      {"204", R"([{"status": 204}])", BK::Token, RefreshOutcome::Refreshed, "HTTP 204", 1, false},
      {"500", R"([{"status": 500}])", BK::Token, RefreshOutcome::Refreshed, "HTTP 500", 1, false},
      {"404", R"([{"status": 404}])", BK::Token, RefreshOutcome::Refreshed, "replica route is dark (404)", 1, false},
      {"401, refreshed, served", R"([{"status": 401}])", BK::Token, RefreshOutcome::Refreshed, "", 2, true},
      {"401 twice", R"([{"status": 401}, {"status": 401}])", BK::Token, RefreshOutcome::Refreshed, "not signed in", 2,
       false},
      {"401, refresh signs out", R"([{"status": 401}])", BK::Token, RefreshOutcome::SignedOut, "not signed in", 1,
       false},
      {"401, no verdict", R"([{"status": 401}])", BK::Token, RefreshOutcome::NoVerdict, "HTTP 401", 1, false},
      {"no session", "[]", BK::NotStored, RefreshOutcome::Refreshed, "not signed in", 0, false},
      {"unreadable", "[]", BK::Unreadable, RefreshOutcome::Refreshed, "the stored credential couldn't be read", 0,
       false},
      {"cut short", R"([{"status": 200, "body": "\u0005\u0003"}])", BK::Token, RefreshOutcome::Refreshed, "frame: ", 1,
       false},
      {"refused by the engine", refused, BK::Token, RefreshOutcome::Refreshed, "engine: ", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(stub_->script("POST", "/replica/poll", c.script));
    credentials_->kind = c.bearer;
    credentials_->refresh_answer = c.refresh;
    const std::size_t before = requests("POST", "/replica/poll");
    Replica& r = replica();
    const TransportConfig cfg = config();
    ChangeCallback on_change = [&r] { ++r.changes; };
    auto done = rt_.block_on(poll_exchange(cfg, r.shared, on_change));
    ASSERT_TRUE(done);
    if (c.error.empty()) {
      EXPECT_TRUE(*done) << done->error().display();
    } else {
      ASSERT_FALSE(*done);
      const std::string text = done->error().display();
      if (c.error.back() == ' ') {
        EXPECT_EQ(text.rfind(c.error, 0), 0u) << text;
      } else {
        EXPECT_EQ(text, c.error);
      }
    }
    EXPECT_EQ(requests("POST", "/replica/poll") - before, c.posts);
    EXPECT_EQ(r.changes.load(), 1) << "the change callback runs once, whatever the outcome";
    auto guard = rt_.block_on(r.shared.lock.lock());
    EXPECT_FALSE(r.shared.engine.online()) << "end_session runs after every exchange";
    EXPECT_EQ(r.shared.engine.heads().contains("user"), c.user_head);
  }
}

TEST_F(Transport, PollSendsTheHelloAndPendingWritesAsOneBatch) {
  Replica& r = replica(7);
  ASSERT_TRUE(r.shared.engine.set("user", "theme", json::Value("dark")));
  ASSERT_TRUE(r.shared.engine.set("user", "layout", json::Value("iso")));
  const TransportConfig cfg = config();
  ChangeCallback on_change = [] {};
  auto done = rt_.block_on(poll_exchange(cfg, r.shared, on_change));
  ASSERT_TRUE(done && *done);
  const auto entries = testing::read_journal(*stub_);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().header("Authorization"), "Bearer token-1");
  EXPECT_EQ(entries.back().header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(frames("HELLO", "in", "poll"), 1u);
  EXPECT_EQ(frames("SET", "in", "poll"), 2u);
  EXPECT_EQ(frames("ACK", "out", "poll"), 2u);
  EXPECT_TRUE(r.shared.engine.outbox().file().ops.empty()) << "both writes were acknowledged";
  const auto state = parse(stub_->replica());
  EXPECT_EQ(*state["scopes"]["user"]["keys"]["theme"]["value"].as_string(), "\"dark\"");
  EXPECT_EQ(state["scopes"]["user"]["keys"]["theme"]["hlc"].as_array()->at(2).as_u64(), 7u);
}

TEST_F(Transport, SessionEndings) {
  // A stop ends the session with a close frame and the run with Live.
  {
    Replica& r = replica();
    const auto index = start(r, config());
    ASSERT_TRUE(serving(r));
    ASSERT_TRUE(testing::eventually([&] { return frames("HEAD", "out") == 1; }));
    const int changes = r.changes.load();
    r.stop.first.send(true);
    auto ended = result(index);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind, Kind::Live);
    EXPECT_TRUE(testing::eventually([&] { return parse(stub_->replica())["peers"].as_u64() == 0u; }));
    EXPECT_GT(r.changes.load(), changes);
    auto guard = rt_.block_on(r.shared.lock.lock());
    EXPECT_FALSE(r.shared.engine.online());
  }
  // The handshake answered 404: the run ends dark without touching the engine.
  {
    ASSERT_TRUE(stub_->script("GET", "/replica/ws", R"([{"status": 426}, {"status": 404}])"));
    Replica& r = replica();
    auto ended = result(start(r, config()));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind, Kind::RouteDark);
    EXPECT_EQ(r.now().probe.kind, Kind::RouteDark);
    EXPECT_EQ(r.now().mode, TransportMode::none);
    EXPECT_EQ(r.changes.load(), 0);
    EXPECT_EQ(frames("HELLO", "in"), 1u) << "only the first replica's";
  }
  // A refused bearer ends the run signed out.
  {
    ASSERT_TRUE(stub_->script("GET", "/replica/ws", R"([{"status": 426}, {"status": 401}])"));
    Replica& r = replica();
    auto ended = result(start(r, config()));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind, Kind::SignedOut);
    EXPECT_EQ(r.now().probe.kind, Kind::SignedOut);
  }
}

TEST_F(Transport, AFrameTheEngineRefusesFailsTheSession) {
  testing::LogCapture logs(platform::LogLevel::Warn);
  Replica& r = replica();
  start(r, config());
  ASSERT_TRUE(serving(r));
  ASSERT_TRUE(testing::eventually([&] { return frames("HEAD", "out") == 1; }));
  codec::Message bad = codec::Changes{"user", 1, 2, {codec::ChangeEntry{"k", "{", 2, {5, 0, 9}, {}}}};
  const std::string frame = codec::encode_message(bad);
  std::string hex;
  for (unsigned char b : frame) hex += fmt::format("{:02x}", b);
  ASSERT_FALSE(stub_->replica_command(R"({"frames": [")" + hex + R"("]})").empty());
  wait_pause(r);
  const auto failed = logs.with_message("replica: WebSocket session failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error").rfind("engine: ", 0), 0u) << failed[0].field("error");
  EXPECT_EQ(failed[0].field("failures"), "1");
  EXPECT_EQ(r.now().last_error, failed[0].field("error"));
  EXPECT_EQ(r.now().failures, 1u);
}

TEST(SleepOrStop, AnswersWhetherToStop) {
  runtime::Runtime rt{{.worker_threads = 1}};
  runtime::ManualClock clock;
  struct Case {
    std::string_view name;
    std::function<void(std::pair<WatchSender<bool>, WatchReceiver<bool>>&)> act;  // during the pause
    bool expected;
  };
  const Case cases[] = {
      {"the pause ends", [&](auto&) { clock.advance(2s); }, false},
      {"stop turns true", [](auto& w) { w.first.send(true); }, true},
      {"false sent again", [](auto& w) { w.first.send(false); }, false},
      {"the sender is gone", [](auto& w) { auto gone = std::move(w.first); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto watch = make_watch(false);
    auto waiting = runtime::spawn(rt, sleep_or_stop(clock, 2s, watch.second));
    ASSERT_TRUE(rt.block_on(clock.wait_for_sleepers(1)));
    c.act(watch);
    auto answer = rt.block_on(waiting.join());
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, c.expected);
    clock.advance(1h);  // nobody left asleep
  }
}

}  // namespace
}  // namespace scrivanta::replica_client::transport

namespace scrivanta::replica_client::transport {
namespace {

// Two replicas of one account, one on the WebSocket and one forced onto polling, each with its own
// clock node and its own manual clock, writing the same few keys in a seeded random order.
TEST_F(Transport, TwoReplicasConvergeThroughTheServer) {
  runtime::ManualClock clock_a, clock_b;
  Replica& a = replica(1);
  Replica& b = replica(2);
  auto pause_of = [](runtime::ManualClock& clock, const Replica& r, TransportMode mode) {
    return testing::eventually([&] { return clock.sleepers() == 1 && r.now().mode == mode; });
  };

  // B finds its sessions refused three times and falls back to polling.
  ASSERT_TRUE(stub_->set_state(R"({"replica_ws_refusals": 3})"));
  TransportConfig config_b = config();
  config_b.clock = &clock_b;
  start(b, config_b);
  for (auto d : {500ms, 1000ms, 2000ms}) {
    ASSERT_TRUE(pause_of(clock_b, b, TransportMode::none));
    clock_b.advance(d);
  }
  ASSERT_TRUE(pause_of(clock_b, b, TransportMode::poll));
  std::size_t polls = requests("POST", "/replica/poll");

  TransportConfig config_a = config();
  config_a.clock = &clock_a;
  start(a, config_a);
  ASSERT_TRUE(testing::eventually([&] { return clock_a.sleepers() == 2 && a.now().mode == TransportMode::websocket; }));

  auto write = [&](Replica& r, const std::string& key, const std::string& value) {
    auto guard = rt_.block_on(r.shared.lock.lock());
    (void)r.shared.engine.set("user", key, json::Value(value));
    r.wake.notify();
  };
  auto idle = [&](Replica& r) {
    auto guard = rt_.block_on(r.shared.lock.lock());
    return r.shared.engine.outbox().file().ops.empty();
  };
  auto poll_b = [&] {
    clock_b.advance(25s);
    ++polls;
    ASSERT_TRUE(testing::eventually([&] {
      return requests("POST", "/replica/poll") == polls && clock_b.sleepers() == 1 &&
             b.now().mode == TransportMode::poll;
    }));
  };

  // A same-key race first: A's write lands, then B's (based on the older revision) loses.
  write(a, "k0", "a-race");
  ASSERT_TRUE(testing::eventually([&] { return idle(a); }));
  write(b, "k0", "b-race");
  poll_b();

  std::mt19937 rng(46);
  for (int round = 0; round < 8; ++round) {
    for (int i = 0; i < 3; ++i) {
      const bool on_a = rng() % 2 == 0;
      const std::string key = "k" + std::to_string(rng() % 4);
      write(on_a ? a : b, key, fmt::format("{}-{}-{}", on_a ? 'a' : 'b', round, i));
    }
    wall_ += 1000;
    ASSERT_TRUE(testing::eventually([&] { return idle(a); })) << round;
    poll_b();
  }
  poll_b();
  poll_b();
  ASSERT_TRUE(testing::eventually([&] { return idle(a) && idle(b); }));
  ASSERT_TRUE(testing::eventually([&] {
    // A has taken in every change the server fanned out.
    const auto server = parse(stub_->replica());
    auto guard = rt_.block_on(a.shared.lock.lock());
    const auto* keys = server["scopes"]["user"]["keys"].as_object();
    if (!keys) return false;
    for (const auto& [key, reg] : keys->members()) {
      const auto* mine = a.shared.engine.find_register("user", key);
      if (!a.shared.engine.find_conflict("user", key) && (!mine || mine->revision != reg["revision"].as_u64()))
        return false;
    }
    return true;
  }));

  const auto server = parse(stub_->replica());
  const auto& keys = *server["scopes"]["user"]["keys"].as_object();
  ASSERT_GE(keys.size(), 2u);
  auto check = [&](Replica& r, bool skip_conflicts) -> std::size_t {
    auto guard = rt_.block_on(r.shared.lock.lock());
    std::size_t conflicts = 0;
    for (const auto& [key, reg] : keys.members()) {
      SCOPED_TRACE(key);
      if (skip_conflicts && r.shared.engine.find_conflict("user", key)) {
        ++conflicts;
        continue;
      }
      const auto* mine = r.shared.engine.find_register("user", key);
      EXPECT_EQ(mine ? codec::canonical_value_text(mine->value) : "<none>", *reg["value"].as_string());
    }
    return conflicts;
  };
  for (const auto& [key, reg] : keys.members()) {
    SCOPED_TRACE(key);
    // Each stored write carries the node of the replica that made it.
    const auto node = reg["hlc"].as_array()->at(2).as_u64();
    const char writer = reg["value"].as_string()->at(1);
    EXPECT_EQ(node, writer == 'a' ? 1u : 2u);
  }
  const std::size_t conflicts = check(a, true) + check(b, true);
  {
    auto guard = rt_.block_on(b.shared.lock.lock());
    ASSERT_NE(b.shared.engine.find_conflict("user", "k0"), nullptr) << "the same-key race is a conflict on B";
  }
  EXPECT_GE(conflicts, 1u);

  // Taking the server's side of every conflict leaves both equal to the server.
  for (Replica* r : {&a, &b}) {
    auto guard = rt_.block_on(r->shared.lock.lock());
    std::vector<std::string> lost;
    if (auto user = r->shared.engine.conflicts().find("user"); user != r->shared.engine.conflicts().end())
      for (const auto& entry : user->second) lost.push_back(entry.first);
    for (const auto& key : lost) EXPECT_TRUE(r->shared.engine.resolve("user", key, true));
  }
  EXPECT_EQ(check(a, false), 0u);
  EXPECT_EQ(check(b, false), 0u);
}

}  // namespace
}  // namespace scrivanta::replica_client::transport

namespace scrivanta::replica_client::transport {
namespace {

// The bearer never leaves in plain text for a host that is not this machine: probe and poll fail
// before anything is sent.
TEST_F(Transport, TheBearerStaysOffPlainTextToOtherHosts) {
  Replica& r = replica();
  const auto index = start(r, config("http://192.0.2.1:9"));
  wait_pause(r);
  EXPECT_EQ(r.now().probe, ProbeOutcome::failed(
                               "network: refusing to send a credential in plain text to a host that is not loopback"));
  r.stop.first.send(true);
  auto ended = result(index);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, Kind::Failed);

  const TransportConfig cfg = config("http://192.0.2.1:9");
  ChangeCallback on_change = [] {};
  auto polled = rt_.block_on(poll_exchange(cfg, r.shared, on_change));
  ASSERT_TRUE(polled);
  ASSERT_FALSE(*polled);
  EXPECT_EQ(polled->error().display(),
            "network: refusing to send a credential in plain text to a host that is not loopback");
}

}  // namespace
}  // namespace scrivanta::replica_client::transport

namespace scrivanta::replica_client::transport {
namespace {

// The server refuses the whole scope at catch-up, for each reason: the engine drops it, and a
// session without a subscribed scope turns stale once it is a minute old.
TEST_F(Transport, RefusedScopesLeaveTheSessionStaleAfterAMinute) {
  for (std::string_view reason : {"forbidden", "schema", "quota", "revision-mismatch"}) {
    SCOPED_TRACE(reason);
    ASSERT_TRUE(stub_->set_state(R"({"replica_refuse": {"user": ")" + std::string(reason) + R"("}})"));
    Replica& r = replica();
    const auto index = start(r, config());
    ASSERT_TRUE(serving(r));
    ASSERT_TRUE(testing::eventually([&] {
      auto guard = rt_.block_on(r.shared.lock.lock());
      return r.shared.engine.refusals().contains("user");
    }));
    {
      auto guard = rt_.block_on(r.shared.lock.lock());
      EXPECT_TRUE(r.shared.engine.subscriptions().empty());
      EXPECT_NE(r.shared.engine.refusals().at("user").find(std::string(reason)), std::string::npos);
    }
    for (int i = 0; i < 12; ++i) {
      advance(5s);
      ASSERT_TRUE(serving(r)) << "check " << i + 1;
    }
    advance(5s);
    wait_pause(r);
    EXPECT_EQ(r.now().failures, 0u) << "a session of 65 s is not short";
    r.stop.first.send(true);
    ASSERT_TRUE(result(index));
  }
}

}  // namespace
}  // namespace scrivanta::replica_client::transport
