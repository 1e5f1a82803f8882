// The accessibility status, its watcher and its topic.

#include "scrivanta/ipc_server/accessibility.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scrivanta/protocol/json/writer.hpp"
#include "state_doc_harness.hpp"
#include "test_support.hpp"

namespace scrivanta::ipc_server {
namespace {

using permission::AccessibilityStatus;
using permission::PermissionState;
using testing::RouterHarness;
namespace json = protocol::json;

class FakeSource final : public permission::AccessibilityPermissionSource {
 public:
  PermissionState status() const override { return state.load(); }
  std::optional<std::string> repair_url() const override {
    std::lock_guard lock(mutex);
    return url;
  }
  std::atomic<PermissionState> state{PermissionState::unknown};
  mutable std::mutex mutex;
  std::optional<std::string> url;
};

TEST(AccessibilityStatus, LinuxAnswersUnknownWithoutALink) {
  RouterHarness h;
  auto [writer, flag] = permission::KeyboardKnownFlag::create(false);
  runtime::BroadcastSender<AccessibilityStatus> channel(16);
  dispatcher::register_accessibility({std::make_shared<permission::LinuxPermissionSource>(), flag, channel}, *h.router);
  EXPECT_EQ(json::to_text(h.result("system.accessibility.status", "7")), R"({"needed":false,"status":"unknown"})");
  writer.set(true);
  EXPECT_EQ(json::to_text(h.result("system.accessibility.status")), R"({"needed":true,"status":"unknown"})");
}

TEST(AccessibilityStatus, RepairLinkOnlyWhenDenied) {
  auto source = std::make_shared<FakeSource>();
  source->url = "x-settings://privacy";
  RouterHarness h;
  auto flag = permission::KeyboardKnownFlag::fixed(false);
  dispatcher::register_accessibility({source, flag, runtime::BroadcastSender<AccessibilityStatus>(16)}, *h.router);
  source->state = PermissionState::denied;
  EXPECT_EQ(json::to_text(h.result("system.accessibility.status")),
            R"({"needed":false,"repair_url":"x-settings://privacy","status":"denied"})");
  source->state = PermissionState::granted;
  EXPECT_EQ(json::to_text(h.result("system.accessibility.status")), R"({"needed":false,"status":"granted"})");
}

// The watcher on a manual clock: a first snapshot at once, a change of `needed` sent without a
// tick, a change of the repair link alone not sent, a status change seen at the next tick.
TEST(AccessibilityWatcher, SendsOnlyRealChanges) {
  testing::LogCapture log;
  runtime::Runtime rt({.worker_threads = 2});
  runtime::ManualClock clock;
  auto source = std::make_shared<FakeSource>();
  auto [writer, flag] = permission::KeyboardKnownFlag::create(false);
  runtime::BroadcastSender<AccessibilityStatus> channel(16);
  auto receiver = channel.subscribe();
  auto watcher =
      permission::spawn_accessibility_watcher(rt.executor(), std::chrono::seconds(1), source, flag, channel, &clock);
  auto next = [&]() -> std::optional<AccessibilityStatus> {
    auto got = rt.block_on(receiver.receive());
    if (!got || !*got) return std::nullopt;
    return **got;
  };
  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->needed);
  EXPECT_EQ(first->status, PermissionState::unknown);

  writer.set(true);  // woken by the flag, no tick needed
  auto second = next();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->needed);

  {
    std::lock_guard lock(source->mutex);
    source->url = "x:changed";  // not compared
  }
  source->state = PermissionState::denied;
  rt.block_on(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(1));
  auto third = next();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, PermissionState::denied);
  EXPECT_EQ(third->repair_url, "x:changed");
  EXPECT_EQ(receiver.try_receive().error().status, runtime::BroadcastStatus::Empty);

  // Once the writer is gone only the ticks remain.
  writer = permission::KeyboardKnownWriter();
  source->state = PermissionState::granted;
  rt.block_on(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(1));
  auto fourth = next();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->status, PermissionState::granted);
  const auto changed = log.with_message("accessibility status changed");
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_EQ(changed[1].field("previous"), "unknown");
  EXPECT_EQ(changed[1].field("current"), "denied");
  EXPECT_EQ(changed[1].field("needed"), "true");
  watcher.abort();
  rt.shutdown();
}

TEST(AccessibilityTopic, SubscribeSendsTheCurrentStatusFirst) {
  RouterHarness h;
  auto [writer, flag] = permission::KeyboardKnownFlag::create(false);
  runtime::BroadcastSender<AccessibilityStatus> channel(16);
  dispatcher::register_accessibility({std::make_shared<permission::LinuxPermissionSource>(), flag, channel}, *h.router);
  const std::string id = *h.result("system.accessibility.subscribe", R"({"x":1})")["subscription_id"].as_string();
  auto first = h.next_notification();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->method, "system.accessibility.event");
  EXPECT_EQ(first->subscription, id);
  EXPECT_EQ(json::to_text(first->params), R"({"needed":false,"status":"unknown"})");
  AccessibilityStatus changed;
  changed.needed = true;
  channel.send(changed);
  auto second = h.next_notification();
  ASSERT_TRUE(second);
  EXPECT_EQ(json::to_text(second->params), R"({"needed":true,"status":"unknown"})");
  EXPECT_EQ(json::to_text(h.result("system.accessibility.unsubscribe", "[\"" + id + "\"]")), R"({"ok":true})");
}

}  // namespace
}  // namespace scrivanta::ipc_server
