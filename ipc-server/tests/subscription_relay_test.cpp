// The registry, both relays and the topics, driven through their handlers with fake sources and
// an in-memory outbound queue; time moves only through a ManualClock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "relay_fixture.hpp"
#include "scrivanta/ipc_server/device_streams.hpp"
#include "scrivanta/ipc_server/subscription_registry.hpp"
#include "scrivanta/ipc_server/topics_devices.hpp"
#include "scrivanta/ipc_server/topics_keycaps.hpp"
#include "scrivanta/ipc_server/topics_keymap.hpp"
#include "scrivanta/ipc_server/topics_system.hpp"
#include "scrivanta/ipc_server/topics_tallyglass.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "test_support.hpp"

namespace scrivanta::ipc_server::subscription {
namespace {

using protocol::json::Value;
using namespace std::chrono_literals;

// A keycaps state document the test changes by hand.
class FakeDoc final : public StateSource<KeycapsState> {
 public:
  // The document begins at version 1 with profile pc, and each set adds one, so after n calls to
  // set the version is n + 1. The version numbers the tests expect rest on this.
  explicit FakeDoc(std::string device_id) {
    current_ = std::make_shared<const StateSnapshot<KeycapsState>>(
        StateSnapshot<KeycapsState>{1, {device_id, KeycapProfileName::pc}});
  }
  Snapshot current() const override {
    std::lock_guard lock(mutex_);
    return current_;
  }
  runtime::BroadcastReceiver<Snapshot> subscribe() const override { return changes_.subscribe(); }
  void set(KeycapProfileName profile) {
    Snapshot next;
    {
      // One lock covers reading the old version and storing the new snapshot. Two sets at once
      // could otherwise both build on the same version and publish a duplicate number.
      std::lock_guard lock(mutex_);
      next = std::make_shared<const StateSnapshot<KeycapsState>>(
          StateSnapshot<KeycapsState>{current_->version + 1, {current_->value.device_id, profile}});
      current_ = next;
    }
    // Sent after current_ is replaced and the lock released, so a relay woken by this message that
    // then calls current() finds this version or a newer one, and does not wait for the setter's
    // lock.
    changes_.send(next);
  }
  void close() { changes_.close(); }

 private:
  // Mutable because current() is const and still has to lock; relays read on worker threads while
  // the test thread calls set.
  mutable std::mutex mutex_;
  Snapshot current_;
  // Sixteen slots decide when a receiver lags: the lag test publishes 100 changes unread and
  // expects 100 - 16 = 84 reported as missed.
  mutable runtime::BroadcastSender<Snapshot> changes_{16};
};

// Hands out the same document whatever id is asked for, and records each id, so a test can show
// that a refused id did not get as far as the lookup.
class FakeDocs final : public KeycapsDocuments {
 public:
  std::shared_ptr<const StateSource<KeycapsState>> document_for(const std::string& device_id) override {
    asked.push_back(device_id);
    return doc;
  }
  std::shared_ptr<FakeDoc> doc = std::make_shared<FakeDoc>("korrin:K1");
  std::vector<std::string> asked;
};

class RelayTest : public RelayFixture {
 protected:
  // Subscribes with the id that FakeDocs puts into its state and returns the id issued for the
  // subscription. The snapshot is left in the connection's queue for the test to take.
  std::string subscribe_keycaps_id(const KeycapsTopic& topic, FakeConnection& c) {
    auto answer = run(subscribe_keycaps(topic, Value::object({{"device_id", "korrin:K1"}}), c.info));
    EXPECT_TRUE(answer.has_value());
    return *(*answer)["subscription_id"].as_string();
  }
};

// ---- Registry and unsubscribe ----

TEST_F(RelayTest, UnsubscribeAnswersAndOwnership) {
  auto docs = std::make_shared<FakeDocs>();
  KeycapsTopic topic{.documents = docs, .clock = &clock};
  // The arguments are the queue's capacity and the connection's number; the number is what the
  // refusal below quotes as "owned by 1".
  FakeConnection owner(1024, 1), other(1024, 2);
  const std::string id = subscribe_keycaps_id(topic, owner);
  // The id is the family's prefix followed by a version 4 UUID: the third group starts with 4 and
  // the fourth with 8, 9, a or b.
  EXPECT_THAT(id,
              ::testing::MatchesRegex("keycaps-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  ASSERT_TRUE(owner.next());  // the snapshot
  UnsubscribeHandler handler(topic.registry, "device.keycaps.unsubscribe");

  struct Case {
    const char* name;
    Value params;
    FakeConnection* caller;
    std::string expected;
  };
  // The order matters, since all cases share one live subscription. The refusals come first and
  // must leave it in place, the owner's call then ends it, and the same id given once more answers
  // false because its entry is gone. An unknown id is likewise an ok of false, not an error.
  const std::vector<Case> cases = {
      {"foreign connection", Value::object({{"subscription_id", id}}), &other,
       "error -32602 subscription " + id + " belongs to a different connection (owned by 1)"},
      {"empty object", Value::empty_object(), &owner,
       "error -32602 device.keycaps.unsubscribe params: missing field `subscription_id`"},
      {"null", Value(), &owner,
       "error -32602 device.keycaps.unsubscribe params: invalid type: null, expected struct UnsubscribeParams"},
      {"two elements", Value::array({id, id}), &owner,
       "error -32602 device.keycaps.unsubscribe params: invalid length 2, expected struct UnsubscribeParams with 1 "
       "element"},
      {"camel-case name, the owner", Value::object({{"subscriptionId", id}}), &owner, R"({"ok":true})"},
      {"again, as an array", Value::array({id}), &owner, R"({"ok":false})"},
      {"never issued", Value::object({{"subscription_id", "nope"}}), &other, R"({"ok":false})"},
  };
  for (const auto& c : cases) {
    auto answer = run(handler.call(c.params, c.caller->info));
    const std::string got =
        answer ? text(*answer) : "error " + std::to_string(answer.error().code) + " " + answer.error().message;
    EXPECT_EQ(got, c.expected) << c.name;
    // Matched by the case's name, so renaming the case would silently skip this check. It has to
    // run at this point, while the subscription is still alive.
    if (std::string(c.name) == "foreign connection") {
      // The owner's relay goes on.
      docs->doc->set(KeycapProfileName::mac);
      auto n = owner.next();
      ASSERT_TRUE(n);
      EXPECT_EQ(text(n->params), R"({"value":{"device_id":"korrin:K1","profile":"mac"},"version":2})");
    }
  }
  // Aborted: later changes reach nobody, and no "ending relay" line is written.
  docs->doc->set(KeycapProfileName::custom);
  // The absence of a message cannot be waited for, so a short pause gives a relay that was still
  // running time to deliver before the queue is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(owner.take());
  EXPECT_TRUE(log.with_message("broadcast source closed; ending relay").empty());
  // Only the one subscription was made here, so zero shows that unsubscribing removed the entry as
  // well as stopping the relay.
  EXPECT_EQ(registry_size(topic.registry), 0u);
}

// A connection holds at most 1,024 subscriptions, however they spread over the families: the
// next one is refused, by every family, and leaves nothing behind; one given up makes room, and
// other connections are not held to the first one's count.
TEST_F(RelayTest, AConnectionHoldsAtMost1024SubscriptionsAcrossFamilies) {
  auto docs = std::make_shared<FakeDocs>();
  KeycapsTopic family_a{.documents = docs, .clock = &clock};
  KeycapsTopic family_b{.documents = docs, .clock = &clock};
  // Nobody drains this queue, and it must hold a snapshot for each of the 1,025 subscriptions that
  // succeed on it. With 4096 places no relay meets a full queue and starts to back off.
  FakeConnection c(4096, 1), other(16, 2);
  // Folds both outcomes into one string, the id or the error text, so that a success and a refusal
  // can be checked with the same kind of comparison.
  const auto subscribe_on = [&](const KeycapsTopic& family, FakeConnection& connection) {
    auto answer = run(subscribe_keycaps(family, Value::object({{"device_id", "korrin:K1"}}), connection.info));
    return answer ? *(*answer)["subscription_id"].as_string()
                  : "error " + std::to_string(answer.error().code) + " " + answer.error().message;
  };
  std::vector<std::string> held;
  for (std::size_t i = 0; i < kMaxSubscriptionsPerConnection; ++i) {
    // Even rounds go to family_a and odd ones to family_b, 512 each, so neither family's own
    // registry comes near the limit and only a count kept per connection can refuse the next one.
    held.push_back(subscribe_on(i % 2 == 0 ? family_a : family_b, c));
    ASSERT_THAT(held.back(), ::testing::StartsWith("keycaps-")) << i;
  }
  const std::string refused = "error -32602 a connection holds at most 1024 subscriptions; unsubscribe from one first";
  EXPECT_EQ(subscribe_on(family_a, c), refused);
  EXPECT_EQ(subscribe_on(family_b, c), refused);
  // The two registries together still hold exactly the limit, so the refused attempts added no
  // entry; the counter checked next shows that they took no place either.
  EXPECT_EQ(registry_size(family_a.registry) + registry_size(family_b.registry), kMaxSubscriptionsPerConnection);
  EXPECT_EQ(c.info.subscriptions->load(), kMaxSubscriptionsPerConnection);
  EXPECT_THAT(subscribe_on(family_a, other), ::testing::StartsWith("keycaps-"));
  // Giving one up in one family makes room in the other at once.
  UnsubscribeHandler unsubscribe(family_a.registry, "device.keycaps.unsubscribe");
  // held[0] came from round 0, which is even, so it lives in family_a's registry and has to be
  // given up through a handler on that registry.
  ASSERT_EQ(text(*run(unsubscribe.call(Value::object({{"subscription_id", held[0]}}), c.info))), R"({"ok":true})");
  EXPECT_THAT(subscribe_on(family_b, c), ::testing::StartsWith("keycaps-"));
  // One place was freed and the line before has used it, so the limit applies again at once.
  EXPECT_EQ(subscribe_on(family_b, c), refused);
  EXPECT_EQ(c.info.subscriptions->load(), kMaxSubscriptionsPerConnection);
  // Relays that end with their connection give their places back.
  c.queue.close();
  // The relays notice the closed queue on the runtime's workers, so the count falls some time
  // after close() returns and has to be polled.
  EXPECT_TRUE(eventually([&] { return c.info.subscriptions->load() == 0; })) << c.info.subscriptions->load();
}

TEST_F(RelayTest, ARelayThatEndsAtOnceLeavesNoEntry) {
  auto docs = std::make_shared<FakeDocs>();
  KeycapsTopic topic{.documents = docs, .clock = &clock};
  FakeConnection gone;
  gone.queue.close();  // the connection ended before the relay's first step
  // Subscribing still answers with an id although the queue is closed. The relay may end before or
  // after the subscribing side has finished its bookkeeping, and fifty rounds give either order a
  // chance to show up.
  for (int i = 0; i < 50; ++i) (void)subscribe_keycaps_id(topic, gone);
  EXPECT_TRUE(eventually([&] { return registry_size(topic.registry) == 0; }));
  // Closing a live connection ends its relays and their entries go too.
  FakeConnection live;
  (void)subscribe_keycaps_id(topic, live);
  (void)subscribe_keycaps_id(topic, live);
  // Checked before closing, so that the later zero means two entries were removed and not that
  // none were made.
  EXPECT_EQ(registry_size(topic.registry), 2u);
  live.queue.close();
  EXPECT_TRUE(eventually([&] { return registry_size(topic.registry) == 0; }));
}

// ---- Snapshot relay ----

TEST_F(RelayTest, StateTopicSnapshotThenNewerVersionsOnly) {
  auto docs = std::make_shared<FakeDocs>();
  KeycapsTopic topic{.documents = docs, .clock = &clock};
  FakeConnection c;
  const std::string id = subscribe_keycaps_id(topic, c);
  auto first = c.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->method, "device.keycaps.event");
  EXPECT_EQ(first->subscription, id);
  // Compares the whole wire text: the subscription id stands beside params, not inside it, while
  // value and version are what params carries.
  EXPECT_EQ(
      protocol::write_notification(*first),
      R"({"jsonrpc":"2.0","method":"device.keycaps.event","params":{"value":{"device_id":"korrin:K1","profile":"pc"},"version":1},"subscription":")" +
          id + R"("})");
  // Two changes fit easily within the document's sixteen slots, so both are delivered singly, as
  // versions 2 and 3, with no resync merging them.
  docs->doc->set(KeycapProfileName::mac);
  docs->doc->set(KeycapProfileName::custom);
  auto a = c.next(), b = c.next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->params["version"].as_u64(), 2u);
  EXPECT_EQ(b->params["version"].as_u64(), 3u);
  // The source closing ends the relay and frees its entry.
  docs->doc->close();
  EXPECT_TRUE(eventually([&] { return registry_size(topic.registry) == 0; }));
  EXPECT_EQ(log.with_message("broadcast source closed; ending relay").size(), 1u);
}

TEST_F(RelayTest, StateTopicAfterLagSendsExactlyOneFreshSnapshot) {
  // A runtime of its own with a single worker makes the lag certain: while a coroutine that does
  // not suspend holds that worker, the relay cannot read.
  runtime::Runtime single({.worker_threads = 1});
  auto docs = std::make_shared<FakeDocs>();
  KeycapsTopic topic{.documents = docs, .clock = &clock};
  FakeConnection c;
  auto answer = single.block_on(subscribe_keycaps(topic, Value::object({{"device_id", "korrin:K1"}}), c.info));
  // There are two layers to check: that block_on produced a result, and that the subscription
  // inside that result succeeded.
  ASSERT_TRUE(answer && *answer);
  ASSERT_TRUE(c.next());  // version 1
  // 100 changes while the relay cannot run: the only worker is busy publishing them.
  auto doc = docs->doc;
  // The document is passed as an argument because a coroutine copies its parameters into its
  // frame, whereas captures stay in the lambda object. There is no co_await in the body, so the
  // worker is not given up between changes.
  single.block_on([](std::shared_ptr<FakeDoc> d) -> boost::asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) d->set(i % 2 ? KeycapProfileName::mac : KeycapProfileName::pc);
    co_return;
  }(doc));
  auto fresh = c.next();
  ASSERT_TRUE(fresh);
  // The start at version 1 plus 100 changes gives 101: the relay sends the document's current
  // state and not the oldest change still held.
  EXPECT_EQ(fresh->params["version"].as_u64(), 101u);
  // Long enough for the sixteen changes still buffered at the lag to show up if they were being
  // replayed after the snapshot.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(c.take());  // one snapshot, not a replay
  auto lag = log.with_message("subscriber lagged; scheduling resync");
  ASSERT_EQ(lag.size(), 1u);
  // Of the 100 changes the channel kept the last 16, so 100 - 16 = 84 were missed.
  EXPECT_EQ(lag[0].field("lagged"), "84");
  EXPECT_EQ(lag[0].field_kind("lagged"), platform::LogValueKind::Number);
  EXPECT_EQ(lag[0].target, "scrivanta_ipc_server::subscription");
  EXPECT_EQ(lag[0].field("method"), "device.keycaps.event");
}

TEST_F(RelayTest, StateTopicFullQueueRetriesEvery200msThroughTheClock) {
  auto docs = std::make_shared<FakeDocs>();
  KeycapsTopic topic{.documents = docs, .clock = &clock};
  // One place only, so the first snapshot fills the queue and the next notification finds it full.
  FakeConnection c(1);
  (void)subscribe_keycaps_id(topic, c);
  ASSERT_TRUE(eventually([&] { return c.queue.size() == 1; }));  // version 1 fills the queue
  docs->doc->set(KeycapProfileName::mac);                        // full: resync, then back off
  // A sleeper on the clock shows that the relay has reached its back-off. Advancing before that
  // would move time past a sleep not yet begun, and the relay would then wait for 200 ms that
  // nobody grants.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  EXPECT_EQ(log.with_message("subscriber queue full; scheduling resync").size(), 1u);
  docs->doc->set(KeycapProfileName::custom);  // waits in the receiver; drained by the resync
  clock.advance(200ms);                       // still full: another 200 ms
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  // Frees the only place, yet the relay does not react to that: it still waits for the clock,
  // which is why another 200 ms follows.
  EXPECT_EQ(c.take()->params["version"].as_u64(), 1u);
  clock.advance(200ms);
  auto fresh = c.next();
  ASSERT_TRUE(fresh);
  // Version 3 arrives without version 2, because the retry sends the state as it is now and the
  // changes made meanwhile are merged into it.
  EXPECT_EQ(text(fresh->params), R"({"value":{"device_id":"korrin:K1","profile":"custom"},"version":3})");
  // Both drops are reported: one line, and the other counted in the line its connection's end writes.
  c.info.notifications.report_held_back_drops();
  std::uint64_t drops = 0;
  for (const auto& line : log.with_message("notification dropped (slow client)")) {
    // A line stands for its own drop plus those counted in its suppressed field, so the lines are
    // summed and not merely counted.
    drops += 1 + std::stoull(line.field("suppressed"));
  }
  EXPECT_GE(drops, 2u);
}

// ---- Event relay ----

struct Toast {
  std::string title;
};

TEST_F(RelayTest, EventTopicLogsLagAndGoesOn) {
  runtime::Runtime single({.worker_threads = 1});
  dispatcher::MethodRouter router(dispatcher::HandshakeSettings::current_release("abc"));
  // With 32 slots, 100 unread toasts lose the first 68 and keep t68 to t99.
  auto bus = std::make_shared<runtime::BroadcastSender<Toast>>(32);
  // The topic takes two functions: one opens a receiver on the bus, the other turns an event into
  // params. The first captures the shared pointer by value, so the bus lives as long as that
  // function does.
  register_toast_topic<Toast>(
      router, [bus] { return bus->subscribe(); },
      [](const Toast& t) -> Encoded { return toast_params(t.title, "", ToastLevel::warning, std::nullopt); });
  FakeConnection c;
  // Goes through the router by method name, so the registration is tested along with the handler
  // it installed.
  auto answer = single.block_on(router.find("system.toast.subscribe")->handler()->call(Value(), c.info));
  ASSERT_TRUE(answer && *answer);
  EXPECT_THAT(*(**answer)["subscription_id"].as_string(), ::testing::StartsWith("toast-"));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(c.take());  // an event topic sends nothing by itself
  // As in the state topic's lag test, the sends do not suspend, so the only worker cannot run the
  // relay until all 100 are on the bus.
  single.block_on([](std::shared_ptr<runtime::BroadcastSender<Toast>> b) -> boost::asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) b->send(Toast{"t" + std::to_string(i)});
    co_return;
  }(bus));
  // Waiting for all 32 survivors before take_all keeps a half-delivered batch from being compared.
  ASSERT_TRUE(eventually([&] { return c.queue.size() == 32; }));
  auto got = c.take_all();
  // The first survivor is t68. Unlike a state topic, an event topic has no current state to
  // resend, so it delivers what the channel still holds. The empty body and the missing last
  // argument leave no member in the JSON.
  EXPECT_EQ(text(got.front().params), R"({"severity":"warning","title":"t68"})");
  EXPECT_EQ(text(got.back().params), R"({"severity":"warning","title":"t99"})");
  auto lag = log.with_message("subscriber lagged; some events were dropped");
  ASSERT_EQ(lag.size(), 1u);
  EXPECT_EQ(lag[0].field("lagged"), "68");
  bus->send(Toast{"after"});  // the relay goes on
  EXPECT_EQ(text(c.next()->params), R"({"severity":"warning","title":"after"})");
}

// ---- Devices ----

class BareSession final : public device_driver::DeviceSession {
 public:
  // The serial feeds two names: wire_id() makes "usb-A1" from A1, which is what detach_session
  // takes, while notifications call the same device "korrin:A1".
  explicit BareSession(std::string serial) : serial_(std::move(serial)) {}
  std::string wire_id() const override { return "usb-" + serial_; }
  device_driver::DeviceFamily family() const override { return device_driver::DeviceFamily::korrin; }
  std::vector<std::uint8_t> capabilities() const override { return {}; }
  std::vector<std::string> firmware_capabilities() const override { return {}; }
  std::vector<std::string> capability_names() const override { return {}; }
  device_driver::Transport transport() const override { return device_driver::Transport::Usb; }
  std::string display_name() const override { return "Korrin"; }
  device_driver::AsyncOp<device_driver::DeviceInfo> snapshot() override {
    device_driver::DeviceInfo info;
    info.serial = serial_;
    co_return info;
  }
  // An empty handle, as this session starts no task and reports nothing by itself.
  runtime::AbortHandle start_notifications(runtime::Sender<device_driver::DeviceNotification>) override { return {}; }

 private:
  std::string serial_;
};

TEST_F(RelayTest, DeviceListResyncTellsAboutDevicesThatWentAway) {
  auto manager = device_driver::DeviceManager::create(
      {.capacity = 64, .executor = runtime_.executor(), .clock = &clock, .wall_clock_ms = {}});
  // Registered before the subscription is made, so the relay's first message announces a device
  // that is already there.
  ASSERT_TRUE(runtime_.block_on(manager->register_session(std::make_shared<BareSession>("A1"))));
  DevicesTopic topic{.manager = manager, .clock = &clock};
  FakeConnection c(1);
  auto answer = run(subscribe_devices(topic, c.info));
  ASSERT_TRUE(answer);
  // Device subscriptions carry a bare 36-character id, without the family prefix that keycaps and
  // toast ids have.
  EXPECT_THAT(*(*answer)["subscription_id"].as_string(), ::testing::MatchesRegex("[0-9a-f-]{36}"));
  ASSERT_TRUE(eventually([&] { return c.queue.size() == 1; }));       // attached korrin:A1 fills the queue
  ASSERT_TRUE(runtime_.block_on(manager->detach_session("usb-A1")));  // lost to the full queue
  // The relay met the full queue and is now backing off. Only from here on does advancing the
  // clock lead to a retry.
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  auto attached = c.take();
  EXPECT_EQ(attached->params["kind"], Value("attached"));
  EXPECT_EQ(attached->params["device"]["device_id"], Value("korrin:A1"));
  clock.advance(200ms);
  auto detached = c.next();
  ASSERT_TRUE(detached);
  // By the time of the retry the manager has already let the device go, so a resync made only of
  // attached devices would leave the client believing korrin:A1 is still present.
  EXPECT_EQ(text(detached->params), R"({"device_id":"korrin:A1","kind":"detached"})");
}

// ---- Device-stream forwarder ----

// Starts a forwarder over a fresh 64-event channel whose encoder refuses code 0.
struct StreamRig {
  // Leaves the forwarder running: the rig keeps the sending end, the relay owns the receiving end,
  // and the entry sits in a registry of the rig's own so that rigs do not disturb each other's
  // counts.
  StreamRig(runtime::Runtime& runtime, FakeConnection& c) : connection(c) {
    auto [tx, rx] = runtime::make_queue<device_driver::KeycodeEvent>(64);
    events = std::move(tx);
    std::function<Encoded(const device_driver::KeycodeEvent&)> encoder =
        [](const device_driver::KeycodeEvent& e) -> Encoded {
      if (e.code == 0) return std::unexpected(std::string("code 0 has no name"));
      return encode_keycode(e);
    };
    // The same id goes to the forwarder and to start_relay, so that notifications, log lines and
    // the registry entry all name one subscription.
    auto relay = forward_device_stream<device_driver::KeycodeEvent>(id, "device.keycodes.event", c.info.notifications,
                                                                    std::move(rx), std::move(encoder));
    auto started = runtime.block_on(start_relay(registry, id, c.info, std::move(relay)));
    EXPECT_TRUE(started && *started);
  }
  bool send(device_driver::KeycodeEvent e) { return static_cast<bool>(events.try_send(e)); }
  FakeConnection& connection;
  // This and the id have initialisers on the member, so both are ready before the constructor's
  // body uses them, although they are declared below it.
  RegistryHandle registry = std::make_shared<SubscriptionRegistry>();
  std::string id = make_subscription_id();
  // The rig's sending end: assigning an empty sender here is how a test plays the driver ending
  // its stream.
  runtime::Sender<device_driver::KeycodeEvent> events;
};

using StreamTest = RelayTest;

TEST_F(StreamTest, ForwarderEndsAndGoesOnAsItShould) {
  {  // an event it cannot encode is skipped; the next one arrives; a full queue costs one event
    FakeConnection c(1);
    StreamRig rig(runtime_, c);
    ASSERT_TRUE(rig.send({.code = 0, .down = true}));
    ASSERT_TRUE(rig.send({.code = 4, .down = true}));
    ASSERT_TRUE(rig.send({.code = 5, .down = true}));  // finds the queue full
    // The queue is emptied only after the drop has been logged. Taking code 4 earlier could make
    // room for code 5, which would then arrive where code 6 is expected.
    ASSERT_TRUE(eventually([&] { return !log.with_message("notification dropped (slow client)").empty(); }));
    auto n = c.take();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->method, "device.keycodes.event");
    EXPECT_EQ(n->subscription, rig.id);
    EXPECT_EQ(text(n->params), R"({"code":4,"pressed":true})");
    ASSERT_TRUE(rig.send({.code = 6, .down = false}));
    EXPECT_EQ(text(c.next()->params), R"({"code":6,"pressed":false})");
    auto unencodable = log.with_message("drop unencodable stream event");
    ASSERT_EQ(unencodable.size(), 1u);
    EXPECT_EQ(unencodable[0].target, "scrivanta_ipc_server::devices");
    EXPECT_EQ(unencodable[0].field("error"), "code 0 has no name");
    EXPECT_EQ(unencodable[0].field("subscription_id"), rig.id);
    // Neither the event that could not be encoded nor the dropped one ended the subscription.
    EXPECT_EQ(registry_size(rig.registry), 1u);
  }
  struct Ending {
    const char* name;
    std::function<void(StreamRig&)> end;
    const char* message;
  };
  // The forwarder is idle in both cases and no event is sent, so it has to notice either end while
  // it waits.
  const std::vector<Ending> endings = {
      {"the driver's stream ends", [](StreamRig& r) { r.events = {}; }, "stream closed by driver; ending subscription"},
      {"the connection ends", [](StreamRig& r) { r.connection.queue.close(); },
       "subscriber connection closed; ending stream"},
  };
  for (const auto& e : endings) {
    FakeConnection c;
    StreamRig rig(runtime_, c);
    e.end(rig);
    // The entry's removal is the sign that the relay has finished, after which its closing log
    // line can be looked up.
    EXPECT_TRUE(eventually([&] { return registry_size(rig.registry) == 0; })) << e.name;
    std::vector<testing::CapturedLine> lines;  // this rig's only: earlier rigs end on their own time
    for (auto& l : log.with_message(e.message)) {
      if (l.field("subscription_id") == rig.id) lines.push_back(l);
    }
    ASSERT_EQ(lines.size(), 1u) << e.name;
    EXPECT_EQ(lines[0].field("method"), "device.keycodes.event");
  }
}

// ---- Parameters and gates ----

TEST_F(RelayTest, DeviceIdsThatCannotKeyAStoreAreRefused) {
  auto docs = std::make_shared<FakeDocs>();
  KeycapsTopic keycaps{.documents = docs, .clock = &clock};
  // No manager is needed, since these requests must be refused before one is used. The reader's
  // own error would show up in the message if a request got that far.
  KeymapTopic keymap{
      .manager = nullptr,
      .read_keymap = [](std::string) -> boost::asio::awaitable<std::expected<protocol::Keymap, std::string>> {
        co_return std::unexpected(std::string("no keyboard"));
      }};
  FakeConnection c;
  // Dot names and both kinds of slash are covered, with and without a prefix before the colon. The
  // last one is a single backslash once the C++ escape is resolved.
  for (const char* bad : {"x:..", "x:.", "a/b", "korrin:..\\x"}) {
    auto k = run(subscribe_keycaps(keycaps, Value::object({{"device_id", bad}}), c.info));
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().code, -32602);
    EXPECT_THAT(k.error().message, ::testing::StartsWith("device.keycaps.subscribe: invalid device id: ")) << bad;
    // The keymap call passes its id by position and the keycaps call by name, so both forms of
    // params reach the id check.
    auto m = run(subscribe_keymap(keymap, Value::array({bad}), c.info));
    ASSERT_FALSE(m) << bad;
    EXPECT_THAT(m.error().message, ::testing::StartsWith("keymap.subscribe: invalid device id: ")) << bad;
  }
  EXPECT_TRUE(docs->asked.empty());
  // An empty id has a message of its own and is not reported as an invalid one.
  auto empty = run(subscribe_keycaps(keycaps, Value::object({{"device_id", ""}}), c.info));
  EXPECT_EQ(empty.error().message, "device.keycaps.subscribe: device_id must not be empty");
  // With no element the params fail to parse, so the error speaks of params and not of the id.
  auto no_id = run(subscribe_keymap(keymap, Value::array({}), c.info));
  ASSERT_FALSE(no_id);
  EXPECT_THAT(no_id.error().message, ::testing::StartsWith("keymap.subscribe params: "));
}

class FakeFrames final : public DebugFrames {
 public:
  runtime::BroadcastReceiver<DebugFrame> subscribe() override { return bus.subscribe(); }
  bool developer_mode() override { return on.load(); }
  runtime::BroadcastSender<DebugFrame> bus{256};
  // Atomic because the test thread flips it while a relay on a worker thread may be reading it.
  std::atomic<bool> on{false};
};

TEST_F(RelayTest, DebugFramesNeedDeveloperModeAndStopWithIt) {
  auto frames = std::make_shared<FakeFrames>();
  SystemTopics topics{.accessibility = nullptr, .debug_frames = frames};
  FakeConnection c;
  auto refused = run(subscribe_debug_frames(topics, c.info));
  ASSERT_FALSE(refused);
  // A code other than the -32602 used for bad params, so a client can tell a closed gate from a
  // malformed request.
  EXPECT_EQ(refused.error().code, -32003);
  EXPECT_EQ(refused.error().message,
            "debug.frames.subscribe requires Developer Mode (set `system.developerMode.set { enabled: true }` first)");
  frames->on = true;
  ASSERT_TRUE(run(subscribe_debug_frames(topics, c.info)));
  DebugFrame frame;
  frame.timestamp_ms = 5;
  frame.direction = FrameDirection::in;
  frame.endpoint = "keymap.get";
  frame.hex = "0a0b";
  frames->bus.send(frame);
  // Address and payload_json were not set above, so the text also fixes what an untouched frame
  // carries: "host" and null.
  EXPECT_EQ(
      text(c.next()->params),
      R"({"address":"host","direction":"in","endpoint":"keymap.get","hex":"0a0b","payload_json":null,"timestamp_ms":5})");
  // The mode is switched off before the frame is sent, so a relay that receives this frame has to
  // see the change, end, and not pass the frame on.
  frames->on = false;
  frames->bus.send(frame);
  EXPECT_TRUE(eventually([&] { return registry_size(topics.debug_frames_registry) == 0; }));
  EXPECT_FALSE(c.take());
}

class FakeHub final : public TallyglassHub {
 public:
  runtime::BroadcastReceiver<TallyglassEvent> subscribe() override { return bus.subscribe(); }
  // Only korrin:A has a snapshot, with 120 words of a target of 500 and running; other ids get
  // none.
  boost::asio::awaitable<std::optional<TallyglassSnapshot>> snapshot_for_device(std::string id) override {
    if (id == "korrin:A") co_return TallyglassSnapshot{"korrin:A", 120, 500, true};
    co_return std::nullopt;
  }
  // With no last device known, a subscriber that names no device gets the empty snapshot: no id,
  // zero counts, not running.
  boost::asio::awaitable<std::optional<TallyglassSnapshot>> snapshot_for_last_device() override {
    co_return std::nullopt;
  }
  runtime::BroadcastSender<TallyglassEvent> bus{64};
};

TEST_F(RelayTest, TallyglassFollowsOneDeviceOrAll) {
  auto hub = std::make_shared<FakeHub>();
  TallyglassTopic topic{.hub = hub, .clock = &clock};
  FakeConnection a, all;
  ASSERT_TRUE(run(subscribe_tallyglass(topic, Value::array({"korrin:A"}), a.info)));
  // Null, an empty array, an empty object and an array holding null all mean that no device was
  // chosen.
  for (const Value& none : {Value(), Value::array({}), Value::empty_object(), Value::array({Value()})}) {
    // A new connection for each form, so the first message taken can only belong to that
    // subscription.
    FakeConnection probe;
    ASSERT_TRUE(run(subscribe_tallyglass(topic, none, probe.info))) << text(none);
    EXPECT_EQ(text(probe.next()->params),
              R"({"kind":"snapshot","snapshot":{"device_id":"","running":false,"target":0,"word_count":0}})");
  }
  EXPECT_FALSE(run(subscribe_tallyglass(topic, Value::array({"a", "b"}), a.info)));
  for (const char* bad : {"..", "korrin:../A", "a/b"}) {
    auto refused = run(subscribe_tallyglass(topic, Value::array({bad}), a.info));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().code, -32602);
    EXPECT_THAT(refused.error().message, ::testing::StartsWith("tallyglass.subscribe: invalid device id: ")) << bad;
  }
  ASSERT_TRUE(run(subscribe_tallyglass(topic, Value(), all.info)));
  // The refused attempts above used this same connection; the first message is still korrin:A's
  // snapshot, so they queued nothing ahead of it.
  EXPECT_EQ(text(a.next()->params),
            R"({"kind":"snapshot","snapshot":{"device_id":"korrin:A","running":true,"target":500,"word_count":120}})");
  // The snapshot has to be taken out first, or the checks below would read it in place of the
  // events.
  ASSERT_TRUE(all.next());
  // The foreign device's event is sent first on purpose. When the next message for a is
  // korrin:A's, korrin:B's was filtered out and is not merely late, while the unfiltered
  // connection gets both in the order sent.
  hub->bus.send(TallyglassCleared{"korrin:B"});
  hub->bus.send(TallyglassCleared{"korrin:A"});
  EXPECT_EQ(text(a.next()->params), R"({"device_id":"korrin:A","kind":"cleared"})");
  EXPECT_EQ(text(all.next()->params), R"({"device_id":"korrin:B","kind":"cleared"})");
  EXPECT_EQ(text(all.next()->params), R"({"device_id":"korrin:A","kind":"cleared"})");
}

}  // namespace
}  // namespace scrivanta::ipc_server::subscription
