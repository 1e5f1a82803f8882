#pragma once
// A router driven without a transport: requests go through the real dispatcher with a
// connection whose outbound queue the test reads.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "test_support.hpp"

namespace scrivanta::ipc_server::testing {

namespace json = protocol::json;
using namespace std::chrono_literals;

class RouterHarness {
 public:
  explicit RouterHarness(std::size_t outbound = 1024)
      : router(dispatcher::register_system(dispatcher::HandshakeSettings::current_release("abc1234"))) {
    auto [tx, rx] = runtime::make_queue<Notification>(outbound);
    info.notifications = dispatcher::NotificationSink(std::move(tx));
    info.connection_id = router->next_connection_id();
    outbound_ = std::make_unique<runtime::Receiver<Notification>>(std::move(rx));
  }
  ~RouterHarness() { runtime.shutdown(); }

  // The answer text of one request on this connection (or on `other`).
  std::string call(std::string_view method, std::string_view params = "null",
                   const dispatcher::ConnectionInfo* other = nullptr) {
    const std::string text =
        R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"(","params":)" + std::string(params) + "}";
    auto answer = runtime.block_on(testing::serve_text(*router, text, other ? *other : info));
    if (!answer || !*answer) return "<none>";
    return **answer;
  }
  // The answer's "result" (or "error") as a value.
  json::Value result(std::string_view method, std::string_view params = "null") {
    auto parsed = json::from_text<json::Value>(call(method, params));
    if (!parsed) return json::Value("<unparsable>");
    if (parsed->as_object()->contains("error")) return (*parsed)["error"];
    return (*parsed)["result"];
  }
  // The next queued notification (ctest's own time limit guards against a hang).
  std::optional<Notification> next_notification() {
    auto got = runtime.block_on(outbound_->receive());
    if (!got || !*got) return std::nullopt;
    return std::move(**got);
  }
  std::optional<Notification> try_notification() {
    auto got = outbound_->try_receive();
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  runtime::Runtime runtime{{.worker_threads = 4}};
  std::unique_ptr<dispatcher::MethodRouter> router;
  dispatcher::ConnectionInfo info;

 private:
  std::unique_ptr<runtime::Receiver<Notification>> outbound_;
};

}  // namespace scrivanta::ipc_server::testing
