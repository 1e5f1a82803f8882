/*
 * Runs an IPC server inside the test process, on a runtime of its own, reachable over a Unix
 * socket in the harness's directory and a loopback WebSocket port. The constructor builds the
 * router, lets the test add methods, fills the shared context and then starts one accept loop per
 * listener. The destructor shuts the runtime down.
 */
#include "scrivanta/testing/server_harness.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "scrivanta/ipc_server/log_window.hpp"

namespace scrivanta::testing {

namespace transport = ipc_server::transport;
namespace dispatcher = ipc_server::dispatcher;

// socket_path_ is built from dir_, so dir_ has to be declared before it.
ServerHarness::ServerHarness(const Setup& setup, ServerHarnessOptions options)
    : socket_path_(dir_.path() / "run" / "plexod.sock"),
      runtime_({.worker_threads = options.worker_threads,
                .poll_before_sleep = options.poll_before_sleep,
                .poll_while = options.poll_while}) {
  // A server of its own, as the service's is: the lines an earlier server of this process wrote
  // hold none of this one's back.
  transport::forget_listener_lines();
  auto router = dispatcher::register_system(dispatcher::HandshakeSettings::current_release(std::string(kHarnessBuild)));
  // The last chance to register methods: the router becomes const below, before any listener is
  // bound.
  if (setup) setup(*router, runtime_);
  context_ = std::make_shared<transport::ServerContext>();
  context_->router = std::shared_ptr<const dispatcher::MethodRouter>(std::move(router));
  context_->limiter = transport::make_connection_limiter(options.connection_permits);
  if (options.clock) context_->limits.clock = options.clock;
  context_->discovery_token = std::string(kDiscoveryToken);
  // Passing a store lets the test keep a handle on the tokens the server checks.
  context_->client_tokens = options.client_tokens ? std::move(options.client_tokens)
                                                  : std::make_shared<ipc_server::client_tokens::ClientTokenStore>();
  // A failed bind is recorded by EXPECT_TRUE, which does not stop the constructor; that listener's
  // loop is then not started.
  auto uds = transport::bind_uds_listener(runtime_.executor(), socket_path_);
  EXPECT_TRUE(uds) << (uds ? "" : uds.error().text);
  auto tcp = transport::bind_ws_listener(runtime_.executor());
  EXPECT_TRUE(tcp);
  if (uds) uds_loop_ = runtime::spawn(runtime_, transport::accept_uds_loop(std::move(*uds), context_));
  if (tcp) {
    // The port is read first because the listener is moved into its loop.
    ws_port_ = tcp->local_endpoint().port();
    ws_loop_ = runtime::spawn(runtime_, transport::accept_ws_loop(std::move(*tcp), context_));
  }
}

// Runs while the context and the socket's directory still exist, as members are destroyed after
// this body.
ServerHarness::~ServerHarness() { runtime_.shutdown(); }

std::string ServerHarness::ws_url(std::string_view token) const {
  return "ws://127.0.0.1:" + std::to_string(ws_port_) + "/?token=" + std::string(token);
}

// The task works on the harness's context by reference, so the harness must outlive it.
runtime::Task<void> ServerHarness::stop_connections() {
  return runtime::spawn(runtime_, transport::close_connections(*context_));
}

}  // namespace scrivanta::testing
