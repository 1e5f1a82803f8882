// The settings replica service on a manual clock with a scripted transport: the gate, the
// availability a start and the transport's status lead to, stopping (in time or by abort), the
// sign-out that writes the files once and then wipes them, the session's device list, the status
// and its events, the methods' refusals with their whole texts, and what the settings sync skips.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>

#include "../../../../replica-client/tests/engine_fixture.hpp"
#include "scrivanta/ipc_server/parcelon_replica/replica_methods.hpp"
#include "scrivanta/ipc_server/parcelon_sync/sync_scope.hpp"
#include "scrivanta/platform/stores/settings.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::ipc_server::parcelon_replica {
namespace {

using namespace std::chrono_literals;
using api::ReplicaAvailability;
using replica_test::head;
using replica_test::js;
namespace codec = replica_client::codec;
namespace fs = std::filesystem;

template <class T>
T run(runtime::Runtime& rt, asio::awaitable<T> op) {
  auto result = rt.block_on(runtime::timeout(runtime::steady_clock(), 60s, std::move(op)));
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(result && result->has_value()) << "timed out";
  if constexpr (!std::is_void_v<T>) return std::move(**result);
}

// What the scripted transport saw and how it behaves.
struct Script {
  std::mutex mutex;
  std::shared_ptr<WatchedSender<TransportStatus>> status;
  std::shared_ptr<const TransportConfig> config;
  std::vector<std::string> subscriptions_at_start;
  std::atomic<int> runs{0};
  std::atomic<bool> ignore_stop{false};
  std::atomic<bool> ended{false};
};

asio::awaitable<ProbeOutcome> scripted(std::shared_ptr<Script> script, TransportRun run) {
  {
    auto guard = co_await run.engine->lock.lock();
    std::lock_guard lock(script->mutex);
    script->status = run.status;
    script->config = run.config;
    script->subscriptions_at_start = run.engine->engine.subscriptions();
  }
  script->runs.fetch_add(1);
  if (script->ignore_stop.load()) co_await runtime::never();
  for (;;) {
    const bool changed = co_await run.stop.changed();
    if (!changed || run.stop.borrow()) break;
  }
  script->ended.store(true);
  co_return ProbeOutcome{ProbeKind::Live, {}};
}

struct Rig {
  testing::TempDir dir;
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  runtime::ManualClock clock;          // the stop deadline
  runtime::ManualClock persist_clock;  // the persist writer's debounce
  std::atomic<std::uint64_t> now{1'000'000};
  std::map<std::string, std::string> env;
  std::expected<bool, std::string> stored{true};
  std::expected<std::vector<ListedDevice>, std::string> devices{std::vector<ListedDevice>{}};
  std::atomic<int> listings{0};
  std::atomic<int> writes{0};
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<ReplicaEvents> events = ReplicaEvents::create();
  ReplicaServiceHandle service;

  Rig() { service = make(); }
  ~Rig() {
    service.reset();
    rt.shutdown();
  }

  ReplicaServiceHandle make() {
    ReplicaParts parts;
    parts.dirs = platform::ServiceDirs{dir.path() / "config", dir.path() / "cache", dir.path() / "logs"};
    fs::create_directories(parts.dirs.config);
    parts.api_base = "http://127.0.0.1:9/";
    parts.executor = rt.executor();
    parts.clock = &clock;
    parts.persist_clock = &persist_clock;
    parts.wall_ms = [this] { return now.load(); };
    parts.getenv = [this](const char* name) -> std::optional<std::string> {
      auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    parts.signed_in = [this]() -> asio::awaitable<std::expected<bool, std::string>> { co_return stored; };
    parts.device_list = [this]() -> asio::awaitable<std::expected<std::vector<ListedDevice>, std::string>> {
      listings.fetch_add(1);
      co_return devices;
    };
    parts.transport = [script = script](TransportRun run) { return scripted(script, std::move(run)); };
    parts.writer = [this](const replica_client::engine::DirtyDocuments& documents) {
      replica_client::persist::write_documents(documents);
      writes.fetch_add(1);
    };
    return ReplicaService::create(std::move(parts), events);
  }

  const fs::path config() const { return dir.path() / "config"; }
  void switch_on() { env["SCRIVANTA_REPLICA_SYNC"] = "1"; }

  ReplicaServiceState state() {
    return run(rt, [](ReplicaServiceHandle s) -> asio::awaitable<ReplicaServiceState> {
      auto guard = co_await s->state_lock().lock();
      co_return s->state();
    }(service));
  }
  void start() { run(rt, parcelon_replica::start(service)); }
  void publish(TransportStatus status) {
    std::shared_ptr<WatchedSender<TransportStatus>> sender;
    {
      std::lock_guard lock(script->mutex);
      sender = script->status;
    }
    ASSERT_TRUE(sender);
    sender->send(std::move(status));
  }
  bool transport_running() { return script->runs.load() > 0; }

  template <class F>
  auto with_engine(F f) {
    return run(rt,
               [](ReplicaServiceHandle s,
                  F body) -> asio::awaitable<std::invoke_result_t<F&, replica_client::engine::Engine&>> {
                 auto guard = co_await s->engine()->lock.lock();
                 co_return body(s->engine()->engine);
               }(service, std::move(f)));
  }
  HandlerResult call(asio::awaitable<HandlerResult> op) { return run(rt, std::move(op)); }
};

// ---- The gate ----

TEST(ReplicaGate, EnvironmentSwitchesOnOnlyWithItsExactWords) {
  struct Case {
    std::optional<std::string> env;
    std::optional<bool> settings;  // none: no settings.json can be loaded
    bool enabled;
  };
  const Case cases[] = {
      {"true", false, true},      {"1", false, true},        {"TRUE", false, false},     {" 1", false, false},
      {"yes", false, false},      {"false", true, true},     {std::nullopt, true, true}, {std::nullopt, false, false},
      {"0", std::nullopt, false}, {"1", std::nullopt, true},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    platform::ServiceDirs dirs{dir.path() / "config", dir.path() / "cache", dir.path() / "logs"};
    if (c.settings) {
      fs::create_directories(dirs.config);
      testing::write_file(dirs.config / "settings.json", std::string(R"({"schema_version":1,"replica_sync":)") +
                                                             (*c.settings ? "true" : "false") + "}");
    } else {
      // A file where the config folder should be: settings.json cannot be loaded.
      testing::write_file(dir.path() / "config", "");
    }
    auto getenv = [&](const char*) { return c.env; };
    EXPECT_EQ(replica_enabled(dirs, getenv), c.enabled) << c.env.value_or("<unset>");
  }
}

TEST(ReplicaGate, AnUnreadableSettingsFileLeavesTheReplicaInert) {
  Rig rig;
  testing::write_file(rig.config() / "settings.json", "{not json");
  testing::LogCapture logs;
  rig.start();
  const auto state = rig.state();
  EXPECT_EQ(state.availability, ReplicaAvailability::disabled);
  EXPECT_FALSE(state.enabled);
  auto inert = logs.with_message("parcelon.replica: inert");
  ASSERT_EQ(inert.size(), 1u);
  EXPECT_EQ(inert[0].field("enabled"), "false");
  EXPECT_EQ(inert[0].field("signed_in"), "true");
  EXPECT_FALSE(rig.transport_running());
}

// ---- Availability ----

TEST(ReplicaAvailability, StartAndTransportOutcomes) {
  struct Case {
    std::string name;
    bool on;
    std::expected<bool, std::string> stored;
    ReplicaAvailability at_start;
  };
  const Case starts[] = {
      {"off", false, true, ReplicaAvailability::disabled},
      {"on, signed out", true, false, ReplicaAvailability::signed_out},
      {"on, signed in", true, true, ReplicaAvailability::probing},
      {"on, unreadable credential", true, std::unexpected(std::string("keychain error: locked")),
       ReplicaAvailability::probing},
  };
  for (const Case& c : starts) {
    Rig rig;
    if (c.on) rig.switch_on();
    rig.stored = c.stored;
    rig.start();
    EXPECT_EQ(rig.state().availability, c.at_start) << c.name;
    const bool session = c.at_start == ReplicaAvailability::probing;
    EXPECT_EQ(rig.state().has_session, session) << c.name;
    if (!session) EXPECT_EQ(rig.listings.load(), 0) << c.name << ": no device list without a session";
  }

  struct Probe {
    ProbeOutcome probe;
    ReplicaAvailability becomes;
    std::optional<std::string> last_error;
  };
  const Probe probes[] = {
      {{ProbeKind::Live, {}}, ReplicaAvailability::active, std::nullopt},
      {{ProbeKind::RouteDark, {}}, ReplicaAvailability::dark, std::nullopt},
      {{ProbeKind::Failed, "HTTP 502"}, ReplicaAvailability::unavailable, "HTTP 502"},
      {{ProbeKind::SignedOut, {}}, ReplicaAvailability::signed_out, std::nullopt},
      {{ProbeKind::Unknown, {}}, ReplicaAvailability::probing, std::nullopt},
  };
  for (const Probe& p : probes) {
    Rig rig;
    rig.switch_on();
    rig.start();
    ASSERT_TRUE(testing::eventually([&] { return rig.transport_running(); }));
    TransportStatus status;
    status.probe = p.probe;
    status.mode = api::ReplicaTransport::websocket;
    rig.publish(status);
    ASSERT_TRUE(testing::eventually([&] { return rig.state().transport == api::ReplicaTransport::websocket; }));
    const auto state = rig.state();
    EXPECT_EQ(state.availability, p.becomes) << p.probe.reason;
    EXPECT_EQ(state.last_error, p.last_error);
  }
}

TEST(ReplicaAvailability, TheTransportConfigHasNoTrailingSlash) {
  Rig rig;
  rig.switch_on();
  rig.start();
  ASSERT_TRUE(testing::eventually([&] { return rig.transport_running(); }));
  std::lock_guard lock(rig.script->mutex);
  EXPECT_EQ(rig.script->config->base_url, "http://127.0.0.1:9");
}

// ---- Stopping ----

TEST(ReplicaStop, AStartStopsTheRunningSessionWithoutWiping) {
  Rig rig;
  rig.switch_on();
  rig.start();
  ASSERT_TRUE(testing::eventually([&] { return rig.transport_running(); }));
  ASSERT_TRUE(rig.call(
      set_body(rig.service, json::Value::object({{"scope", "user"}, {"key", "font_size"}, {"value_json", "14"}}))));
  // Switched off and started again: the old session ends, the data stays.
  rig.env.clear();
  rig.start();
  EXPECT_TRUE(rig.script->ended.load());
  const auto state = rig.state();
  EXPECT_EQ(state.availability, ReplicaAvailability::disabled);
  EXPECT_FALSE(state.has_session);
  EXPECT_TRUE(fs::exists(rig.config() / "replica-state.json"));
  EXPECT_NE(rig.with_engine([](auto& e) { return e.find_register("user", "font_size") != nullptr; }), false);
}

TEST(ReplicaStop, ASessionThatIgnoresTheStopIsAbortedAfterFiveSeconds) {
  Rig rig;
  rig.switch_on();
  rig.script->ignore_stop = true;
  rig.start();
  ASSERT_TRUE(testing::eventually([&] { return rig.transport_running(); }));
  testing::LogCapture logs;
  auto stopping = runtime::spawn(rig.rt, parcelon_replica::stop(rig.service, false));
  run(rig.rt, rig.clock.wait_for_sleepers(1));
  rig.clock.advance(4999ms);
  EXPECT_FALSE(stopping.is_finished());
  EXPECT_EQ(logs.count("parcelon.replica: session did not stop in time — aborting"), 0u);
  rig.clock.advance(1ms);
  auto ended = run(rig.rt, stopping.join());
  EXPECT_TRUE(ended.has_value());
  EXPECT_EQ(logs.count("parcelon.replica: session did not stop in time — aborting"), 1u);
  EXPECT_FALSE(rig.state().has_session);
}

TEST(ReplicaStop, ASessionThatStopsInTimeIsNotAborted) {
  Rig rig;
  rig.switch_on();
  rig.start();
  ASSERT_TRUE(testing::eventually([&] { return rig.transport_running(); }));
  testing::LogCapture logs;
  run(rig.rt, parcelon_replica::stop(rig.service, false));
  EXPECT_TRUE(rig.script->ended.load());
  EXPECT_EQ(logs.count("parcelon.replica: session did not stop in time — aborting"), 0u);
}

TEST(ReplicaStop, SignOutWritesTheFilesOnceThenWipesThem) {
  for (const bool on : {true, false}) {
    Rig rig;
    if (on) rig.switch_on();
    rig.start();
    if (on) ASSERT_TRUE(testing::eventually([&] { return rig.transport_running(); }));
    ASSERT_TRUE(rig.call(
        set_body(rig.service, json::Value::object({{"scope", "user"}, {"key", "font_size"}, {"value_json", "14"}}))));
    const int before = rig.writes.load();
    // The writer's debounce never ends on the manual clock, so the one write is the stop's.
    run(rig.rt, on_session_change(rig.service));
    EXPECT_EQ(rig.writes.load(), before + 1) << "one write step before the wipe";
    EXPECT_FALSE(fs::exists(rig.config() / "replica-state.json"));
    EXPECT_FALSE(fs::exists(rig.config() / "replica-outbox.json"));
    const auto state = rig.state();
    EXPECT_FALSE(state.signed_in);
    EXPECT_EQ(state.availability, on ? ReplicaAvailability::signed_out : ReplicaAvailability::disabled);
    EXPECT_EQ(state.transport, api::ReplicaTransport::none);
    EXPECT_EQ(rig.with_engine([](auto& e) { return e.find_register("user", "font_size"); }), nullptr);
    // A debounced writer round after the wipe finds nothing to write.
    rig.persist_clock.advance(1s);
    run(rig.rt, replica_client::persist::persist_now(*rig.service->engine()));
    EXPECT_FALSE(fs::exists(rig.config() / "replica-state.json"));
  }
}

// ---- Session and device list ----

TEST(ReplicaSession, TheDeviceListSubscribesValidScopesAndNamesThem) {
  Rig rig;
  rig.switch_on();
  const std::string long_id(65, 'a');
  rig.devices = std::vector<ListedDevice>{{"abc", "Study keyboard"}, {"d.e_f-1", "  "}, {long_id, "too long"},
                                          {"a/b", "slash"},          {"a b", "space"},  {std::string(64, 'b'), ""}};
  rig.start();
  ASSERT_TRUE(testing::eventually([&] { return rig.transport_running(); }));
  std::vector<std::string> followed;
  {
    std::lock_guard lock(rig.script->mutex);
    followed = rig.script->subscriptions_at_start;
  }
  EXPECT_EQ(followed,
            (std::vector<std::string>{"user", "device:abc", "device:d.e_f-1", "device:" + std::string(64, 'b')}));
  auto names = rig.with_engine([](auto& e) { return e.device_names(); });
  EXPECT_EQ(names.size(), 1u);
  EXPECT_EQ(names["abc"], std::optional<std::string>("Study keyboard"));
}

TEST(ReplicaSession, AnAlreadyFollowedDeviceGetsItsNewName) {
  Rig rig;
  rig.switch_on();
  rig.with_engine([](auto& e) {
    e.subscribe("device:abc");
    e.set_device_names({{"abc", std::string("Old")}, {"zzz", std::string("Kept")}});
    return 0;
  });
  rig.devices = std::vector<ListedDevice>{{"abc", " Renamed "}};
  const auto version = rig.with_engine([](auto& e) { return e.version(); });
  rig.start();
  ASSERT_TRUE(testing::eventually([&] { return rig.transport_running(); }));
  auto names = rig.with_engine([](auto& e) { return e.device_names(); });
  EXPECT_EQ(names.at("abc"), std::optional<std::string>(" Renamed ")) << "kept as received";
  EXPECT_EQ(names.at("zzz"), std::optional<std::string>("Kept"));
  EXPECT_EQ(rig.with_engine([](auto& e) { return e.subscriptions(); }),
            (std::vector<std::string>{"user", "device:abc"}));
  EXPECT_EQ(rig.with_engine([](auto& e) { return e.version(); }), version + 1);
}

TEST(ReplicaSession, AFailedDeviceListLeavesTheUserScopeAndWarns) {
  Rig rig;
  rig.switch_on();
  rig.devices = std::unexpected(std::string("HTTP 401: "));
  testing::LogCapture logs;
  rig.start();
  ASSERT_TRUE(testing::eventually([&] { return rig.transport_running(); }));
  auto warned = logs.with_message("parcelon.replica: device list unavailable — user scope only");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "HTTP 401: ");
  std::lock_guard lock(rig.script->mutex);
  EXPECT_EQ(rig.script->subscriptions_at_start, (std::vector<std::string>{"user"}));
}

TEST(ReplicaSession, ScopeNames) {
  const std::pair<std::string, bool> cases[] = {
      {"user", true},
      {"User", false},
      {"device:", false},
      {"device:a", true},
      {"device:" + std::string(64, 'x'), true},
      {"device:" + std::string(65, 'x'), false},
      {"device:a/b", false},
      {"device:a b", false},
      {"device:A-z.0_9", true},
      {"devices:a", false},
      {"device:\xc3\xa9", false},
  };
  for (const auto& [scope, valid] : cases) EXPECT_EQ(is_valid_scope(scope), valid) << scope;
}

TEST(ReplicaSession, DeviceListBodies) {
  struct Case {
    std::string body;
    std::optional<std::vector<std::string>> ids;  // none: refused
  };
  const Case cases[] = {
      {R"([{"id":"a","display_name":"A"},{"id":"b"}])", std::vector<std::string>{"a", "b"}},
      {R"({"devices":[{"id":"c","display_name":"C"}],"next":null})", std::vector<std::string>{"c"}},
      {R"(  [])", std::vector<std::string>{}},
      {R"({"items":[]})", std::nullopt},
      {R"(not json)", std::nullopt},
      {R"([{"display_name":"no id"}])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto devices = devices_from_body(c.body);
    ASSERT_EQ(devices.has_value(), c.ids.has_value()) << c.body;
    if (!devices) continue;
    std::vector<std::string> ids;
    for (const auto& d : *devices) ids.push_back(d.id);
    EXPECT_EQ(ids, *c.ids) << c.body;
  }
}

// ---- Status and events ----

TEST(ReplicaStatusTest, AFreshInstall) {
  Rig rig;
  auto snapshot = run(rig.rt, status_snapshot(rig.service));
  EXPECT_EQ(json::to_text(snapshot.status.to_value()),
            R"({"applied_count":0,"availability":"disabled","conflict_count":0,"conflicts":[],)"
            R"("detail":"Not connected to the cloud yet.","device_count":0,"devices":[],"enabled":false,"jobs":[],)"
            "\"label\":\"Reconnecting\u2026\","
            R"("live":false,"never_connected":[],"pending_count":0,"registers":[],)"
            R"("scopes":[{"cursor":0.0,"register_count":0,"scope":"user"}],"signed_in":false,"state":"stale",)"
            R"("transport":"none"})");
}

TEST(ReplicaStatusTest, ConflictGroupsAndTheJoinedRefusals) {
  Rig rig;
  rig.with_engine([](auto& e) {
    e.subscribe("device:abc");
    e.begin_session();
    (void)e.apply(head("user", 0), 1);
    (void)e.apply(head("device:abc", 0), 1);
    (void)e.set("device:abc", "device_name", js(R"("x")"));
    (void)e.set("device:abc", "settings_overrides", js(R"({"a":1})"));
    (void)e.set("user", "font_size", js("12"));
    e.take_outgoing();
    (void)e.apply(codec::Reject{1, codec::RejectReason::revision_mismatch, 5, std::string(R"("y")")}, 1);
    (void)e.apply(codec::Reject{2, codec::RejectReason::revision_mismatch, 5, std::string(R"({"b":2})")}, 1);
    (void)e.apply(codec::Reject{3, codec::RejectReason::forbidden, 0, std::nullopt}, 1);
    return 0;
  });
  auto status = run(rig.rt, status_snapshot(rig.service)).status;
  ASSERT_EQ(status.conflicts.size(), 1u);
  const auto& group = status.conflicts[0];
  EXPECT_EQ(group.id, "replica:device:abc");
  EXPECT_EQ(group.scope, api::SyncConflictScope::device);
  EXPECT_EQ(group.serial, std::optional<std::string>("abc"));
  EXPECT_EQ(group.label, "abc");
  ASSERT_EQ(group.items.size(), 2u);
  EXPECT_EQ(group.items[0].key, "device_name");
  EXPECT_EQ(group.items[0].label, "device_name");
  EXPECT_EQ(group.items[1].local_json, std::optional<std::string>("{\n  \"a\": 1\n}"));
  EXPECT_EQ(group.items[1].remote_json, std::optional<std::string>("{\n  \"b\": 2\n}"));
  ASSERT_TRUE(status.last_error);
  EXPECT_FALSE(status.last_error->empty());
}

TEST(ReplicaStatusTest, TheFingerprintCountsWholeSeconds) {
  auto with_age = [](double age) {
    return json::Value::object(
        {{"head_age_ms", age}, {"scopes", json::Value::array({json::Value::object({{"head_age_ms", age}})})}});
  };
  const std::tuple<double, double, bool> cases[] = {
      {5'000, 5'499, true}, {5'400, 5'600, false}, {5'499, 5'500, false}, {5'600, 6'400, true}, {0, -300, true},
  };
  for (const auto& [a, b, same] : cases) {
    EXPECT_EQ(status_fingerprint(with_age(a)) == status_fingerprint(with_age(b)), same) << a << " / " << b;
  }
}

// The engine is changed directly (no notifier is signalled), so the cycles run here are the only
// ones.
TEST(ReplicaStatusTest, OneEventPerVisibleChange) {
  Rig rig;
  auto write = [&](std::string value) {
    rig.with_engine([&](auto& e) { return e.set("user", "font_size", js(value)).has_value(); });
  };
  auto rx = rig.events->sender().subscribe();
  auto mark = run(rig.rt, publish_once(rig.service, std::nullopt));
  EXPECT_TRUE(rx.try_receive().has_value()) << "the first cycle always publishes";
  mark = run(rig.rt, publish_once(rig.service, mark));
  EXPECT_FALSE(rx.try_receive().has_value()) << "nothing changed";
  write("14");
  mark = run(rig.rt, publish_once(rig.service, mark));
  EXPECT_TRUE(rx.try_receive().has_value());
  EXPECT_FALSE(rx.try_receive().has_value()) << "one event for the change";
  mark = run(rig.rt, publish_once(rig.service, mark));
  EXPECT_FALSE(rx.try_receive().has_value());
  // No receiver: the cycle still remembers what it would have sent.
  rx = runtime::BroadcastReceiver<json::Value>();
  write("15");
  auto next = run(rig.rt, publish_once(rig.service, mark));
  EXPECT_NE(next.version, mark.version);
  auto again = rig.events->sender().subscribe();
  (void)run(rig.rt, publish_once(rig.service, next));
  EXPECT_FALSE(again.try_receive().has_value()) << "already counted as published";
}

TEST(ReplicaStatusTest, ValuesAreLeftOutWithoutAccount) {
  Rig rig;
  ASSERT_TRUE(rig.call(
      set_body(rig.service, json::Value::object({{"scope", "user"}, {"key", "font_size"}, {"value_json", "14"}}))));
  dispatcher::ConnectionInfo anyone;
  auto shown = rig.call(status_body(rig.service, anyone));
  ASSERT_TRUE(shown);
  const auto& registers = (*shown)["registers"];
  ASSERT_EQ(registers.as_array()->size(), 1u);
  EXPECT_EQ(registers.as_array()->front().as_object()->find("value_json"), nullptr);
  dispatcher::ConnectionInfo account;
  account.capabilities->grant_or_narrow(dispatcher::CapabilitySet{dispatcher::Capability::Account});
  auto full = rig.call(status_body(rig.service, account));
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)["registers"].as_array()->front()["value_json"], json::Value("14"));
}

// ---- Set and resolve ----

std::string error_text(const HandlerResult& result) {
  if (result) return "<ok>";
  return std::to_string(result.error().code) + " " + result.error().message;
}

TEST(ReplicaSetMethod, Refusals) {
  Rig rig;
  struct Case {
    json::Value params;
    std::string error;
  };
  auto p = [](std::string scope, std::string key, std::string value) {
    return json::Value::object({{"scope", scope}, {"key", key}, {"value_json", value}});
  };
  const std::string big = "\"" + std::string(70'000, 'x') + "\"";
  const Case cases[] = {
      {p("User", "font_size", "1"), "-32602 scope User is not user or device:<udid>"},
      {p("device:", "device_name", "1"), "-32602 scope device: is not user or device:<udid>"},
      {p("user", "no_such", "1"), "-32602 no_such is not a register in the catalogue"},
      {p("user", "device_name", R"("x")"), "-32602 device_name lives in the device scope, not user"},
      {p("device:a", "font_size", "1"), "-32602 font_size lives in the user scope, not device:a"},
      {p("device:a", "release_channel", "1"), "-32602 release_channel is admin-owned — read-back only on this surface"},
      {p("device:a", "presence", "1"), "-32602 presence is server-owned — read-back only on this surface"},
      {p("user", "font_size", "forty-two"), ""},
      {p("user", "font_size", ""), ""},
      {p("user", "font_size", big), "-32602 register value exceeds 65536 bytes"},
      {json::Value::object({{"scope", "user"}, {"key", "font_size"}}), ""},
  };
  for (const Case& c : cases) {
    auto answer = rig.call(set_body(rig.service, c.params));
    ASSERT_FALSE(answer) << json::to_text(c.params);
    if (c.error.empty()) {
      // The reader's own text follows the fixed start.
      EXPECT_TRUE(error_text(answer).starts_with("-32602 value_json is not JSON: ") ||
                  error_text(answer).starts_with("-32602 parcelon.replica.set params: "))
          << error_text(answer);
    } else {
      EXPECT_EQ(error_text(answer), c.error);
    }
  }
  EXPECT_TRUE(rig.with_engine([](auto& e) { return e.outbox().ops().empty(); })) << "nothing was written";
}

TEST(ReplicaSetMethod, AnswersTheNewestOperationAndWaitsWhileOff) {
  Rig rig;
  auto first = rig.call(set_body(rig.service, json::Value::array({"user", "font_size", "42"})));
  ASSERT_TRUE(first) << error_text(first);
  EXPECT_EQ((*first)["ok"], json::Value(true));
  auto second = rig.call(
      set_body(rig.service, json::Value::object({{"scope", "user"}, {"key", "font_size"}, {"value_json", "43"}})));
  ASSERT_TRUE(second);
  const auto newest = rig.with_engine([](auto& e) { return e.outbox().ops().back().op_id; });
  EXPECT_EQ(json::to_text((*second)["op_id"]), json::to_text(json::Value(static_cast<double>(newest))));
  EXPECT_EQ(rig.state().availability, ReplicaAvailability::disabled);
}

// Three conflicts in the user scope, on a, b and c.
void conflict_on_three(Rig& rig) {
  rig.with_engine([](auto& e) {
    e.begin_session();
    (void)e.apply(head("user", 0), 1);
    for (const char* key : {"macros", "languages", "screensavers"}) (void)e.set("user", key, js("1"));
    e.take_outgoing();
    for (std::uint64_t op = 1; op <= 3; ++op) {
      (void)e.apply(codec::Reject{op, codec::RejectReason::revision_mismatch, 5, std::string("2")}, 1);
    }
    return e.conflicts().at("user").size();
  });
}

json::Value resolve_params(std::string id, std::vector<std::pair<std::string, std::string>> picks) {
  json::Value choices = json::Value::array({});
  for (const auto& [key, pick] : picks) choices.push_back(json::Value::object({{"key", key}, {"pick", pick}}));
  return json::Value::object({{"conflict_id", id}, {"choices", choices}});
}

TEST(ReplicaResolveMethod, RefusalsChangeNothing) {
  Rig rig;
  conflict_on_three(rig);
  const std::vector<std::pair<std::string, std::string>> all = {
      {"macros", "local"}, {"languages", "remote"}, {"screensavers", "local"}};
  struct Case {
    json::Value params;
    std::string error;
  };
  auto with = [&](std::vector<std::pair<std::string, std::string>> extra) {
    auto picks = all;
    picks.insert(picks.end(), extra.begin(), extra.end());
    return resolve_params("replica:user", picks);
  };
  const Case cases[] = {
      {resolve_params("sync:user", all), "-32602 not a replica conflict id"},
      {resolve_params("replica:device:zz", all), "-32602 unknown or already-resolved conflict id"},
      {resolve_params("replica:user", {{"macros", "local"}}), "-32602 missing decision for `languages`"},
      {with({{"font_size", "local"}}), "-32602 no open conflict for `font_size` in this scope — nothing was resolved"},
      {with({{"macros", "remote"}}), "-32602 duplicate decision for `macros` — nothing was resolved"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(rig.call(resolve_body(rig.service, c.params))), c.error);
  }
  EXPECT_TRUE(error_text(rig.call(resolve_body(rig.service, json::Value::object({{"conflict_id", 1}}))))
                  .starts_with("-32602 parcelon.replica.resolve params: "));
  EXPECT_EQ(rig.with_engine([](auto& e) { return e.conflicts().at("user").size(); }), 3u);
}

TEST(ReplicaResolveMethod, APartFailureKeepsAndSignalsWhatWasApplied) {
  Rig rig;
  conflict_on_three(rig);
  // A full outbox refuses writing the local value again; taking the server's needs no room.
  rig.with_engine([](auto& e) {
    for (std::size_t i = 0; i < replica_client::outbox::OUTBOX_LIMIT; ++i) {
      (void)e.set("user", "plexo.f" + std::to_string(i), js("0"));
    }
    return e.outbox().size();
  });
  auto answer = rig.call(resolve_body(
      rig.service,
      resolve_params("replica:user", {{"macros", "remote"}, {"languages", "local"}, {"screensavers", "remote"}})));
  EXPECT_EQ(error_text(answer),
            "-32602 resolving `languages` failed: replica outbox: outbox full (10000 ops awaiting acknowledgement) — 1 "
            "of 3 picks already applied: macros");
  EXPECT_EQ(rig.with_engine([](auto& e) { return e.find_conflict("user", "macros"); }), nullptr);
  EXPECT_NE(rig.with_engine([](auto& e) { return e.find_conflict("user", "languages"); }), nullptr);
  // The applied pick was signalled: the persist writer is due.
  const int before = rig.writes.load();
  run(rig.rt, rig.persist_clock.wait_for_sleepers(1));
  rig.persist_clock.advance(replica_client::persist::PERSIST_DEBOUNCE);
  EXPECT_TRUE(testing::eventually([&] { return rig.writes.load() > before; }));
}

TEST(ReplicaResolveMethod, AllPicksApplied) {
  Rig rig;
  conflict_on_three(rig);
  auto answer = rig.call(resolve_body(
      rig.service,
      resolve_params("replica:user", {{"screensavers", "remote"}, {"macros", "local"}, {"languages", "remote"}})));
  ASSERT_TRUE(answer) << error_text(answer);
  EXPECT_EQ(json::to_text(*answer), R"({"ok":true,"pending":false,"reconflicted":false})");
  EXPECT_FALSE(rig.with_engine([](auto& e) { return e.conflicts().contains("user"); }));
}

// ---- What the settings sync skips ----

// A section that is never read: the filter looks only at keys.
class UnreadSection final : public parcelon_sync::SectionHandler {
 public:
  asio::awaitable<parcelon_sync::SnapshotResult> snapshot() const override { co_return std::nullopt; }
  parcelon_sync::CanonicalResult canonicalize(const json::Value& value) const override { return value; }
  std::optional<json::Value> fresh_value() const override { return std::nullopt; }
  asio::awaitable<parcelon_sync::ApplyAnswer> apply(json::Value, std::optional<json::Value>) const override {
    co_return parcelon_sync::ApplyOutcome::Adopted;
  }
};

// No session is ever stored: the sync service only needs a client to exist.
class EmptyKeyring final : public parcelon_client::token_store::KeychainBackend {
 public:
  template <class T>
  using Result = parcelon_client::token_store::KeychainResult<T>;
  Result<std::optional<parcelon_client::token_store::SessionPair>> load_session() override { return std::nullopt; }
  Result<std::optional<std::string>> load_bearer() override { return std::optional<std::string>(); }
  Result<void> write_session(const parcelon_client::token_store::SessionPair&) override { return {}; }
  Result<void> clear_session() override { return {}; }
  bool kept_in_memory() override { return true; }
};

TEST(ReplicaSyncSections, OnlyAnActiveReplicaTakesItsRegistersFromTheSync) {
  const std::pair<ReplicaAvailability, std::vector<std::string>> cases[] = {
      {ReplicaAvailability::active, {"focus_profiles", "app_overrides"}},
      {ReplicaAvailability::probing, {"macros", "focus_profiles", "custom_keymaps", "app_overrides"}},
      {ReplicaAvailability::dark, {"macros", "focus_profiles", "custom_keymaps", "app_overrides"}},
      {ReplicaAvailability::disabled, {"macros", "focus_profiles", "custom_keymaps", "app_overrides"}},
  };
  for (const auto& [availability, kept] : cases) {
    Rig rig;
    run(rig.rt, [](ReplicaServiceHandle s, ReplicaAvailability a) -> asio::awaitable<void> {
      auto guard = co_await s->state_lock().lock();
      s->state().availability = a;
    }(rig.service, availability));
    auto context = std::make_shared<parcelon_sync::SyncContext>();
    context->client = parcelon_client::ParcelonClient::create(
        parcelon_client::ParcelonConfig{"http://127.0.0.1:9", "http://127.0.0.1:9", "test"},
        std::make_unique<EmptyKeyring>());
    auto handler = std::make_shared<UnreadSection>();
    for (const char* key : {"macros", "focus_profiles", "custom_keymaps", "app_overrides"}) {
      context->account_sections.push_back({key, key, handler});
    }
    auto sync = parcelon_sync::SyncService::create(
        parcelon_sync::SyncParts{context, sync_sections(rig.service), rig.rt.executor()},
        parcelon_sync::SyncEvents::create());
    testing::LogCapture logs;
    auto sections = run(rig.rt, parcelon_sync::skip_replica_sections(sync, parcelon_sync::SyncTarget::user()));
    std::vector<std::string> keys;
    for (const auto& section : sections) keys.push_back(section.key);
    EXPECT_EQ(keys, kept) << static_cast<int>(availability);
    EXPECT_EQ(logs.count("parcelon.sync: section served by the replica — skipped"), 4 - kept.size());
  }
}

}  // namespace
}  // namespace scrivanta::ipc_server::parcelon_replica
