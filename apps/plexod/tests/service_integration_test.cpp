// The real scrivanta-plexod, started in a private home and talked to as the desktop application
// and other clients would: the Unix socket (framed), the WebSocket, signals and the command line.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <thread>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "service_process.hpp"

namespace {

using namespace plexod_test;
namespace json = scrivanta::protocol::json;

json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

std::string py(const std::string& script) { return std::string("/usr/bin/python3 ") + PLEXOD_TEST_DIR + "/" + script; }

class Service : public ::testing::Test {
 protected:
  // Starts the service and waits for its discovery file.
  std::unique_ptr<ServiceProcess> start(ServiceHome& home, std::string tag = "svc") {
    auto p = std::make_unique<ServiceProcess>(home, std::vector<std::string>{}, tag);
    EXPECT_TRUE(eventually([&] { return (fs::exists(home.discovery()) && p->catches_sigterm()) || !p->running(); }))
        << p->err();
    EXPECT_TRUE(p->running()) << p->err();
    return p;
  }
};

TEST_F(Service, ServesBothTransportsAndCleansUpOnSigterm) {
  ServiceHome home("life");
  auto service = start(home);
  const json::Value discovery = parse(read_file(home.discovery()));
  const std::string ws_url = *discovery["ws_url"].as_string();
  const std::string token = *discovery["token"].as_string();
  EXPECT_EQ(*discovery["uds_path"].as_string(), home.socket().string());
  EXPECT_TRUE(ws_url.starts_with("ws://127.0.0.1:") && ws_url.ends_with("/")) << ws_url;
  EXPECT_EQ(token.size(), 36u);
  EXPECT_EQ(fs::status(home.socket()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The Unix socket, framed, before any handshake.
  auto version = uds_call(home.socket(), R"({"jsonrpc":"2.0","id":1,"method":"system.version"})");
  ASSERT_TRUE(version);
  const json::Value answer = parse(*version);
  EXPECT_EQ(*answer["result"]["daemon_version"].as_string(), "1.0.1");

  auto usb = uds_call(home.socket(), R"({"jsonrpc":"2.0","id":2,"method":"devices.usbAccess.get"})");
  ASSERT_TRUE(usb);
  const json::Value usb_state = parse(*usb)["result"];
  EXPECT_EQ(usb_state["version"].as_u64(), 1u);
  EXPECT_TRUE(usb_state["value"]["refused"].as_array()->empty());
  EXPECT_TRUE(usb_state["value"]["setup_command"].as_string()->ends_with("--attr-match=idVendor=39b6"));

  auto activity = uds_call(home.socket(), R"({"jsonrpc":"2.0","id":3,"method":"system.inputActivity.get"})");
  ASSERT_TRUE(activity);
  EXPECT_EQ(parse(*activity)["result"], json::Value::object({{"activelyTyping", false}, {"idleForMs", nullptr}}));

  // The developer methods are refused before a handshake grants Developer.
  auto passthrough = uds_call(home.socket(),
                              R"({"jsonrpc":"2.0","id":4,"method":"debug.passthrough","params":{"device_id":"x","frame_hex":"00"}})");
  ASSERT_TRUE(passthrough);
  EXPECT_EQ(parse(*passthrough)["error"]["code"].as_i64(), -32004);

  // The WebSocket, with the discovery token, as an independent client.
  auto [ws_answer, ws_status] = run_command(py("ws_call.py") + " '" + ws_url + "?token=" + token +
                                            "' '{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"system.version\"}'");
  ASSERT_EQ(ws_status, 0) << ws_answer;
  EXPECT_EQ(*parse(ws_answer)["result"]["daemon_version"].as_string(), "1.0.1");
  auto [refused, refused_status] = run_command(py("ws_call.py") + " '" + ws_url + "?token=wrong' x 2>&1");
  EXPECT_NE(refused_status, 0);
  EXPECT_NE(refused.find("401"), std::string::npos) << refused;

  service->signal(SIGTERM);
  const Finished end = service->wait();
  EXPECT_EQ(end.exit_code, 0) << end.err;
  EXPECT_FALSE(fs::exists(home.socket()));
  EXPECT_FALSE(fs::exists(home.lock()));
  EXPECT_FALSE(fs::exists(home.discovery()));
  const std::string log = home.log_text();
  EXPECT_NE(log.find("\"message\":\"scrivanta-plexod starting\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"message\":\"IPC listeners up\""), std::string::npos);
  EXPECT_NE(log.find("\"message\":\"scrivanta-plexod shutting down\""), std::string::npos);
  EXPECT_EQ(log.find("managed stop waiting"), std::string::npos);
  // Standard error carries the same JSON lines.
  EXPECT_NE(end.err.find("{\"timestamp\":"), std::string::npos);
  EXPECT_NE(end.err.find("\"message\":\"IPC listeners up\""), std::string::npos);
}

TEST_F(Service, SecondInstanceEndsQuietlyAndLeavesTheFirstAlone) {
  ServiceHome home("dup");
  auto first = start(home);
  const std::string discovery_before = read_file(home.discovery());

  Finished second = run_to_end(home, {}, "second");
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("Error: another scrivanta-plexod of this instance is already running: another "
                            "scrivanta-plexod is already listening on the UDS socket"),
            std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("not starting: this instance is already running"), std::string::npos);
  EXPECT_FALSE(fs::exists(home.start_failure()));

  EXPECT_EQ(read_file(home.discovery()), discovery_before);
  EXPECT_TRUE(uds_call(home.socket(), R"({"jsonrpc":"2.0","id":1,"method":"system.version"})"));

  // Another instance name runs side by side.
  ServiceHome other("other");
  auto beside = start(other);
  EXPECT_TRUE(uds_call(other.socket(), R"({"jsonrpc":"2.0","id":1,"method":"system.version"})"));

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait().exit_code, 0);
  beside->signal(SIGTERM);
  EXPECT_EQ(beside->wait().exit_code, 0);
}

TEST_F(Service, StaleSocketIsReplacedAndAFolderThereStopsTheStart) {
  ServiceHome home("stale");
  fs::create_directories(home.data());
  { std::ofstream(home.socket()) << "left by a crash"; }
  { std::ofstream(home.lock()) << ""; }
  auto service = start(home);
  EXPECT_TRUE(fs::is_socket(home.socket()));
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0);

  fs::create_directories(home.socket());
  Finished blocked = run_to_end(home, {});
  EXPECT_EQ(blocked.exit_code, 1);
  const std::string text = home.socket().string() + " is a folder, where Plexo’s socket goes";
  EXPECT_NE(blocked.err.find(text), std::string::npos) << blocked.err;
  const json::Value record = parse(read_file(home.start_failure()));
  EXPECT_EQ(*record["reason"].as_string(), "Couldn’t open Plexo’s local connection for the app: " + text);
}

TEST_F(Service, PrepareLifecycleStopsTheRunningService) {
  ServiceHome home("prep");
  auto service = start(home);
  Finished prepared = run_to_end(home, {"--prepare-lifecycle=restart"}, "prepare");
  EXPECT_EQ(prepared.exit_code, 0) << prepared.err;
  EXPECT_EQ(prepared.out, "");
  const Finished end = service->wait();
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_FALSE(fs::exists(home.discovery()));
  EXPECT_NE(home.log_text().find("scrivanta-plexod shutting down"), std::string::npos);

  // Nothing runs, no discovery file: prepared, silently.
  Finished nothing = run_to_end(home, {"--prepare-lifecycle=update"});
  EXPECT_EQ(nothing.exit_code, 0);
  EXPECT_EQ(nothing.err, "");
  EXPECT_EQ(nothing.out, "");
}

TEST_F(Service, PrepareLifecycleReportsUnreachableAndRefusedServices) {
  ServiceHome home("reach");
  fs::create_directories(home.data());
  // A stale discovery file: both transports fail.
  { std::ofstream(home.discovery()) << R"({"ws_url":"ws://127.0.0.1:9/","uds_path":")" << home.socket().string()
                                    << R"(","pipe_name":null,"token":"abc"})"; }
  Finished stale = run_to_end(home, {"--prepare-lifecycle=restart"});
  EXPECT_EQ(stale.exit_code, 1);
  EXPECT_NE(stale.err.find("Error: connect to running daemon for lifecycle preparation"), std::string::npos) << stale.err;

  // A corrupt discovery file while the service runs: an error, never "prepared".
  fs::remove(home.discovery());
  auto service = start(home);
  { std::ofstream(home.discovery(), std::ios::trunc) << "{not json"; }
  Finished corrupt = run_to_end(home, {"--prepare-lifecycle=update"});
  EXPECT_EQ(corrupt.exit_code, 1);
  EXPECT_NE(corrupt.err.find("discovery file is missing or unreadable"), std::string::npos) << corrupt.err;
  EXPECT_TRUE(service->running());
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0);

  // A service that refuses: exit status 3 with the count of both kinds of work.
  const fs::path stub_socket = home.root() / "stub.sock";
  const fs::path ready = home.root() / "stub.ready";
  std::thread stub([&] {
    run_command(py("lifecycle_stub.py") + " " + stub_socket.string() +
                R"( '{"accepted":false,"activeFirmwareInstalls":1,"activeOfflineUpdates":2,"note":"x"}' )" +
                ready.string());
  });
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
  { std::ofstream(home.discovery(), std::ios::trunc) << R"({"uds_path":")" << stub_socket.string() << R"(","ws_url":null,"pipe_name":null,"token":"t"})"; }
  Finished refused = run_to_end(home, {"--prepare-lifecycle=repair"});
  stub.join();
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_EQ(refused.err, "refusing lifecycle transition: 3 firmware install(s) or offline update(s) are active\n");
  const json::Value request = parse(read_file(fs::path(ready.string() + ".request")));
  EXPECT_EQ(*request["method"].as_string(), "system.prepareForLifecycle");
  EXPECT_EQ(request["params"], json::Value::object({{"operation", "repair"}}));
}

TEST_F(Service, DumpMethodsPrintsTheManifestAndStartsNothing) {
  ServiceHome home("dump");
  Finished plain = run_to_end(home, {"--dump-methods"}, "plain");
  Finished as_json = run_to_end(home, {"--dump-methods=json"}, "json");
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(as_json.exit_code, 0);
  EXPECT_EQ(plain.out, as_json.out);
  EXPECT_EQ(plain.err, "");
  ASSERT_FALSE(plain.out.empty());
  EXPECT_EQ(plain.out.back(), '\n');
  const json::Value manifest = parse(plain.out);
  EXPECT_EQ(manifest["margin_ms"].as_u64(), 8000u);
  std::vector<std::string> names;
  for (const auto& m : *manifest["methods"].as_array()) names.push_back(*m["name"].as_string());
  for (const char* expected : {"system.version", "system.handshake", "system.capabilities", "devices.outdated.get",
                               "devices.outdated.subscribe", "devices.usbAccess.unsubscribe", "system.inputActivity.get",
                               "system.prepareForLifecycle", "debug.passthrough", "debug.endpoints.list",
                               "debug.endpoints.invoke", "system.clientTokens.issue"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), expected), 1) << expected;
  }
  EXPECT_FALSE(fs::exists(home.socket()));
  EXPECT_FALSE(fs::exists(home.lock()));
  EXPECT_FALSE(fs::exists(home.discovery()));
  EXPECT_FALSE(fs::exists(home.config()));  // the real folders are never touched
  for (const auto& entry : fs::directory_iterator(home.root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();  // scratch removed
  }

  Finished yaml = run_to_end(home, {"--dump-methods=yaml"});
  EXPECT_EQ(yaml.exit_code, 1);
  EXPECT_TRUE(yaml.err.starts_with("Error: --dump-methods=yaml: this build can't render that; regenerate the manifest with `"))
      << yaml.err;
  EXPECT_EQ(yaml.out, "");
}

TEST_F(Service, FailedStartsWriteTheRecordAndExitOne) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void(ServiceHome&)> prepare;
    std::string reason_prefix;
  };
  const std::vector<Case> cases = {
      {"unreadable client tokens", {}, [](ServiceHome& h) { fs::create_directories(h.config() / "client-tokens.json"); },
       "Couldn’t load "},
      {"simulated keyboard", {"--simulate-korrin"}, [](ServiceHome&) {},
       "--simulate-korrin / --simulate-ostrel / --simulate-wendal / --simulate-sarnetor need a daemon built with the "
       "`sim` feature"},
      {"unknown simulated model", {}, [](ServiceHome& h) { h.set("SCRIVANTA_PLEXO_SIMULATE", " korrin , Korrin"); },
       "SCRIVANTA_PLEXO_SIMULATE=Korrin: only `korrin`, `ostrel`, `wendal` and `sarnetor` can be simulated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHome home("fail");
    c.prepare(home);
    Finished f = run_to_end(home, c.args);
    EXPECT_EQ(f.exit_code, 1);
    EXPECT_NE(f.err.find("Error: "), std::string::npos);
    ASSERT_TRUE(fs::exists(home.start_failure())) << f.err;
    const json::Value record = parse(read_file(home.start_failure()));
    EXPECT_TRUE(record["reason"].as_string()->starts_with(c.reason_prefix)) << *record["reason"].as_string();
    EXPECT_EQ(*record["daemon_version"].as_string(), "1.0.1");
    EXPECT_FALSE(fs::exists(home.discovery()));
  }
  // A later good start removes the record.
  ServiceHome home("fail");
  fs::create_directories(home.data());
  { std::ofstream(home.start_failure()) << R"({"reason":"old","at":"","daemon_version":"1.0.1"})"; }
  auto service = start(home);
  EXPECT_FALSE(fs::exists(home.start_failure()));
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0);
}

TEST_F(Service, CommandLineRefusals) {
  ServiceHome home("cli");
  for (const std::string op : {"Update", ""}) {
    Finished f = run_to_end(home, {"--prepare-lifecycle=" + op});
    EXPECT_EQ(f.exit_code, 1);
    EXPECT_EQ(f.err, "Error: unknown lifecycle operation: " + op + "\n");
  }
}

}  // namespace
