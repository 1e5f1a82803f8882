// The real scrivanta-plexod, started in a private home and talked to as the desktop application
// and other clients would: the Unix socket (framed), the WebSocket, signals and the command line.

#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "registered_methods.hpp"
#include "scrivanta/api/method_table.hpp"
#include "scrivanta/ipc_server/read_budget.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/cloud_stub.hpp"
#include "scrivanta/testing/connection_flood.hpp"
#include "scrivanta/testing/keyring_daemon.hpp"
#include "scrivanta/testing/rpc_client.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/ws_connection.hpp"
#include "scrivanta/testing/xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace scrivanta::testing;
using plexod_test::kRegisteredMethods;
namespace json = scrivanta::protocol::json;

json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Runs a command, answers its standard output and exit status.
std::pair<std::string, int> run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {out, -1};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = ::pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string py(const std::string& script) { return std::string("/usr/bin/python3 ") + PLEXOD_TEST_DIR + "/" + script; }

class Service : public ::testing::Test {
 protected:
  // Starts the service and waits for its discovery file.
  std::unique_ptr<ServiceProcess> start(ServiceHome& home, std::string tag = "svc") {
    auto p = std::make_unique<ServiceProcess>(home, std::vector<std::string>{}, tag);
    EXPECT_TRUE(p->wait_until_up()) << p->err();
    EXPECT_TRUE(p->running()) << p->err();
    return p;
  }
};

TEST_F(Service, ServesBothTransportsAndCleansUpOnSigterm) {
  ServiceHome home("life");
  auto service = start(home);
  const json::Value discovery = parse(file_text(home.discovery()));
  const std::string ws_url = *discovery["ws_url"].as_string();
  const std::string token = *discovery["token"].as_string();
  EXPECT_EQ(*discovery["uds_path"].as_string(), home.socket().string());
  EXPECT_TRUE(ws_url.starts_with("ws://127.0.0.1:") && ws_url.ends_with("/")) << ws_url;
  EXPECT_EQ(token.size(), 36u);
  EXPECT_EQ(fs::status(home.socket()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(home.socket().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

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
  auto passthrough =
      uds_call(home.socket(),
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
  // This build carries no firmware signing key: its start says so, once, as a warning.
  const std::string trust_root =
      "\"message\":\"firmware trust root is the all-zero PLACEHOLDER key — firmware updates are DISABLED "
      "(fail-closed). A release build must provision the real signing key.\"";
  std::size_t warnings = 0;
  for (std::size_t at = log.find(trust_root); at != std::string::npos; at = log.find(trust_root, at + 1)) {
    const std::size_t line = log.rfind('\n', at) + 1;
    EXPECT_NE(log.substr(line, at - line).find("\"level\":\"WARN\""), std::string::npos) << log.substr(line, 200);
    ++warnings;
  }
  EXPECT_EQ(warnings, 1U) << log;
  // Standard error carries the same JSON lines.
  EXPECT_NE(end.err.find("{\"timestamp\":"), std::string::npos);
  EXPECT_NE(end.err.find("\"message\":\"IPC listeners up\""), std::string::npos);
}

// Stopped the moment it is up, the service still has start-up work running on threads left to
// the process's end (the device-bond key's keychain read, the focus toggle's bus, the X11
// watcher). Their last lines may come while it exits, and it must end cleanly each time.
TEST_F(Service, StoppedTheMomentItIsUpItEndsCleanlyEveryTime) {
  constexpr int kWorkers = 8;
  constexpr int kRounds = 25;
  std::mutex mutex;
  std::vector<std::string> bad;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        ServiceHome home("stopnow" + std::to_string(w));
        fs::create_directories(home.config());
        std::ofstream(home.config() / "known-devices.json") << R"({"schema_version":1,"korrin":true})";
        home.set("DISPLAY", ":97");
        ServiceProcess service(home, {});
        std::string what;
        if (!service.wait_until_up()) {
          what = "not up";
        } else {
          service.signal(SIGTERM);
          const Finished end = service.wait();
          if (end.exit_code != 0) what = "exit " + std::to_string(end.exit_code) + "\n" + end.err;
        }
        if (!what.empty()) {
          std::lock_guard lock(mutex);
          bad.push_back(what);
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();
  EXPECT_TRUE(bad.empty()) << bad.size() << " of " << kWorkers * kRounds << " starts ended badly; the first:\n"
                           << (bad.empty() ? "" : bad.front());
}

// A service that has sent no request holds none of the HTTP stack: libcurl and what it brings in
// (TLS, Kerberos, LDAP, SSH, HTTP/2) are loaded with the first request, not at start, and OpenSSL
// (the cloud WebSockets' TLS, hashing, signature checks) with its first use.
TEST_F(Service, LoadsTheHttpStackOnlyWhenARequestNeedsIt) {
  ServiceHome home("idle");
  auto service = start(home);
  // An answered call: the start is over and the service is idle.
  ASSERT_TRUE(uds_call(home.socket(), R"({"jsonrpc":"2.0","id":1,"method":"system.version"})"));
  const std::string maps = file_text("/proc/" + std::to_string(service->pid()) + "/maps");
  ASSERT_NE(maps.find("libc.so"), std::string::npos) << maps;  // the map is the process's own
  for (const char* library : {"libcurl", "libgnutls", "libkrb5", "libgssapi", "libldap", "liblber", "libssh",
                              "libnghttp2", "librtmp", "libpsl", "libidn2", "libssl", "libcrypto"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " mapped at idle";
  }
}

// libdbus is loaded by the first bus user, after the listeners are up; where it cannot be loaded
// (here a file of that name that is no library, found first through LD_LIBRARY_PATH) the service
// runs as on a machine without a session bus, though a real keyring is on the bus it is given:
// the device-bond key finds no keychain, and the do-not-disturb toggle's forced stop still ends
// the process cleanly.
TEST_F(Service, WithoutALoadableLibdbusTheBusUsersTakeTheirNoBusRoads) {
  std::string why;
  auto keyring = PrivateKeyring::start(&why);
  ASSERT_TRUE(keyring) << why;
  constexpr const char* kNoKeychain =
      R"x("message":"keychain unavailable for the device-bond key","error":"no keychain in this session (no Secret Service provider)")x";
  struct Case {
    const char* name;
    bool loadable;
  };
  for (const Case c : {Case{"loadable", true}, Case{"not loadable", false}}) {
    SCOPED_TRACE(c.name);
    ServiceHome home("nodbus");
    home.set("DBUS_SESSION_BUS_ADDRESS", keyring->bus_address());
    home.set("XDG_CURRENT_DESKTOP", "GNOME");
    if (!c.loadable) {
      const fs::path lib = home.root() / "lib";
      fs::create_directories(lib);
      std::ofstream(lib / "libdbus-1.so.3") << "not a shared object\n";
      home.set("LD_LIBRARY_PATH", lib.string());
    }
    auto service = start(home);
    ASSERT_TRUE(uds_call(home.socket(), R"({"jsonrpc":"2.0","id":1,"method":"system.version"})"));
    const auto libdbus_mapped = [&] {
      return file_text("/proc/" + std::to_string(service->pid()) + "/maps").find("libdbus-1") != std::string::npos;
    };
    if (c.loadable) {
      EXPECT_TRUE(eventually(libdbus_mapped)) << "the keyring read reached the bus";
    } else {
      EXPECT_TRUE(eventually([&] { return home.log_text().find(kNoKeychain) != std::string::npos; }))
          << home.log_text();
      EXPECT_FALSE(libdbus_mapped());
    }
    ASSERT_TRUE(service->running()) << service->err();
    service->signal(SIGTERM);
    const Finished end = service->wait();
    EXPECT_EQ(end.exit_code, 0) << end.err;
    const std::string log = home.log_text();
    EXPECT_NE(log.find("\"message\":\"forced OS DND off on shutdown\""), std::string::npos) << log;
    EXPECT_EQ(log.find(kNoKeychain) != std::string::npos, !c.loadable) << log;
  }
}

// Follows a state topic and the toasts over one real Unix-socket connection.
TEST_F(Service, FollowsAStateTopicAndToastsOverTheSocket) {
  ServiceHome home("follow");
  auto service = start(home);
  UdsConnection client(home.socket());
  ASSERT_TRUE(client.connected());

  // Reads messages until the answer with `id`; the notifications met on the way are kept.
  std::vector<json::Value> notifications;
  auto answer_to = [&](int id) -> json::Value {
    for (;;) {
      auto body = client.next();
      if (!body) {
        ADD_FAILURE() << "no answer to request " << id;
        return json::Value();
      }
      json::Value message = parse(*body);
      if (message["id"].as_i64() == id) return message;
      notifications.push_back(std::move(message));
    }
  };
  auto call = [&](int id, const std::string& method, const std::string& params) {
    EXPECT_TRUE(client.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
                            R"(","params":)" + params + "}"));
    return answer_to(id);
  };
  auto take_notification = [&](const std::string& method) -> json::Value {
    for (;;) {
      auto found = std::find_if(notifications.begin(), notifications.end(),
                                [&](const json::Value& n) { return *n["method"].as_string() == method; });
      if (found != notifications.end()) {
        json::Value n = *found;
        notifications.erase(found);
        return n;
      }
      auto body = client.next();
      if (!body) {
        ADD_FAILURE() << "no " << method;
        return json::Value();
      }
      notifications.push_back(parse(*body));
    }
  };

  // The toast's show method needs DeviceWrite, which a handshake grants.
  const json::Value shaken = call(1, "system.handshake", R"({"client_version":"1.0.1","client_kind":"plexoctl"})");
  ASSERT_TRUE(shaken["result"].is_object()) << json::to_text(shaken);

  // A state topic: the answer names the subscription, the snapshot comes as its first event.
  const json::Value subscribed = call(2, "devices.usbAccess.subscribe", "{}");
  const std::string state_id = *subscribed["result"]["subscription_id"].as_string();
  EXPECT_TRUE(state_id.starts_with("devices.usbAccess.event-")) << state_id;
  const json::Value snapshot = take_notification("devices.usbAccess.event");
  EXPECT_EQ(*snapshot["subscription"].as_string(), state_id);
  EXPECT_EQ(snapshot["params"]["version"].as_u64(), 1u);
  EXPECT_TRUE(snapshot["params"]["value"]["refused"].as_array()->empty());
  EXPECT_TRUE(snapshot["params"]["value"]["setup_command"].as_string()->ends_with("--attr-match=idVendor=39b6"));
  EXPECT_EQ(snapshot["params"],
            parse(*uds_call(home.socket(), R"({"jsonrpc":"2.0","id":1,"method":"devices.usbAccess.get"})"))["result"]);

  // An event topic: nothing at first, then the toast that a client shows.
  const json::Value toasts = call(3, "system.toast.subscribe", "{}");
  const std::string toast_id = *toasts["result"]["subscription_id"].as_string();
  EXPECT_TRUE(toast_id.starts_with("toast-")) << toast_id;
  EXPECT_EQ(call(4, "system.toast.show",
                 R"({"title":"Keymap saved","body":"Layer 2 is ready","severity":"warning"})")["result"],
            json::Value::object({{"ok", true}}));
  const json::Value toast = take_notification("system.toast.event");
  EXPECT_EQ(*toast["subscription"].as_string(), toast_id);
  EXPECT_EQ(toast["params"],
            json::Value::object({{"body", "Layer 2 is ready"}, {"severity", "warning"}, {"title", "Keymap saved"}}));
  // A link the front-end must not offer is refused before anything is shown.
  EXPECT_EQ(
      call(5, "system.toast.show", R"({"title":"x","action_url":"file:///etc/passwd"})")["error"]["code"].as_i64(),
      -32602);

  // Unsubscribing: once each, then the id is no longer held.
  const std::string unsubscribe_state = R"({"subscription_id":")" + state_id + R"("})";
  const std::string unsubscribe_toast = R"({"subscription_id":")" + toast_id + R"("})";
  EXPECT_EQ(call(6, "devices.usbAccess.unsubscribe", unsubscribe_state)["result"], json::Value::object({{"ok", true}}));
  EXPECT_EQ(call(7, "system.toast.unsubscribe", unsubscribe_toast)["result"], json::Value::object({{"ok", true}}));
  EXPECT_EQ(call(8, "system.toast.unsubscribe", unsubscribe_toast)["result"], json::Value::object({{"ok", false}}));
  // Another connection cannot end a subscription it does not own.
  const json::Value again = call(9, "system.toast.subscribe", "{}");
  const std::string other_id = *again["result"]["subscription_id"].as_string();
  auto foreign = uds_call(
      home.socket(), R"({"jsonrpc":"2.0","id":1,"method":"system.toast.unsubscribe","params":{"subscription_id":")" +
                         other_id + R"("}})");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(parse(*foreign)["error"]["code"].as_i64(), -32602);

  // Only the subscription still held hears the next toast.
  EXPECT_EQ(call(10, "system.toast.show", R"({"title":"Second"})")["result"], json::Value::object({{"ok", true}}));
  const json::Value second = take_notification("system.toast.event");
  EXPECT_EQ(*second["subscription"].as_string(), other_id);
  EXPECT_EQ(second["params"], json::Value::object({{"severity", "info"}, {"title", "Second"}}));
  call(11, "system.version", "null");
  for (const json::Value& n : notifications) {
    EXPECT_NE(n["subscription"].as_string() ? *n["subscription"].as_string() : "", toast_id) << json::to_text(n);
    EXPECT_NE(n["subscription"].as_string() ? *n["subscription"].as_string() : "", state_id) << json::to_text(n);
  }

  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0);
}

TEST_F(Service, SecondInstanceEndsQuietlyAndLeavesTheFirstAlone) {
  ServiceHome home("dup");
  auto first = start(home);
  const std::string discovery_before = file_text(home.discovery());
  // What a start would write or prune: the lock stops the second instance before either.
  const fs::path aged_log = home.logs() / "aged.log";
  write_file(aged_log, "old");
  fs::last_write_time(aged_log, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  ASSERT_TRUE(fs::remove(home.config() / "install-id"));

  Finished second = run_to_end(home, {}, "second");
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("Error: another scrivanta-plexod of this instance is already running: another "
                            "scrivanta-plexod is already listening on the UDS socket"),
            std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("not starting: this instance is already running"), std::string::npos);
  EXPECT_FALSE(fs::exists(home.start_failure()));

  EXPECT_EQ(file_text(home.discovery()), discovery_before);
  EXPECT_TRUE(fs::exists(aged_log));
  EXPECT_FALSE(fs::exists(home.config() / "install-id"));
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
  fs::create_directories(home.socket().parent_path());
  {
    // A socket file left by a crash: bound, never removed.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, home.socket().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  write_file(home.lock(), "");
  auto service = start(home);
  EXPECT_TRUE(fs::is_socket(home.socket()));
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0);

  // A file that is no socket may be somebody's: it stops the start and stays.
  write_file(home.socket(), "not ours");
  Finished refused = run_to_end(home, {}, "plain-file");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find(home.socket().string() + " is not a socket, where Plexo’s socket goes"), std::string::npos)
      << refused.err;
  EXPECT_EQ(file_text(home.socket()), "not ours");
  fs::remove(home.socket());

  fs::create_directories(home.socket());
  Finished blocked = run_to_end(home, {});
  EXPECT_EQ(blocked.exit_code, 1);
  const std::string text = home.socket().string() + " is a folder, where Plexo’s socket goes";
  EXPECT_NE(blocked.err.find(text), std::string::npos) << blocked.err;
  const json::Value record = parse(file_text(home.start_failure()));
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
  write_file(home.discovery(), R"({"ws_url":"ws://127.0.0.1:9/","uds_path":")" + home.socket().string() +
                                   R"(","pipe_name":null,"token":"abc"})");
  Finished stale = run_to_end(home, {"--prepare-lifecycle=restart"});
  EXPECT_EQ(stale.exit_code, 1);
  EXPECT_NE(stale.err.find("Error: connect to running daemon for lifecycle preparation"), std::string::npos)
      << stale.err;
  // A discovery file others may write is not believed: its token is sent nowhere.
  fs::permissions(home.discovery(), fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
  Finished writable = run_to_end(home, {"--prepare-lifecycle=restart"});
  EXPECT_EQ(writable.exit_code, 1);
  EXPECT_NE(
      writable.err.find("refusing discovery file " + home.discovery().string() + ": it is writable by other users"),
      std::string::npos)
      << writable.err;

  // A corrupt discovery file while the service runs: an error, never "prepared".
  fs::remove(home.discovery());
  auto service = start(home);
  write_file(home.discovery(), "{not json");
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
  write_file(home.discovery(),
             R"({"uds_path":")" + stub_socket.string() + R"(","ws_url":null,"pipe_name":null,"token":"t"})");
  Finished refused = run_to_end(home, {"--prepare-lifecycle=repair"});
  stub.join();
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_EQ(refused.err, "refusing lifecycle transition: 3 firmware install(s) or offline update(s) are active\n");
  const json::Value request = parse(file_text(fs::path(ready.string() + ".request")));
  EXPECT_EQ(*request["method"].as_string(), "system.prepareForLifecycle");
  EXPECT_EQ(request["params"], json::Value::object({{"operation", "repair"}}));
}

TEST_F(Service, DumpMethodsPrintsTheManifestAndStartsNothing) {
  ServiceHome home("dump");
  // A session bus that only listens: a keyring or portal call would leave a connection here.
  const fs::path bus_path = home.root() / "bus";
  const int bus = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(bus, 0);
  sockaddr_un bus_addr{};
  bus_addr.sun_family = AF_UNIX;
  std::snprintf(bus_addr.sun_path, sizeof bus_addr.sun_path, "%s", bus_path.c_str());
  ASSERT_EQ(::bind(bus, reinterpret_cast<sockaddr*>(&bus_addr), sizeof bus_addr), 0);
  ASSERT_EQ(::listen(bus, 16), 0);
  home.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus_path.string());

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
  for (const auto& m : *manifest["methods"].as_array()) {
    const std::string name = *m["name"].as_string();
    names.push_back(name);
    // Each entry as the method table lists it.
    const auto* listed = scrivanta::api::find_method(name);
    if (!listed) {
      ADD_FAILURE() << name << " is not in the method table";
      continue;
    }
    EXPECT_EQ(*m["access"].as_string(), listed->access) << name;
    EXPECT_EQ(*m["kind"].as_string(), scrivanta::api::kind_name(listed->kind)) << name;
    EXPECT_EQ(m["bound_ms"].as_u64().value_or(scrivanta::api::kNoBound), listed->bound_ms) << name;
  }
  // Exactly the registered set, each name once.
  std::vector<std::string> expected(kRegisteredMethods.begin(), kRegisteredMethods.end());
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> listed = names;
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(std::adjacent_find(listed.begin(), listed.end()), listed.end());
  EXPECT_FALSE(fs::exists(home.socket()));
  EXPECT_FALSE(fs::exists(home.lock()));
  EXPECT_FALSE(fs::exists(home.discovery()));
  EXPECT_FALSE(fs::exists(home.config()));  // the real folders are never touched
  pollfd knock{bus, POLLIN, 0};
  EXPECT_EQ(::poll(&knock, 1, 200), 0) << "the manifest run connected to the session bus";
  ::close(bus);
  for (const auto& entry : fs::directory_iterator(home.root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();  // scratch removed
  }

  Finished yaml = run_to_end(home, {"--dump-methods=yaml"});
  EXPECT_EQ(yaml.exit_code, 1);
  EXPECT_TRUE(
      yaml.err.starts_with("Error: --dump-methods=yaml: this build can't render that; regenerate the manifest with `"))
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
      {"unreadable client tokens",
       {},
       [](ServiceHome& h) { fs::create_directories(h.config() / "client-tokens.json"); },
       "Couldn’t load "},
      {"simulated keyboard",
       {"--simulate-korrin"},
       [](ServiceHome&) {},
       "--simulate-korrin / --simulate-ostrel / --simulate-wendal / --simulate-sarnetor need a daemon built with the "
       "`sim` feature"},
      {"unknown simulated model",
       {},
       [](ServiceHome& h) { h.set("SCRIVANTA_PLEXO_SIMULATE", " korrin , Korrin"); },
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
    const json::Value record = parse(file_text(home.start_failure()));
    EXPECT_TRUE(record["reason"].as_string()->starts_with(c.reason_prefix)) << *record["reason"].as_string();
    EXPECT_EQ(*record["daemon_version"].as_string(), "1.0.1");
    EXPECT_FALSE(fs::exists(home.discovery()));
  }
  // A later good start removes the record once its listeners are up and the discovery file is
  // written; the service answers from the moment its listeners are, so the removal is waited for.
  ServiceHome home("fail");
  fs::create_directories(home.data());
  write_file(home.start_failure(), R"({"reason":"old","at":"","daemon_version":"1.0.1"})");
  ServiceProcess service(home, {});
  EXPECT_TRUE(eventually([&] { return !fs::exists(home.start_failure()) || !service.running(); }));
  EXPECT_FALSE(fs::exists(home.start_failure())) << "the record of the earlier failed start stayed\n" << service.err();
  // Looked at after the record went: a discovery file there now was there before.
  EXPECT_TRUE(fs::exists(home.discovery())) << "the record went before the discovery file was written";
  EXPECT_TRUE(home.logged("\"message\":\"IPC listeners up\"")) << home.log_text();
  ASSERT_TRUE(service.running()) << service.err();
  EXPECT_TRUE(service.wait_until_up()) << service.err();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait().exit_code, 0);
}

// Whoever owns one of the service's folders can plant files the service believes (client tokens
// with full rights, a discovery file); a folder of another user stops the start with an error
// that names it. Changing owners needs root, which the tests have here and in CI.
TEST_F(Service, AFolderOfAnotherUserStopsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "creating another user's folder needs root";
  struct Case {
    const char* name;
    fs::path (*folder)(const ServiceHome&);
  };
  const Case cases[] = {
      {"config", [](const ServiceHome& h) { return h.config(); }},
      {"data", [](const ServiceHome& h) { return h.data(); }},  // where the start-failure record goes
      {"cache", [](const ServiceHome& h) { return h.logs().parent_path(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHome home("foreign");
    const fs::path folder = c.folder(home);
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0777);
    ASSERT_EQ(::chown(folder.c_str(), 54321, 54321), 0);
    Finished f = run_to_end(home, {});
    EXPECT_EQ(f.exit_code, 1);
    EXPECT_NE(f.err.find(folder.string() + " belongs to another user (uid 54321)"), std::string::npos) << f.err;
    EXPECT_FALSE(fs::exists(home.socket()));
    EXPECT_FALSE(fs::exists(home.discovery()));
    // The record of the failed start is written only where the folder is the user's own.
    if (home.start_failure().parent_path() == folder) {
      EXPECT_FALSE(fs::exists(home.start_failure())) << "written into the refused folder";
      EXPECT_NE(f.err.find("couldn’t record why the start failed for the app"), std::string::npos) << f.err;
    } else {
      EXPECT_TRUE(fs::exists(home.start_failure())) << f.err;
    }
  }
}

// The user's own folders that others could enter are narrowed with a warning, and a client
// tokens file someone else could have written grants nothing.
TEST_F(Service, WideFoldersAreNarrowedAndPlantedTokensIgnored) {
  ServiceHome home("wide");
  fs::create_directories(home.config());
  fs::create_directories(home.data());
  ::chmod(home.config().c_str(), 0777);
  ::chmod(home.data().c_str(), 0775);
  {
    std::ofstream(home.config() / "client-tokens.json")
        << R"({"schema_version":1,"tokens":[{"token_id":"planted00000","client_kind":"plugin","label":"x",)"
        << R"("created_at":"2025-03-01T08:15:30Z","secret_sha256":")" << std::string(64, 'a') << R"("}]})";
  }
  ::chmod((home.config() / "client-tokens.json").c_str(), 0666);
  auto service = start(home);
  struct stat st {};
  ASSERT_EQ(::stat(home.config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(home.data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  auto listed = uds_call(home.socket(), R"({"jsonrpc":"2.0","id":1,"method":"system.clientTokens.list"})");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->find("planted00000"), std::string::npos) << *listed;
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0);
  const std::string log = home.log_text();
  EXPECT_NE(log.find("narrowing folder permissions to 0700"), std::string::npos) << log;
  EXPECT_NE(log.find("\"mode\":\"0777\""), std::string::npos) << log;
  EXPECT_NE(log.find("ignoring the client tokens file"), std::string::npos) << log;
  EXPECT_NE(log.find("it is writable by other users"), std::string::npos) << log;
}

// What a client token admits, as the service tells it: listed, in client-tokens.json, and whether
// its WebSocket upgrade goes through (with a call answered on it).
struct TokenStanding {
  bool listed = false;
  bool in_file = false;
  bool admitted = false;
};

TokenStanding standing_of(const ServiceHome& home, RpcClient& owner, const std::string& token,
                          const std::string& token_id) {
  TokenStanding s;
  const json::Value listed = owner.call("system.clientTokens.list");
  s.listed = json::to_text(listed["result"]).find(token_id) != std::string::npos;
  s.in_file = file_text(home.config() / "client-tokens.json").find(token_id) != std::string::npos;
  const std::string ws_url = *parse(file_text(home.discovery()))["ws_url"].as_string();
  const auto [answer, status] = run_command(py("ws_call.py") + " '" + ws_url + "?token=" + token +
                                            "' '{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"system.version\"}' 2>&1");
  s.admitted = status == 0 && answer.find("\"daemon_version\"") != std::string::npos;
  return s;
}

std::string shown(const TokenStanding& s) {
  auto yes = [](bool b) { return b ? "yes" : "no"; };
  return std::string("listed: ") + yes(s.listed) + ", in the file: " + yes(s.in_file) +
         ", admitted: " + yes(s.admitted);
}

// A revoke whose save fails (here the service has run out of descriptors, as a token holder's
// connections can make it) is not done: it answers the file system's error and the token stays
// listed, in the file and admitted, before and after a restart, so that nothing a restart reads
// differs from what the service answered. Asked again once the save can succeed, the revoke is
// kept: the token is refused and unlisted at once and after the next start.
TEST_F(Service, ARevokeThatCannotBeSavedIsNotDoneAndOneThatIsSavedOutlivesARestart) {
  ServiceHome home("revoke");
  auto service = start(home);
  std::string token, token_id;
  auto owner = std::make_unique<RpcClient>(home.socket());
  ASSERT_TRUE(owner->handshake());
  const json::Value issued = owner->call("system.clientTokens.issue", R"(["plugin","Kept or gone"])");
  ASSERT_TRUE(issued["result"]["token"].as_string()) << json::to_text(issued);
  token = *issued["result"]["token"].as_string();
  token_id = *issued["result"]["token_id"].as_string();
  const std::string revoke = "{\"token_id\":\"" + token_id + "\"}";

  // No descriptor left for the service: its soft limit at the lowest number it does not hold.
  const fs::path fds = fs::path("/proc") / std::to_string(service->pid()) / "fd";
  std::size_t open = 0;
  while (fs::exists(fds / std::to_string(open))) ++open;
  rlimit before{};
  ASSERT_EQ(::prlimit(service->pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  const rlimit exhausted{static_cast<rlim_t>(open), before.rlim_max};
  ASSERT_EQ(::prlimit(service->pid(), RLIMIT_NOFILE, &exhausted, nullptr), 0);
  const json::Value failed = owner->call("system.clientTokens.revoke", revoke);
  ASSERT_EQ(::prlimit(service->pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  EXPECT_EQ(failed["error"]["code"].as_i64(), -32603) << json::to_text(failed);
  const std::string* message = failed["error"]["message"].as_string();
  EXPECT_TRUE(message && message->starts_with("filesystem error: ")) << json::to_text(failed);

  struct Step {
    const char* name;
    bool restart_first;
    bool revoke_first;  // a revoke that is saved
    bool kept;          // the token listed, in the file and admitted
  };
  const Step steps[] = {
      {"after the revoke that could not be saved", false, false, true},
      {"after a restart", true, false, true},
      {"after a revoke that was saved", false, true, false},
      {"after a restart that followed it", true, false, false},
  };
  int starts = 1;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.restart_first) {
      owner.reset();
      service->signal(SIGTERM);
      ASSERT_EQ(service->wait().exit_code, 0) << service->err();
      service = start(home, "svc" + std::to_string(++starts));
      owner = std::make_unique<RpcClient>(home.socket());
      ASSERT_TRUE(owner->handshake());
    }
    if (step.revoke_first) {
      EXPECT_EQ(owner->call("system.clientTokens.revoke", revoke)["result"], json::Value::object({{"ok", true}}));
    }
    const TokenStanding s = standing_of(home, *owner, token, token_id);
    EXPECT_TRUE(s.listed == step.kept && s.in_file == step.kept && s.admitted == step.kept) << shown(s);
  }
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0);
}

// Every folder the service makes in a new home is private (0700) and so is every file in them
// (0600), whatever the umask it was started under, and a first start narrows nothing: the cache
// and log folders are made private before the log writer would make them after the umask. The
// user's own base folders that were there before are left as they were. With the developer
// keyboard the service also stores what it met (known-devices.json and the device's folder).
TEST_F(Service, TheFoldersAndFilesOfAFirstStartArePrivateWhateverTheUmask) {
  struct Case {
    const char* name;
    mode_t umask;
    std::vector<std::string> already_there;  // the user's own folders, made 0755 before the start
    bool developer_keyboard = false;
  };
  const Case cases[] = {
      {"umask 000", 0000, {}},
      {"umask 022", 0022, {}},
      {"umask 000, the user's base folders there", 0000, {".cache", ".config", ".local"}},
      {"umask 000, the developer keyboard", 0000, {}, true},
      {"umask 022, the developer keyboard", 0022, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHome home("private");
    for (const std::string& folder : c.already_there) {
      fs::create_directories(home.home() / folder);
      ::chmod((home.home() / folder).c_str(), 0755);
    }
    if (c.developer_keyboard) home.set("SCRIVANTA_FAKE_DEVICE", "1");
    const mode_t before = ::umask(c.umask);
    auto service = std::make_unique<ServiceProcess>(home, std::vector<std::string>{});
    ::umask(before);
    ASSERT_TRUE(service->wait_until_up()) << service->err();
    ASSERT_TRUE(uds_call(home.socket(), R"({"jsonrpc":"2.0","id":1,"method":"system.version"})"));
    const fs::path known = home.config() / "known-devices.json";
    if (c.developer_keyboard) {
      EXPECT_TRUE(eventually([&] { return fs::exists(known); })) << service->err();
    }
    service->signal(SIGTERM);
    const Finished end = service->wait();
    EXPECT_EQ(end.exit_code, 0) << end.err;

    std::vector<std::string> folders;
    for (auto it = fs::recursive_directory_iterator(home.home()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string shown = fs::relative(it->path(), home.home()).string();
      struct stat st {};
      ASSERT_EQ(::lstat(it->path().c_str(), &st), 0) << shown;
      const bool theirs = std::find(c.already_there.begin(), c.already_there.end(), shown) != c.already_there.end();
      if (S_ISDIR(st.st_mode)) {
        folders.push_back(shown);
        EXPECT_EQ(st.st_mode & 07777, theirs ? 0755u : 0700u) << shown;
      } else if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(st.st_mode & 07777, 0600u) << shown;
      }
    }
    for (const fs::path& made : {home.config(), home.cache(), home.logs(), home.data()}) {
      const std::string shown = fs::relative(made, home.home()).string();
      EXPECT_NE(std::find(folders.begin(), folders.end(), shown), folders.end()) << shown << " was not made";
    }
    EXPECT_EQ(home.log_text().find("narrowing folder permissions"), std::string::npos) << home.log_text();
    EXPECT_EQ(end.err.find("narrowing folder permissions"), std::string::npos) << end.err;
  }
}

// focus-profiles-history.jsonl as a client that writes profiles meets it: what an interrupted
// append left at its end does not spoil the next line, and a history past its limit loses its
// oldest lines. A stored document larger than the history keeps on its own still loads, and every
// save of it leaves its newest line in the history.
TEST_F(Service, TheFocusHistoryStaysWholeAndBounded) {
  struct Case {
    const char* name;
    std::size_t planted_name_bytes;  // 0: the seeded document; else a stored one with a name this long
    std::size_t min_lines;
    const char* summary;  // of the newest line
  };
  const Case cases[] = {
      {"the seeded document", 0, 4, "3 profiles (default-quick-sprint active)"},
      {"a document larger than the kept history", 13u << 20, 1, "2 profiles (default-quick-sprint active)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHome home("focushistory");
    const fs::path history = home.config() / "focus-profiles-history.jsonl";
    const std::string filler = R"x({"timestamp_ms":1,"kind":"focus-profiles","summary":"0 profiles (<none> active)",)x"
                               R"("payload":{"profiles":[],"active_id":null,"note":")" +
                               std::string(64 * 1024, 'f') + "\"}}\n";
    std::string planted;
    while (planted.size() < (17u << 20)) planted += filler;
    planted += filler.substr(0, 100);  // an append cut short
    write_file(history, planted);
    ::chmod(history.c_str(), 0600);
    if (c.planted_name_bytes > 0) {
      const fs::path document = home.config() / "focus-profiles.json";
      write_file(document, R"({"schema_version":2,"data":{"profiles":[)"
                           R"({"id":"default-quick-sprint","name":"Quick Sprint","schema_version":2,)"
                           R"("effects":{"dnd":"toggle"}},{"id":"large","name":")" +
                               std::string(c.planted_name_bytes, 'l') +
                               R"(","schema_version":2,"effects":{"dnd":"toggle"}}],)"
                               R"("active_id":"default-quick-sprint"}})");
      ::chmod(document.c_str(), 0600);
    }
    ::chmod(home.config().c_str(), 0700);

    auto service = start(home);
    RpcClient client(home.socket(), 60s);
    ASSERT_TRUE(client.handshake());
    json::Value got = client.call("focus.get", R"({"id":"default-quick-sprint"})");
    json::Value profile = got["result"]["profile"];
    ASSERT_TRUE(profile.is_object()) << json::to_text(got);
    for (const char* name : {"Sprint one", "Sprint two", "Sprint three"}) {
      profile.set("name", name);
      json::Value params = json::Value::object({{"id", "default-quick-sprint"}, {"profile", profile}});
      json::Value updated = client.call("focus.update", json::to_text(params));
      ASSERT_TRUE(updated["result"].is_object()) << json::to_text(updated).substr(0, 300);
    }
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait().exit_code, 0);

    const std::string text = file_text(history);
    EXPECT_LT(text.size(), 17u << 20);
    const std::vector<std::string> lines = text_lines(text);
    ASSERT_GE(lines.size(), c.min_lines);
    for (const std::string& line : lines) {
      auto value = json::parse(line);
      ASSERT_TRUE(value && value->is_object()) << "not a whole line: " << line.substr(0, 200) << "...";
    }
    EXPECT_NE(lines.back().find(R"("name":"Sprint three")"), std::string::npos) << lines.back().substr(0, 300);
    EXPECT_NE(lines.back().find(std::string(R"("summary":")") + c.summary + "\""), std::string::npos)
        << lines.back().substr(0, 300);
  }
}

// The focus profiles' effects, with a launch padded so that their compact JSON takes `bytes`.
std::string focus_effects_of(std::size_t bytes) {
  const std::string head = R"({"dnd":"toggle","app_launches":[{"target":"https://example.org/)";
  const std::string tail = R"("}]})";
  EXPECT_GE(bytes, head.size() + tail.size());
  return head + std::string(bytes - head.size() - tail.size(), 'e') + tail;
}

std::string focus_create_params(const std::string& name, const std::string& effects) {
  return R"({"name":")" + name + R"(","effects":)" + effects + "}";
}

std::string focus_update_params(const char* id, const std::string& name, const std::string& effects) {
  return std::string(R"({"id":")") + id + R"(","profile":{"id":"x","name":")" + name +
         R"(","schema_version":2,"effects":)" + effects + "}}";
}

// What one request may store in a focus profile is bounded: a name of 1024 characters (code
// points, so a name of two-byte letters may take twice the bytes), effects of 4096 bytes of
// JSON. Each of create, update and duplicate refuses more with a params error that names the
// limit, and a refused request changes nothing.
TEST_F(Service, AFocusProfilesNameAndEffectsAreBounded) {
  ServiceHome home("focusbounds");
  auto service = start(home);
  RpcClient client(home.socket(), 60s);
  ASSERT_TRUE(client.handshake());
  std::string two_byte_name;
  for (int i = 0; i < 1024; ++i) two_byte_name += "\xc3\xa9";  // é
  const std::string small = R"({"dnd":"toggle"})";
  const std::string name_refused = "profile name must not be longer than 1024 characters";
  const std::string effects_refused = "profile effects must not take more than 4096 bytes of JSON";
  struct Case {
    const char* name;
    const char* method;
    std::string params;
    std::string refused;  // empty: stored
  };
  const Case cases[] = {
      {"create, a name of 1025 characters", "focus.create", focus_create_params(std::string(1025, 'n'), small),
       name_refused},
      {"create, a name of 1024 two-byte characters", "focus.create", focus_create_params(two_byte_name, small), ""},
      {"create, 1024 characters and white space around them", "focus.create",
       focus_create_params("  " + std::string(1024, 'n') + "  ", small), ""},
      {"create, effects of 4097 bytes", "focus.create", focus_create_params("Big", focus_effects_of(4097)),
       effects_refused},
      {"create, effects of 4096 bytes", "focus.create", focus_create_params("Big", focus_effects_of(4096)), ""},
      {"update, a name of 1025 characters", "focus.update",
       focus_update_params("default-deep-work", std::string(1025, 'n'), small), name_refused},
      {"update, effects of 4097 bytes", "focus.update",
       focus_update_params("default-deep-work", "Deep Work", focus_effects_of(4097)), effects_refused},
      {"update, a name of 1024 characters", "focus.update",
       focus_update_params("default-pomodoro", std::string(1024, 'p'), small), ""},
      {"duplicate, a copy's name past 1024 characters", "focus.duplicate", R"({"id":"default-pomodoro"})",
       name_refused},
      // The profile is looked up first: one that is not there is the answer, whatever was sent.
      {"update of an id that is not there, a name of 1025 characters", "focus.update",
       focus_update_params("no-such-profile", std::string(1025, 'n'), small),
       "no Focus Profile with id `no-such-profile`"},
      {"update of an id that is not there, effects of 4097 bytes", "focus.update",
       focus_update_params("no-such-profile", "Deep Work", focus_effects_of(4097)),
       "no Focus Profile with id `no-such-profile`"},
  };
  const std::string deep_work_before =
      json::to_text(client.call("focus.get", R"({"id":"default-deep-work"})")["result"]);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value answer = client.call(c.method, c.params);
    if (c.refused.empty()) {
      EXPECT_TRUE(answer["result"]["profile"].is_object()) << json::to_text(answer).substr(0, 300);
      continue;
    }
    EXPECT_EQ(answer["error"]["code"].as_i64(), -32602) << json::to_text(answer).substr(0, 300);
    const std::string* message = answer["error"]["message"].as_string();
    EXPECT_EQ(message ? *message : "", c.refused);
  }
  EXPECT_EQ(json::to_text(client.call("focus.get", R"({"id":"default-deep-work"})")["result"]), deep_work_before);
  const json::Array* profiles = client.call("focus.list")["result"]["profiles"].as_array();
  ASSERT_TRUE(profiles);
  EXPECT_EQ(profiles->size(), 6u) << "three built-in profiles and three stored by the calls";
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0);
}

// A profile name of exactly 1024 characters, told apart by its number.
std::string focus_name_at_bound(int number) {
  std::string name = std::to_string(number);
  return name + std::string(1024 - name.size(), 'n');
}

// A client that creates profiles at the bounds as often as it likes: creations and copies stop
// at 1000 profiles with a params error that names the limit, and the document stays small. The
// first 999 profiles are stored before the start (every save rewrites the whole document, so
// making them by calls would spend most of the test on saves); the 1000 calls then meet a
// nearly full document.
TEST_F(Service, AThousandFocusCreationsAtTheBoundsLeaveASmallDocument) {
  ServiceHome home("focuscount");
  const std::string effects = focus_effects_of(4096);
  std::string planted = R"({"schema_version":2,"data":{"profiles":[)";
  for (int i = 0; i < 999; ++i) {
    if (i > 0) planted += ",";
    planted += R"({"id":"planted-)" + std::to_string(i) + R"(","name":")" + focus_name_at_bound(i) +
               R"(","schema_version":2,"effects":)" + effects + "}";
  }
  planted += R"(],"active_id":"planted-0"}})";
  const fs::path document = home.config() / "focus-profiles.json";
  write_file(document, planted);
  ::chmod(document.c_str(), 0600);
  ::chmod(home.config().c_str(), 0700);
  auto service = start(home);
  RpcClient client(home.socket(), 60s);
  ASSERT_TRUE(client.handshake());
  const std::string full = "there must not be more than 1000 profiles";
  int stored = 0;
  int refused = 0;
  for (int i = 0; i < 1000; ++i) {
    json::Value answer = client.call("focus.create", focus_create_params(focus_name_at_bound(999 + i), effects));
    if (answer["result"].is_object()) {
      ++stored;
      continue;
    }
    const std::string* message = answer["error"]["message"].as_string();
    ASSERT_TRUE(message && *message == full && answer["error"]["code"].as_i64() == -32602)
        << "call " << i << ": " << json::to_text(answer).substr(0, 300);
    ++refused;
  }
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(refused, 999);
  // Nothing else adds profiles past the bound either: a copy, nor the three built-in profiles
  // (none of which the document holds) coming back.
  struct Adding {
    const char* method;
    const char* params;
  };
  const Adding adding[] = {{"focus.duplicate", R"({"id":"planted-1"})"}, {"focus.restoreDefaults", "null"}};
  for (const Adding& a : adding) {
    json::Value answer = client.call(a.method, a.params);
    const std::string* message = answer["error"]["message"].as_string();
    EXPECT_EQ(message ? *message : json::to_text(answer).substr(0, 300), full) << a.method;
  }
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0);
  const json::Value saved = parse(file_text(document));
  const json::Array* profiles = saved["data"]["profiles"].as_array();
  ASSERT_TRUE(profiles);
  EXPECT_EQ(profiles->size(), 1000u);
  const std::uintmax_t size = fs::file_size(document);
  EXPECT_LT(size, 6u << 20);
  RecordProperty("focus_profiles_json_bytes", std::to_string(size));
}

// A document saved into a folder that is there makes no folder: traced, the saves of twenty focus
// profiles call mkdir not once between the first save's replace of the file and the last's
// (before, each save tried every folder of the path twice, finding each there).
TEST_F(Service, SavingADocumentMakesNoFolderThatIsThere) {
  ServiceHome home("mkdir");
  const fs::path trace = home.root() / "mkdir.trace";
  // As a grandchild, so that the process started is the service itself.
  const std::vector<std::string> tracer{
      "/usr/bin/strace", "-D", "-f", "-s", "4096", "-e", "trace=mkdir,mkdirat,rename,renameat,renameat2", "-o",
      trace.string()};
  ServiceProcess service(home, tracer, std::vector<std::string>{}, "svc");
  ASSERT_TRUE(service.wait_until_up()) << service.err();
  ASSERT_TRUE(service.running()) << service.err();
  constexpr int kSaves = 20;
  {
    RpcClient client(home.socket());
    ASSERT_TRUE(client.handshake());
    for (int i = 0; i < kSaves; ++i) {
      json::Value made =
          client.call("focus.create", focus_create_params("Traced " + std::to_string(i), R"({"dnd":"toggle"})"));
      ASSERT_TRUE(made["result"].is_object()) << json::to_text(made);
    }
  }
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait().exit_code, 0) << service.err();
  // The tracer writes its last line, the end of the service's main thread, once the service has
  // ended; its other threads each end with a line of the same kind before it.
  const std::string service_pid = std::to_string(service.pid());
  std::vector<std::string> lines;
  const bool ended = eventually([&] {
    lines.clear();
    std::istringstream in(file_text(trace));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return !lines.empty() && lines.back().starts_with(service_pid + " ") &&
           lines.back().find("+++ exited with") != std::string::npos;
  });
  ASSERT_TRUE(ended) << file_text(trace);
  const std::string replaced = (home.config() / "focus-profiles.json").string() + "\"";
  std::vector<std::size_t> saves;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("rename") != std::string::npos && lines[i].find(", \"" + replaced) != std::string::npos)
      saves.push_back(i);
  }
  ASSERT_GE(saves.size(), static_cast<std::size_t>(kSaves)) << file_text(trace);
  std::vector<std::string> made;
  for (std::size_t i = saves.front(); i < saves.back(); ++i) {
    if (lines[i].find(" mkdir(") != std::string::npos || lines[i].find(" mkdirat(") != std::string::npos)
      made.push_back(lines[i]);
  }
  std::printf("%zu saves of focus-profiles.json traced: %zu mkdir calls between the first and the last\n", saves.size(),
              made.size());
  RecordProperty("mkdir_calls_between_saves", std::to_string(made.size()));
  std::string shown_made;
  for (const std::string& line : made) shown_made += line + "\n";
  EXPECT_EQ(made.size(), 0u) << shown_made;
}

// Standard error that nobody reads (a full pipe: a stalled journal, a parent that never drains
// it) must not hold up the service: every one of 10,000 requests is answered, with debug logging
// writing a line for each connection, and the service still stops on SIGTERM.
TEST_F(Service, AStandardErrorNobodyReadsDoesNotStallRequests) {
  ServiceHome home("stall");
  home.set("SCRIVANTA_LOG", "debug");
  const fs::path pipe = home.root() / "stall.err";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Held open for reading and never read: the pipe fills and stays full.
  const int held = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  auto service = std::make_unique<ServiceProcess>(home, std::vector<std::string>{}, "stall");
  // The fixture reads the error file once the process ended; by then a plain file stands at the
  // pipe's name (the service keeps writing into the pipe it opened).
  struct PlainFileAtTheEnd {
    fs::path path;
    ~PlainFileAtTheEnd() {
      fs::remove(path);
      std::ofstream{path};
    }
  };
  auto plain = std::make_unique<PlainFileAtTheEnd>(PlainFileAtTheEnd{pipe});
  const bool up =
      eventually([&] { return (fs::exists(home.discovery()) && service->catches_sigterm()) || !service->running(); });
  plain.reset();
  ASSERT_TRUE(up);
  ASSERT_TRUE(service->running()) << service->wait().exit_code;
  int answered = 0;
  for (int i = 0; i < 10000; ++i) {
    auto reply = uds_call(home.socket(), R"({"jsonrpc":"2.0","id":1,"method":"system.version"})");
    if (!reply || reply->find("\"result\"") == std::string::npos) break;
    ++answered;
  }
  EXPECT_EQ(answered, 10000);
  service->signal(SIGTERM);
  const Finished f = service->wait();
  ::close(held);
  EXPECT_EQ(f.exit_code, 0);
}

TEST_F(Service, CommandLineRefusals) {
  ServiceHome home("cli");
  for (const std::string op : {"Update", ""}) {
    Finished f = run_to_end(home, {"--prepare-lifecycle=" + op});
    EXPECT_EQ(f.exit_code, 1);
    EXPECT_EQ(f.err, "Error: unknown lifecycle operation: " + op + "\n");
  }
}

// ---- Floods of the listeners from other local clients ----

struct Listeners {
  unsigned short ws_port = 0;
  std::string token;
};

Listeners listeners_of(const ServiceHome& home) {
  const json::Value discovery = parse(file_text(home.discovery()));
  const std::string* url = discovery["ws_url"].as_string();  // ws://127.0.0.1:<port>/
  const std::string* token = discovery["token"].as_string();
  if (!url || !token) return {};
  return {static_cast<unsigned short>(std::stoi(url->substr(url->rfind(':') + 1))), *token};
}

int loopback_connect(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval limit{20, 0};  // a broken service must not hang the run
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

void send_text(int fd, const std::string& text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Whether the service's end took all that was sent on `fd` while it was open: every byte
// acknowledged by its kernel. Waits for that, or for the connection's end with bytes never
// acknowledged: the service closed it before they came (its end answers them with a reset), as
// it may close any connection that has sent nothing to make room. A send returns once the bytes
// are queued, and on a loaded machine they may reach the service's end only after it decided: only
// the acknowledgement tells which came first.
bool sent_bytes_taken(int fd) {
  const auto unacknowledged = [fd] {
    int bytes = 0;
    return ::ioctl(fd, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (unacknowledged() != 0) {
    pollfd ended{fd, POLLRDHUP, 0};
    // Once it has ended nothing more is acknowledged: read again, for an acknowledgement that
    // came with the end.
    if (::poll(&ended, 1, 0) > 0 && ended.revents != 0) return unacknowledged() == 0;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Reads until the server closes, or until the end of an answer's head when `head_only`.
std::string read_answer(int fd, bool head_only = false) {
  std::string out;
  char c;
  while (!(head_only && out.ends_with("\r\n\r\n")) && ::recv(fd, &c, 1, 0) == 1) out += c;
  return out;
}

std::string upgrade_line(const std::string& token) { return "GET /?token=" + token + " HTTP/1.1\r\n"; }
std::string host_line(unsigned short port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
const std::string kUpgradeRest =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n\r\n";

// One masked WebSocket text frame of a client (a message under 126 bytes, the mask all zeros).
std::string ws_text_frame(const std::string& text) {
  EXPECT_LT(text.size(), 126u);
  std::string frame = {'\x81', static_cast<char>(0x80 | text.size()), 0, 0, 0, 0};
  return frame + text;
}

// The payload of the next frame the service sends, or none once the connection has ended.
std::optional<std::string> ws_next_message(int fd) {
  const auto take = [fd](std::size_t n) -> std::optional<std::string> {
    std::string out(n, '\0');
    for (std::size_t got = 0; got < n;) {
      const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) return std::nullopt;
      got += static_cast<std::size_t>(r);
    }
    return out;
  };
  auto head = take(2);
  if (!head) return std::nullopt;
  std::uint64_t size = static_cast<unsigned char>((*head)[1]) & 0x7f;
  const std::size_t extended = size == 126 ? 2 : size == 127 ? 8 : 0;
  if (extended) {
    auto more = take(extended);
    if (!more) return std::nullopt;
    size = 0;
    for (char c : *more) size = size << 8 | static_cast<unsigned char>(c);
  }
  return take(size);
}

std::string issue_token(const ServiceHome& home, std::string* token_id = nullptr) {
  RpcClient issuer(home.socket());
  EXPECT_TRUE(issuer.handshake());
  const json::Value issued = issuer.call("system.clientTokens.issue", R"(["plugin","Many connections"])");
  const std::string* token = issued["result"]["token"].as_string();
  const std::string* id = issued["result"]["token_id"].as_string();
  EXPECT_TRUE(token && id) << json::to_text(issued);
  if (token_id && id) *token_id = *id;
  return token ? *token : std::string();
}

std::size_t line_count(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Stops the service and answers what its log grew by from `before` (a size of its text) to its
// last lines, so that everything a test caused has been written; none when it did not stop well.
std::optional<std::string> log_grown_until_stopped(ServiceProcess& service, const ServiceHome& home,
                                                   std::size_t before) {
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait().exit_code, 0);
  const std::string log = home.log_text();
  const auto end = log.find("\"message\":\"scrivanta-plexod shutting down\"");
  if (end == std::string::npos) return std::nullopt;
  return log.substr(before, log.rfind('\n', end) + 1 - before);
}

// Any local user can open connections to the WebSocket port that end before, inside or at the
// gate of an upgrade (and the owner's own programs can break frames on the Unix socket): however
// many, each listener's line reaches the log at most once per 5 s window, with the count held
// back, so a flood cannot push the owner's older logs out.
TEST_F(Service, ConnectionsThatEndBadlyAddAFewLogLinesHoweverManyThereAre) {
  ServiceHome home("badconn");
  auto service = start(home);
  const Listeners ws = listeners_of(home);
  const std::string wrong_token = std::string(ws.token.size(), 'a');
  struct Kind {
    const char* name;
    std::function<void()> open;
  };
  const std::vector<Kind> kinds = {
      {"closed before its request", [&] { ::close(loopback_connect(ws.ws_port)); }},
      {"half a request",
       [&] {
         const int fd = loopback_connect(ws.ws_port);
         send_text(fd, upgrade_line(ws.token) + "Host: 127.0");
         ::shutdown(fd, SHUT_WR);
         read_answer(fd);
         ::close(fd);
       }},
      {"a bad Host",
       [&] {
         const int fd = loopback_connect(ws.ws_port);
         send_text(fd, upgrade_line(ws.token) + "Host: evil.example\r\n" + kUpgradeRest);
         read_answer(fd);
         ::close(fd);
       }},
      {"a wrong token",
       [&] {
         const int fd = loopback_connect(ws.ws_port);
         send_text(fd, upgrade_line(wrong_token) + host_line(ws.ws_port) + kUpgradeRest);
         read_answer(fd);
         ::close(fd);
       }},
      {"no upgrade",
       [&] {
         const int fd = loopback_connect(ws.ws_port);
         send_text(fd, "GET / HTTP/1.1\r\n" + host_line(ws.ws_port) + "\r\n");
         read_answer(fd);
         ::close(fd);
       }},
      {"a broken frame on the Unix socket",
       [&] {
         UdsConnection uds(home.socket());
         uds.send_raw("Content-Length: many\r\n\r\n");
         uds.next();
       }},
  };
  ASSERT_TRUE(eventually([&] { return home.log_text().find("IPC listeners up") != std::string::npos; }));
  const std::size_t before = home.log_text().size();
  constexpr int kConnections = 5000;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kConnections; ++i) kinds[static_cast<std::size_t>(i) % kinds.size()].open();
  const auto windows = static_cast<std::size_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started) / 5s);
  const auto stopped = log_grown_until_stopped(*service, home, before);
  ASSERT_TRUE(stopped);
  const std::string& grown = *stopped;
  // Per message (the connection errors of both listeners, the gate's refusals), one line per
  // window at most; the last window's count stays held back until the next line. The rest of
  // what the log grew by is the service's own start, which may still be writing its last lines.
  const std::size_t messages = 3;
  std::size_t listener_lines = 0;
  for (std::size_t at = 0; (at = grown.find("\"target\":\"scrivanta_ipc_server::transport\"", at)) != std::string::npos;
       ++at) {
    ++listener_lines;
  }
  EXPECT_LE(listener_lines, messages * (1 + windows)) << grown;
  EXPECT_LE(line_count(grown), listener_lines + 10) << grown;
  EXPECT_NE(grown.find("\"suppressed\":"), std::string::npos) << grown;
  std::printf("%d bad connections added %zu log lines, %zu bytes\n", kConnections, line_count(grown), grown.size());
}

// Connections that never send a credential (idle, from the owner's own user or another) fill
// the pending upgrades as fast as the service closes them; the owner's upgrades carry the
// discovery token and must all go through, whether the service can tell its peers' users apart
// (the kernel's socket table) or not. Each owner connection sends its request line and the
// Host at once and the rest of its request only after the flood has had its turn; then a second
// round sends whole requests into the running flood, and the desktop application visits 300
// times. Without the socket table the service says once that it counts the pending upgrades of
// all users together. A client token's flood from the owner's own user carries a credential in
// every request line: connections that stop after one field, and whole upgrades opened again
// whenever they are refused. Its requests may take the place of the owner's unfinished ones, but
// never of one whose request has come whole.
TEST_F(Service, TokenlessFloodsCannotCrowdOutTheOwnersUpgrades) {
  constexpr const char* kAccountingOff = "\"message\":\"ws: per-uid accounting of pending upgrades is off\"";
  constexpr int kFlood = 300;
  constexpr int kUpgrades = 16;
  constexpr int kVisits = 300;
  struct Case {
    const char* name;
    bool socket_table;
    std::optional<uid_t> flood_user;
    bool client_token = false;  // the flood's requests carry a client token
  };
  const std::vector<Case> cases = {
      {"the owner's own flood", true, std::nullopt},
      {"the owner's own flood, no socket table", false, std::nullopt},
      {"another user's flood, no socket table", false, 65534},
      {"a client token's flood from the owner's user", true, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.flood_user && ::geteuid() != 0) {
      std::printf("skipped without root: %s\n", c.name);
      continue;
    }
    ServiceHome home("flood");
    std::unique_ptr<ServiceProcess> service =
        c.socket_table ? start(home)
                       : std::make_unique<ServiceProcess>(home, without_sock_diag(), std::vector<std::string>{}, "svc");
    ASSERT_TRUE(service->wait_until_up()) << service->err();
    const Listeners ws = listeners_of(home);
    const std::string flood_token = c.client_token ? issue_token(home) : std::string();
    const std::string cut_short = c.client_token ? upgrade_line(flood_token) + host_line(ws.ws_port) : std::string();
    ConnectionFlood flood(ws.ws_port, kFlood, c.flood_user, cut_short);
    ASSERT_TRUE(flood.reopened(kFlood)) << "the service closes none of the flood's connections";
    std::optional<ConnectionFlood> refused_flood;
    if (c.client_token) {
      refused_flood.emplace(ws.ws_port, kFlood, c.flood_user,
                            upgrade_line(flood_token) + host_line(ws.ws_port) + kUpgradeRest);
      ASSERT_TRUE(refused_flood->reopened(kFlood)) << "the service refuses none of the flood's upgrades";
    }

    // A connection of the owner's that the service took before any of its request had come (the
    // client not yet scheduled to send it, or its bytes not yet through a loaded kernel) may be
    // closed to make room, as any that sends nothing: the desktop application connects again with
    // a back-off for as long as it takes. Such a connection, known by its bytes never taken, is
    // opened again here too, up to twice, and how many were is printed. One whose bytes the
    // service took must never be closed unanswered.
    int reopened = 0;
    int held = 0;
    if (!c.client_token) {
      std::vector<int> owner;
      for (int i = 0; i < kUpgrades; ++i) {
        for (int tries = 0;; ++tries) {
          const int fd = loopback_connect(ws.ws_port);
          send_text(fd, upgrade_line(ws.token) + host_line(ws.ws_port));
          if (sent_bytes_taken(fd)) {
            owner.push_back(fd);
            break;
          }
          ::close(fd);
          ++reopened;
          ASSERT_LT(tries, 2) << "an upgrade's request line never reached the service";
        }
      }
      // More than the whole flood and twice the pending upgrades since: without regard to the
      // credential the owner's connections would all have been closed to make room.
      ASSERT_TRUE(flood.reopened(kFlood + 4 * kUpgrades));
      for (int fd : owner) {
        send_text(fd, kUpgradeRest);
        if (read_answer(fd, true).starts_with("HTTP/1.1 101")) ++held;
        ::close(fd);
      }
    }
    int whole = 0;
    for (int i = 0; i < kUpgrades; ++i) {
      for (int tries = 0; tries < 3; ++tries) {
        const int fd = loopback_connect(ws.ws_port);
        send_text(fd, upgrade_line(ws.token) + host_line(ws.ws_port) + kUpgradeRest);
        const bool upgraded = read_answer(fd, true).starts_with("HTTP/1.1 101");
        const bool taken = upgraded || sent_bytes_taken(fd);
        ::close(fd);
        if (upgraded) ++whole;
        if (taken) break;
        ++reopened;
      }
    }
    std::printf("%s: %d of the owner's upgrades closed before their request came, opened again\n", c.name, reopened);
    // The desktop application's visits: connect, upgrade, a call, close. As above, a visit may
    // be closed before its request has come; a visit here tries up to three times, a moment
    // apart (a retry can meet the same race on a loaded machine). How many first tries were
    // closed is printed.
    const auto visit = [&] {
      const int fd = loopback_connect(ws.ws_port);
      send_text(fd, upgrade_line(ws.token) + host_line(ws.ws_port) + kUpgradeRest);
      bool answered = false;
      if (read_answer(fd, true).starts_with("HTTP/1.1 101")) {
        send_text(fd, ws_text_frame(rpc_request(1, "system.version")));
        const auto answer = ws_next_message(fd);
        answered = answer && answer->find("\"daemon_version\"") != std::string::npos;
      }
      ::close(fd);
      return answered;
    };
    int visited = 0, closed_first = 0;
    for (int i = 0; i < kVisits; ++i) {
      if (visit()) {
        ++visited;
        continue;
      }
      ++closed_first;
      for (int retry = 0; retry < 2; ++retry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (visit()) {
          ++visited;
          break;
        }
      }
    }
    std::printf("%s: %d of %d visits closed at their first try\n", c.name, closed_first, kVisits);
    RecordProperty(std::string("visits_closed_first ") + c.name, std::to_string(closed_first));
    // The later flood first: its process holds what the earlier one's waits to see closed.
    if (refused_flood) {
      EXPECT_TRUE(refused_flood->stop()) << "the flood of whole upgrades could not connect";
    }
    EXPECT_TRUE(flood.stop()) << "the flood could not connect";
    std::printf("%s: %d of %d held upgrades, %d of %d whole ones and %d of %d visits went through\n", c.name, held,
                c.client_token ? 0 : kUpgrades, whole, kUpgrades, visited, kVisits);
    EXPECT_EQ(held, c.client_token ? 0 : kUpgrades) << "owner upgrades held through the flood that went through";
    EXPECT_EQ(whole, kUpgrades) << "owner upgrades sent into the flood that went through";
    EXPECT_EQ(visited, kVisits) << "the application's visits answered";
    ASSERT_TRUE(service->running()) << service->err();
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait().exit_code, 0);
    const std::string log = home.log_text();
    std::size_t said = 0;
    for (auto at = log.find(kAccountingOff); at != std::string::npos; at = log.find(kAccountingOff, at + 1)) ++said;
    EXPECT_EQ(said, c.socket_table ? 0u : 1u) << log;
  }
}

// A client token's share of the served connections, and how many more of its connections may
// wait for a place.
constexpr int kShare = 64;
constexpr int kWaiting = 16;
const std::string kRevokedClose("\x88\x02\x03\xf0", 4);

// Reads the head of each connection's answer into `heads` (or its end, when the service closes it
// unanswered) as it comes, until `answered` of them have one; the others stay empty. Bounded by a
// limit that, by default, only keeps a broken build from hanging the run.
void answer_heads(const std::vector<int>& fds, std::vector<std::string>& heads, int answered,
                  std::chrono::milliseconds limit = 60s) {
  heads.resize(fds.size());
  std::vector<bool> done(fds.size(), false);
  int count = 0;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    done[i] = heads[i].ends_with("\r\n\r\n");
    if (done[i]) ++count;
  }
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (count < answered && std::chrono::steady_clock::now() < give_up) {
    std::vector<pollfd> polled;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (done[i]) continue;
      polled.push_back({fds[i], POLLIN, 0});
      which.push_back(i);
    }
    if (::poll(polled.data(), polled.size(), 1000) <= 0) continue;
    for (std::size_t k = 0; k < polled.size(); ++k) {
      if (polled[k].revents == 0) continue;
      const std::size_t i = which[k];
      char c;
      while (!heads[i].ends_with("\r\n\r\n")) {
        const ssize_t n = ::recv(fds[i], &c, 1, MSG_DONTWAIT);
        if (n == 1) {
          heads[i] += c;
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        done[i] = true;  // the end of the stream
        break;
      }
      if (heads[i].ends_with("\r\n\r\n")) done[i] = true;
      if (done[i]) ++count;
    }
  }
}

// How a client token's connections were answered, once it was revoked: upgraded at once (and
// closed by the revocation), refused as too many, refused once revoked while waiting, or closed
// without an answer (made room for newer upgrades before the gate saw them).
struct Answers {
  int upgraded = 0;
  int revoked_served = 0;
  int refused = 0;
  int revoked_waiting = 0;
  int unanswered = 0;
  int other = 0;
};

// Reads every connection to its end (after the revocation), `heads` being what came before it,
// and closes it.
Answers count_answers(const std::vector<int>& fds, const std::vector<std::string>& heads) {
  Answers counted;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    const std::string answer = heads[i] + read_answer(fds[i]);
    ::close(fds[i]);
    if (answer.starts_with("HTTP/1.1 101")) {
      ++counted.upgraded;
      if (answer.ends_with(kRevokedClose)) ++counted.revoked_served;
    } else if (answer.starts_with("HTTP/1.1 503") && answer.ends_with("upgrade rejected")) {
      ++counted.refused;
    } else if (answer.starts_with("HTTP/1.1 401") && answer.ends_with("upgrade rejected")) {
      ++counted.revoked_waiting;
    } else if (answer.empty()) {
      ++counted.unanswered;
    } else {
      ++counted.other;
    }
  }
  return counted;
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

// The soft limit of open files of process `pid`.
long long open_files_limit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) return std::atoll(line.c_str() + std::strlen("Max open files"));
  }
  return -1;
}

// A client token's holder opens more connections than the service serves in all and keeps them
// open. The owner is still answered at once: a call over the Unix socket, the revocation of that
// very token, and a call over a WebSocket that the discovery token admits, all sent together. The
// revocation ends every one of the token's connections, served or still waiting. The service
// says that the token holds its share, naming the token by its id, never by its secret.
TEST_F(Service, AClientTokenHoldingManyConnectionsCannotShutTheOwnerOut) {
  constexpr const char* kAtShare = "\"message\":\"ws: client token at its share of connections\"";
  ServiceHome home("share");
  auto service = start(home);
  const Listeners ws = listeners_of(home);
  std::string token, token_id;
  {
    RpcClient issuer(home.socket());
    ASSERT_TRUE(issuer.handshake());
    const json::Value issued = issuer.call("system.clientTokens.issue", R"(["plugin","Many connections"])");
    ASSERT_TRUE(issued["result"]["token"].as_string() && issued["result"]["token_id"].as_string())
        << json::to_text(issued);
    token = *issued["result"]["token"].as_string();
    token_id = *issued["result"]["token_id"].as_string();
  }
  // One after the other, so that the pending upgrades never crowd each other out. The token's
  // share is served at once, the next ones wait unanswered, the rest are refused.
  constexpr int kHeld = 300;
  std::vector<int> held;
  std::vector<std::string> answers;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(loopback_connect(ws.ws_port));
    send_text(held.back(), upgrade_line(token) + host_line(ws.ws_port) + kUpgradeRest);
    answers.push_back(i < kShare ? read_answer(held.back(), true) : std::string());
    ASSERT_TRUE(i >= kShare || answers.back().starts_with("HTTP/1.1 101")) << i;
  }
  answer_heads(held, answers, kHeld - kWaiting);
  const auto started = std::chrono::steady_clock::now();
  const auto elapsed_ms = [&]() -> long long {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  // The desktop application's connection, in a process of its own.
  auto application = std::async(std::launch::async, [&] {
    auto answer = run_command(py("ws_call.py") + " 'ws://127.0.0.1:" + std::to_string(ws.ws_port) +
                              "/?token=" + ws.token + "' '" + rpc_request(7, "system.version") + "' 2>&1");
    return std::make_pair(answer, elapsed_ms());
  });
  UdsConnection version(home.socket());
  ASSERT_TRUE(version.send(rpc_request(1, "system.version")));
  RpcClient owner(home.socket(), 10s);
  const bool shaken = owner.handshake();
  const json::Value revoked = owner.call("system.clientTokens.revoke", "{\"token_id\":\"" + token_id + "\"}");
  const long long revoked_ms = elapsed_ms();
  const std::optional<std::string> versioned = version.next(10s);
  const long long versioned_ms = elapsed_ms();
  const auto [app, app_ms] = application.get();
  std::printf(
      "a token holding %d connections: the owner's system.version %s after %lld ms, its revoke %s after %lld "
      "ms, the application's call %s after %lld ms\n",
      kHeld, versioned ? "answered" : "unanswered", versioned_ms, revoked.is_null() ? "unanswered" : "answered",
      revoked_ms, app.second == 0 ? "answered" : "unanswered", app_ms);
  ASSERT_TRUE(versioned) << "the owner's Unix-socket call waits behind the token's connections";
  EXPECT_NE(versioned->find("\"daemon_version\":\"1.0.1\""), std::string::npos) << *versioned;
  ASSERT_TRUE(shaken);
  EXPECT_EQ(revoked["result"], json::Value::object({{"ok", true}})) << json::to_text(revoked);
  ASSERT_EQ(app.second, 0) << app.first;
  EXPECT_NE(app.first.find("\"daemon_version\":\"1.0.1\""), std::string::npos) << app.first;
  // Each of the token's served connections is closed for the revocation (policy violation,
  // 1008), and each that waited for its turn is refused as an unknown token is.
  const Answers counted = count_answers(held, answers);
  std::printf("the revocation closed %d of the token's %d served connections and refused %d waiting ones\n",
              counted.revoked_served, counted.upgraded, counted.revoked_waiting);
  EXPECT_EQ(counted.upgraded, kShare);
  EXPECT_EQ(counted.revoked_served, kShare);
  EXPECT_EQ(counted.revoked_waiting, kWaiting);
  EXPECT_EQ(counted.refused + counted.unanswered, kHeld - kShare - kWaiting);
  EXPECT_EQ(counted.other, 0);
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0);
  const std::string log = home.log_text();
  const auto at_share = log.find(kAtShare);
  ASSERT_NE(at_share, std::string::npos) << log;
  const std::string line = log.substr(at_share, log.find('\n', at_share) - at_share);
  EXPECT_NE(line.find("\"token_id\":\"" + token_id + "\""), std::string::npos) << line;
  EXPECT_EQ(log.find(token), std::string::npos) << "the token's secret reached the log";
}

// A client token's holder sends far more upgrades than its share, all at once, from the owner's
// user or another, to a service started as a user service starts: with a soft limit of 1,024
// open files (which the service raises to the hard limit), or with a hard limit of 1,024 too
// (which it cannot). Only the token's share is upgraded; a few more wait, unanswered, for a
// place, and the rest are refused (503), so the service's descriptors stay far below the limit.
// Meanwhile the owner is answered: a new Unix-socket connection's system.version and
// preferences.set, and the desktop application's upgrade and handshake. The revocation then
// closes the served connections and refuses the waiting ones.
TEST_F(Service, AClientTokensUpgradesPastItsShareWaitUnansweredOrAreRefused) {
  struct Case {
    const char* name;
    int connections;
    std::vector<std::string> limit;  // the launcher that sets the service's limit of open files
    long long raised_to;             // the soft limit the service runs with
    std::optional<uid_t> holder;
    bool refusals;  // so many that some reach the gate only once the wait is full
  };
  const std::vector<Case> cases = {
      {"100 at once", 100, {}, 0, std::nullopt, false},
      {"1,200 under a soft limit of 1,024",
       1200,
       {"/usr/bin/prlimit", "--nofile=1024:4096", "--"},
       4096,
       std::nullopt,
       true},
      {"1,200 under a hard limit of 1,024",
       1200,
       {"/usr/bin/prlimit", "--nofile=1024:1024", "--"},
       1024,
       std::nullopt,
       true},
      {"1,200 from another user under a soft limit of 1,024",
       1200,
       {"/usr/bin/prlimit", "--nofile=1024:4096", "--"},
       4096,
       65534,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.holder && ::geteuid() != 0) {
      std::printf("skipped without root: %s\n", c.name);
      continue;
    }
    ServiceHome home("waits");
    auto service = c.limit.empty() ? start(home)
                                   : std::make_unique<ServiceProcess>(home, c.limit, std::vector<std::string>{}, "svc");
    ASSERT_TRUE(service->wait_until_up()) << service->err();
    if (c.raised_to != 0) {
      EXPECT_EQ(open_files_limit(service->pid()), c.raised_to);
    }
    const Listeners ws = listeners_of(home);
    std::string token_id;
    const std::string token = issue_token(home, &token_id);
    // Each connection sends its upgrade as soon as it is open, as a client does: one that waits
    // to send until all are open is, rightly, among the first the service closes to make room.
    const std::string upgrade = upgrade_line(token) + host_line(ws.ws_port) + kUpgradeRest;
    std::vector<int> held = connect_loopback(ws.ws_port, c.connections, c.holder, upgrade);
    ASSERT_EQ(held.size(), static_cast<std::size_t>(c.connections));
    for (int fd : held) {
      timeval limit{20, 0};  // a broken service must not hang the run
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    const auto started = std::chrono::steady_clock::now();
    const auto elapsed_ms = [&]() -> long long {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    };
    auto application = std::async(std::launch::async, [&] {
      auto answer = run_command(
          py("ws_call.py") + " 'ws://127.0.0.1:" + std::to_string(ws.ws_port) + "/?token=" + ws.token + "' '" +
          rpc_request(7, "system.handshake", R"({"client_version":"1.0.1","client_kind":"plexo-ui"})") + "' 2>&1");
      return std::make_pair(answer, elapsed_ms());
    });
    UdsConnection version(home.socket());
    ASSERT_TRUE(version.send(rpc_request(1, "system.version")));
    const std::optional<std::string> versioned = version.next(10s);
    const long long versioned_ms = elapsed_ms();
    RpcClient owner(home.socket(), 10s);
    const bool shaken = owner.handshake();
    const json::Value set = owner.call("preferences.set", R"({"theme":"dark"})");
    const long long set_ms = elapsed_ms();
    const auto [app, app_ms] = application.get();
    std::vector<std::string> answers;
    answer_heads(held, answers, c.connections - kWaiting);
    const std::size_t descriptors = open_descriptors(service->pid());
    std::printf(
        "%s: the owner's system.version %s after %lld ms, its preferences.set %s after %lld ms, the application's "
        "handshake %s after %lld ms; the service holds %zu descriptors\n",
        c.name, versioned ? "answered" : "unanswered", versioned_ms,
        set["result"].is_object() ? "answered" : "unanswered", set_ms, app.second == 0 ? "answered" : "unanswered",
        app_ms, descriptors);
    ASSERT_TRUE(versioned) << "the owner's Unix-socket call waits behind the token's connections";
    EXPECT_NE(versioned->find("\"daemon_version\":\"1.0.1\""), std::string::npos) << *versioned;
    ASSERT_TRUE(shaken);
    EXPECT_TRUE(set["result"].is_object()) << json::to_text(set);
    EXPECT_EQ(app.second, 0) << app.first;
    EXPECT_NE(app.first.find("\"result\""), std::string::npos) << app.first;
    EXPECT_LT(descriptors, 1024u);

    const json::Value revoked = owner.call("system.clientTokens.revoke", "{\"token_id\":\"" + token_id + "\"}");
    EXPECT_EQ(revoked["result"], json::Value::object({{"ok", true}})) << json::to_text(revoked);
    const Answers counted = count_answers(held, answers);
    std::printf("%s: %d upgraded, %d waited until the revocation, %d refused, %d closed unanswered\n", c.name,
                counted.upgraded, counted.revoked_waiting, counted.refused, counted.unanswered);
    EXPECT_EQ(counted.upgraded, kShare);
    EXPECT_EQ(counted.revoked_served, kShare);
    EXPECT_EQ(counted.revoked_waiting, kWaiting);
    if (c.refusals) {
      EXPECT_GT(counted.refused, 0);
    }
    EXPECT_EQ(counted.refused + counted.unanswered, c.connections - kShare - kWaiting);
    EXPECT_EQ(counted.other, 0);
    ASSERT_TRUE(service->running()) << service->err();
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait().exit_code, 0);
    EXPECT_EQ(home.log_text().find("Too many open files"), std::string::npos);
  }
}

// Three client tokens hold every place client tokens may have, and as many of their connections
// wait as may: a fourth token's upgrade is refused at once, with the same answer, rather than
// left waiting for ever.
TEST_F(Service, AFourthClientTokenIsRefusedOnceTheWaitIsFull) {
  // Each of the three: its share served and as many waiting as one token may have. Client tokens
  // together may have fewer waiting, so some of the third's are refused.
  constexpr int kEach = kShare + kWaiting;
  constexpr int kWaitingInAll = 32;
  constexpr int kNotWaiting = 3 * kEach - 3 * kShare - kWaitingInAll;
  // On a loaded machine the service may close some of these upgrades unanswered while too many
  // are pending (crowded out before the gate saw them). Past the refusals, each such close leaves
  // a place free, in a token's share or in the wait, and the fourth token's upgrade is then
  // rightly served or left waiting: that round shows nothing, and is played again on a fresh
  // service.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServiceHome home("fourth");
    auto service = start(home);
    const Listeners ws = listeners_of(home);
    std::vector<std::string> tokens;
    for (int i = 0; i < 4; ++i) tokens.push_back(issue_token(home));
    std::vector<int> held;
    for (int t = 0; t < 3; ++t) {
      for (int i = 0; i < kEach; ++i) {
        held.push_back(loopback_connect(ws.ws_port));
        send_text(held.back(),
                  upgrade_line(tokens[static_cast<std::size_t>(t)]) + host_line(ws.ws_port) + kUpgradeRest);
      }
    }
    std::vector<std::string> answers;
    answer_heads(held, answers, 3 * kShare + kNotWaiting);
    const int fd = loopback_connect(ws.ws_port);
    timeval limit{5, 0};  // refused at once, or not at all
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    send_text(fd, upgrade_line(tokens[3]) + host_line(ws.ws_port) + kUpgradeRest);
    const std::string fourth = read_answer(fd);
    ::close(fd);
    // Whatever of the three came meanwhile: a late refusal, a late close.
    answer_heads(held, answers, static_cast<int>(held.size()), 1s);
    int upgraded = 0, refused = 0, closed = 0, waiting = 0, other = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
      const std::string& head = answers[i];
      if (head.starts_with("HTTP/1.1 101")) {
        ++upgraded;
      } else if (head.starts_with("HTTP/1.1 503")) {
        ++refused;
      } else if (head.empty()) {
        char c;
        const ssize_t n = ::recv(held[i], &c, 1, MSG_DONTWAIT | MSG_PEEK);
        ++(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? waiting : n <= 0 ? closed : other);
      } else {
        ++other;
      }
    }
    std::printf(
        "three tokens: %d upgraded, %d waiting, %d refused, %d closed unanswered; the fourth token's upgrade: %s\n",
        upgraded, waiting, refused, closed,
        fourth.empty() ? "unanswered" : fourth.substr(0, fourth.find("\r\n")).c_str());
    for (int held_fd : held) ::close(held_fd);
    ASSERT_TRUE(service->running()) << service->err();
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait().exit_code, 0);
    const bool full = upgraded == 3 * kShare && waiting == kWaitingInAll;
    if (!full && closed > 0 && round < 2) continue;  // crowded out
    EXPECT_EQ(waiting, kWaitingInAll);
    EXPECT_TRUE(fourth.starts_with("HTTP/1.1 503") && fourth.ends_with("upgrade rejected")) << fourth;
    EXPECT_EQ(upgraded, 3 * kShare);
    EXPECT_EQ(other, 0);
    break;
  }
}

// Holders of one client token keep upgrades in flight, and the owner revokes the token at a
// random moment, round after round: once the revocation has answered, no connection of that
// token is served, whether its upgrade had passed the gate before the revocation, or was still
// waiting, or was answered only after it.
TEST_F(Service, NoConnectionOfARevokedTokenIsServedAfterTheRevocation) {
  ServiceHome home("race");
  auto service = start(home);
  const Listeners ws = listeners_of(home);
  RpcClient owner(home.socket());
  ASSERT_TRUE(owner.handshake());
  constexpr int kRounds = 40;
  constexpr int kHolders = 4;
  constexpr std::size_t kInFlight = 8;
  // A masked text frame (mask 0) carrying system.version.
  const std::string call = rpc_request(9, "system.version");
  std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | call.size()), 0, 0, 0, 0};
  frame += call;
  std::mt19937 random(std::random_device{}());
  int served_after = 0, upgraded_in_all = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::string token_id;
    const std::string token = issue_token(home, &token_id);
    const std::string upgrade = upgrade_line(token) + host_line(ws.ws_port) + kUpgradeRest;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<int> fds;
    std::vector<std::string> heads;
    std::vector<std::thread> holders;
    for (int h = 0; h < kHolders; ++h) {
      holders.emplace_back([&] {
        std::vector<std::pair<int, std::string>> flying;
        while (!stop.load()) {
          while (flying.size() < kInFlight) {
            flying.emplace_back(loopback_connect(ws.ws_port), std::string());
            send_text(flying.back().first, upgrade);
          }
          std::vector<pollfd> polled;
          for (auto& [fd, head] : flying) polled.push_back({fd, POLLIN, 0});
          if (::poll(polled.data(), polled.size(), 5) <= 0) continue;
          for (std::size_t k = polled.size(); k-- > 0;) {
            if (polled[k].revents == 0) continue;
            auto& [fd, head] = flying[k];
            char ch;
            bool ended = false;
            while (!head.ends_with("\r\n\r\n")) {
              const ssize_t n = ::recv(fd, &ch, 1, MSG_DONTWAIT);
              if (n == 1) {
                head += ch;
              } else {
                ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                break;
              }
            }
            if (!ended && !head.ends_with("\r\n\r\n")) continue;
            if (head.starts_with("HTTP/1.1 101")) {
              std::lock_guard lock(mutex);
              fds.push_back(fd);
              heads.push_back(head);
            } else {
              ::close(fd);
            }
            flying.erase(flying.begin() + static_cast<std::ptrdiff_t>(k));
          }
        }
        // Still in flight at the revocation: answered later, whatever the answer is.
        std::lock_guard lock(mutex);
        for (auto& [fd, head] : flying) {
          fds.push_back(fd);
          heads.push_back(head);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
    const json::Value revoked = owner.call("system.clientTokens.revoke", "{\"token_id\":\"" + token_id + "\"}");
    stop = true;
    for (auto& t : holders) t.join();
    EXPECT_EQ(revoked["result"], json::Value::object({{"ok", true}})) << json::to_text(revoked);
    answer_heads(fds, heads, static_cast<int>(fds.size()));
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (heads[i].starts_with("HTTP/1.1 101")) {
        ++upgraded_in_all;
        send_text(fds[i], frame);
        if (read_answer(fds[i]).find("\"daemon_version\"") != std::string::npos) ++served_after;
      }
      ::close(fds[i]);
    }
  }
  std::printf("%d rounds: %d connections upgraded, %d of them served after the revocation\n", kRounds, upgraded_in_all,
              served_after);
  EXPECT_EQ(served_after, 0);
  ASSERT_TRUE(service->running()) << service->err();
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0);
}

// ---- Subscriptions that nobody reads ----

// Upgraded WebSocket connections with `token` that the test reads only when it says so.
int ws_connect(const Listeners& ws, const std::string& token) {
  const int fd = loopback_connect(ws.ws_port);
  send_text(fd, upgrade_line(token) + host_line(ws.ws_port) + kUpgradeRest);
  EXPECT_TRUE(read_answer(fd, true).starts_with("HTTP/1.1 101"));
  return fd;
}

// A field of /proc/<pid>/status in kB (VmRSS, VmHWM).
std::uint64_t status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// A plugin token issued by the owner: its secret.
std::string issue_client_token(const ServiceHome& home, const std::string& kind = "plugin") {
  RpcClient issuer(home.socket());
  EXPECT_TRUE(issuer.handshake());
  const json::Value issued = issuer.call("system.clientTokens.issue", R"([")" + kind + R"(","Many subscriptions"])");
  const std::string* token = issued["result"]["token"].as_string();
  EXPECT_TRUE(token) << json::to_text(issued);
  return token ? *token : "";
}

// What the cases of one client token's load begin with: the service started in `home` (by the
// fixture's start()) with its listeners up, the WebSocket listener, and a token of that client kind
// (a plugin's unless named) its owner issued.
struct WithAClientToken {
  std::unique_ptr<ServiceProcess> service;
  Listeners ws;
  std::string token;
};
WithAClientToken with_a_client_token(ServiceHome& home, std::unique_ptr<ServiceProcess> service,
                                     const std::string& kind = "plugin") {
  EXPECT_TRUE(home.logged("\"message\":\"IPC listeners up\""));
  Listeners ws = listeners_of(home);
  std::string token = issue_client_token(home, kind);
  return {std::move(service), std::move(ws), std::move(token)};
}

// A focus document of `profiles` profiles at the bounds (a name of 1024 characters, effects of
// 4096 bytes) stored before the start, or the seeded one for none.
void plant_focus_document(const ServiceHome& home, int profiles) {
  if (profiles == 0) return;
  const std::string effects = focus_effects_of(4096);
  std::string planted = R"({"schema_version":2,"data":{"profiles":[)";
  for (int i = 0; i < profiles; ++i) {
    if (i > 0) planted += ",";
    planted += R"({"id":"planted-)" + std::to_string(i) + R"(","name":")" + focus_name_at_bound(i) +
               R"(","schema_version":2,"effects":)" + effects + "}";
  }
  planted += R"(],"active_id":"planted-0"}})";
  write_file(home.config() / "focus-profiles.json", planted);
  ::chmod((home.config() / "focus-profiles.json").c_str(), 0600);
  ::chmod(home.config().c_str(), 0700);
}

// 64 connections of one client token, each sending 1,024 subscribe calls to a topic whose first
// notification is a whole document, and none of them reading a byte: the service holds only a
// bounded share of memory for them (the token's connections hold at most 1,024 subscriptions
// together, every queue holds one shared encoding of the document, and a queue holds at most
// its bytes of frames, dropping what does not fit as it drops a full queue's notifications),
// and it goes on answering its owner while the documents change. The service's peak resident
// memory is printed and recorded.
TEST_F(Service, SubscriptionsNobodyReadsHoldABoundedShareOfMemory) {
  constexpr int kConnections = 64;
  constexpr int kEach = 1024;
  constexpr std::uint64_t kBoundKb = 512 * 1024;  // far below the gigabytes an unbounded queue of copies reaches
  struct Case {
    const char* name;
    int profiles;       // of the planted focus document; 0: the seeded one
    bool dev_keyboard;  // SCRIVANTA_FAKE_DEVICE
    std::string request;
    bool drops;  // whether the queues must come to their bound
  };
  const std::vector<Case> cases = {
      {"focus, the seeded document", 0, false, R"("method":"focus.subscribe")", false},
      {"focus, a document of about 1 MB", 200, false, R"("method":"focus.subscribe")", true},
      {"keymap of the developer keyboard", 0, true,
       R"("method":"keymap.subscribe","params":{"device_id":"korrin:KO-DEV-0001"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHome home("unread");
    plant_focus_document(home, c.profiles);
    if (c.dev_keyboard) home.set("SCRIVANTA_FAKE_DEVICE", "1");
    auto service = start(home);
    const Listeners ws = listeners_of(home);
    const std::string token = issue_client_token(home);
    const std::uint64_t before_kb = status_kb(service->pid(), "VmRSS");
    std::vector<int> unread;
    for (int k = 0; k < kConnections; ++k) {
      unread.push_back(ws_connect(ws, token));
      std::string burst;
      for (int i = 1; i <= kEach; ++i) {
        burst += ws_text_frame(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + "," + c.request + "}");
      }
      send_text(unread.back(), burst);
    }
    // The documents change while nobody reads, and the owner is answered all along.
    RpcClient owner(home.socket(), 60s);
    ASSERT_TRUE(owner.handshake());
    const std::string effects = focus_effects_of(4096);
    std::uint64_t peak_kb = 0, last_kb = 0;
    int steady = 0;
    for (int round = 0; round < 600 && steady < 10; ++round) {
      const std::string name = focus_name_at_bound(5000 + round);
      const json::Value updated = owner.call(
          "focus.update", focus_update_params(c.profiles ? "planted-0" : "default-quick-sprint", name, effects));
      ASSERT_TRUE(updated["result"].is_object()) << round << ": " << json::to_text(updated).substr(0, 300);
      const json::Value version = owner.call("system.version");
      ASSERT_EQ(*version["result"]["daemon_version"].as_string(), "1.0.1") << round;
      const std::uint64_t now_kb = status_kb(service->pid(), "VmRSS");
      peak_kb = std::max(peak_kb, now_kb);
      // Until the service's memory has stopped growing for ten rounds in a row.
      steady = now_kb <= last_kb + 1024 ? steady + 1 : 0;
      last_kb = std::max(last_kb, now_kb);
      if (peak_kb > kBoundKb) break;
      std::this_thread::sleep_for(200ms);
    }
    peak_kb = std::max(peak_kb, status_kb(service->pid(), "VmHWM"));
    std::printf(
        "%s: %d connections x %d subscribe calls, unread: the service's resident memory %llu kB before, "
        "at most %llu kB after\n",
        c.name, kConnections, kEach, static_cast<unsigned long long>(before_kb),
        static_cast<unsigned long long>(peak_kb));
    RecordProperty(std::string("peak_kb ") + c.name, std::to_string(peak_kb));
    EXPECT_LT(peak_kb, kBoundKb);
    for (int fd : unread) ::close(fd);
    if (c.drops) {
      EXPECT_TRUE(home.logged("\"message\":\"notification dropped (slow client)\""));
    }
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait().exit_code, 0);
  }
}

// A client token's connections together hold at most 1,024 subscriptions: the calls past that
// are refused, on whichever of its connections they come, with an error that says so; another
// token (and the owner) are not held to the first one's count, and a subscription given up makes
// room again.
TEST_F(Service, AClientTokensConnectionsHoldAtMost1024SubscriptionsTogether) {
  ServiceHome home("tokensubs");
  auto service = start(home);
  const Listeners ws = listeners_of(home);
  const std::string token = issue_client_token(home), second = issue_client_token(home);
  const std::string refused =
      "the connections of a client token hold at most 1024 subscriptions together; unsubscribe from one first";
  // Answers of `calls` keymap subscriptions (one keyboard each) sent on `fd`: their ids, or the
  // error message.
  const auto subscribe = [](int fd, int from, int calls) {
    std::string burst;
    for (int i = from; i < from + calls; ++i) {
      burst += ws_text_frame(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                             R"(,"method":"keymap.subscribe","params":{"device_id":"korrin:K)" + std::to_string(i) +
                             R"("}})");
    }
    send_text(fd, burst);
    std::vector<std::string> answers;
    while (static_cast<int>(answers.size()) < calls) {
      auto message = ws_next_message(fd);
      if (!message) break;
      const json::Value answer = parse(*message);
      if (!answer["id"].as_i64()) continue;  // a notification
      const std::string* id = answer["result"]["subscription_id"].as_string();
      const std::string* error = answer["error"]["message"].as_string();
      answers.push_back(id ? "id" : error && answer["error"]["code"].as_i64() == -32602 ? *error : "?");
    }
    return answers;
  };
  const auto count = [](const std::vector<std::string>& answers, const std::string& what) {
    return std::count(answers.begin(), answers.end(), what);
  };
  const int a = ws_connect(ws, token), b = ws_connect(ws, token), other = ws_connect(ws, second);
  const auto first = subscribe(a, 1, 600);
  const auto then = subscribe(b, 601, 600);
  EXPECT_EQ(count(first, "id"), 600);
  EXPECT_EQ(count(then, "id"), 424);
  EXPECT_EQ(count(then, refused), 176);
  // A second subscribe to a topic the token follows already is a subscription of its own, and
  // finds no place either.
  EXPECT_EQ(count(subscribe(b, 601, 1), refused), 1);
  EXPECT_EQ(count(subscribe(other, 1, 10), "id"), 10);
  RpcClient owner(home.socket());
  ASSERT_TRUE(owner.handshake());
  EXPECT_TRUE(owner.call("keymap.subscribe", R"({"device_id":"korrin:K1"})")["result"]["subscription_id"].as_string());
  // The connection's end gives its places back to the token.
  ::close(a);
  std::vector<std::string> again;
  for (int round = 0; round < 100 && count(again, "id") == 0; ++round) {
    again = subscribe(b, 5000, 1);
    if (count(again, "id") == 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(again, std::vector<std::string>{"id"});
  ::close(b);
  ::close(other);
}

// ---- What a client's values and calls cost the log ----

// A value a client sends comes back in an error answer, and into the log, cut to its first 256
// bytes, marked with "…" and its length; the rest of the message stays as it is. A text that
// reaches a log line otherwise (here the build id of a handshake, with the dispatcher's debug
// lines on) is cut by the log writer, so no line grows with what a client sends. The answer's
// size and what the log grew by are printed and recorded for each case.
TEST_F(Service, AClientsLongValuesAreCutInItsAnswersAndTheLog) {
  struct Case {
    const char* name;
    std::size_t bytes;          // of the value sent
    std::string method;         // the value itself stands for "<value>"
    std::string params;         // the same
    std::string message_start;  // of the error answer's message, before the value shown
    std::string message_end;    // after it
    const char* logged;         // the line the call causes, waited for
  };
  const std::string value_at = "<value>";
  const std::vector<Case> cases = {
      {"focus.get, an id of 1 MB", 1 << 20, "focus.get", R"({"id":"<value>"})", "no Focus Profile with id `", "`",
       "\"message\":\"IPC method failed\""},
      {"focus.get, an id of 60 KB", 60 * 1024, "focus.get", R"({"id":"<value>"})", "no Focus Profile with id `", "`",
       "\"message\":\"IPC method failed\""},
      {"system.handshake, a client_version of 1 MB", 1 << 20, "system.handshake",
       R"({"client_version":"<value>","client_kind":"plexoctl"})", "client_version `",
       "` is not valid semver: ", "\"message\":\"IPC method failed\""},
      {"an unknown method of 60 KB", 60 * 1024, "<value>", "null", "method not found: ", "", nullptr},
      {"focus.get, params of a string of 1 MB", 1 << 20, "focus.get", R"("<value>")",
       "focus.get params: invalid type: string \"", "\"", "\"message\":\"IPC method failed\""},
      {"system.handshake, a build id of 1 MB", 1 << 20, "system.handshake",
       R"({"client_version":"1.0.1","client_kind":"plexoctl","build_id":"<value>"})", "", "",
       "\"client_build\":\"vvvv"},
  };
  ServiceHome home("echo");
  home.set("SCRIVANTA_LOG", "info,scrivanta_ipc_server::dispatcher=debug");
  auto service = start(home);
  ASSERT_TRUE(home.logged("\"message\":\"IPC listeners up\""));
  constexpr std::size_t kAnswerBound = 2048;
  constexpr std::size_t kLogBound = 20 * 1024;  // a line of its own and whatever else the service wrote meanwhile
  std::map<std::string, std::size_t> lines_seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string value(c.bytes, 'v');
    const auto filled = [&](std::string text) {
      if (const auto at = text.find(value_at); at != std::string::npos) text.replace(at, value_at.size(), value);
      return text;
    };
    std::this_thread::sleep_for(200ms);  // the lines of the last case written
    const std::size_t before = home.log_text().size();
    UdsConnection client(home.socket());
    const std::string answer = client.call(rpc_request(1, filled(c.method), filled(c.params)));
    if (c.logged) {
      const std::size_t seen = ++lines_seen[c.logged];
      EXPECT_TRUE(home.logged(c.logged, seen));
    }
    const std::size_t grown = home.log_text().size() - before;
    std::printf("%s: an answer of %zu bytes, the log grew by %zu bytes\n", c.name, answer.size(), grown);
    RecordProperty(std::string("answer_bytes ") + c.name, std::to_string(answer.size()));
    RecordProperty(std::string("log_bytes ") + c.name, std::to_string(grown));
    EXPECT_LT(answer.size(), kAnswerBound) << answer.substr(0, 400);
    EXPECT_LT(grown, kLogBound);
    const json::Value parsed = parse(answer);
    if (c.message_start.empty()) {
      EXPECT_TRUE(parsed["result"].is_object()) << answer.substr(0, 400);
      continue;
    }
    const std::string* message = parsed["error"]["message"].as_string();
    ASSERT_TRUE(message) << answer.substr(0, 400);
    const std::string shown = std::string(256, 'v') + "…(" + std::to_string(c.bytes) + " bytes)";
    EXPECT_EQ(message->substr(0, c.message_start.size() + shown.size() + c.message_end.size()),
              c.message_start + shown + c.message_end);
  }
  // The log is still the service's own: the start-up lines stand before every client's line.
  EXPECT_NE(home.log_text().find("\"message\":\"IPC listeners up\""), std::string::npos);
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0);
}

// ---- A cloud that does not answer ----

// `count` scripted answers that each hold their request, unanswered, until `hold` is released,
// and then refuse it.
std::string held_answers(const std::string& hold, int count) {
  std::string answers = "[";
  for (int i = 0; i < count; ++i) answers += std::string(i ? "," : "") + R"({"hold":")" + hold + R"(","status":503})";
  return answers + "]";
}

// How many requests of `path` the cloud's stand-in has received.
std::size_t requests_to(const CloudStub& stub, std::string_view path) {
  const json::Value journal = parse(stub.journal());
  std::size_t count = 0;
  if (const auto* entries = journal.as_array()) {
    for (const auto& entry : *entries) {
      if (const std::string* p = entry["path"].as_string(); p && *p == path) ++count;
    }
  }
  return count;
}

// `calls` copies of `request` (a JSON-RPC call without its id) sent on `fd` at once, and a reader
// of their answers.
std::future<std::vector<json::Value>> call_many(int fd, const std::string& request, int calls) {
  std::string burst;
  for (int i = 1; i <= calls; ++i)
    burst += ws_text_frame(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + "," + request + "}");
  send_text(fd, burst);
  return std::async(std::launch::async, [fd, calls] {
    std::vector<json::Value> answers;
    while (static_cast<int>(answers.size()) < calls) {
      auto message = ws_next_message(fd);
      if (!message) break;
      json::Value answer = parse(*message);
      if (answer["id"].as_i64()) answers.push_back(std::move(answer));
    }
    return answers;
  });
}

// With the cloud, its worker and the firmware server all behind a server that takes requests and
// never answers, a plugin's 64 sign-in method probes and 64 update checks wait on the network
// alone: the owner's saves, which need the file threads, stay fast all the while. The probes,
// the plugin's and the owner's account creation's, are one request to the server, its failure
// answers the calls just after it without another, and no answer to the plugin names a path of
// the user's files (the log keeps it).
TEST_F(Service, CallsWaitingOnACloudThatNeverAnswersHoldNoneOfTheOwnersSaves) {
  std::string why;
  auto stub = CloudStub::start(&why);
  ASSERT_TRUE(stub) << why;
  const std::string probe = "/api/v1/system/capabilities", manifest = "/korrin/release/manifest.json";
  constexpr int kCalls = 64;
  ASSERT_TRUE(stub->script("GET", probe, held_answers("cloud", kCalls)));
  ASSERT_TRUE(stub->script("GET", manifest, held_answers("cloud", kCalls)));
  ServiceHome home("hangs");
  home.set("SCRIVANTA_FAKE_DEVICE", "1");
  for (const char* base :
       {"SCRIVANTA_PARCELON_API_BASE", "SCRIVANTA_PARCELON_WORKER_BASE", "SCRIVANTA_FIRMWARE_SERVER_BASE"}) {
    home.set(base, stub->http_base());
  }
  auto [service, ws, token] = with_a_client_token(home, start(home));
  RpcClient owner(home.socket(), 30s);
  ASSERT_TRUE(owner.handshake());
  const std::string device = R"({"device_id":"korrin:KO-DEV-0001"})";
  ASSERT_TRUE(eventually([&] { return owner.call("firmware.channel.get", device)["result"].is_object(); }));

  const int probes = ws_connect(ws, token), checks = ws_connect(ws, token);
  auto probed = call_many(probes, R"("method":"parcelon.auth.signIn.methods")", kCalls);
  auto checked = call_many(checks, R"("method":"firmware.checkForUpdate","params":)" + device, kCalls);
  ASSERT_TRUE(stub->wait_held("cloud"));
  // The owner's account creation asks the cloud for its capabilities too: it joins the probe.
  RpcClient creator(home.socket(), 60s);
  ASSERT_TRUE(creator.handshake());
  ASSERT_TRUE(
      creator.connection.send(rpc_request(1000, "parcelon.auth.createAccount", R"({"email":"owner@example.com"})")));
  std::chrono::steady_clock::duration worst{};
  for (int round = 0; round < 10; ++round) {
    const auto began = std::chrono::steady_clock::now();
    const json::Value set = owner.call("preferences.set", round % 2 ? R"({"theme":"dark"})" : R"({"theme":"light"})");
    worst = std::max(worst, std::chrono::steady_clock::now() - began);
    ASSERT_TRUE(set["result"].is_object()) << round << ": " << json::to_text(set);
  }
  const auto worst_ms = std::chrono::duration_cast<std::chrono::milliseconds>(worst).count();
  std::printf("the owner's slowest preferences.set while the plugin's calls wait: %lld ms\n",
              static_cast<long long>(worst_ms));
  RecordProperty("worst_preferences_set_ms", std::to_string(worst_ms));
  EXPECT_LT(worst, 2s);

  ASSERT_TRUE(stub->release("cloud"));
  const std::vector<json::Value> probe_answers = probed.get();
  ASSERT_EQ(probe_answers.size(), static_cast<std::size_t>(kCalls)) << service->err();
  const std::optional<std::string> created = creator.connection.next(60s);
  ASSERT_TRUE(created);
  EXPECT_TRUE(parse(*created)["error"].is_object()) << *created;
  // A call right after the failure is answered by it, without asking the cloud again.
  EXPECT_EQ(owner.call("parcelon.auth.signIn.methods")["result"]["probe_failed"].as_bool(), std::optional<bool>(true));
  EXPECT_EQ(requests_to(*stub, probe), 1u);
  for (const auto& answer : probe_answers) {
    EXPECT_EQ(answer["result"]["probe_failed"].as_bool(), std::optional<bool>(true)) << json::to_text(answer);
  }
  const std::vector<json::Value> check_answers = checked.get();
  ASSERT_EQ(check_answers.size(), static_cast<std::size_t>(kCalls));
  for (const auto& answer : check_answers) EXPECT_TRUE(answer["error"].is_object()) << json::to_text(answer);

  // A stored document that cannot be read: the plugin hears which one failed, not where it is.
  const auto stored_identity = [&]() -> std::optional<fs::path> {
    for (const fs::path& folder : {home.config(), home.data()}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->path().filename() == "identity.json") return it->path();
      }
    }
    return std::nullopt;
  };
  std::optional<fs::path> identity = stored_identity();
  if (!identity) {
    ASSERT_TRUE(owner.call("firmware.channel.set", R"({"device_id":"korrin:KO-DEV-0001","channel":"beta"})")["result"]
                    .is_object());
    identity = stored_identity();
  }
  ASSERT_TRUE(identity);
  fs::remove(*identity);
  fs::create_directory(*identity);
  // The plugin's calls above wrote this kind of line within the window of its lines: the next is
  // written once the window has gone by.
  std::this_thread::sleep_for(5200ms);
  const std::vector<json::Value> unreadable =
      call_many(checks, R"("method":"firmware.checkForUpdate","params":)" + device, 1).get();
  ASSERT_EQ(unreadable.size(), 1u);
  const std::string* message = unreadable[0]["error"]["message"].as_string();
  ASSERT_TRUE(message) << json::to_text(unreadable[0]);
  EXPECT_TRUE(message->starts_with("load channel: ")) << *message;
  EXPECT_NE(message->find("identity.json"), std::string::npos) << *message;
  EXPECT_TRUE(home.logged(fs::relative(*identity, home.home()).string()));
  for (const auto* answers : {&probe_answers, &check_answers, &unreadable}) {
    for (const auto& answer : *answers) {
      EXPECT_EQ(json::to_text(answer).find(home.root().string()), std::string::npos) << json::to_text(answer);
    }
  }
  ::close(probes);
  ::close(checks);
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0);
}

// A client token's network calls in flight are bounded together: of a signed-in client token's
// 16 proxied requests to a cloud that holds them unanswered, only its share of transfers reach
// the cloud, the rest wait their turn, and the owner's own request goes all the while.
TEST_F(Service, AClientTokensCallsWaitingOnTheCloudTakeOnlyItsShareOfTransfers) {
  std::string why;
  auto keyring = PrivateKeyring::start(&why);
  ASSERT_TRUE(keyring) << why;
  auto stub = CloudStub::start(&why);
  ASSERT_TRUE(stub) << why;
  constexpr int kCalls = 16;
  constexpr std::size_t kShare = 4;  // the transfers one client token may have in flight
  const std::string held = "/api/v1/held", owners = "/api/v1/owners";
  ASSERT_TRUE(stub->script("GET", held, held_answers("cloud", kCalls)));
  ASSERT_TRUE(stub->script("GET", owners, R"([{"status":200,"body":"{}"}])"));
  ServiceHome home("transfers");
  home.set("DBUS_SESSION_BUS_ADDRESS", keyring->bus_address());
  home.set("SCRIVANTA_PARCELON_API_BASE", stub->http_base());
  auto service = start(home);
  ASSERT_TRUE(home.logged("\"message\":\"IPC listeners up\""));
  const Listeners ws = listeners_of(home);
  RpcClient owner(home.socket(), 60s);
  ASSERT_TRUE(owner.handshake());
  const json::Value session = owner.call("parcelon.auth.setSession", R"({"access_token":"bearer-1"})");
  ASSERT_TRUE(session["result"].is_object()) << json::to_text(session);
  // A command-line tool's token, which may use the account.
  const json::Value issued = owner.call("system.clientTokens.issue", R"(["plexoctl","Many transfers"])");
  const std::string* token = issued["result"]["token"].as_string();
  ASSERT_TRUE(token) << json::to_text(issued);

  const int fd = ws_connect(ws, *token);
  send_text(
      fd,
      ws_text_frame(
          R"({"jsonrpc":"2.0","id":0,"method":"system.handshake","params":{"client_version":"1.0.1","client_kind":"plexoctl"}})"));
  const std::optional<std::string> shaken = ws_next_message(fd);
  ASSERT_TRUE(shaken && parse(*shaken)["result"].is_object()) << shaken.value_or("<closed>");
  auto answered =
      call_many(fd, R"("method":"parcelon.http.request","params":{"method":"GET","path":")" + held + R"("})", kCalls);
  ASSERT_TRUE(stub->wait_held("cloud"));
  ASSERT_TRUE(eventually([&] { return requests_to(*stub, held) >= kShare; }));
  // The owner's request reaches the cloud and is answered while the token's wait.
  const json::Value own = owner.call("parcelon.http.request", R"({"method":"GET","path":")" + owners + R"("})");
  EXPECT_EQ(own["result"]["status"].as_i64(), std::optional<std::int64_t>(200)) << json::to_text(own);
  EXPECT_EQ(requests_to(*stub, owners), 1u);
  const std::size_t reached = requests_to(*stub, held);
  std::printf("%d proxied requests of one client token to a cloud that holds them: %zu reached it\n", kCalls, reached);
  EXPECT_EQ(reached, kShare);

  ASSERT_TRUE(stub->release("cloud"));
  const std::vector<json::Value> answers = answered.get();
  EXPECT_EQ(answers.size(), static_cast<std::size_t>(kCalls));
  ::close(fd);
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0);
}

// A notification whose text names a file of the user's (a toast saying which file failed) reaches
// the owner's Unix socket and the discovery token whole, and a client token's connection with the
// path shortened to the file's name, as an answer's message is.
TEST_F(Service, ANotificationNamingAFileOfTheUsersReachesAClientTokenWithoutItsPath) {
  ServiceHome home("paths");
  auto [service, ws, token] = with_a_client_token(home, start(home));
  const std::string failed = (home.config() / "keymaps" / "main.json").string();
  struct Receiver {
    const char* name;
    std::unique_ptr<RpcClient> client;
    std::string body;  // of the toast as it hears it
  };
  std::vector<Receiver> receivers;
  receivers.push_back({"the owner's Unix socket", std::make_unique<RpcClient>(home.socket()),
                       "couldn't write " + failed + ": Permission denied"});
  receivers.push_back({"the discovery token", std::make_unique<RpcClient>(WsEndpoint{ws.ws_port, ws.token}),
                       "couldn't write " + failed + ": Permission denied"});
  receivers.push_back({"a plugin token", std::make_unique<RpcClient>(WsEndpoint{ws.ws_port, token}),
                       "couldn't write .../main.json: Permission denied"});
  for (Receiver& r : receivers) {
    SCOPED_TRACE(r.name);
    const json::Value subscribed = r.client->call("system.toast.subscribe");
    EXPECT_TRUE(subscribed["result"]["subscription_id"].as_string()) << json::to_text(subscribed);
  }
  RpcClient& owner = *receivers.front().client;
  ASSERT_TRUE(owner.handshake());
  const json::Value shown = owner.call(
      "system.toast.show", R"({"title":"Saving failed","body":"couldn't write )" + failed + R"(: Permission denied"})");
  ASSERT_TRUE(shown["result"].is_object()) << json::to_text(shown);
  for (Receiver& r : receivers) {
    SCOPED_TRACE(r.name);
    const auto toast = r.client->next_notification_of("system.toast.event", 30s);
    ASSERT_TRUE(toast) << r.client->seen();
    EXPECT_EQ(json::to_text((*toast)["params"]["body"]), json::to_text(json::Value(r.body))) << json::to_text(*toast);
    EXPECT_EQ((*toast)["params"]["title"], json::Value("Saving failed"));
  }
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0);
}

// What a user stored, and a call's id, reach a client token exactly as they are, however many
// of the user's folders they name: the answer's bytes are those the owner is sent (the members
// in the order the service writes them, the id as it was sent), and a profile a Nordelle token
// reads and writes back keeps its name and launch targets in the stored document.
TEST_F(Service, AClientTokenReadsAndWritesBackTheUsersTextsWhole) {
  ServiceHome home("texts");
  auto service = start(home);
  const Listeners ws = listeners_of(home);
  const std::string h = home.home().string();
  RpcClient issuer(home.socket());
  ASSERT_TRUE(issuer.handshake());
  const json::Value issued = issuer.call("system.clientTokens.issue", R"(["nordelle","Writer"])");
  ASSERT_TRUE(issued["result"]["token"].as_string()) << json::to_text(issued);
  const std::string token = *issued["result"]["token"].as_string();

  const std::vector<std::string> texts = {"Write in " + h + "/Notes", "file://" + h + "/Notes/today.md",
                                          h + "/bin/writer.AppImage", "https://example.com" + h + "/page"};
  json::Array launches;
  for (std::size_t i = 1; i < texts.size(); ++i) launches.push_back(json::Value::object({{"target", texts[i]}}));
  const json::Value created = issuer.call(
      "focus.create", json::to_text(json::Value::object(
                          {{"name", texts[0]},
                           {"effects", json::Value::object({{"app_launches", json::Value(std::move(launches))},
                                                            {"dnd", "toggle"}})}})));
  ASSERT_TRUE(created["result"]["profile"]["id"].as_string()) << json::to_text(created);
  const std::string id = *created["result"]["profile"]["id"].as_string();
  const fs::path document = home.config() / "focus-profiles.json";
  const auto holds_every_text = [&](const std::string& bytes) {
    for (const std::string& text : texts) {
      if (bytes.find(json::to_text(json::Value(text))) == std::string::npos) return false;
    }
    return true;
  };
  ASSERT_TRUE(holds_every_text(file_text(document))) << file_text(document);

  WsConnection owner(ws.ws_port, ws.token), writer(ws.ws_port, token);
  ASSERT_TRUE(owner.upgraded() && writer.upgraded());
  ASSERT_TRUE(writer.send(R"({"jsonrpc":"2.0","id":0,"method":"system.handshake",)"
                          R"("params":{"client_version":"1.0.1","client_kind":"nordelle"}})"));
  const std::optional<std::string> shaken = writer.next(30s);
  ASSERT_TRUE(shaken && parse(*shaken)["result"].is_object()) << shaken.value_or("<closed>");
  // Both ids name the user's folders, one as a string the JSON escapes in part.
  const std::string ids[] = {json::to_text(json::Value(h + " " + h + "/Notes " + h)),
                             json::to_text(json::Value("\"" + h + "/x\"\t" + h + "/"))};
  for (const std::string& call_id : ids) {
    SCOPED_TRACE(call_id);
    const std::string get =
        R"({"jsonrpc":"2.0","id":)" + call_id + R"(,"method":"focus.get","params":{"id":")" + id + R"("}})";
    ASSERT_TRUE(owner.send(get) && writer.send(get));
    const std::optional<std::string> owners = owner.next(30s), read = writer.next(30s);
    ASSERT_TRUE(owners && read);
    EXPECT_EQ(*read, *owners);
    EXPECT_TRUE(read->starts_with(R"({"jsonrpc":"2.0","id":)" + call_id + R"(,"result":{)")) << *read;
    EXPECT_TRUE(holds_every_text(*read)) << *read;
  }

  // The profile as the writer read it, sent back.
  ASSERT_TRUE(writer.send(R"({"jsonrpc":"2.0","id":7,"method":"focus.get","params":{"id":")" + id + R"("}})"));
  const std::optional<std::string> read = writer.next(30s);
  ASSERT_TRUE(read);
  json::Value update = json::Value::object({{"id", id}, {"profile", parse(*read)["result"]["profile"]}});
  ASSERT_TRUE(
      writer.send(R"({"jsonrpc":"2.0","id":8,"method":"focus.update","params":)" + json::to_text(update) + "}"));
  const std::optional<std::string> updated = writer.next(30s);
  ASSERT_TRUE(updated && parse(*updated)["result"].is_object()) << updated.value_or("<closed>");
  EXPECT_TRUE(holds_every_text(*updated)) << *updated;
  EXPECT_TRUE(holds_every_text(file_text(document))) << file_text(document);
  const json::Value stored = issuer.call("focus.get", R"({"id":")" + id + R"("})");
  EXPECT_EQ(stored["result"]["profile"]["name"], json::Value(texts[0])) << json::to_text(stored);
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0);
}

// Each subscribe of a connection is a subscription of its own, also a second one to the same
// topic: its own id, the current state sent under it, every later change sent once under each
// id, and an unsubscribe that ends that one alone. Each takes its own place towards the
// connection's 1,024: of 3,000 subscribe calls on one connection the ones past that are refused.
TEST_F(Service, EverySubscribeOfAConnectionIsASubscriptionOfItsOwn) {
  struct Case {
    const char* name;
    const char* subscribe;
    const char* params;
    const char* unsubscribe;
    const char* event;
    // Changes what the topic follows; `round` makes each change differ from the one before.
    std::function<void(RpcClient&, int round)> change;
  };
  const std::string effects = focus_effects_of(128);
  const std::vector<Case> cases = {
      {"focus", "focus.subscribe", "null", "focus.unsubscribe", "focus.event",
       [&](RpcClient& owner, int round) {
         const json::Value updated = owner.call(
             "focus.update", focus_update_params("default-quick-sprint", focus_name_at_bound(round), effects));
         ASSERT_TRUE(updated["result"].is_object()) << json::to_text(updated).substr(0, 300);
       }},
      {"preferences, a state document", "preferences.subscribe", "null", "preferences.unsubscribe", "preferences.event",
       [](RpcClient& owner, int round) {
         const json::Value set =
             owner.call("preferences.set", round % 2 ? R"({"theme":"dark"})" : R"({"theme":"light"})");
         ASSERT_TRUE(set["result"].is_object()) << json::to_text(set);
       }},
  };
  ServiceHome home("ownids");
  auto service = start(home);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RpcClient owner(home.socket(), 60s);
    ASSERT_TRUE(owner.handshake());
    const auto subscribe = [&] {
      const json::Value answer = owner.call(c.subscribe, c.params);
      const std::string* id = answer["result"]["subscription_id"].as_string();
      EXPECT_TRUE(id) << json::to_text(answer);
      return id ? *id : std::string();
    };
    const auto unsubscribe = [&](const std::string& id) {
      return json::to_text(owner.call(c.unsubscribe, R"({"subscription_id":")" + id + "\"}")["result"]);
    };
    // The next notification of the topic sent under `id`.
    const auto next_under = [&](const std::string& id) {
      return owner.next_notification_where(
          [&](const json::Value& n) {
            return n["method"] == json::Value(c.event) && n["subscription"] == json::Value(id);
          },
          30s);
    };
    const std::string a = subscribe(), b = subscribe();
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a, b);
    for (const std::string& id : {a, b}) EXPECT_TRUE(next_under(id)) << "no current state under " << id;
    // One change, one notification under each id, and no second one under either.
    c.change(owner, 1);
    for (const std::string& id : {a, b}) EXPECT_TRUE(next_under(id)) << "no change under " << id;
    // The first one ends; the second one goes on, and hears the next change alone.
    EXPECT_EQ(unsubscribe(a), R"({"ok":true})");
    c.change(owner, 2);
    EXPECT_TRUE(next_under(b)) << "the second subscription ended with the first";
    EXPECT_EQ(unsubscribe(a), R"({"ok":false})");
    EXPECT_EQ(unsubscribe(b), R"({"ok":true})");
    // A later subscribe answers yet another id, and every change so far came once per id.
    const std::string later = subscribe();
    EXPECT_TRUE(next_under(later));
    EXPECT_NE(later, a);
    EXPECT_NE(later, b);
    EXPECT_EQ(unsubscribe(later), R"({"ok":true})");
    EXPECT_EQ(owner.call("system.version")["result"]["daemon_version"], json::Value("1.0.1"));
    for (const json::Value& n : owner.notifications) {
      EXPECT_NE(n["method"], json::Value(c.event)) << "a notification sent twice: " << json::to_text(n).substr(0, 300);
    }
  }

  // 3,000 subscribe calls on one connection: 1,024 subscriptions, each with an id of its own,
  // and the rest refused with the connection's limit.
  constexpr int kCalls = 3000;
  RpcClient many(home.socket(), 60s);
  std::set<std::string> ids;
  int refused = 0, other = 0;
  for (int i = 0; i < kCalls; ++i) {
    const json::Value message = many.call("preferences.subscribe");
    many.notifications.clear();  // the subscriptions' current states
    if (const std::string* id = message["result"]["subscription_id"].as_string()) {
      ids.insert(*id);
    } else if (message["error"]["code"].as_i64() == -32602 &&
               message["error"]["message"] ==
                   json::Value("a connection holds at most 1024 subscriptions; unsubscribe from one first")) {
      ++refused;
    } else {
      ++other;
    }
  }
  std::printf("%d preferences.subscribe calls on one connection: %zu subscriptions with ids of their own, %d refused\n",
              kCalls, ids.size(), refused);
  EXPECT_EQ(ids.size(), 1024u);
  EXPECT_EQ(refused, kCalls - 1024);
  EXPECT_EQ(other, 0);
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0);
}

// The calls of one client token's connections that a plugin may make (Public and Documents),
// each with the developer keyboard's id for params.
std::vector<std::string> every_plugin_call() {
  std::vector<std::string> requests;
  for (const scrivanta::api::MethodEntry& entry : scrivanta::api::kMethodTable) {
    if (entry.access != "public" && entry.access != "Documents") continue;
    if (entry.name == "system.handshake") continue;  // made once, first
    requests.push_back(R"("method":")" + std::string(entry.name) + R"(","params":{"device_id":"korrin:KO-DEV-0001"})");
  }
  return requests;
}

// The bytes of each call's lines in `log`, by the method of the request whose span a line is
// written in ("" for a line outside every request).
std::map<std::string, std::size_t> log_bytes_by_method(const std::string& log) {
  std::map<std::string, std::size_t> bytes;
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = std::min(log.find('\n', at), log.size());
    const std::string_view line(log.data() + at, end - at);
    std::string method;
    if (const auto span = line.find(R"("span":{)"); span != std::string_view::npos) {
      constexpr std::string_view key = R"("method":")";
      if (const auto named = line.find(key, span); named != std::string_view::npos) {
        const auto from = named + key.size();
        method = std::string(line.substr(from, line.find('"', from) - from));
      }
    }
    bytes[method] += end + 1 - at;
    at = end + 1;
  }
  return bytes;
}

// One client token's 64 connections call again and again, as fast as they are answered, while
// the cloud and the firmware server cannot be reached: a call that fails (a profile nobody has),
// one that asks for a rescan of the Bluetooth devices, two that answer without the servers and
// log why, and every call a plugin may make in turn. Each call is answered as before, but the
// log grows by a few lines a window for the token, whatever the answers, rather than a line per
// call. What the log grew by is printed per method for the last case.
// The members after the id of a firmware.channel.set of the development keyboard.
std::string channel_set(const char* channel) {
  return std::string(R"("method":"firmware.channel.set","params":{"device_id":"korrin:KO-DEV-0001","channel":")") +
         channel + R"("})";
}

TEST_F(Service, ManyConnectionsCallingAgainAndAgainAddABoundedLog) {
  constexpr int kConnections = 64;
  constexpr int kBurst = 32;
  constexpr auto kFor = 4s;
  constexpr std::size_t kLogBound = 256 * 1024;  // a call a line writes megabytes in this time
  struct Case {
    const char* name;
    std::vector<std::string> requests;   // the members after the id, taken in turn
    std::string answered;                // in every answer, after the id
    const char* line;                    // the line the calls cause; none: any lines
    std::size_t at_most;                 // of those lines
    const char* client_kind = "plugin";  // of the token
    int connections = kConnections;
    std::size_t log_bound = kLogBound;
  };
  // The token's window admits one line of each kind per 5 s, well within 20 lines per window;
  // the calls run for one window or two.
  constexpr std::size_t kWindowLines = 2 * 20 + 1;
  const std::vector<Case> cases = {
      {"focus.get of a profile nobody has",
       {R"("method":"focus.get","params":{"id":"nobody-has-this-profile"})"},
       R"("error":{"code":-32602,"message":"no Focus Profile with id `nobody-has-this-profile`"})",
       "\"message\":\"IPC method failed\"",
       100},
      {"devices.rescan",
       {R"("method":"devices.rescan")"},
       R"("result":{"ok":true})",
       "\"message\":\"devices.rescan: BLE wire-dead backoffs cleared; next scan boosted\"",
       kWindowLines},
      {"parcelon.auth.signIn.methods offline",
       {R"("method":"parcelon.auth.signIn.methods")"},
       R"("result":{"browser":false,"device_code":false,"probe_failed":true})",
       "\"message\":\"capabilities probe failed — the browser sign-in is unconfirmed\"",
       kWindowLines},
      {"firmware.preflightStatus offline",
       {R"("method":"firmware.preflightStatus","params":{"device_id":"korrin:KO-DEV-0001"})"},
       R"("result":{)",
       "\"message\":\"manifest fetch/verify failed during preflight; surfacing device-only checks\"",
       kWindowLines},
      {"every call a plugin may make, offline", every_plugin_call(), R"("jsonrpc":"2.0")", nullptr, 0},
      // Each change is stored and so is a line that records a change; a set that finds the channel
      // as asked is a repeat of another kind. One window or two of each.
      {"firmware.channel.set beta and alpha in turn",
       {channel_set("beta"), channel_set("alpha")},
       R"("result":{)",
       "\"message\":\"firmware channel updated\"",
       2 * 2,
       "nordelle",
       16,
       100 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHome home("again");
    home.set("SCRIVANTA_FAKE_DEVICE", "1");
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(free_loopback_port());
    for (const char* base :
         {"SCRIVANTA_PARCELON_API_BASE", "SCRIVANTA_PARCELON_WORKER_BASE", "SCRIVANTA_FIRMWARE_SERVER_BASE"}) {
      home.set(base, nowhere);
    }
    auto [service, ws, token] = with_a_client_token(home, start(home), c.client_kind);
    {
      RpcClient owner(home.socket());
      ASSERT_TRUE(owner.handshake());
      ASSERT_TRUE(eventually([&] {
        return owner.call("firmware.channel.get", R"({"device_id":"korrin:KO-DEV-0001"})")["result"].is_object();
      }));
    }
    std::this_thread::sleep_for(500ms);  // the lines of the start and of the owner's calls written
    const std::size_t before = home.log_text().size();
    std::vector<int> connections;
    for (int k = 0; k < c.connections; ++k) {
      const int fd = ws_connect(ws, token);
      send_text(fd, ws_text_frame(R"({"jsonrpc":"2.0","id":0,"method":"system.handshake","params":{"client_version":)"
                                  R"("1.0.1","client_kind":")" +
                                  std::string(c.client_kind) + R"("}})"));
      const auto shaken = ws_next_message(fd);
      EXPECT_TRUE(shaken && shaken->find(R"("result":{)") != std::string::npos) << shaken.value_or("<closed>");
      connections.push_back(fd);
    }
    std::atomic<long long> answered{0}, unexpected{0};
    std::vector<std::thread> callers;
    const auto until = std::chrono::steady_clock::now() + kFor;
    for (std::size_t k = 0; k < connections.size(); ++k) {
      callers.emplace_back([&, k, fd = connections[k]] {
        std::size_t next = k;  // each connection starts at a method of its own
        for (long long id = 1; std::chrono::steady_clock::now() < until;) {
          std::string burst;
          for (int i = 0; i < kBurst; ++i) {
            const std::string& request = c.requests[next++ % c.requests.size()];
            burst += ws_text_frame(R"({"jsonrpc":"2.0","id":)" + std::to_string(id + i) + "," + request + "}");
          }
          send_text(fd, burst);
          for (int i = 0; i < kBurst; ++i, ++id) {
            const auto message = ws_next_message(fd);
            if (!message) return;
            ++answered;
            if (message->find(c.answered) == std::string::npos) ++unexpected;
          }
        }
      });
    }
    for (std::thread& caller : callers) caller.join();
    for (int fd : connections) ::close(fd);
    const auto stopped = log_grown_until_stopped(*service, home, before);
    ASSERT_TRUE(stopped);
    const std::string& grown = *stopped;
    std::size_t lines = 0;
    if (c.line) {
      for (std::size_t at = 0; (at = grown.find(c.line, at)) != std::string::npos; ++at) ++lines;
    }
    std::printf(
        "%s: %lld calls from %d connections of one token in %lld s, the log grew by %zu bytes, %zu of "
        "its lines\n",
        c.name, answered.load(), c.connections, static_cast<long long>(kFor / 1s), grown.size(), lines);
    RecordProperty(std::string("log_bytes ") + c.name, std::to_string(grown.size()));
    EXPECT_GT(answered.load(), c.connections * kBurst);
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_LT(grown.size(), c.log_bound);
    for (const auto& [method, bytes] : log_bytes_by_method(grown)) {
      std::printf("  %s: %zu bytes of log\n", method.empty() ? "(outside every call)" : method.c_str(), bytes);
    }
    if (c.line) {
      EXPECT_GE(lines, 1u);
      EXPECT_LE(lines, c.at_most);
    }
  }
}

// The lines of a Nordelle token's calls in one 5 s window: what it repeats is written once, the
// rest counted, and never hides the first line of something else it does: each failing method's
// first failure, and the first change of each kind to what the user stored, leave their lines.
// Each case sends its calls one after the other on one connection, then the service stops and its
// log is read.
TEST_F(Service, AClientTokensRepeatsHideNoneOfItsChanges) {
  const std::string failing = R"("method":"focus.get","params":{"id":"nobody-has-this-profile"})";
  struct Case {
    const char* name;
    std::vector<std::string> requests;  // the members after the id, in order
    std::size_t failed_lines;           // "IPC method failed"
    std::size_t channel_lines;          // "firmware channel updated"
    bool profiles_unwritable = false;   // a folder where the focus profiles are saved
  };
  std::vector<Case> cases;
  {
    Case flood_then_change{"25 failing calls, then a change of the channel", {}, 1, 1};
    flood_then_change.requests.assign(25, failing);
    flood_then_change.requests.push_back(channel_set("beta"));
    cases.push_back(std::move(flood_then_change));
    // The first is written; the others are counted with the next one, a window later.
    Case changes{"26 changes of the channel", {}, 0, 1};
    for (int i = 0; i < 26; ++i) changes.requests.push_back(channel_set(i % 2 ? "release" : "beta"));
    cases.push_back(std::move(changes));
    // The first stores the channel; the others find it as asked: the first of them is written.
    Case repeats{"26 sets of one channel", {}, 0, 2};
    repeats.requests.assign(26, channel_set("beta"));
    cases.push_back(std::move(repeats));
    cases.push_back(
        {"three methods failing",
         {failing, R"("method":"firmware.channel.set","params":{"device_id":"korrin:NOBODY","channel":"beta"})",
          R"("method":"timer.start","params":{"device_id":"korrin:KO-DEV-0001"})", failing},
         3,
         0});
    cases.push_back(
        {"a failing call, then a focus.update whose save fails",
         {failing,
          R"("method":"focus.update","params":{"id":"default-quick-sprint","profile":{"id":)"
          R"("default-quick-sprint","name":"Quick Sprint again","schema_version":2,"effects":{"dnd":"toggle"}}})"},
         2,
         0,
         true});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHome home("repeats");
    home.set("SCRIVANTA_FAKE_DEVICE", "1");
    auto service = start(home);
    ASSERT_TRUE(home.logged("\"message\":\"IPC listeners up\""));
    const Listeners ws = listeners_of(home);
    RpcClient owner(home.socket());
    ASSERT_TRUE(owner.handshake());
    ASSERT_TRUE(eventually([&] {
      return owner.call("firmware.channel.get", R"({"device_id":"korrin:KO-DEV-0001"})")["result"].is_object();
    }));
    const json::Value issued = owner.call("system.clientTokens.issue", R"(["nordelle","Writer"])");
    ASSERT_TRUE(issued["result"]["token"].as_string()) << json::to_text(issued);
    if (c.profiles_unwritable) {
      ASSERT_TRUE(owner.call("focus.get", R"({"id":"default-quick-sprint"})")["result"].is_object());
      const fs::path document = home.config() / "focus-profiles.json";
      fs::remove(document);
      fs::create_directory(document);
    }
    std::this_thread::sleep_for(500ms);  // the lines of the start and of the owner's calls written
    const std::size_t before = home.log_text().size();
    WsConnection writer(ws.ws_port, *issued["result"]["token"].as_string());
    ASSERT_TRUE(writer.upgraded());
    ASSERT_TRUE(writer.send(R"({"jsonrpc":"2.0","id":0,"method":"system.handshake",)"
                            R"("params":{"client_version":"1.0.1","client_kind":"nordelle"}})"));
    const std::optional<std::string> shaken = writer.next(30s);
    ASSERT_TRUE(shaken && parse(*shaken)["result"].is_object()) << shaken.value_or("<closed>");
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      ASSERT_TRUE(writer.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) + "," + c.requests[i] + "}"));
      const std::optional<std::string> answer = writer.next(30s);
      ASSERT_TRUE(answer) << i;
    }
    ASSERT_LT(std::chrono::steady_clock::now() - started, 4s) << "the calls took more than one window";
    const auto stopped = log_grown_until_stopped(*service, home, before);
    ASSERT_TRUE(stopped);
    const auto count = [&](std::string_view message) {
      std::size_t lines = 0;
      const std::string line = "\"message\":\"" + std::string(message) + "\"";
      for (std::size_t at = 0; (at = stopped->find(line, at)) != std::string::npos; ++at) ++lines;
      return lines;
    };
    EXPECT_EQ(count("IPC method failed"), c.failed_lines) << *stopped;
    EXPECT_EQ(count("firmware channel updated"), c.channel_lines) << *stopped;
    if (c.profiles_unwritable) {
      const std::size_t failed = stopped->find(R"("message":"IPC method failed","method":"focus.update")");
      ASSERT_NE(failed, std::string::npos) << *stopped;
      const std::string line = stopped->substr(failed, stopped->find('\n', failed) - failed);
      EXPECT_NE(line.find("focus-profiles.json"), std::string::npos) << line;
    }
  }
}

// ---- Large messages that a client leaves unfinished ----

// The head of one masked WebSocket text frame of a client carrying `size` bytes (the mask all
// zeros, so the payload goes as it is).
std::string ws_frame_head(std::size_t size) {
  std::string head = {'\x81', static_cast<char>(0x80 | 127)};
  for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((size >> shift) & 0xff);
  return head + std::string(4, '\0');
}

// A system.version request of nearly `bytes` whose params are `kind`: "zeros" (an array of
// zeros) or "text" (one long text).
std::string large_request(const std::string& kind, std::size_t bytes) {
  std::string text = R"({"jsonrpc":"2.0","id":1,"method":"system.version","params":[)";
  const std::size_t end = bytes - 2;
  if (kind == "zeros") {
    text.reserve(bytes);
    text += '0';
    while (text.size() + 2 <= end) text += ",0";
  } else {
    text += '"';
    text.append(end - text.size() - 1, 'a');
    text += '"';
  }
  return text + "]}";
}

// Sends `bytes` to every socket, each from where it stands in `sent`, all but the last
// `until_short_of`, without blocking, until all of that is sent or nothing more goes for
// `stalled`: how many sent all they had to.
int pump(const std::vector<int>& fds, std::vector<std::size_t>& sent, const std::string& bytes,
         std::size_t until_short_of, std::chrono::milliseconds stalled) {
  auto last_progress = std::chrono::steady_clock::now();
  for (;;) {
    int done = 0;
    bool progress = false;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      const std::size_t until = bytes.size() - until_short_of;
      if (sent[k] >= until) {
        ++done;
        continue;
      }
      const ssize_t n = ::send(fds[k], bytes.data() + sent[k], std::min<std::size_t>(until - sent[k], 1 << 20),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent[k] += static_cast<std::size_t>(n);
        progress = true;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        sent[k] = bytes.size();  // closed by the service: nothing more goes
      }
    }
    if (done == static_cast<int>(fds.size())) return done;
    const auto now = std::chrono::steady_clock::now();
    if (progress) last_progress = now;
    if (now - last_progress > stalled) return done;
    if (!progress) std::this_thread::sleep_for(5ms);
  }
}

// 64 connections of one client token each send all but the end of a request of nearly 16 MiB
// (an array of zeros, or one long text), and the owner calls meanwhile. The service reads only
// the token's share of such messages at once: the rest wait in their sockets, unread, so only a
// few connections get all of theirs taken, and the owner's system.version (a small call) and
// its own large request are still answered. Once the ends come, every request is read in its
// turn: the text is answered, while the array, whose tree would cost twenty times its text, is
// refused as it is read.
TEST_F(Service, LargeMessagesOfOneClientTokenAreReadAShareAtATime) {
  constexpr int kConnections = 64;
  constexpr std::size_t kBytes = (std::size_t{16} << 20) - 64;
  // The token's share of the read budget holds four messages of the largest size.
  constexpr int kReadAtOnce = 4;
  struct Case {
    std::string params;
    std::string answer;  // of each request, once whole
  };
  const std::vector<Case> cases = {
      {"zeros", "invalid JSON: message too large to read: its values would take more than "},
      {"text", "1.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    ServiceHome home("largereads");
    auto [service, ws, token] = with_a_client_token(home, start(home));
    const std::string request = large_request(c.params, kBytes);
    const std::string frame = ws_frame_head(request.size()) + request;
    std::vector<int> fds;
    for (int k = 0; k < kConnections; ++k) {
      fds.push_back(ws_connect(ws, token));
      const int small = 256 << 10;  // so that what waits unread is mostly in the service, if anywhere
      ::setsockopt(fds.back(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      timeval limit{120, 0};
      ::setsockopt(fds.back(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    std::vector<std::size_t> sent(fds.size(), 0);
    const int taken = pump(fds, sent, frame, 16, 3s);
    std::printf("%s: %d of %d connections had all but the end of their message taken\n", c.params.c_str(), taken,
                kConnections);
    EXPECT_LE(taken, kReadAtOnce) << "the service reads more of one token's unfinished messages than its share";

    const auto started = std::chrono::steady_clock::now();
    UdsConnection owner(home.socket());
    ASSERT_TRUE(owner.send(rpc_request(1, "system.version")));
    const std::optional<std::string> versioned = owner.next(20s);
    const auto version_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(versioned) << "the owner's call waits behind the token's messages";
    EXPECT_NE(versioned->find("\"daemon_version\":\"1.0.1\""), std::string::npos) << *versioned;
    ASSERT_TRUE(owner.send(large_request("text", kBytes)));
    const std::optional<std::string> large = owner.next(60s);
    ASSERT_TRUE(large) << "the owner's large request waits behind the token's messages";
    EXPECT_NE(large->find("\"daemon_version\":\"1.0.1\""), std::string::npos) << large->substr(0, 300);
    std::printf("%s: the owner's system.version answered after %lld ms\n", c.params.c_str(),
                static_cast<long long>(version_ms));

    // The ends: every message is read in its turn and answered.
    EXPECT_EQ(pump(fds, sent, frame, 0, 60s), kConnections);
    int answered = 0;
    for (int fd : fds) {
      const std::optional<std::string> message = ws_next_message(fd);
      if (!message) continue;
      const json::Value answer = parse(*message);
      const std::string* version = answer["result"]["daemon_version"].as_string();
      const std::string* error = answer["error"]["message"].as_string();
      const std::string got = version ? *version : error ? *error : *message;
      EXPECT_TRUE(got.starts_with(c.answer)) << got.substr(0, 300);
      if (error) {
        EXPECT_EQ(answer["error"]["code"].as_i64(), -32700);
        EXPECT_TRUE(answer["id"].is_null());
      }
      ++answered;
    }
    EXPECT_EQ(answered, kConnections);
    for (int fd : fds) ::close(fd);
    ASSERT_TRUE(service->running()) << service->err();
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait().exit_code, 0);
  }
}

// A message of the owner's whose params are many short texts reads at any number of them: a
// client that sends fewer values after more went through is answered as well. Each request is
// answered on the Unix socket, the smaller ones after and before the larger ones alike.
TEST_F(Service, RequestsOfManyShortTextsReadWhateverTheirNumber) {
  ServiceHome home("manytexts");
  auto service = start(home);
  UdsConnection owner(home.socket());
  const auto request = [](int texts) {
    std::string text = R"({"jsonrpc":"2.0","id":)" + std::to_string(texts) + R"(,"method":"system.version","params":[)";
    for (int k = 0; k < texts; ++k) text += k > 0 ? R"(,"abcdefg")" : R"("abcdefg")";
    return text + "]}";
  };
  for (int texts : {16384, 9827, 9900, 20000, 9827, 32769, 16385}) {
    SCOPED_TRACE(texts);
    ASSERT_TRUE(owner.send(request(texts)));
    const std::optional<std::string> message = owner.next(20s);
    ASSERT_TRUE(message);
    const json::Value answer = parse(*message);
    EXPECT_EQ(answer["id"].as_i64(), texts);
    const std::string* version = answer["result"]["daemon_version"].as_string();
    EXPECT_TRUE(version && *version == "1.0.1") << message->substr(0, 300);
  }
  ASSERT_TRUE(service->running()) << service->err();
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0);
}

// Random JSON texts of nested arrays and objects whose keys repeat often (a few short names),
// with strings and numbers long enough to live in buffers of their own: each a mix a client's
// writer could make, seeded so that a failure names the text that caused it.
std::string nested_text_with_repeats(std::mt19937& random, std::size_t bytes) {
  const auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  static constexpr const char* kKeys[] = {"k", "list", "id", "a", "name_of_a_key_longer_than_inline"};
  std::string text;
  std::vector<bool> open;  // true: an object
  std::vector<int> counts;
  const auto scalar = [&] {
    switch (pick(5)) {
      case 0:
        text += '"' + std::string(static_cast<std::size_t>(pick(40)), static_cast<char>('a' + pick(26))) + '"';
        break;
      case 1: text += std::to_string(random()) + std::to_string(random()) + std::to_string(random()); break;
      case 2: text += std::to_string(pick(1000)); break;
      case 3: text += pick(2) ? "true" : "null"; break;
      default: text += R"("with \"escapes\" and a tail of some length")"; break;
    }
  };
  const auto next_entry = [&] {
    if (counts.back()++ > 0) text += ',';
    if (open.back()) text += '"' + std::string(kKeys[pick(5)]) + "\":";
  };
  text += '[';
  open.push_back(false);
  counts.push_back(0);
  while (!open.empty()) {
    const bool room = text.size() < bytes;
    const int what = room ? pick(10) : 9;
    if (what < 3 && open.size() < 60) {
      next_entry();
      open.push_back(what == 0);
      counts.push_back(0);
      text += what == 0 ? '{' : '[';
    } else if (what < 8 && room) {
      next_entry();
      scalar();
    } else {
      text += open.back() ? '}' : ']';
      open.pop_back();
      counts.pop_back();
    }
  }
  return text;
}

// Messages whose params repeat a key, the first time with a value that keeps its text in a buffer
// of its own, in a document of more than a few dozen arrays and objects: the shapes below, and a
// few hundred seeded random texts. Each, from the owner on the Unix socket and from a client token
// on the WebSocket, is answered, and the service lives on through all of them.
TEST_F(Service, MessagesThatRepeatAKeyAreAnsweredOnBothRoads) {
  const std::string letters(30, 'x');
  std::vector<std::pair<std::string, std::string>> params;  // name, params text
  params.emplace_back("63 nested arrays around the repeated key",
                      std::string(63, '[') + R"({"k":")" + letters + R"(","k":1})" + std::string(63, ']'));
  {
    std::string list;
    for (int k = 0; k < 63; ++k) list += k ? R"(,{"a":0})" : R"({"a":0})";
    params.emplace_back("63 objects beside the repeated key",
                        R"({"k":")" + letters + R"(","k":1,"list":[)" + list + "]}");
  }
  {
    std::string before;
    for (int k = 0; k < 63; ++k) before += "[0],";
    params.emplace_back("63 arrays before the repeated key", "[" + before + R"({"k":")" + letters + R"(","k":1}])");
  }
  std::mt19937 random(20270103);
  for (int k = 0; k < 300; ++k) {
    params.emplace_back("random text " + std::to_string(k), nested_text_with_repeats(random, 64 + random() % 24000));
  }

  ServiceHome home("repeats");
  auto [service, ws, token] = with_a_client_token(home, start(home));
  UdsConnection owner(home.socket());
  WsConnection client(ws.ws_port, token);
  ASSERT_TRUE(client.upgraded()) << client.answer_head();
  long long id = 0;
  for (const auto& [name, text] : params) {
    SCOPED_TRACE(name + ": " + text.substr(0, 200));
    for (const bool uds : {true, false}) {
      const std::string request = rpc_request(++id, "system.version", text);
      ASSERT_TRUE(uds ? owner.send(request) : client.send(request));
      const std::optional<std::string> message = uds ? owner.next(20s) : client.next(20s);
      ASSERT_TRUE(message) << (uds ? "the Unix socket" : "the WebSocket") << "\n" << service->err();
      const json::Value answer = parse(*message);
      EXPECT_EQ(answer["id"].as_i64(), id);
      const std::string* version = answer["result"]["daemon_version"].as_string();
      EXPECT_TRUE(version && *version == "1.0.1") << message->substr(0, 300);
    }
  }
  ASSERT_TRUE(service->running()) << service->err();
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0);
}

// A client's WebSocket message comes whole to its request, sent in one frame or in several (each
// a part of it): a text its id carries comes back exactly, from a message within the
// connection's allowance to one past it by far, its frames under the allowance or over, and
// small messages after large ones on the same connection.
TEST_F(Service, LargeWebSocketMessagesAreReadWholeInOneFrameOrSeveral) {
  struct Case {
    const char* name;
    std::size_t id_bytes;
    std::size_t frame_bytes;  // of each frame but the last
  };
  const std::vector<Case> cases = {
      {"1 KB in one frame", 1 << 10, 0},
      {"100 KB in one frame", 100 << 10, 0},
      {"1 MiB in one frame", 1 << 20, 0},
      {"1 KB after a large message", 1 << 10, 0},
      {"50 KB in frames of 10 KB", 50 << 10, 10 << 10},
      {"300 KB in frames of 100 KB", 300 << 10, 100 << 10},
      {"200 KB in frames of 40 KB", 200 << 10, 40 << 10},
      {"3 MiB in frames of 1 MiB", 3 << 20, 1 << 20},
      {"60 KB in one frame", 60 << 10, 0},
  };
  ServiceHome home("wholemessages");
  auto [service, ws, token] = with_a_client_token(home, start(home));
  const int fd = ws_connect(ws, token);
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id(c.id_bytes, 'i');
    for (std::size_t k = 0; k < id.size(); k += 4099) id[k] = static_cast<char>('a' + k % 26);
    const std::string message = R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"system.version"})";
    const std::size_t each = c.frame_bytes ? c.frame_bytes : message.size();
    std::string frames;
    for (std::size_t at = 0; at < message.size(); at += each) {
      // Text first, then continuations; the last ends the message. The length in as few bytes
      // as it fits, as a client must send it.
      const std::size_t size = std::min(each, message.size() - at);
      std::string head = {static_cast<char>((at + size == message.size() ? 0x80 : 0) | (at == 0 ? 0x1 : 0x0))};
      if (size < 126) {
        head += static_cast<char>(0x80 | size);
      } else if (size < 65536) {
        head += {static_cast<char>(0x80 | 126), static_cast<char>(size >> 8), static_cast<char>(size & 0xff)};
      } else {
        head += ws_frame_head(size).substr(1, 9);
      }
      frames += head + std::string(4, '\0') + message.substr(at, size);
    }
    send_text(fd, frames);
    const std::optional<std::string> answer = ws_next_message(fd);
    ASSERT_TRUE(answer);
    const json::Value parsed = parse(*answer);
    const std::string* echoed = parsed["id"].as_string();
    ASSERT_TRUE(echoed) << answer->substr(0, 300);
    EXPECT_TRUE(*echoed == id) << "the id came back " << echoed->size() << " bytes long";
    EXPECT_EQ(*parsed["result"]["daemon_version"].as_string(), "1.0.1");
  }
  ::close(fd);
  ASSERT_TRUE(service->running()) << service->err();
}

// Several client tokens' large messages are read a few at a time, however many cores the
// service has: each reading runs on a loop the owner's connections share, and the tree of an
// array of zeros may cost its tree budget (eight times its text) before it is refused. Three
// plugin tokens each have four connections send all but the end of such an array of nearly
// 16 MiB (together what the client tokens' part of the read budget holds), then all the ends at
// once: the service's peak resident memory stays below its texts and the trees of no more than
// the client tokens' turns (and one more for what an ending reading leaves), and every message
// is refused as it is read.
TEST_F(Service, LargeMessagesOfSeveralClientTokensAreReadAFewAtATime) {
  constexpr int kTokens = 3;
  constexpr int kEach = 4;  // a token's share of the read budget holds four messages of the largest size
  constexpr std::size_t kBytes = (std::size_t{16} << 20) - 64;
  constexpr std::uint64_t kTreeKb = 8 * (kBytes >> 10);
  constexpr std::uint64_t kTextsKb = kTokens * kEach * (kBytes >> 10);
  ServiceHome home("largereads");
  auto [service, ws, first] = with_a_client_token(home, start(home));
  std::vector<std::string> tokens = {first};
  while (tokens.size() < kTokens) tokens.push_back(issue_client_token(home));
  const std::string request = large_request("zeros", kBytes);
  const std::string frame = ws_frame_head(request.size()) + request;
  const std::uint64_t idle_kb = status_kb(service->pid(), "VmRSS");
  std::vector<int> fds;
  for (const std::string& token : tokens) {
    for (int k = 0; k < kEach; ++k) {
      fds.push_back(ws_connect(ws, token));
      timeval limit{120, 0};
      ::setsockopt(fds.back(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
  }
  std::vector<std::size_t> sent(fds.size(), 0);
  EXPECT_EQ(pump(fds, sent, frame, 16, 10s), kTokens * kEach);
  EXPECT_EQ(pump(fds, sent, frame, 0, 60s), kTokens * kEach);
  int refused = 0;
  for (int fd : fds) {
    const std::optional<std::string> message = ws_next_message(fd);
    if (!message) continue;
    const json::Value answer = parse(*message);
    const std::string* error = answer["error"]["message"].as_string();
    EXPECT_TRUE(error && error->starts_with("invalid JSON: message too large to read")) << message->substr(0, 300);
    ++refused;
  }
  EXPECT_EQ(refused, kTokens * kEach);
  const std::uint64_t peak_kb = status_kb(service->pid(), "VmHWM");
  const std::uint64_t bound_kb =
      idle_kb + kTextsKb + (scrivanta::ipc_server::transport::kClientTokensReadingTurns + 1) * kTreeKb;
  std::printf("%d tokens x %d connections of nearly 16 MiB of zeros: idle %llu kB, peak %llu kB (bound %llu kB)\n",
              kTokens, kEach, static_cast<unsigned long long>(idle_kb), static_cast<unsigned long long>(peak_kb),
              static_cast<unsigned long long>(bound_kb));
  EXPECT_LT(peak_kb, bound_kb) << "the client tokens' large messages are read more than a few at a time";
  for (int fd : fds) ::close(fd);
  const json::Value version = RpcClient(home.socket()).call("system.version");
  EXPECT_EQ(*version["result"]["daemon_version"].as_string(), "1.0.1");
  ASSERT_TRUE(service->running()) << service->err();
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0);
}

// A large message a client never finishes gives its memory back once its connection has gone,
// as one that is read does: connections that announce a message of nearly 16 MiB, send all but
// its last 64 bytes and close leave the service within a few MiB of its memory before them,
// shortly after, whether they are a plugin token's on the WebSocket or the owner's on the Unix
// socket (each side reads as many of them at once as its share of the read budget holds).
TEST_F(Service, LargeMessagesLeftUnfinishedGiveTheirMemoryBack) {
  constexpr std::size_t kBytes = (std::size_t{16} << 20) - 64;
  constexpr std::uint64_t kFewMibKb = 8 << 10;
  struct Case {
    const char* name;
    bool websocket;  // a plugin token's WebSocket connections; else the owner's on the Unix socket
    int connections;
    std::uint64_t held_at_least_kb;  // what the service has taken of them before they close
  };
  const std::vector<Case> cases = {
      {"a plugin token's WebSocket connections", true, 64, 3 * (kBytes >> 10)},
      {"the owner's Unix-socket connections", false, 16, 6 * (kBytes >> 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHome home("unfinished");
    auto [service, ws, token] = with_a_client_token(home, start(home));
    const std::string request = large_request("text", kBytes);
    // Everything but the last 64 bytes goes.
    const std::string frame = c.websocket ? ws_frame_head(request.size()) + request
                                          : "Content-Length: " + std::to_string(request.size()) + "\r\n\r\n" + request;
    const json::Value warm = RpcClient(home.socket()).call("system.version");
    ASSERT_EQ(*warm["result"]["daemon_version"].as_string(), "1.0.1");
    const std::uint64_t idle_kb = status_kb(service->pid(), "VmRSS");
    std::vector<int> fds;
    std::vector<std::unique_ptr<UdsConnection>> owners;
    for (int k = 0; k < c.connections; ++k) {
      if (c.websocket) {
        fds.push_back(ws_connect(ws, token));
      } else {
        owners.push_back(std::make_unique<UdsConnection>(home.socket()));
        fds.push_back(owners.back()->fd());
      }
    }
    std::vector<std::size_t> sent(fds.size(), 0);
    pump(fds, sent, frame, 64, 3s);
    const std::uint64_t held_kb = status_kb(service->pid(), "VmRSS");
    EXPECT_GE(held_kb, idle_kb + c.held_at_least_kb) << "the service read too little of the messages for the case";
    if (c.websocket) {
      for (int fd : fds) ::close(fd);
    }
    for (auto& owner : owners) owner->close();
    std::uint64_t after_kb = held_kb;
    for (int wait = 0; wait < 30 && after_kb > idle_kb + kFewMibKb; ++wait) {
      std::this_thread::sleep_for(100ms);
      after_kb = status_kb(service->pid(), "VmRSS");
    }
    std::printf("%s: %d connections left unfinished: idle %llu kB, %llu kB while held, %llu kB after they closed\n",
                c.name, c.connections, static_cast<unsigned long long>(idle_kb),
                static_cast<unsigned long long>(held_kb), static_cast<unsigned long long>(after_kb));
    EXPECT_LE(after_kb, idle_kb + kFewMibKb) << "the unfinished messages' memory stays with the service";
    const json::Value version = RpcClient(home.socket()).call("system.version");
    EXPECT_EQ(*version["result"]["daemon_version"].as_string(), "1.0.1");
    ASSERT_TRUE(service->running()) << service->err();
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait().exit_code, 0);
  }
}

// A client token's large requests keep their part of the token's read share until they have
// been answered, not only while they are read: a request's tree lives as long as its handler. Five
// connections of one token each send a large sign-in methods call, which waits on a cloud that
// does not answer, and then a system.version. Four are read and their system.version answered;
// the fifth's large message waits unread, and what it sent after it with it, until one of the
// four connections goes and its request with it. Once the cloud fails, every call left is answered.
TEST_F(Service, LargeRequestsThatWaitKeepTheirTokensReadShareUntilAnswered) {
  std::string why;
  auto stub = CloudStub::start(&why);
  ASSERT_TRUE(stub) << why;
  ASSERT_TRUE(stub->script("GET", "/api/v1/system/capabilities", held_answers("cloud", 8)));
  ServiceHome home("heldreads");
  home.set("SCRIVANTA_PARCELON_API_BASE", stub->http_base());
  auto [service, ws, token] = with_a_client_token(home, start(home));
  // The token's share holds four messages of the largest size.
  constexpr int kReadAtOnce = 4;
  const std::string large = R"({"jsonrpc":"2.0","id":1,"method":"parcelon.auth.signIn.methods","params":[")" +
                            std::string(std::size_t{200} << 10, 'a') + "\"]}";
  const std::string frames = ws_frame_head(large.size()) + large + ws_text_frame(rpc_request(2, "system.version"));
  std::vector<int> fds;
  for (int k = 0; k <= kReadAtOnce; ++k) {
    fds.push_back(ws_connect(ws, token));
    send_text(fds.back(), frames);
  }
  ASSERT_TRUE(stub->wait_held("cloud"));
  // The connections whose next message came within `within` (until `enough` of them have), each
  // message's id beside it. The calls' own time limit is 30 s: every wait here ends well before.
  const auto answered_within = [&](const std::vector<int>& watched, std::chrono::milliseconds within,
                                   std::size_t enough) {
    std::map<int, std::optional<std::int64_t>> ids;
    const auto until = std::chrono::steady_clock::now() + within;
    while (ids.size() < enough) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      std::vector<pollfd> polled;
      for (int fd : watched) {
        if (!ids.contains(fd)) polled.push_back({fd, POLLIN, 0});
      }
      if (::poll(polled.data(), polled.size(), static_cast<int>(left.count())) <= 0) continue;
      for (const pollfd& p : polled) {
        if (!(p.revents & (POLLIN | POLLHUP))) continue;
        const std::optional<std::string> message = ws_next_message(p.fd);
        ids[p.fd] = message ? parse(*message)["id"].as_i64() : std::nullopt;
      }
    }
    return ids;
  };
  // Four system.version answers come; the fifth does not while the four requests wait.
  std::map<int, std::optional<std::int64_t>> first = answered_within(fds, 15s, kReadAtOnce);
  const std::vector<int> rest = [&] {
    std::vector<int> unanswered;
    for (int fd : fds) {
      if (!first.contains(fd)) unanswered.push_back(fd);
    }
    return unanswered;
  }();
  for (const auto& [fd, id] : first) EXPECT_EQ(id, std::optional<std::int64_t>(2));
  ASSERT_EQ(rest.size(), 1u) << "every connection's large request was read while the others' still held theirs";
  EXPECT_TRUE(answered_within(rest, 2s, 1).empty()) << "the fifth large request was read past the token's share";

  // One of the four goes, its request with it: the fifth is read.
  const int gone = first.begin()->first;
  ::close(gone);
  const std::map<int, std::optional<std::int64_t>> then = answered_within(rest, 10s, 1);
  ASSERT_EQ(then.size(), 1u) << service->err();
  EXPECT_EQ(then.begin()->second, std::optional<std::int64_t>(2));

  // The cloud fails: the large calls left are answered.
  ASSERT_TRUE(stub->release("cloud"));
  std::vector<int> left;
  for (int fd : fds) {
    if (fd != gone) left.push_back(fd);
  }
  const std::map<int, std::optional<std::int64_t>> last = answered_within(left, 20s, left.size());
  EXPECT_EQ(last.size(), left.size());
  for (const auto& [fd, id] : last) EXPECT_EQ(id, std::optional<std::int64_t>(1));
  for (int fd : left) ::close(fd);
  ASSERT_TRUE(service->running()) << service->err();
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait().exit_code, 0);
}

// The owner's large messages never wait for a client token's: a large message is read into its
// request in a turn held only while it is read, and the owner has turns of its own. Four
// connections of a plugin token each hold a large message of theirs in the service: a
// system.version whose 4 MB id the answer echoes, the answer never read, so that its write waits
// for the client until the write limit (30 s); or a system.version of 100 KB after 32 calls that
// wait on a cloud that does not answer (the connection's limit of calls running, for up to 30 s).
// Meanwhile the owner's calls of 100 KB are answered at once, on the Unix socket as on the
// desktop application's WebSocket with the discovery token; the bound below is far under the 30 s
// the plugins' messages wait.
TEST_F(Service, TheOwnersLargeCallsDoNotWaitForAClientTokensLargeMessages) {
  constexpr int kPlugins = 4;
  std::string why;
  auto stub = CloudStub::start(&why);
  ASSERT_TRUE(stub) << why;
  ASSERT_TRUE(stub->script("GET", "/api/v1/system/capabilities", held_answers("cloud", kPlugins * 32)));
  const std::string id(std::size_t{4} << 20, 'i');
  const std::string unread = R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"system.version"})";
  const std::string behind_calls = [] {
    std::string frames;
    for (int k = 0; k < 32; ++k) frames += ws_text_frame(rpc_request(10 + k, "parcelon.auth.signIn.methods"));
    const std::string large = large_request("text", std::size_t{100} << 10);
    return frames + ws_frame_head(large.size()) + large;
  }();
  struct Held {
    const char* name;
    std::string frames;  // each plugin connection sends these
    bool answered;       // their large message is answered (or waits behind calls running)
  };
  const std::vector<Held> cases = {
      {"an answer that waits for the client", ws_frame_head(unread.size()) + unread, true},
      {"a message behind the connection's calls running", behind_calls, false},
  };
  for (const Held& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHome home("ownerturns");
    home.set("SCRIVANTA_PARCELON_API_BASE", stub->http_base());
    auto [service, ws, token] = with_a_client_token(home, start(home));
    std::vector<int> plugins;
    for (int k = 0; k < kPlugins; ++k) {
      plugins.push_back(ws_connect(ws, token));
      const int small = 4096;  // an answer stays in the service, its write waiting
      ::setsockopt(plugins.back(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      send_text(plugins.back(), c.frames);
    }
    // A large request has been read and answered once its answer's first bytes come back: all of
    // them soon (a few seconds at most; the owner's calls come then in any case). Calls that wait
    // have all reached the cloud once it holds them, and the large messages behind them are in.
    std::set<int> answering;
    if (c.answered) {
      for (const auto until = std::chrono::steady_clock::now() + 5s;
           answering.size() < plugins.size() && std::chrono::steady_clock::now() < until;) {
        std::vector<pollfd> polled;
        for (int fd : plugins) {
          if (!answering.contains(fd)) polled.push_back({fd, POLLIN, 0});
        }
        if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
        for (const pollfd& p : polled) {
          if (p.revents & POLLIN) answering.insert(p.fd);
        }
      }
    } else {
      ASSERT_TRUE(stub->wait_held("cloud"));
      for (int fd : plugins) EXPECT_TRUE(sent_bytes_taken(fd));
      std::this_thread::sleep_for(200ms);
    }

    const std::string owners = large_request("text", std::size_t{100} << 10);
    struct Road {
      const char* name;
      std::function<std::optional<std::string>(std::chrono::milliseconds)> call;
    };
    UdsConnection socket_owner(home.socket());
    const int application = ws_connect(ws, ws.token);
    const std::vector<Road> roads = {
        {"the Unix socket",
         [&](std::chrono::milliseconds within) -> std::optional<std::string> {
           if (!socket_owner.send(owners)) return std::nullopt;
           return socket_owner.next(within);
         }},
        {"the discovery token's WebSocket",
         [&](std::chrono::milliseconds within) -> std::optional<std::string> {
           send_text(application, ws_frame_head(owners.size()) + owners);
           pollfd answered{application, POLLIN, 0};
           if (::poll(&answered, 1, static_cast<int>(within.count())) != 1) return std::nullopt;
           return ws_next_message(application);
         }},
    };
    for (const Road& road : roads) {
      for (int round = 0; round < 3; ++round) {
        const std::optional<std::string> answer = road.call(5s);
        ASSERT_TRUE(answer) << "the owner's large call on " << road.name << " waits behind the plugins' messages";
        EXPECT_NE(answer->find("\"daemon_version\":\"1.0.1\""), std::string::npos)
            << road.name << ": " << answer->substr(0, 300);
      }
    }

    if (c.answered) {
      EXPECT_EQ(answering.size(), plugins.size()) << "the plugins' requests were not all answered";
    }
    for (int fd : plugins) ::close(fd);
    ::close(application);
    if (!c.answered) {
      EXPECT_TRUE(stub->release("cloud"));
    }
    ASSERT_TRUE(service->running()) << service->err();
    service->signal(SIGTERM);
    EXPECT_EQ(service->wait().exit_code, 0);
  }
}

// The threads of `pid` waiting in epoll: the service's event loops once they are idle (its other
// threads wait on locks or in poll).
std::size_t threads_waiting_in_epoll(pid_t pid) {
  std::size_t waiting = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::ifstream wchan(task.path() / "wchan");
    std::string where;
    std::getline(wchan, where);
    if (where == "do_epoll_wait") ++waiting;
  }
  return waiting;
}

// The service runs one event loop per core it may run on (under taskset or a cgroup's cpuset,
// fewer than the machine has), and at least two: however many connections it serves.
TEST_F(Service, RunsAnEventLoopForEachCoreItMayRunOn) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> mine;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) mine.push_back(cpu);
  }
  struct Case {
    std::size_t cores;
    std::size_t loops;
  };
  for (const Case c : {Case{1, 2}, Case{3, 3}}) {
    SCOPED_TRACE(c.cores);
    if (mine.size() < c.cores) continue;  // a machine with fewer
    std::string cores;
    for (std::size_t k = 0; k < c.cores; ++k) cores += (k ? "," : "") + std::to_string(mine[k]);
    ServiceHome home("loops");
    ServiceProcess service(home, {"/usr/bin/taskset", "-c", cores}, {}, "svc");
    ASSERT_TRUE(service.wait_until_up()) << service.err();
    // Connections enough to start every loop the machine's count would have made: each new one
    // is handed to the next loop in turn.
    std::vector<std::unique_ptr<RpcClient>> clients;
    for (unsigned k = 0; k < 2 * std::max(4u, std::thread::hardware_concurrency()); ++k) {
      clients.push_back(std::make_unique<RpcClient>(home.socket()));
      const json::Value version = clients.back()->call("system.version");
      ASSERT_EQ(*version["result"]["daemon_version"].as_string(), "1.0.1");
    }
    std::size_t waiting = 0;
    EXPECT_TRUE(eventually([&] { return (waiting = threads_waiting_in_epoll(service.pid())) == c.loops; }, 10s))
        << waiting << " event loops on " << c.cores << " cores";
    clients.clear();
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait().exit_code, 0);
  }
}

}  // namespace
