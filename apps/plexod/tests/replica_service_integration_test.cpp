// The settings replica through the real service over its socket, with the real keyring on a
// private bus and the cloud stand-in's replica route: after the sign-in the replica probes the
// route, keeps a WebSocket session, sends a local write to the route and reads back a write made
// there; when the route goes away it is left without a carrier, retrying with the network error.
// Two such services on one account carry a write from one to the other, a race on one key (lost at
// the route by one side, kept there as a conflict) and its resolve.

#define SCRIVANTA_PARCELON_TESTS SCRIVANTA_TEST_SOURCE_DIR "/../../../ipc-server/families/parcelon/tests"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "../../../ipc-server/families/parcelon/tests/sign_in_fixture.hpp"
#include "scrivanta/platform/stores/install_id.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"

namespace {

namespace json = scrivanta::protocol::json;
namespace testing_support = scrivanta::ipc_server::parcelon::testing_support;
using namespace std::chrono_literals;
using scrivanta::testing::RpcClient;
using scrivanta::testing::ServiceHome;
using scrivanta::testing::ServiceProcess;
using scrivanta::testing::WsEndpoint;
using testing_support::parse_json;

// One real service with its own home, keyring and install id (so its own clock node), the
// replica switched on and pointed at the stub.
struct ReplicaInstance {
  explicit ReplicaInstance(std::string name) : home(std::move(name)) {}

  void start(const scrivanta::testing::CloudStub& stub) {
    std::string why;
    keyring = scrivanta::testing::PrivateKeyring::start(&why);
    ASSERT_TRUE(keyring) << why;
    home.set("DBUS_SESSION_BUS_ADDRESS", keyring->bus_address());
    home.set("SCRIVANTA_PARCELON_API_BASE", stub.http_base());
    home.set("SCRIVANTA_PARCELON_WORKER_BASE", stub.http_base());
    home.set("SCRIVANTA_REPLICA_SYNC", "1");
    service = std::make_unique<ServiceProcess>(home, std::vector<std::string>{});
    ASSERT_TRUE(service->wait_until_up()) << service->err();
    client = std::make_unique<RpcClient>(home.socket(), 60s);
    ASSERT_TRUE(client->handshake());
  }

  json::Value status() { return client->call("parcelon.replica.status")["result"]; }
  // The first status that `wanted` accepts within a minute; null (and a failure) when none.
  json::Value status_where(const std::function<bool(const json::Value&)>& wanted, std::string_view what) {
    json::Value seen;
    const bool found = scrivanta::testing::eventually(
        [&] {
          seen = status();
          return wanted(seen);
        },
        60s);
    EXPECT_TRUE(found) << what << "; last status " << json::to_text(seen) << "\n" << home.log_text();
    return found ? seen : json::Value();
  }
  // The browser sign-in; the replica's session starts on its event.
  void sign_in() {
    json::Value started = client->call("parcelon.auth.signIn", R"({"mode":"browser"})");
    ASSERT_TRUE(started["result"].is_object()) << json::to_text(started);
    ASSERT_EQ(testing_support::browse(*started["result"]["authorization_url"].as_string()).status, 200);
  }
  // The clock node this installation stamps its writes with: the install id's first two bytes.
  std::optional<double> node() const {
    const auto read = scrivanta::platform::install_id::read_install_id(home.config());
    const auto* id = std::get_if<scrivanta::platform::install_id::Uuid>(&read);
    if (!id) return std::nullopt;
    return static_cast<double>(id->bytes[0] | (id->bytes[1] << 8));
  }

  std::unique_ptr<scrivanta::testing::PrivateKeyring> keyring;
  ServiceHome home;
  std::unique_ptr<ServiceProcess> service;
  std::unique_ptr<RpcClient> client;
};

class ReplicaService : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    stub = scrivanta::testing::CloudStub::start(&why);
    ASSERT_TRUE(stub) << why;
    // One listed device, so the session follows its scope beside the account's.
    ASSERT_TRUE(stub->set_state(
        R"({"browser_answer": "approve", "replica_server": true, "replica_head_every": 2,)"
        R"( "devices": {"dev-1": {"family": "korrin", "serial": "KO-1", "settings": {},)"
        R"( "etag": "\"1\"", "display_name": "Study keyboard", "last_seen": "2026-12-01T09:00:00Z"}}})"));
    one.start(*stub);
  }

  json::Value status() { return one.status(); }
  json::Value status_where(const std::function<bool(const json::Value&)>& wanted, std::string_view what) {
    return one.status_where(wanted, what);
  }
  void sign_in() { one.sign_in(); }
  static const json::Value* register_of(const json::Value& status, std::string_view scope, std::string_view key) {
    const auto* registers = status["registers"].as_array();
    if (!registers) return nullptr;
    for (const auto& r : *registers) {
      if (r["scope"] == json::Value(scope) && r["key"] == json::Value(key)) return &r;
    }
    return nullptr;
  }
  json::Value route() { return parse_json(stub->replica()); }
  static bool active_on_websocket(const json::Value& s) {
    return s["availability"] == json::Value("active") && s["transport"] == json::Value("websocket") &&
           s["head_age_ms"].is_number();
  }
  static double number(const json::Value& v) { return v.as_f64().value_or(-1); }

  std::unique_ptr<scrivanta::testing::CloudStub> stub;
  ReplicaInstance one{"replica"};
  ServiceHome& home = one.home;
  std::unique_ptr<RpcClient>& client = one.client;
};

TEST_F(ReplicaService, ProbesConnectsCarriesWritesBothWaysAndRetriesWhenTheRouteIsGone) {
  // Switched on, no session stored yet.
  json::Value before = status_where([](const json::Value& s) { return s["availability"] == json::Value("signed_out"); },
                                    "signed out before the sign-in");
  EXPECT_EQ(before["enabled"], json::Value(true));
  EXPECT_EQ(before["signed_in"], json::Value(false));
  ASSERT_TRUE(client->call("parcelon.replica.subscribe")["result"]["subscription_id"].is_string());

  // The probe is held at the route: the session is under way and the replica probing.
  ASSERT_TRUE(stub->script("GET", "/replica/ws", R"([{"hold": "probe", "pass": true}])"));
  sign_in();
  ASSERT_TRUE(stub->wait_held("probe")) << home.log_text();
  json::Value probing = status();
  EXPECT_EQ(probing["availability"], json::Value("probing")) << json::to_text(probing);
  EXPECT_EQ(probing["signed_in"], json::Value(true));
  EXPECT_EQ(probing["transport"], json::Value("none"));

  // Answered 426: the route is live and the session is on the WebSocket, following the account's
  // scope and the listed device's, each caught up to its HEAD.
  ASSERT_TRUE(stub->release("probe"));
  json::Value active = status_where(active_on_websocket, "active on the WebSocket");
  ASSERT_TRUE(active.is_object());
  EXPECT_EQ(active["live"], json::Value(true));
  EXPECT_TRUE(active["last_error"].is_null()) << json::to_text(active);
  std::vector<std::string> scopes;
  for (const auto& s : *active["scopes"].as_array()) scopes.push_back(*s["scope"].as_string());
  std::sort(scopes.begin(), scopes.end());
  EXPECT_EQ(scopes, (std::vector<std::string>{"device:dev-1", "user"})) << home.log_text();
  auto event = client->next_notification_where(
      [](const json::Value& n) {
        return n["method"] == json::Value("parcelon.replica.event") &&
               n["params"]["status"]["availability"] == json::Value("active");
      },
      30s);
  EXPECT_TRUE(event) << client->seen();
  const json::Value hello = [&] {
    for (const auto& entry : *route()["journal"].as_array()) {
      if (entry["via"] == json::Value("ws") && entry["dir"] == json::Value("in") &&
          entry["message"]["kind"] == json::Value("HELLO"))
        return entry["message"];
    }
    return json::Value();
  }();
  EXPECT_EQ(hello["agent_version"], json::Value("1.0.1")) << json::to_text(hello);

  // A local write reaches the route's register and is acknowledged.
  json::Value set = client->call("parcelon.replica.set", R"({"scope":"user","key":"font_size","value_json":"14"})");
  ASSERT_TRUE(set["result"]["ok"] == json::Value(true)) << json::to_text(set);
  ASSERT_TRUE(scrivanta::testing::eventually(
      [&] { return route()["scopes"]["user"]["keys"]["font_size"]["value"] == json::Value("14"); }, 60s))
      << stub->replica() << home.log_text();
  json::Value acked = status_where(
      [&](const json::Value& s) {
        const json::Value* font = register_of(s, "user", "font_size");
        return font && number((*font)["revision"]) == 1 && number(s["pending_count"]) == 0;
      },
      "the write acknowledged");
  EXPECT_EQ((*register_of(acked, "user", "font_size"))["value_json"], json::Value("14"));

  // A write made at the route is pushed to the session and read back.
  (void)stub->replica_command(R"({"write": {"scope": "user", "key": "cursor_style", "value": "\"block\""}})");
  json::Value pushed =
      status_where([&](const json::Value& s) { return register_of(s, "user", "cursor_style"); }, "the pushed write");
  const json::Value* cursor = register_of(pushed, "user", "cursor_style");
  ASSERT_TRUE(cursor);
  EXPECT_EQ((*cursor)["value_json"], json::Value("\"block\""));
  EXPECT_EQ(number((*cursor)["revision"]), 2);

  // The route goes away: the route stays known as live, the session has no carrier and each new
  // attempt fails on the network.
  stub.reset();
  json::Value offline = status_where(
      [](const json::Value& s) {
        const std::string* error = s["last_error"].as_string();
        return s["transport"] == json::Value("none") && error && error->starts_with("network: ");
      },
      "no carrier, with the network error");
  ASSERT_TRUE(offline.is_object());
  EXPECT_EQ(offline["availability"], json::Value("active"));
  EXPECT_TRUE(home.logged("replica: WebSocket session failed")) << home.log_text();
  // What was read stays.
  EXPECT_EQ((*register_of(offline, "user", "cursor_style"))["value_json"], json::Value("\"block\""));
}

TEST_F(ReplicaService, SignOutEndsTheSessionAndWipesTheReplica) {
  sign_in();
  ASSERT_TRUE(status_where(active_on_websocket, "active on the WebSocket").is_object());
  json::Value set = client->call("parcelon.replica.set", R"({"scope":"user","key":"font_size","value_json":"15"})");
  ASSERT_TRUE(set["result"]["ok"] == json::Value(true)) << json::to_text(set);
  ASSERT_TRUE(scrivanta::testing::eventually(
      [&] { return std::filesystem::exists(home.config() / "replica-state.json"); }, 60s))
      << home.log_text();

  // The session ends at once: the route sees its WebSocket close, nothing waits out the stop
  // deadline, and the replica's files are gone.
  EXPECT_EQ(json::to_text(client->call("parcelon.auth.signOut")["result"]), "{}");
  json::Value out = status_where(
      [](const json::Value& s) {
        return s["availability"] == json::Value("signed_out") && s["signed_in"] == json::Value(false);
      },
      "signed out after the sign-out");
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["transport"], json::Value("none"));
  EXPECT_TRUE(out["registers"].as_array() && out["registers"].as_array()->empty()) << json::to_text(out);
  ASSERT_TRUE(scrivanta::testing::eventually([&] { return number(route()["peers"]) == 0; }, 10s)) << stub->replica();
  EXPECT_FALSE(std::filesystem::exists(home.config() / "replica-state.json"));
  EXPECT_FALSE(std::filesystem::exists(home.config() / "replica-outbox.json"));
  EXPECT_EQ(home.log_text().find("parcelon.replica: session did not stop in time"), std::string::npos);
}

// Each subscriber of the replica's changes is sent the status as its own connection may see it:
// a plugin token's connection, which holds no Account, never receives a register's value, while
// the owner beside it (on the Unix socket, or the application on the discovery token) always
// does, whichever of the two subscribed first and however the two relays meet each change.
TEST_F(ReplicaService, EachSubscriberIsSentTheRenderingItsConnectionMaySee) {
  constexpr int kRounds = 30;
  const json::Value discovery = parse_json(scrivanta::testing::file_text(home.discovery()));
  const std::string* ws_url = discovery["ws_url"].as_string();  // ws://127.0.0.1:<port>/
  const std::string* discovery_token = discovery["token"].as_string();
  ASSERT_TRUE(ws_url && discovery_token) << json::to_text(discovery);
  const auto port = static_cast<unsigned short>(std::stoi(ws_url->substr(ws_url->rfind(':') + 1)));
  const json::Value issued = client->call("system.clientTokens.issue", R"(["plugin","Beside the owner"])");
  const std::string* plugin_token = issued["result"]["token"].as_string();
  ASSERT_TRUE(plugin_token) << json::to_text(issued);
  sign_in();
  ASSERT_TRUE(status_where(active_on_websocket, "active on the WebSocket").is_object());

  // The register's value in a change, or none when the change shows none.
  const auto font_size_in = [](const json::Value& n) -> std::optional<std::string> {
    if (n["method"] != json::Value("parcelon.replica.event")) return std::nullopt;
    const json::Value* font = register_of(n["params"]["status"], "user", "font_size");
    const std::string* value = font ? (*font)["value_json"].as_string() : nullptr;
    return value ? std::optional<std::string>(*value) : std::nullopt;
  };
  struct Case {
    const char* name;
    bool owner_on_websocket;  // with the discovery token, as the application
    bool owner_first;
  };
  const std::vector<Case> cases = {
      {"the owner on the Unix socket, subscribed first", false, true},
      {"the owner on the Unix socket, subscribed second", false, false},
      {"the application on the discovery token, subscribed first", true, true},
      {"the application on the discovery token, subscribed second", true, false},
  };
  int value = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = c.owner_on_websocket ? std::make_unique<RpcClient>(WsEndpoint{port, *discovery_token}, 60s)
                                      : std::make_unique<RpcClient>(home.socket(), 60s);
    RpcClient plugin(WsEndpoint{port, *plugin_token}, 60s);
    ASSERT_TRUE(plugin.upgraded());
    ASSERT_TRUE(
        plugin.call("system.handshake", R"({"client_version":"1.0.1","client_kind":"plugin"})")["result"].is_object());
    const std::string owner_kind = c.owner_on_websocket ? "plexo-ui" : "plexoctl";
    const std::string handshake = R"({"client_version":"1.0.1","client_kind":")" + owner_kind + R"("})";
    ASSERT_TRUE(owner->call("system.handshake", handshake)["result"].is_object());
    std::vector<RpcClient*> order = {owner.get(), &plugin};
    if (!c.owner_first) std::swap(order[0], order[1]);
    for (RpcClient* subscriber : order) {
      ASSERT_TRUE(subscriber->call("parcelon.replica.subscribe")["result"]["subscription_id"].is_string());
    }
    int leaked = 0, cut = 0, shown = 0;
    for (int round = 0; round < kRounds; ++round) {
      const std::string wanted = std::to_string(++value);
      const std::string params = R"({"scope":"user","key":"font_size","value_json":")" + wanted + R"("})";
      json::Value set = client->call("parcelon.replica.set", params);
      ASSERT_TRUE(set["result"]["ok"] == json::Value(true)) << json::to_text(set);
      // The owner's change that holds the value; one shown without it is the owner's loss.
      if (!owner->next_notification_where([&](const json::Value& n) { return font_size_in(n) == wanted; }, 15s)) {
        ++cut;
      }
      // Every change the plugin was sent by now: none may show a value.
      while (auto n = plugin.next_notification(200ms)) {
        if (font_size_in(*n)) ++leaked;
        if (register_of((*n)["params"]["status"], "user", "font_size")) ++shown;
      }
    }
    while (auto n = plugin.next_notification(1s)) {
      if (font_size_in(*n)) ++leaked;
    }
    std::printf("%s: %d rounds, %d changes with the value sent to the plugin, %d rounds the owner's value was cut\n",
                c.name, kRounds, leaked, cut);
    EXPECT_EQ(leaked, 0);
    EXPECT_EQ(cut, 0);
    EXPECT_GT(shown, 0) << "the plugin was sent no change of the register";
  }
}

// Two computers on one account: a second real service beside the first, signed in to the same
// stub account.
class TwoReplicaServices : public ReplicaService {
 protected:
  void SetUp() override {
    ReplicaService::SetUp();
    if (HasFatalFailure()) return;
    two.start(*stub);
  }
  // The value of `key` in the stub's account scope, with its revision; null when never written.
  json::Value route_register(std::string_view key) { return route()["scopes"]["user"]["keys"][std::string(key)]; }
  // A status whose account register `key` holds `value_json`, nothing is pending and no conflict is
  // left.
  static bool settled_on(const json::Value& s, std::string_view key, const json::Value& value_json) {
    const json::Value* reg = register_of(s, "user", key);
    return reg && (*reg)["value_json"] == value_json && number(s["pending_count"]) == 0 && s["conflicts"].as_array() &&
           s["conflicts"].as_array()->empty();
  }

  ReplicaInstance two{"replicb"};
};

TEST_F(TwoReplicaServices, WritesTravelARaceConflictsOnTheLosingSideAndTheResolveConverges) {
  ReplicaInstance& a = one;
  ReplicaInstance& b = two;
  a.sign_in();
  b.sign_in();
  ASSERT_TRUE(a.status_where(active_on_websocket, "A active on the WebSocket").is_object());
  ASSERT_TRUE(b.status_where(active_on_websocket, "B active on the WebSocket").is_object());
  const std::optional<double> node_a = a.node(), node_b = b.node();
  ASSERT_TRUE(node_a && node_b);
  ASSERT_NE(*node_a, *node_b);

  // Set on A: stored at the route and read back on B.
  json::Value set = a.client->call("parcelon.replica.set", R"({"scope":"user","key":"font_size","value_json":"14"})");
  ASSERT_TRUE(set["result"]["ok"] == json::Value(true)) << json::to_text(set);
  ASSERT_TRUE(
      scrivanta::testing::eventually([&] { return route_register("font_size")["value"] == json::Value("14"); }, 60s))
      << stub->replica() << a.home.log_text();
  json::Value on_b = b.status_where([](const json::Value& s) { return settled_on(s, "font_size", json::Value("14")); },
                                    "A's write on B");
  ASSERT_TRUE(on_b.is_object());
  EXPECT_EQ(number((*register_of(on_b, "user", "font_size"))["revision"]),
            number(route_register("font_size")["revision"]));

  // The race: both sessions are cut and their next connections held at the route, so each writes
  // the same key without having seen the other's write. The first connection let through wins.
  ASSERT_TRUE(stub->script("GET", "/replica/ws",
                           R"([{"hold": "race-first", "pass": true},)"
                           R"( {"hold": "race-second", "pass": true}])"));
  (void)stub->replica_command(R"({"close": true})");
  ASSERT_TRUE(stub->wait_held("race-first")) << a.home.log_text();
  ASSERT_TRUE(stub->wait_held("race-second")) << b.home.log_text();
  for (auto [who, value] : {std::pair{&a, "16"}, std::pair{&b, "18"}}) {
    json::Value raced = who->client->call(
        "parcelon.replica.set", R"({"scope":"user","key":"font_size","value_json":")" + std::string(value) + R"("})");
    ASSERT_TRUE(raced["result"]["ok"] == json::Value(true)) << json::to_text(raced);
  }
  ASSERT_TRUE(stub->release("race-first"));
  json::Value won;
  ASSERT_TRUE(scrivanta::testing::eventually(
      [&] {
        won = route_register("font_size");
        return won["value"] != json::Value("14") && !won.is_null();
      },
      60s))
      << stub->replica();
  ASSERT_TRUE(stub->release("race-second"));
  const bool a_won = won["value"] == json::Value("16");
  ASSERT_TRUE(a_won || won["value"] == json::Value("18")) << json::to_text(won);
  ReplicaInstance& winner = a_won ? a : b;
  ReplicaInstance& loser = a_won ? b : a;
  const std::string lost = a_won ? "18" : "16";

  // Once quiet, the winner shows the route's value; the loser has the route's value as the remote
  // side of a conflict and, until it picks, keeps showing its own.
  EXPECT_TRUE(winner
                  .status_where([&](const json::Value& s) { return settled_on(s, "font_size", won["value"]); },
                                "the winner settled on its write")
                  .is_object());
  json::Value conflicted = loser.status_where(
      [&](const json::Value& s) {
        const json::Value* reg = register_of(s, "user", "font_size");
        return reg && (*reg)["value_json"] == json::Value(lost) && (*reg)["state"] == json::Value("conflict") &&
               s["conflicts"].as_array() && !s["conflicts"].as_array()->empty() &&
               s["transport"] == json::Value("websocket");
      },
      "the loser in conflict");
  ASSERT_TRUE(conflicted.is_object());
  const json::Value& group = (*conflicted["conflicts"].as_array())[0];
  EXPECT_EQ(group["id"], json::Value("replica:user"));
  ASSERT_EQ(group["items"].as_array()->size(), 1u) << json::to_text(group);
  const json::Value& item = (*group["items"].as_array())[0];
  EXPECT_EQ(item["key"], json::Value("font_size"));
  EXPECT_EQ(parse_json(*item["local_json"].as_string()), parse_json(lost));
  EXPECT_EQ(parse_json(*item["remote_json"].as_string()), parse_json(*won["value"].as_string()));
  EXPECT_EQ(route_register("font_size")["value"], won["value"]) << "the losing write must not land";

  // Resolved keeping the loser's own value: written over the route's and carried to the winner.
  json::Value resolved =
      loser.client->call("parcelon.replica.resolve",
                         R"({"conflict_id": "replica:user", "choices": [{"key": "font_size", "pick": "local"}]})");
  ASSERT_TRUE(resolved["result"].is_object()) << json::to_text(resolved);
  ASSERT_TRUE(
      scrivanta::testing::eventually([&] { return route_register("font_size")["value"] == json::Value(lost); }, 60s))
      << stub->replica() << loser.home.log_text();
  for (ReplicaInstance* each : {&a, &b}) {
    json::Value settled = each->status_where(
        [&](const json::Value& s) { return settled_on(s, "font_size", json::Value(lost)); }, "equal to the route");
    ASSERT_TRUE(settled.is_object());
    EXPECT_EQ(number((*register_of(settled, "user", "font_size"))["revision"]),
              number(route_register("font_size")["revision"]));
  }

  // Every write reached the route stamped with its writer's node: A wrote 14 and 16, B wrote 18.
  std::size_t sets = 0;
  for (const auto& entry : *route()["journal"].as_array()) {
    const json::Value& m = entry["message"];
    if (entry["dir"] != json::Value("in") || m["kind"] != json::Value("SET")) continue;
    ++sets;
    const double writer = m["value"] == json::Value("18") ? *node_b : *node_a;
    EXPECT_EQ(number((*m["hlc"].as_array())[2]), writer) << json::to_text(m);
  }
  EXPECT_GE(sets, 3u);
}

}  // namespace
