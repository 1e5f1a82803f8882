// system.prepareForLifecycle with counting coordinators, and system.inputActivity.get on a
// manual clock.

#include "scrivanta/ipc_server/lifecycle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scrivanta/ipc_server/input_activity.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/mutex.hpp"
#include "state_doc_harness.hpp"

namespace scrivanta::ipc_server {
namespace {

using testing::RouterHarness;
using ::testing::StartsWith;
namespace json = protocol::json;

// What the firmware family's coordinators do: active work and an accepting flag behind one lock.
class CountingCoordinator final : public lifecycle::UpdateCoordinator {
 public:
  boost::asio::awaitable<std::uint64_t> count_active_and_close_if_idle() override {
    auto guard = co_await mutex_.lock();
    accepting_ = active_ != 0;
    co_return active_;
  }
  boost::asio::awaitable<void> reopen() override {
    auto guard = co_await mutex_.lock();
    accepting_ = true;
  }
  // A new install: refused while closed.
  bool try_start() {
    if (!accepting_) return false;
    ++active_;
    return true;
  }
  void finish() { --active_; }
  bool accepting() const { return accepting_; }

 private:
  runtime::AsyncMutex mutex_;
  std::atomic<std::uint64_t> active_{0};
  std::atomic<bool> accepting_{true};
};

class Lifecycle : public ::testing::Test {
 protected:
  Lifecycle() {
    auto [tx, rx] = runtime::make_queue<lifecycle::StopRequest>(1);
    stop_rx = std::make_unique<runtime::Receiver<lifecycle::StopRequest>>(std::move(rx));
    dispatcher::register_lifecycle(*h.router, {firmware, tx, hub});
  }
  std::string prepare(std::string_view params) { return h.call("system.prepareForLifecycle", params); }

  RouterHarness h;
  std::shared_ptr<CountingCoordinator> firmware = std::make_shared<CountingCoordinator>();
  std::shared_ptr<CountingCoordinator> hub = std::make_shared<CountingCoordinator>();
  std::unique_ptr<runtime::Receiver<lifecycle::StopRequest>> stop_rx;
};

TEST_F(Lifecycle, RefusedWhileWorkIsActiveAndTheCoordinatorsStayOpen) {
  struct Case {
    int firmware, offline;
    const char* answer;
  };
  const Case cases[] = {
      {1, 0, R"({"accepted":false,"activeFirmwareInstalls":1,"activeOfflineUpdates":0})"},
      {0, 2, R"({"accepted":false,"activeFirmwareInstalls":0,"activeOfflineUpdates":2})"},
      {3, 1, R"({"accepted":false,"activeFirmwareInstalls":3,"activeOfflineUpdates":1})"},
  };
  for (const auto& c : cases) {
    for (int i = 0; i < c.firmware; ++i) ASSERT_TRUE(firmware->try_start());
    for (int i = 0; i < c.offline; ++i) ASSERT_TRUE(hub->try_start());
    EXPECT_EQ(prepare(R"({"operation":"update"})"),
              std::string(R"({"jsonrpc":"2.0","id":1,"result":)") + c.answer + "}");
    EXPECT_TRUE(firmware->accepting());
    EXPECT_TRUE(hub->accepting());
    EXPECT_FALSE(stop_rx->try_receive());
    ASSERT_TRUE(firmware->try_start());  // an install can still start
    firmware->finish();
    for (int i = 0; i < c.firmware; ++i) firmware->finish();
    for (int i = 0; i < c.offline; ++i) hub->finish();
  }
}

TEST_F(Lifecycle, AcceptedOnceClosesBothAndQueuesOneStopRequest) {
  const std::string accepted =
      R"({"jsonrpc":"2.0","id":1,"result":{"accepted":true,"activeFirmwareInstalls":0,"activeOfflineUpdates":0}})";
  EXPECT_EQ(prepare(R"({"operation":"restart","force":true})"), accepted);
  EXPECT_FALSE(firmware->accepting());
  EXPECT_FALSE(hub->accepting());
  EXPECT_FALSE(firmware->try_start());  // new work is refused from now on
  EXPECT_FALSE(hub->try_start());
  // A second one while the first request still waits: accepted, nothing more queued.
  EXPECT_EQ(prepare(R"(["uninstall"])"), accepted);
  auto queued = stop_rx->try_receive();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->operation, protocol::LifecycleOperation::restart);
  EXPECT_FALSE(stop_rx->try_receive());
}

TEST_F(Lifecycle, BadParamsAndAGoneMainTask) {
  for (const char* params : {R"({"operation":"reboot"})", "{}", "null", "5", "[]"}) {
    EXPECT_THAT(
        prepare(params),
        StartsWith(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"system.prepareForLifecycle params: )"))
        << params;
  }
  EXPECT_TRUE(firmware->accepting());
  stop_rx.reset();  // the main task no longer listens
  EXPECT_EQ(
      prepare(R"({"operation":"repair"})"),
      R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"daemon shutdown coordinator is unavailable"}})");
  EXPECT_TRUE(firmware->accepting());
  EXPECT_TRUE(hub->accepting());
}

TEST(LifecycleWithoutHub, CountsTheHubAsZeroAndNeedsLifecycle) {
  RouterHarness h;
  auto firmware = std::make_shared<CountingCoordinator>();
  auto [tx, rx] = runtime::make_queue<lifecycle::StopRequest>(1);
  dispatcher::register_lifecycle(*h.router, {firmware, tx, nullptr});
  auto route = h.router->find("system.prepareForLifecycle");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->access(), dispatcher::Access::Requires(dispatcher::Capability::Lifecycle));
  EXPECT_FALSE(route->declared_bound());
  EXPECT_THAT(h.call("system.prepareForLifecycle", R"({"operation":"update"})"),
              ::testing::HasSubstr(R"("accepted":true)"));
  // After a handshake without Lifecycle the method is refused before it runs.
  h.info.capabilities->grant_or_narrow({dispatcher::Capability::Documents});
  EXPECT_THAT(h.call("system.prepareForLifecycle", R"({"operation":"update"})"), ::testing::HasSubstr("-32004"));
}

TEST(InputActivityMethod, TypingWithinFiveMinutesOfTheLastKeyPress) {
  runtime::ManualClock clock;
  auto activity = std::make_shared<input_activity::InputActivityClock>(clock);
  RouterHarness h;
  dispatcher::register_input_activity(*h.router, activity);
  auto get = [&] { return json::to_text(h.result("system.inputActivity.get", "[1,2]")); };
  EXPECT_EQ(get(), R"({"activelyTyping":false,"idleForMs":null})");
  clock.advance(std::chrono::seconds(7));
  auto hook = activity->activity_hook();
  hook();  // a key going down, as the device manager reports it
  clock.advance(std::chrono::milliseconds(299999));
  EXPECT_EQ(get(), R"({"activelyTyping":true,"idleForMs":299999})");
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(get(), R"({"activelyTyping":false,"idleForMs":300000})");
  activity->mark_activity();
  EXPECT_EQ(get(), R"({"activelyTyping":true,"idleForMs":0})");
  clock.advance(std::chrono::hours(24 * 365 * 200));
  EXPECT_EQ(get(), R"({"activelyTyping":false,"idleForMs":4294967295})");
}

}  // namespace
}  // namespace scrivanta::ipc_server
