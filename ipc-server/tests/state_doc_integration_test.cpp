// The state documents, toasts, lifecycle preparation and the diagnostics tail through a real
// server on a temporary Unix socket and a loopback WebSocket.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "scrivanta/ipc_server/diagnostics.hpp"
#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/ipc_server/lifecycle.hpp"
#include "scrivanta/ipc_server/state_doc.hpp"
#include "scrivanta/ipc_server/toast.hpp"
#include "scrivanta/ipc_server/transport.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "subscription_server.hpp"

namespace scrivanta::ipc_server {
namespace {

namespace fs = std::filesystem;
namespace json = protocol::json;
using ::testing::HasSubstr;

const std::string kDiscovery(::scrivanta::testing::kDiscoveryToken);

class Coordinator final : public lifecycle::UpdateCoordinator {
 public:
  boost::asio::awaitable<std::uint64_t> count_active_and_close_if_idle() override {
    auto guard = co_await mutex_.lock();
    accepting = active != 0;
    co_return active.load();
  }
  boost::asio::awaitable<void> reopen() override {
    auto guard = co_await mutex_.lock();
    accepting = true;
  }
  std::atomic<std::uint64_t> active{0};
  std::atomic<bool> accepting{true};

 private:
  runtime::AsyncMutex mutex_;
};

class Server {
 public:
  Server()
      : harness_([this](dispatcher::MethodRouter& router, runtime::Runtime&) {
          fs::create_directories(logs);
          docs = state_doc::register_startup_documents(router);
          dispatcher::register_toast(dispatcher::ToastContext{bus}, router);
          auto [tx, rx] = runtime::make_queue<lifecycle::StopRequest>(1);
          stop_requests = std::make_unique<runtime::Receiver<lifecycle::StopRequest>>(std::move(rx));
          dispatcher::register_lifecycle(router, {firmware, tx, hub});
          diagnostics::LogTailOptions options;
          options.paths = platform::PathRedactionContext::for_home("/home/alice");
          dispatcher::register_diagnostics(
              router, std::make_shared<const diagnostics::LogFileSource>(diagnostics::LogFileSource{logs}),
              std::move(options));
        }) {}

  const fs::path& socket_path() const { return harness_.socket_path(); }
  std::string ws_url(std::string_view token) const { return harness_.ws_url(token); }
  client_tokens::ClientTokenStore& tokens() { return harness_.client_tokens(); }

  ::scrivanta::testing::TempDir folder;
  fs::path logs = folder.path() / "logs";
  state_doc::StartupDocuments docs;
  event_bus::EventBus bus = event_bus::EventBus::create();
  std::shared_ptr<Coordinator> firmware = std::make_shared<Coordinator>();
  std::shared_ptr<Coordinator> hub = std::make_shared<Coordinator>();
  std::unique_ptr<runtime::Receiver<lifecycle::StopRequest>> stop_requests;

 private:
  ::scrivanta::testing::ServerHarness harness_;
};

using testing::UdsClient;

void handshake(UdsClient& client, std::string_view kind) {
  EXPECT_THAT(
      client.call(99, "system.handshake", fmt::format(R"({{"client_version":"1.0.1","client_kind":"{}"}})", kind)),
      HasSubstr("session_token"));
}

std::string subscription_of(const std::string& answer) {
  auto parsed = json::from_text<json::Value>(answer);
  const auto* id = (*parsed)["result"]["subscription_id"].as_string();
  return id ? *id : std::string();
}

TEST(ServerState, ToastReachesASubscriberAsItsNotification) {
  Server server;
  UdsClient follower(server.socket_path());
  handshake(follower, "plugin");
  const std::string id = subscription_of(follower.call(1, "system.toast.subscribe"));
  ASSERT_THAT(id, ::testing::StartsWith("toast-"));
  UdsClient sender(server.socket_path());
  handshake(sender, "plexoctl");
  EXPECT_EQ(sender.call(2, "system.toast.show", R"({"title":"Firmware installed","severity":"warning"})"),
            R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})");
  EXPECT_EQ(
      follower.receive(),
      R"({"jsonrpc":"2.0","method":"system.toast.event","params":{"severity":"warning","title":"Firmware installed"},"subscription":")" +
          id + R"("})");
  // A plugin may follow but not show.
  EXPECT_THAT(follower.call(3, "system.toast.show", R"({"title":"x"})"), HasSubstr("-32004"));
}

TEST(ServerState, StateDocumentGetAndSubscribe) {
  Server server;
  UdsClient client(server.socket_path());
  EXPECT_EQ(client.call(1, "devices.outdated.get", "[1]"),
            R"({"jsonrpc":"2.0","id":1,"result":{"value":{"units":[]},"version":1}})");
  client.send(2, "devices.outdated.subscribe");
  // The answer and the first snapshot come in either order.
  std::vector<std::string> frames = {client.receive(), client.receive()};
  if (frames[0].find(R"("id":2)") == std::string::npos) std::swap(frames[0], frames[1]);
  const std::string id = subscription_of(frames[0]);
  ASSERT_THAT(id, ::testing::StartsWith("devices.outdated.event-"));
  EXPECT_EQ(
      frames[1],
      R"({"jsonrpc":"2.0","method":"devices.outdated.event","params":{"value":{"units":[]},"version":1},"subscription":")" +
          id + R"("})");
  server.docs.outdated->publish({{state_doc::OutdatedUnit::sarnetor, state_doc::OutdatedUnit::ostrel}});
  EXPECT_EQ(
      client.receive(),
      R"({"jsonrpc":"2.0","method":"devices.outdated.event","params":{"value":{"units":["sarnetor","ostrel"]},"version":2},"subscription":")" +
          id + R"("})");
  EXPECT_EQ(client.call(3, "devices.outdated.unsubscribe", R"({"subscription_id":")" + id + "\"}"),
            R"({"jsonrpc":"2.0","id":3,"result":{"ok":true}})");
  EXPECT_THAT(client.call(4, "devices.usbAccess.get"), HasSubstr(R"("setup_command":"printf '%s\\n' 'SUBSYSTEM==)"));
}

// The same two roads over the WebSocket (Python's websockets as the client).
TEST(ServerState, ToastAndStateDocumentOverTheWebSocket) {
  Server server;
  auto ws_url = [&](std::string_view token) { return server.ws_url(token); };
  testing::WsClient follower(ws_url(kDiscovery));
  const std::string id = subscription_of(follower.call(1, "system.toast.subscribe"));
  ASSERT_THAT(id, ::testing::StartsWith("toast-"));
  testing::WsClient sender(ws_url(kDiscovery));
  EXPECT_THAT(sender.call(99, "system.handshake", R"({"client_version":"1.0.1","client_kind":"plexo-ui"})"),
              HasSubstr("session_token"));
  EXPECT_EQ(sender.call(2, "system.toast.show", R"({"title":"Keymap saved","body":"Layer 2","severity":"info"})"),
            R"({"jsonrpc":"2.0","id":2,"result":{"ok":true}})");
  EXPECT_EQ(
      follower.receive(),
      R"({"jsonrpc":"2.0","method":"system.toast.event","params":{"body":"Layer 2","severity":"info","title":"Keymap saved"},"subscription":")" +
          id + R"("})");
  // A plugin's client token: it may follow, not show.
  const auto issued = server.tokens().issue(protocol::ClientKind::plugin, "a plugin");
  ASSERT_TRUE(issued);
  testing::WsClient plugin(ws_url(issued->token));
  EXPECT_THAT(plugin.call(98, "system.handshake", R"({"client_version":"1.0.1","client_kind":"plugin"})"),
              HasSubstr("session_token"));
  EXPECT_THAT(plugin.call(3, "system.toast.show", R"({"title":"x"})"), HasSubstr("-32004"));

  testing::WsClient client(ws_url(kDiscovery));
  EXPECT_EQ(client.call(4, "devices.outdated.get", "[1]"),
            R"({"jsonrpc":"2.0","id":4,"result":{"value":{"units":[]},"version":1}})");
  client.send(5, "devices.outdated.subscribe");
  std::vector<std::string> frames = {client.receive(), client.receive()};
  if (frames[0].find(R"("id":5)") == std::string::npos) std::swap(frames[0], frames[1]);
  const std::string doc_id = subscription_of(frames[0]);
  ASSERT_THAT(doc_id, ::testing::StartsWith("devices.outdated.event-"));
  EXPECT_EQ(
      frames[1],
      R"({"jsonrpc":"2.0","method":"devices.outdated.event","params":{"value":{"units":[]},"version":1},"subscription":")" +
          doc_id + R"("})");
  server.docs.outdated->publish({{state_doc::OutdatedUnit::ostrel}});
  EXPECT_EQ(
      client.receive(),
      R"({"jsonrpc":"2.0","method":"devices.outdated.event","params":{"value":{"units":["ostrel"]},"version":2},"subscription":")" +
          doc_id + R"("})");
  EXPECT_EQ(client.call(6, "devices.outdated.unsubscribe", R"({"subscription_id":")" + doc_id + "\"}"),
            R"({"jsonrpc":"2.0","id":6,"result":{"ok":true}})");
  EXPECT_THAT(client.call(7, "devices.usbAccess.get"), HasSubstr(R"("result":{"value":)"));
}

TEST(ServerState, PrepareForLifecycleCountsActiveInstalls) {
  Server server;
  UdsClient client(server.socket_path());  // no handshake yet: the Unix socket may prepare
  server.firmware->active = 1;
  EXPECT_EQ(
      client.call(1, "system.prepareForLifecycle", R"({"operation":"update"})"),
      R"({"jsonrpc":"2.0","id":1,"result":{"accepted":false,"activeFirmwareInstalls":1,"activeOfflineUpdates":0}})");
  EXPECT_TRUE(server.firmware->accepting);
  server.firmware->active = 0;
  EXPECT_EQ(
      client.call(2, "system.prepareForLifecycle", R"({"operation":"restart"})"),
      R"({"jsonrpc":"2.0","id":2,"result":{"accepted":true,"activeFirmwareInstalls":0,"activeOfflineUpdates":0}})");
  EXPECT_FALSE(server.firmware->accepting);
  auto stop = server.stop_requests->try_receive();
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->operation, protocol::LifecycleOperation::restart);
  UdsClient narrowed(server.socket_path());
  handshake(narrowed, "plugin");
  EXPECT_THAT(narrowed.call(3, "system.prepareForLifecycle", R"({"operation":"restart"})"), HasSubstr("-32004"));
}

// 200 MB of log lines with planted secrets, generated here and deleted with the folder.
TEST(ServerState, DiagnosticsTailOverTwoHundredMegabytes) {
  Server server;
  const std::vector<std::string> planted = {
      R"({"timestamp":"2030-06-01T11:00:00Z","level":"WARN","target":"scrivanta_parcelon","fields":{"message":"retry with Authorization: Bearer eyJplanted.token.value"}})",
      R"({"timestamp":"2030-06-01T11:00:00Z","level":"ERROR","target":"scrivanta_parcelon","fields":{"message":"refresh failed","refresh_token":"rt-planted-secret"}})",
      R"({"timestamp":"2030-06-01T11:00:00Z","level":"INFO","target":"scrivanta_ipc_server","fields":{"message":"token spct_plantedclienttoken0001 issued for /home/alice/projects"}})",
      R"({"timestamp":"2030-06-01T11:00:00Z","level":"WARN","target":"scrivanta_platform","fields":{"message":"cannot read /home/carol/.config/x","cookie":"Cookie: sid=planted-cookie"}})",
  };
  std::size_t written = 0;
  int day = 1;
  std::string filler(180, 'f');
  while (written < 200u * 1024 * 1024) {
    std::ofstream out(server.logs / fmt::format("scrivanta-plexod.log.2030-05-{:02}", day++), std::ios::binary);
    for (int i = 0; i < 200000 && written < 200u * 1024 * 1024; ++i) {
      const std::string l =
          (i % 997 == 0)
              ? planted[static_cast<std::size_t>(i / 997) % planted.size()]
              : fmt::format(
                    R"({{"timestamp":"2030-06-01T10:00:00Z","level":"DEBUG","target":"t","fields":{{"message":"line {} {}"}}}})",
                    i, filler);
      out << l << '\n';
      written += l.size() + 1;
    }
  }
  UdsClient client(server.socket_path());
  handshake(client, "plexo-ui");
  for (const char* params :
       {"null", R"({"max_lines":2000})", R"({"min_level":"warn","recent_lines":2000,"max_lines":2000})"}) {
    const std::string answer = client.call(1, "diagnostics.logs.tail", params);
    ASSERT_THAT(answer, HasSubstr(R"("result":{"entries":[)")) << params;
    for (const char* secret : {"eyJplanted", "rt-planted-secret", "spct_plantedclienttoken0001", "/home/alice",
                               "/home/carol", "planted-cookie"}) {
      EXPECT_EQ(answer.find(secret), std::string::npos) << secret << " with " << params;
    }
  }
  const std::string warned = client.call(2, "diagnostics.logs.tail", R"({"min_level":"warn","max_lines":5})");
  EXPECT_THAT(warned, HasSubstr("<redacted>"));
  EXPECT_THAT(warned, HasSubstr(R"("tail_truncated":true)"));
}

}  // namespace
}  // namespace scrivanta::ipc_server
