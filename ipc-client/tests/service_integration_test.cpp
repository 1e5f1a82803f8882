// The client against the real scrivanta-plexod: the test starts the service under a temporary
// home with its own XDG folders, finds it through its discovery file, talks to it over both
// transports and receives one of its notifications; it stops and starts the service again, holds
// a call until its bound runs out, and checks the client's copy of the method manifest against
// what the service prints.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <deque>
#include <fstream>
#include <map>
#include <sstream>

#include "client_fixture.hpp"
#include "scrivanta/ipc_client/method_bounds.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/testing/service_process.hpp"

namespace scrivanta::ipc_client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;
using json::Value;

constexpr const char* kInstance = "client-it";

using scrivanta::testing::eventually;
using scrivanta::testing::file_text;

// A private home for the service and the client: HOME and every XDG folder inside one temporary
// folder, and an instance name of its own, so the test never meets the user's own service. The
// test process shares it, so the client finds the service as the desktop application would.
class ServiceHome : public scrivanta::testing::ServiceHome {
 public:
  ServiceHome() : scrivanta::testing::ServiceHome(kInstance, scrivanta::testing::ServiceFolders::Xdg) {
    share_with_this_process();
  }
  fs::path discovery_file() const { return *platform::discovery_file_path(); }
};

using scrivanta::testing::ServiceProcess;

enum class Transport { UnixSocket, WebSocket };

class ServiceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& c : clients_) c.reset();
    if (service_ && service_->running()) stop();
  }

  // Starts the service and waits until it is up: discovery file written, SIGTERM handled.
  void start() {
    service_ = std::make_unique<ServiceProcess>(home_, std::vector<std::string>{}, "svc" + std::to_string(++runs_));
    ASSERT_TRUE(service_->wait_until_up());
    ASSERT_TRUE(service_->running()) << service_->err();
  }

  // SIGTERM: the graceful stop, which removes the discovery file and the socket.
  void stop() {
    service_->signal(SIGCONT);  // a frozen service first thaws
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait().exit_code, 0) << service_->err();
    EXPECT_FALSE(fs::exists(home_.discovery_file()));
  }

  // The endpoints of the running service, as the desktop application reads them.
  ClientEndpoints discovered() {
    auto found = discover_endpoints();
    EXPECT_TRUE(found) << found.error().display();
    return found ? *found : ClientEndpoints{};
  }

  // The endpoints a command-line client uses. Over the WebSocket the discovery token is the
  // desktop application's credential, so a plexoctl client comes with a client token of its own
  // kind instead, issued once over the Unix socket; the socket is left out so that connect has
  // to take the WebSocket.
  ClientEndpoints endpoints_for(Transport transport) {
    ClientEndpoints endpoints = discovered();
    if (transport == Transport::WebSocket) {
      endpoints.uds_path.reset();
      endpoints.token = plexoctl_token();
    }
    return endpoints;
  }

  std::string plexoctl_token() {
    if (plexoctl_token_) return *plexoctl_token_;
    ClientEndpoints socket_only = discovered();
    socket_only.ws_url.reset();
    auto issuer = run(rt_, connect(socket_only));
    if (!issuer) throw std::runtime_error(issuer.error().display());
    auto hello = run(rt_, issuer->handshake(protocol::ClientKind::plexoctl, "1.0.1", std::nullopt));
    if (!hello) throw std::runtime_error(hello.error().display());
    auto issued =
        run(rt_, issuer->call_value("system.clientTokens.issue",
                                    Value::object({{"client_kind", "plexoctl"}, {"label", "ipc-client test"}})));
    if (!issued || !(*issued)["token"].as_string()) throw std::runtime_error(error_text(issued));
    plexoctl_token_ = *(*issued)["token"].as_string();
    return *plexoctl_token_;
  }

  Client& connect_over(Transport transport, ClientOptions options = {},
                       std::optional<ClientEndpoints> endpoints = std::nullopt) {
    auto connected = run(rt_, connect(endpoints ? *endpoints : endpoints_for(transport), options));
    if (!connected) throw std::runtime_error(connected.error().display());
    EXPECT_EQ(connected->is_websocket(), transport == Transport::WebSocket);
    return *clients_.emplace_back(std::move(*connected));
  }

  std::expected<Value, ClientError> call(const Client& client, std::string method,
                                         Value params = Value::empty_object()) {
    return run(rt_, client.call_value(std::move(method), std::move(params)));
  }

  ServiceHome home_;
  runtime::Runtime rt_{{.worker_threads = 2}};
  std::unique_ptr<ServiceProcess> service_;
  std::deque<std::optional<Client>> clients_;  // references stay valid as it grows
  std::optional<std::string> plexoctl_token_;  // references stay valid as it grows
  int runs_ = 0;
};

class ServiceTransportTest : public ServiceTest, public ::testing::WithParamInterface<Transport> {};

TEST_P(ServiceTransportTest, HandshakeAsPlexoctlAndCalls) {
  start();
  Client& client = connect_over(GetParam());

  // Before the handshake only Public methods pass.
  auto refused = call(client, "debug.endpoints.list");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::Daemon);
  EXPECT_EQ(refused.error().daemon_error().code, -32004);

  auto hello = run(rt_, client.handshake(protocol::ClientKind::plexoctl, "1.0.1", std::nullopt));
  ASSERT_TRUE(hello) << hello.error().display();
  EXPECT_EQ(hello->daemon_version, "1.0.1");
  EXPECT_EQ(hello->supported_client_range, (VersionRange{"1.0.1", "1.0.1"}));
  EXPECT_EQ(hello->session_token, "cvvsohgxdx-yqcwym");

  auto version = call(client, "system.version");
  ASSERT_TRUE(version) << error_text(version);
  EXPECT_EQ((*version)["daemon_version"], Value("1.0.1"));

  auto usb = call(client, "devices.usbAccess.get");
  ASSERT_TRUE(usb) << error_text(usb);
  EXPECT_EQ((*usb)["version"].as_u64(), 1u);
  EXPECT_TRUE((*usb)["value"]["refused"].as_array() && (*usb)["value"]["refused"].as_array()->empty());

  auto activity = call(client, "system.inputActivity.get");
  ASSERT_TRUE(activity) << error_text(activity);
  EXPECT_EQ(*activity, Value::object({{"activelyTyping", false}, {"idleForMs", nullptr}}));

  // A subscription: a toast shown by one call comes back as a notification of this client,
  // carrying the subscription id in its top-level member.
  auto subscribed = call(client, "system.toast.subscribe");
  ASSERT_TRUE(subscribed) << error_text(subscribed);
  const std::string* id = (*subscribed)["subscription_id"].as_string();
  ASSERT_NE(id, nullptr);
  auto shown = call(client, "system.toast.show", Value::object({{"title", "Saved"}, {"body", "from the test"}}));
  ASSERT_TRUE(shown) << error_text(shown);
  auto toast = run(rt_, client.next_notification());
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->method, "system.toast.event");
  EXPECT_EQ(toast->subscription, *id);
  EXPECT_EQ(toast->params["title"], Value("Saved")) << json::to_text(toast->params);
  EXPECT_EQ(toast->params["body"], Value("from the test")) << json::to_text(toast->params);
  auto ended = call(client, "system.toast.unsubscribe", Value::object({{"subscription_id", *id}}));
  ASSERT_TRUE(ended) << error_text(ended);

  // Errors the service answers reach the caller untouched.
  auto unknown = call(client, "system.noSuchMethod");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ClientError::Kind::Daemon);
  EXPECT_EQ(unknown.error().daemon_error().code, -32601);

  // Several tasks on copies of one client, at once: every answer reaches its own caller.
  std::vector<Client> copies(16, client);
  std::vector<runtime::Task<std::expected<Value, ClientError>>> calls;
  for (int i = 0; i < 16; ++i) {
    calls.push_back(runtime::spawn(
        rt_, copies[i].call_value(i % 2 ? "system.version" : "system.inputActivity.get", Value::empty_object())));
  }
  for (int i = 0; i < 16; ++i) {
    auto answer = join_task(rt_, calls[i]);
    ASSERT_TRUE(answer) << error_text(answer);
    EXPECT_EQ(answer->as_object()->contains("daemon_version"), i % 2 == 1);
  }
  EXPECT_FALSE(client.is_closed());
}

TEST_P(ServiceTransportTest, VersionOutsideTheSupportedRangeIsIncompatible) {
  start();
  Client& client = connect_over(GetParam());
  auto refused = run(rt_, client.handshake(protocol::ClientKind::plexoctl, "0.9.0", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "client version 0.9.0 is incompatible with daemon (supports ?..=?); restart Plexo to apply update");
}

TEST_P(ServiceTransportTest, SurvivesTheServiceStoppingAndStartingAgain) {
  start();
  const ClientEndpoints first_endpoints = endpoints_for(GetParam());
  const std::optional<std::string> first_discovery_token = discovered().token;
  Client& first = connect_over(GetParam());
  ASSERT_TRUE(run(rt_, first.handshake(protocol::ClientKind::plexoctl, "1.0.1", std::nullopt)));

  stop();
  // The old connection ends: the notification stream closes and says why, and every call fails
  // at once with that reason.
  EXPECT_FALSE(run(rt_, first.next_notification()));
  // The stopping service ends the connection in order: the Unix socket's stream ends, the
  // WebSocket closes with the closing handshake.
  const std::optional<std::string> reason = first.close_reason();
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, "daemon closed");
  EXPECT_EQ(error_text(call(first, "system.version")), "unexpected: " + *reason);
  // While the service is down there is nothing to find, and the old endpoints lead nowhere.
  auto gone = discover_endpoints();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "unexpected: no discovery file at " + home_.discovery_file().string() +
                                        "; the background service is not running");
  auto stale = run(rt_, connect(first_endpoints));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), ClientError::Kind::Unexpected);

  // Started again (a new token, a new WebSocket port): a new client works from id 1.
  start();
  // The discovery token is new; a client token lives on in the service's token file.
  const ClientEndpoints second_endpoints = endpoints_for(GetParam());
  EXPECT_NE(discovered().token, first_discovery_token);
  if (GetParam() == Transport::WebSocket) {
    EXPECT_EQ(second_endpoints.token, first_endpoints.token);
  }
  Client& second = connect_over(GetParam());
  auto hello = run(rt_, second.handshake(protocol::ClientKind::plexoctl, "1.0.1", std::nullopt));
  ASSERT_TRUE(hello) << hello.error().display();
  auto version = call(second, "system.version");
  ASSERT_TRUE(version) << error_text(version);
  EXPECT_EQ((*version)["daemon_version"], Value("1.0.1"));
  EXPECT_EQ(error_text(call(first, "system.version")), "unexpected: " + *reason);
}

TEST_P(ServiceTransportTest, CallTimesOutAtItsBoundWhileTheServiceIsFrozen) {
  LogCapture logs;
  runtime::ManualClock clock;
  start();
  Client& client = connect_over(GetParam(), {.clock = &clock});
  ASSERT_TRUE(call(client, "system.version"));

  // A stopped process keeps its sockets open and answers nothing.
  service_->signal(SIGSTOP);
  ASSERT_TRUE(eventually([&] { return service_->stopped(); }));
  auto waiting = runtime::spawn(rt_, client.call_value("system.version", Value::empty_object()));
  run(rt_, clock.wait_for_sleepers(1));
  clock.advance(call_timeout("system.version") - 1ms);
  EXPECT_FALSE(waiting.is_finished());
  clock.advance(1ms);
  EXPECT_EQ(error_text(join_task(rt_, waiting)), "unexpected: call timed out");
  auto warned = logs.with_message("ipc: call timed out; a late response will be dropped");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("method"), "system.version");
  EXPECT_EQ(warned[0].field("id"), "2");

  // Thawed, the service answers the abandoned call: logged and dropped; the connection lives on.
  // The service works on its requests side by side, so the late answer may come after the next.
  service_->signal(SIGCONT);
  auto after = call(client, "system.version");
  ASSERT_TRUE(after) << error_text(after);
  const std::string_view late_message = "ipc: discarding response nobody is waiting for (timed-out call?)";
  ASSERT_TRUE(eventually([&] { return !logs.with_message(late_message).empty(); }));
  auto late = logs.with_message(late_message);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].field("id"), "2");
  EXPECT_FALSE(client.is_closed());
}

INSTANTIATE_TEST_SUITE_P(Transports, ServiceTransportTest,
                         ::testing::Values(Transport::UnixSocket, Transport::WebSocket),
                         [](const auto& info) { return info.param == Transport::UnixSocket ? "Unix" : "WebSocket"; });

TEST_F(ServiceTest, WebSocketGoodbyeIsAnsweredByTheService) {
  LogCapture logs;
  runtime::ManualClock clock;  // never advanced: the goodbye's 1 s limit cannot cut in on a busy machine
  start();
  Client& client = connect_over(Transport::WebSocket, {.clock = &clock});
  ASSERT_TRUE(call(client, "system.version"));
  auto shared = client.shared();
  // The last copy goes inside the runtime: the goodbye runs, and the service answers its Close.
  run(rt_, [](Client) -> boost::asio::awaitable<void> { co_return; }(std::move(client)));
  clients_.back().reset();
  run(rt_, shared->wait_closed());
  EXPECT_EQ(shared->close_reason(), "daemon closed");
  EXPECT_TRUE(logs.with_message("ipc: the daemon didn't take the goodbye in time; closing without it").empty());
  // The service is unharmed.
  Client& again = connect_over(Transport::UnixSocket);
  EXPECT_TRUE(call(again, "system.version"));
}

// A stop that a client asks for: the client that asked gets its answer before its connection
// ends, and every client learns of the end as an orderly close.
TEST_F(ServiceTest, AStopAClientAskedForAnswersItThenClosesEveryConnection) {
  start();
  ClientEndpoints desktop = discovered();
  desktop.uds_path.reset();  // the desktop application's credential, over the WebSocket
  Client& asking = connect_over(Transport::WebSocket, {}, desktop);
  Client& bystander = connect_over(Transport::WebSocket);
  Client& local = connect_over(Transport::UnixSocket);
  ASSERT_TRUE(run(rt_, bystander.handshake(protocol::ClientKind::plexoctl, "1.0.1", std::nullopt)));
  auto prepared = call(asking, "system.prepareForLifecycle", Value::object({{"operation", "restart"}}));
  ASSERT_TRUE(prepared) << error_text(prepared);
  EXPECT_EQ((*prepared)["accepted"], Value(true));
  for (Client* client : {&asking, &bystander, &local}) {
    EXPECT_FALSE(run(rt_, client->next_notification()));
    EXPECT_EQ(client->close_reason(), "daemon closed");
  }
  EXPECT_EQ(service_->wait().exit_code, 0) << service_->err();
}

// Revoking a client token ends the connections it admitted, with a Close the client reads as
// the service closing; a connection of another credential stays.
TEST_F(ServiceTest, RevokingAClientTokenClosesItsConnections) {
  start();
  ClientEndpoints socket_only = discovered();
  socket_only.ws_url.reset();
  Client& owner = connect_over(Transport::UnixSocket, {}, socket_only);
  ASSERT_TRUE(run(rt_, owner.handshake(protocol::ClientKind::plexoctl, "1.0.1", std::nullopt)));
  auto issued = call(owner, "system.clientTokens.issue",
                     Value::object({{"client_kind", "plexoctl"}, {"label", "revoked in a test"}}));
  ASSERT_TRUE(issued) << error_text(issued);
  ClientEndpoints with_token = discovered();
  with_token.uds_path.reset();
  with_token.token = *(*issued)["token"].as_string();
  Client& revoked = connect_over(Transport::WebSocket, {}, with_token);
  Client& other = connect_over(Transport::WebSocket);
  ASSERT_TRUE(call(revoked, "system.version"));
  auto done = call(owner, "system.clientTokens.revoke", Value::object({{"token_id", (*issued)["token_id"]}}));
  ASSERT_TRUE(done) << error_text(done);
  EXPECT_FALSE(run(rt_, revoked.next_notification()));
  EXPECT_EQ(revoked.close_reason(), "daemon closed");
  EXPECT_EQ(error_text(call(revoked, "system.version")), "unexpected: daemon closed");
  EXPECT_TRUE(call(other, "system.version"));
  EXPECT_FALSE(other.is_closed());
}

TEST_F(ServiceTest, DiscoveryTokenIsTheDesktopApplicationsCredential) {
  start();
  ClientEndpoints endpoints = discovered();
  endpoints.uds_path.reset();
  Client& as_cli = connect_over(Transport::WebSocket, {}, endpoints);
  auto mismatch = run(rt_, as_cli.handshake(protocol::ClientKind::plexoctl, "1.0.1", std::nullopt));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display(),
            "daemon returned error: -32602 client_kind does not match the authenticated transport credential");
  Client& as_app = connect_over(Transport::WebSocket, {}, endpoints);
  auto hello = run(rt_, as_app.handshake(protocol::ClientKind::plexo_ui, "1.0.1", "it-build"));
  ASSERT_TRUE(hello) << hello.error().display();
  EXPECT_EQ(hello->daemon_version, "1.0.1");
}

// The service's own discovery file is private to this user, so the client believes it; made
// writable by others, it is refused and its token is not used.
TEST_F(ServiceTest, ServicesDiscoveryFileIsTrustedOnlyWhilePrivate) {
  start();
  struct stat st {};
  ASSERT_EQ(::stat(home_.discovery_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(discover_endpoints());

  ASSERT_EQ(::chmod(home_.discovery_file().c_str(), 0622), 0);
  auto refused = discover_endpoints();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "unexpected: refusing discovery file " + home_.discovery_file().string() +
                                           ": it is writable by other users");
}

TEST_F(ServiceTest, WrongOrMissingTokenIsRefusedByTheService) {
  start();
  ClientEndpoints endpoints = discovered();
  endpoints.uds_path.reset();
  endpoints.token = "not-the-token";
  auto refused = run(rt_, connect(endpoints));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::Unexpected);
  // Without the token the service refuses the upgrade as well.
  endpoints.token.reset();
  EXPECT_FALSE(run(rt_, connect(endpoints)));
}

// The client's copy of the method manifest must be what the service prints: every method the
// service registers is in the copy with the same entry, so the same bound, and the margin agrees.
TEST_F(ServiceTest, EmbeddedManifestAgreesWithTheService) {
  ServiceProcess dump(home_, {"--dump-methods=json"}, "dump");
  ASSERT_EQ(dump.wait().exit_code, 0) << dump.err();
  const std::string printed = dump.out();
  auto service = json::parse(printed);
  ASSERT_TRUE(service) << printed;
  auto embedded = json::parse(embedded_method_manifest());
  ASSERT_TRUE(embedded);

  EXPECT_EQ((*service)["_generated"], (*embedded)["_generated"]);
  ASSERT_TRUE((*service)["margin_ms"].as_u64());
  EXPECT_EQ(std::chrono::milliseconds(*(*service)["margin_ms"].as_u64()), method_bounds().margin());

  std::map<std::string, Value> copy;
  for (const Value& entry : *(*embedded)["methods"].as_array()) copy.emplace(*entry["name"].as_string(), entry);

  // The client reads the service's own text with the rules it reads its copy with.
  const MethodBounds served = MethodBounds::from_manifest_text(printed);
  EXPECT_EQ(served.margin(), method_bounds().margin());
  const json::Array* methods = (*service)["methods"].as_array();
  ASSERT_NE(methods, nullptr);
  ASSERT_FALSE(methods->empty());
  for (const Value& entry : *methods) {
    const std::string name = *entry["name"].as_string();
    std::optional<std::chrono::milliseconds> declared;
    if (auto ms = entry["bound_ms"].as_u64()) declared = std::chrono::milliseconds(*ms);
    EXPECT_EQ(method_bound(name), declared) << name;
    EXPECT_EQ(served.bound(name), declared) << name;
    EXPECT_EQ(call_timeout(name), served.call_timeout(name)) << name;
    auto found = copy.find(name);
    if (found == copy.end()) {
      ADD_FAILURE() << "the service registers " << name << ", which the client's manifest copy lacks";
      continue;
    }
    EXPECT_EQ(found->second, entry) << name;
  }
  // `--dump-methods` prints the same manifest.
  ServiceProcess plain(home_, {"--dump-methods"}, "dump-plain");
  ASSERT_EQ(plain.wait().exit_code, 0) << plain.err();
  EXPECT_EQ(plain.out(), printed);
}

}  // namespace
}  // namespace scrivanta::ipc_client
