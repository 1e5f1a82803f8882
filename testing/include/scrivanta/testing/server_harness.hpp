#pragma once
// The local API server inside the test process: the real transports on a Unix socket in a fresh
// temporary folder and on a loopback WebSocket port, around a router that starts with the
// system methods and that the test fills before the first connection. Clients talk to it over
// the real sockets (UdsConnection for the Unix socket).
//
//   ServerHarness server([](dispatcher::MethodRouter& router, runtime::Runtime&) {
//     router.register_public("test.echo", ...);
//   });
//   UdsConnection client(server.socket_path());
//   client.send(rpc_request(1, "test.echo"));
//   auto answer = client.next();

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "scrivanta/ipc_server/client_tokens.hpp"
#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/ipc_server/transport.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/uds_connection.hpp"

namespace scrivanta::testing {

// The discovery token the harness's WebSocket admits (the desktop application's credential).
inline constexpr std::string_view kDiscoveryToken = "0f8e9d2c-1b3a-4c5d-8e7f-001122334455";

// The daemon version the harness's system methods report.
inline constexpr std::string_view kHarnessBuild = "abc1234";

struct ServerHarnessOptions {
  std::size_t worker_threads = 4;
  // How the runtime's loops wait for work (runtime::RuntimeOptions); the service's own settings
  // for a server timed as the service runs.
  std::chrono::microseconds poll_before_sleep{0};
  bool (*poll_while)() noexcept = nullptr;
  // Places the two transports share.
  std::size_t connection_permits = ipc_server::transport::kMaxConnections;
  // Every time limit of the server runs on this clock (one the test moves, so that no limit
  // fires because a run is slow); none: the server's own steady clock. It must outlive the
  // harness.
  runtime::Clock* clock = nullptr;
  // The client-token store the WebSocket checks and the router's methods use; none: an empty
  // store of the harness's own, kept in memory.
  std::shared_ptr<ipc_server::client_tokens::ClientTokenStore> client_tokens = nullptr;
};

class ServerHarness {
 public:
  // Fills the router before the server starts; the runtime is the one the server runs on.
  using Setup = std::function<void(ipc_server::dispatcher::MethodRouter&, runtime::Runtime&)>;

  explicit ServerHarness(const Setup& setup = {}, ServerHarnessOptions options = {});
  // Stops the runtime (every connection and handler with it), then removes the folder.
  ~ServerHarness();
  ServerHarness(const ServerHarness&) = delete;
  ServerHarness& operator=(const ServerHarness&) = delete;

  // The temporary folder; the socket is socket_path() = folder()/run/plexod.sock.
  const std::filesystem::path& folder() const { return dir_.path(); }
  const std::filesystem::path& socket_path() const { return socket_path_; }
  unsigned short ws_port() const { return ws_port_; }
  // The WebSocket's address with `token` as its credential.
  std::string ws_url(std::string_view token = kDiscoveryToken) const;

  ipc_server::transport::ServerContext& context() { return *context_; }
  const std::shared_ptr<ipc_server::transport::ServerContext>& shared_context() const { return context_; }
  ipc_server::client_tokens::ClientTokenStore& client_tokens() { return *context_->client_tokens; }
  runtime::Runtime& runtime() { return runtime_; }

  // The orderly stop of every connection, as the service runs it when it stops.
  runtime::Task<void> stop_connections();

 private:
  TempDir dir_;
  std::filesystem::path socket_path_;
  unsigned short ws_port_ = 0;
  std::shared_ptr<ipc_server::transport::ServerContext> context_;
  runtime::Runtime runtime_;
  runtime::Task<void> uds_loop_, ws_loop_;
};

}  // namespace scrivanta::testing
