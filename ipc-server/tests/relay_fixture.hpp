#pragma once
// Shared by the relay tests: a connection whose outbound queue the test reads, and a fixture
// with a runtime, a manual clock and the captured log.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "test_support.hpp"

namespace scrivanta::ipc_server::subscription {

// Polls until `condition` holds: the relays run on the runtime's threads, not the test's.
using scrivanta::testing::eventually;

// One connection: its outbound queue and the ConnectionInfo the handlers see.
struct FakeConnection {
  explicit FakeConnection(std::size_t capacity = 1024, std::uint64_t id = 7) {
    auto [tx, rx] = runtime::make_queue<Notification>(capacity);
    info.notifications = dispatcher::NotificationSink(std::move(tx));
    info.connection_id = id;
    queue = std::move(rx);
  }
  std::optional<Notification> take() {
    auto n = queue.try_receive();
    if (!n) return std::nullopt;
    return std::move(*n);
  }
  std::vector<Notification> take_all() {
    std::vector<Notification> out;
    while (auto n = take()) out.push_back(std::move(*n));
    return out;
  }
  // Waits until the queue holds something (the relay runs on other threads).
  std::optional<Notification> next() {
    std::optional<Notification> n;
    eventually([&] { return (n = take()).has_value(); });
    return n;
  }
  dispatcher::ConnectionInfo info;
  runtime::Receiver<Notification> queue;
};

inline std::string text(const protocol::json::Value& v) { return protocol::json::to_text(v); }

// Lines of the captured log that carry this subscription id.
inline std::vector<std::string> lines_of(const testing::LogCapture& log, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& e : log.events()) {
    if (e.field("subscription_id") == id) out.push_back(e.message);
  }
  return out;
}

class RelayFixture : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto r = runtime_.block_on(std::move(op));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  std::size_t registry_size(const RegistryHandle& r) { return run(r->size()); }

  testing::LogCapture log;
  runtime::ManualClock clock;
  runtime::Runtime runtime_{{.worker_threads = 2}};
};

}  // namespace scrivanta::ipc_server::subscription
