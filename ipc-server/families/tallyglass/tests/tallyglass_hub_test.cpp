// The word-count hub: which publishes are announced, what the device bridge does on attach,
// update and detach, and tallyglass.get and tallyglass.subscribe through the real dispatcher.

#include "scrivanta/ipc_server/tallyglass_hub.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "state_doc_harness.hpp"

namespace scrivanta::ipc_server::tallyglass {
namespace {

namespace dd = device_driver;
namespace json = protocol::json;
using scrivanta::testing::LogCapture;

// Events are compared as their encoded JSON text, which covers the encoder too and makes a failed
// expectation readable.
std::string describe(const TallyglassEvent& event) {
  return json::to_text(subscription::encode_tallyglass_event(event).value());
}

// Takes what is already in the channel without waiting, and stops at the first receive that yields
// no event. An empty result therefore proves silence only if the action under test has finished
// before the call.
std::vector<std::string> drain(runtime::BroadcastReceiver<TallyglassEvent>& rx) {
  std::vector<std::string> out;
  for (;;) {
    auto item = rx.try_receive();
    if (!item) break;
    out.push_back(describe(*item));
  }
  return out;
}

std::string snapshot_text(const TallyglassSnapshot& s) { return describe(TallyglassEvent(s)); }

std::string cleared_text(const std::string& id) { return describe(TallyglassEvent(TallyglassCleared{id})); }

// Sets only the two fields the bridge reads; the rest keep their defaults.
dd::DeviceSnapshot device(std::string id, std::vector<std::string> capabilities) {
  dd::DeviceSnapshot d;
  d.device_id = std::move(id);
  d.capabilities = std::move(capabilities);
  return d;
}

class Hub : public ::testing::Test {
 protected:
  runtime::Runtime rt{{.worker_threads = 2}};
  std::shared_ptr<TallyglassHub> hub = TallyglassHub::create(kHubCapacity);
  // Subscribed while the fixture is built, so a test sees events from its first publish on. It
  // must stay declared after hub, which initializes it.
  runtime::BroadcastReceiver<TallyglassEvent> rx = hub->subscribe();

  // block_on returns once the whole publish has run, its send included, so a drain right after it
  // misses nothing.
  void publish(TallyglassSnapshot s) { ASSERT_TRUE(rt.block_on(hub->publish(std::move(s)))); }
  TallyglassHub::Contents contents() { return *rt.block_on(hub->contents()); }
};

// The steps build on each other: each is compared with the record the earlier steps left for its
// device. The third, for instance, is announced because the target goes from 500 to 0, and the
// fourth then keeps 0 so that only running differs. Reordering them changes which ones are
// announced.
TEST_F(Hub, PublishAnnouncesOnlyChangedRecords) {
  const TallyglassSnapshot first{"korrin:A", 10, 500, true};
  struct Step {
    const char* what;
    TallyglassSnapshot published;
    bool announced;
  };
  const std::vector<Step> steps = {
      {"a device's first record", first, true},
      {"the same record again", first, false},
      {"only the target differs", {"korrin:A", 10, 0, true}, true},
      {"only running differs", {"korrin:A", 10, 0, false}, true},
      {"only the count differs", {"korrin:A", 11, 0, false}, true},
      {"another device's first record, equal in the rest", {"korrin:B", 11, 0, false}, true},
  };
  for (const Step& step : steps) {
    publish(step.published);
    const std::vector<std::string> expected =
        step.announced ? std::vector<std::string>{snapshot_text(step.published)} : std::vector<std::string>{};
    EXPECT_EQ(drain(rx), expected) << step.what;
    // Checked for silent steps as well, since the bookkeeping does not depend on the announcement.
    EXPECT_EQ(contents().last_device, step.published.device_id) << step.what;
    EXPECT_TRUE(contents().tracked.contains(step.published.device_id)) << step.what;
  }
  // An unchanged publish still makes its device the last publisher.
  publish({"korrin:A", 11, 0, false});
  // This equals korrin:A's record from the fifth step, so nothing is sent, while the last
  // publisher moves back from korrin:B.
  EXPECT_EQ(drain(rx), std::vector<std::string>{});
  EXPECT_EQ(contents().last_device, "korrin:A");
}

// Looks at all three parts of the state, because a partly applied publish could leave a last
// publisher or a followed id without a record.
TEST_F(Hub, EmptyDeviceIdChangesNothingAndWarns) {
  LogCapture logs;
  publish({"", 5, 0, true});
  EXPECT_EQ(drain(rx), std::vector<std::string>{});
  const auto held = contents();
  EXPECT_FALSE(held.last_device);
  EXPECT_TRUE(held.tracked.empty());
  EXPECT_TRUE(held.by_device.empty());
  const auto warned = logs.with_message("ignoring tallyglass.publish with empty device_id");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, platform::LogLevel::Warn);
  EXPECT_EQ(warned[0].target, kTarget);
}

TEST_F(Hub, DeviceBridgeFollowsAttachUpdateAndDetach) {
  LogCapture logs;
  runtime::BroadcastSender<dd::DeviceEvent> events(16);
  // The bridge runs as its own task beside the test, so its effects have to be waited for.
  auto bridge = runtime::spawn(rt.executor(), run_device_event_bridge(events.subscribe(), hub));

  // The order matters: korrin:A publishes last, and korrin:B sorts before korrin:C although C
  // published after it, so the detach of A below can tell "first by id" from "most recent".
  // Publishing also makes all three followed.
  publish({"korrin:B", 7, 0, true});
  publish({"korrin:C", 8, 0, true});
  publish({"korrin:A", 9, 0, true});
  (void)drain(rx);

  // Each event is followed by a check once the bridge has taken it.
  auto settle = [&](dd::DeviceEvent event, auto&& done) {
    (void)events.send(std::move(event));
    // Polls the hub's contents until the expected change shows, as sending an event does not wait
    // for the bridge to handle it.
    return scrivanta::testing::eventually([&] { return done(contents()); });
  };
  // Attach of a counting device: followed, nothing sent.
  EXPECT_TRUE(settle(dd::DeviceAttached{device("korrin:D", {"timer", "tallyglass"})},
                     [](const auto& c) { return c.tracked.contains("korrin:D"); }));
  EXPECT_EQ(logs.with_message("tallyglass-capable device attached; awaiting first snapshot").at(0).field("device_id"),
            "korrin:D");
  // Attach of a device without the exact capability name: ignored.
  (void)events.send(dd::DeviceAttached{device("korrin:E", {"Tallyglass", "timer"})});
  // Updated without the capability: no longer followed, its record kept, nothing sent.
  EXPECT_TRUE(settle(dd::DeviceUpdated{device("korrin:B", {"timer"})},
                     [](const auto& c) { return !c.tracked.contains("korrin:B"); }));
  // korrin:E's attach was sent before korrin:B's update and the bridge takes events in order, so
  // it has been handled by now; checked any earlier, its absence would prove nothing.
  EXPECT_FALSE(contents().tracked.contains("korrin:E"));
  EXPECT_TRUE(contents().by_device.contains("korrin:B"));
  EXPECT_EQ(drain(rx), std::vector<std::string>{});

  // Detach of the last publisher: record gone, the first remaining record's device is the last
  // publisher now, Cleared sent.
  EXPECT_TRUE(settle(dd::DeviceDetached{"korrin:A"}, [](const auto& c) { return !c.by_device.contains("korrin:A"); }));
  EXPECT_EQ(contents().last_device, "korrin:B");
  // No further wait is needed: forget sends Cleared before it releases the mutex that contents()
  // takes, so once the record is seen gone the event is already in rx.
  EXPECT_EQ(drain(rx), std::vector<std::string>{cleared_text("korrin:A")});
  // Detach of a device that published but is no longer followed: record gone, nothing sent.
  EXPECT_TRUE(settle(dd::DeviceDetached{"korrin:B"}, [](const auto& c) { return !c.by_device.contains("korrin:B"); }));
  EXPECT_EQ(contents().last_device, "korrin:C");
  // korrin:B left the followed set with its update, so its detach removes the record silently.
  EXPECT_EQ(drain(rx), std::vector<std::string>{});
  // Detach of a device never followed and without a record: nothing at all.
  (void)events.send(dd::DeviceDetached{"korrin:E"});
  // Detach of a followed device without a record: Cleared.
  EXPECT_TRUE(settle(dd::DeviceDetached{"korrin:D"}, [](const auto& c) { return !c.tracked.contains("korrin:D"); }));
  // Covers korrin:E too: its detach was handled before korrin:D's, so a Cleared sent for it would
  // appear here as an extra entry.
  EXPECT_EQ(drain(rx), std::vector<std::string>{cleared_text("korrin:D")});
  // The only record left goes: no last publisher.
  EXPECT_TRUE(settle(dd::DeviceDetached{"korrin:C"}, [](const auto& c) { return c.by_device.empty(); }));
  EXPECT_FALSE(contents().last_device);
  // korrin:C was never attached through the bridge; its publish alone made it followed, which is
  // enough for Cleared.
  EXPECT_EQ(drain(rx), std::vector<std::string>{cleared_text("korrin:C")});

  // The bridge ends when the device events close.
  events.close();
  // Closing the channel is what lets this join return, since the bridge otherwise loops on
  // receive.
  EXPECT_TRUE(rt.block_on(bridge.join()));
  EXPECT_EQ(logs.count("device-event channel closed; ending tallyglass bridge"), 1u);
}

TEST_F(Hub, DeviceBridgeWarnsAboutALagAndGoesOn) {
  LogCapture logs;
  runtime::BroadcastSender<dd::DeviceEvent> events(2);
  // Subscribed before the sends and not read until they are over, so the receiver has certainly
  // fallen behind.
  auto receiver = events.subscribe();
  for (int i = 0; i < 5; ++i)
    (void)events.send(dd::DeviceAttached{device("korrin:K" + std::to_string(i), {"tallyglass"})});
  events.close();
  // With all events sent and the channel closed beforehand, the bridge runs to its end inside
  // block_on and the outcome does not depend on timing.
  ASSERT_TRUE(rt.block_on(run_device_event_bridge(std::move(receiver), hub)));
  const auto lagged = logs.with_message("tallyglass device-event bridge lagged; some events dropped");
  ASSERT_EQ(lagged.size(), 1u);
  // Five events into a channel that keeps two: korrin:K0 to korrin:K2 are lost, hence 3, and the
  // two kept ones are still handled before the close ends the loop.
  EXPECT_EQ(lagged[0].field("lagged"), "3");
  EXPECT_EQ(contents().tracked, (std::set<std::string>{"korrin:K3", "korrin:K4"}));
}

class HubMethods : public ::testing::Test {
 protected:
  // Members are initialized before the constructor body runs, so h and hub are ready here although
  // declared further down.
  HubMethods() { register_subscriptions(*h.router, hub, std::make_shared<subscription::SubscriptionRegistry>()); }
  void publish(TallyglassSnapshot s) { ASSERT_TRUE(h.runtime.block_on(hub->publish(std::move(s)))); }

  ipc_server::testing::RouterHarness h;
  std::shared_ptr<TallyglassHub> hub = TallyglassHub::create(kHubCapacity);
};

// Runs the same requests on an empty hub and again after two publishes. Texts are compared
// exactly, so the expected objects list their keys in the encoder's order, which here is
// alphabetical.
TEST_F(HubMethods, GetAnswersTheAskedOrTheLastRecord) {
  const std::string empty = R"({"snapshot":{"device_id":"","running":false,"target":0,"word_count":0}})";
  const std::string a = R"({"snapshot":{"device_id":"korrin:A","running":true,"target":40,"word_count":3}})";
  const std::string b = R"({"snapshot":{"device_id":"korrin:B","running":false,"target":0,"word_count":9}})";
  // Only the start of the error text; what follows "params: " is left open.
  const std::string refused = R"({"code":-32602,"message":"tallyglass.get params: )";
  struct Case {
    const char* params;
    std::string before_any;  // before any publish
    std::string after;       // after korrin:A then korrin:B published
  };
  // Requests that name no device get korrin:B, the last publisher; the unknown id and the empty id
  // get the empty record even when others exist. The unknown key "other" is ignored rather than
  // refused.
  const std::vector<Case> cases = {
      {"null", empty, b},
      {"{}", empty, b},
      {"[]", empty, b},
      {"[null]", empty, b},
      {R"({"device_id":null,"other":1})", empty, b},
      {R"({"device_id":"korrin:A"})", empty, a},
      {R"(["korrin:A"])", empty, a},
      {R"({"device_id":"korrin:never"})", empty, empty},
      {R"({"device_id":""})", empty, empty},
  };
  auto get = [&](const char* params) { return json::to_text(h.result("tallyglass.get", params)); };
  for (const Case& c : cases) EXPECT_EQ(get(c.params), c.before_any) << c.params;
  publish({"korrin:A", 3, 40, true});
  publish({"korrin:B", 9, 0, false});
  for (const Case& c : cases) EXPECT_EQ(get(c.params), c.after) << c.params;

  for (const char* bad : {"5", R"("korrin:A")", R"(["korrin:A","korrin:B"])", R"({"device_id":3})", "true"}) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(get(bad).rfind(refused, 0), 0u) << bad << " -> " << get(bad);
  }
}

TEST_F(HubMethods, SubscribersGetTheRecordThenChangesAndCleared) {
  publish({"korrin:A", 3, 0, true});
  // korrin:A's record exists before the subscription, so the first notification is that record and
  // needs no new publish.
  json::Value answer = h.result("tallyglass.subscribe", R"({"device_id":"korrin:A"})");
  ASSERT_TRUE(answer["subscription_id"].as_string()) << json::to_text(answer);
  auto params_of = [&] {
    auto n = h.next_notification();
    EXPECT_TRUE(n);
    // A fatal assertion cannot be used in a lambda that returns a value, so a missing notification
    // yields a text that fails the caller's comparison.
    if (!n) return std::string("<none>");
    EXPECT_EQ(n->method, "tallyglass.event");
    return json::to_text(n->params.value());
  };
  EXPECT_EQ(params_of(),
            R"({"kind":"snapshot","snapshot":{"device_id":"korrin:A","running":true,"target":0,"word_count":3}})");
  publish({"korrin:B", 1, 0, true});  // another device: filtered out
  publish({"korrin:A", 4, 0, true});
  // If korrin:B's snapshot had slipped through, it would arrive before this one and the comparison
  // would fail.
  EXPECT_EQ(params_of(),
            R"({"kind":"snapshot","snapshot":{"device_id":"korrin:A","running":true,"target":0,"word_count":4}})");
  // No bridge runs in this fixture, so the detach is played by calling forget directly; Cleared
  // goes out because the publish had made korrin:A followed.
  h.runtime.block_on(hub->forget("korrin:A"));
  EXPECT_EQ(params_of(), R"({"device_id":"korrin:A","kind":"cleared"})");
}

}  // namespace
}  // namespace scrivanta::ipc_server::tallyglass
