// The focus, sign-in, cloud status, host-slot, layer-rules and keymap topics, driven through the
// methods they register on a router, with fake sources behind them. Every notification's text
// is checked as the connection writer would send it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay_fixture.hpp"
#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/ipc_server/topics_auth.hpp"
#include "scrivanta/ipc_server/topics_cloud.hpp"
#include "scrivanta/ipc_server/topics_device_changes.hpp"
#include "scrivanta/ipc_server/topics_focus.hpp"
#include "scrivanta/ipc_server/topics_keymap.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "test_support.hpp"

namespace scrivanta::ipc_server::subscription {
namespace {

using dispatcher::Capability;
using dispatcher::MethodRouter;
using protocol::json::Value;
using ::testing::MatchesRegex;

// Each group of topics is driven through a fake source whose broadcast the test publishes on, and
// table rows wire a fresh fake to a fresh router so that one test body can serve several topics.
// Control runs from a test's call through the route's handler to a new relay; data then runs from
// the fake's broadcast through that relay into the queue of a FakeConnection, where the test reads
// it. The test and the topic share a registry handle, which has to be copied out before the topic
// is moved into its registration. Relays run concurrently with the test, so a known order comes
// from reading one notification before publishing the next, and cleanup is polled for.
constexpr const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// Also used for constants, before any test runs: a text that does not read shows in every
// comparison that uses it.
Value parse(std::string_view json) {
  auto value = protocol::json::from_text<Value>(json);
  return value ? *value : Value("<unreadable: " + std::string(json) + ">");
}

// The result's text, or "error <code> <message>".
std::string outcome(const HandlerResult& result) {
  // Flattens both halves of the result into one string, so a single comparison checks success and
  // failure and a mismatch prints what really came back. A success gives its JSON, such as
  // {"ok":true}; a failure with code -32602 and message "m" gives "error -32602 m".
  return result ? text(*result) : "error " + std::to_string(result.error().code) + " " + result.error().message;
}

// The notification as one frame on the wire.
std::string frame(const Notification& n) { return protocol::write_notification(n); }
std::string expected_frame(std::string_view method, std::string_view params, std::string_view id) {
  // `params` is pasted in as raw JSON and `id` without escaping, so callers must pass the exact
  // text the encoder produces, members sorted. Method "focus.event", params {"a":1} and id "x"
  // give {"jsonrpc":"2.0","method":"focus.event","params":{"a":1},"subscription":"x"}: the
  // subscription id stands beside the params, not inside them.
  return R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":)" + std::string(params) +
         R"(,"subscription":")" + std::string(id) + R"("})";
}

class TopicTest : public RelayFixture {
 protected:
  // Runs the route's handler directly and waits for its answer. This skips the dispatcher and with
  // it the access check, which is why the table tests can subscribe to a topic that requires
  // Account on a connection that was granted nothing. Access itself is compared as a property of
  // the route, or tested through testing::serve_text.
  HandlerResult call(const MethodRouter& router, std::string_view method, Value params, FakeConnection& c) {
    const auto* route = router.find(method);
    // An unregistered method becomes an ordinary error that names it, so a misspelt method in a
    // table row shows up in the failed comparison and not as a null dereference.
    if (!route) return std::unexpected(dispatcher::rpc_error(-32601, "not registered: " + std::string(method)));
    return run(route->handler()->call(std::move(params), c.info));
  }
  // Subscribes and hands back the new subscription id, or "" after recording a failure. It uses
  // EXPECT and an explicit return because gtest's ASSERT macros can stand only in functions that
  // return void.
  std::string subscribe(const MethodRouter& router, std::string_view method, Value params, FakeConnection& c) {
    auto answer = call(router, method, std::move(params), c);
    EXPECT_TRUE(answer) << method << ": " << outcome(answer);
    if (!answer) return "";
    // The answer carries the id and nothing else; the snapshot arrives as a notification and is
    // not part of the result.
    EXPECT_EQ((*answer).as_object()->size(), 1u);
    const auto* id = (*answer)["subscription_id"].as_string();
    return id ? *id : "";
  }
  // The shared unsubscribe rules for `id`, owned by `owner`: another connection is refused and
  // `still_delivers` then checks the owner's relay goes on; ids it does not hold answer false;
  // the owner's call stops the relay, frees its entry and (when `receivers` counts them) lets go
  // of its receiver on the topic's broadcast.
  void expect_unsubscribe_rules(const MethodRouter& router, std::string_view method, const std::string& id,
                                FakeConnection& owner, FakeConnection& other, const RegistryHandle& registry,
                                const std::function<void()>& still_delivers,
                                const std::function<std::size_t()>& receivers = {}) {
    // Both counts are taken while `id` is still live, so they include it, and the later checks
    // expect exactly one less. The refused call has to come first: once the owner has
    // unsubscribed, the entry that names the owner is gone and the other connection could no
    // longer be told apart.
    const std::size_t before = registry_size(registry);
    const std::size_t listening = receivers ? receivers() : 0;
    EXPECT_EQ(outcome(call(router, method, Value::object({{"subscription_id", id}}), other)),
              "error -32602 subscription " + id + " belongs to a different connection (owned by " +
                  std::to_string(owner.info.connection_id) + ")");
    EXPECT_EQ(registry_size(registry), before);
    still_delivers();
    // An id the registry does not know is an ordinary {"ok":false}, not an error. Prefixing the
    // real id with "x" gives one that is close to it but surely not registered.
    EXPECT_EQ(outcome(call(router, method, Value::object({{"subscription_id", "x" + id}}), owner)), R"({"ok":false})");
    EXPECT_EQ(outcome(call(router, method, Value::object({{"subscription_id", id}}), owner)), R"({"ok":true})");
    // The entry is gone by the time the owner's call has answered, so this is compared at once.
    // The receiver belongs to the relay, which winds down on its own time, so its count is polled.
    EXPECT_EQ(registry_size(registry), before - 1);
    if (receivers) {
      EXPECT_TRUE(eventually([&] { return receivers() == listening - 1; }));
    }
    // Unsubscribing twice is harmless and answers false the second time. This call also passes the
    // id as a one-element array, so it covers the positional form of the params next to the named
    // form used above.
    EXPECT_EQ(outcome(call(router, method, Value::array({id}), owner)), R"({"ok":false})");
    EXPECT_EQ(outcome(call(router, method, Value(), owner)),
              "error -32602 " + std::string(method) + " params: invalid type: null, expected struct UnsubscribeParams");
  }

  // A fresh router for each case keeps registrations apart, which lets tests assert that a method
  // is absent and lets several table rows register the same group of topics.
  MethodRouter new_router() { return MethodRouter(dispatcher::HandshakeSettings::current_release("abc")); }
};

// ---- Fake sources ----

class FakeFocus final : public FocusSource {
 public:
  // Here and in the other fakes the lock is held across no suspension point: the value is copied
  // into the coroutine's result and the guard is released before the caller resumes. Adding a
  // co_await under the guard could resume on another thread and unlock the mutex there.
  asio::awaitable<FocusProfilesDoc> current() override {
    std::lock_guard lock(mutex_);
    co_return doc_;
  }
  runtime::BroadcastReceiver<FocusProfilesDoc> subscribe() override { return bus.subscribe(); }
  // Stores the document before broadcasting it, so a relay that reacts to the item by calling
  // current() finds a state at least as new as the item. The send happens after the lock is
  // released, which keeps the mutex out of whatever the broadcast does to wake its receivers.
  void save(FocusProfilesDoc doc) {
    {
      std::lock_guard lock(mutex_);
      doc_ = doc;
    }
    bus.send(std::move(doc));
  }
  runtime::BroadcastSender<FocusProfilesDoc> bus{64};

 private:
  std::mutex mutex_;
  FocusProfilesDoc doc_;
};

// Keeps the three inputs of the sign-in topic apart: announced events on `bus`, the stored record,
// and the credential. Sending on the bus changes neither of the other two, so a later snapshot
// still reflects what the test stored. Tests fill in the fields before a relay can read them.
class FakeAuth final : public AuthSource {
 public:
  runtime::BroadcastReceiver<AuthEvent> subscribe() override { return bus.subscribe(); }
  asio::awaitable<AuthRecord> record() override {
    std::lock_guard lock(mutex);
    co_return stored_record;
  }
  asio::awaitable<std::expected<bool, std::string>> load_bearer() override {
    // Counted even when the read then fails, so a test can tell "the credential was not consulted"
    // (0) from "it was consulted and gave nothing" (1). It is atomic because it is raised outside
    // the lock and read from the test's thread.
    ++bearer_reads;
    std::lock_guard lock(mutex);
    co_return bearer;
  }
  runtime::BroadcastSender<AuthEvent> bus{16};
  std::mutex mutex;
  AuthRecord stored_record;
  // Has three outcomes: true when a token is stored, false when there is none, and an error text
  // when the store could not be read. The last must not be mistaken for false, since it suppresses
  // the snapshot where false yields a signed-out state.
  std::expected<bool, std::string> bearer = false;
  std::atomic<int> bearer_reads{0};
};

// The feed's status and its broadcast are independent here: an item sent on `bus` leaves `current`
// alone, so a second subscriber gets the same status snapshot as the first.
class FakeFeed final : public FeedSource {
 public:
  runtime::BroadcastReceiver<FeedEvent> subscribe() override { return bus.subscribe(); }
  asio::awaitable<FeedStatus> status() override {
    std::lock_guard lock(mutex);
    co_return current;
  }
  runtime::BroadcastSender<FeedEvent> bus{64};
  std::mutex mutex;
  FeedStatus current;
};

class FakeStatus final : public StatusSource {
 public:
  // Serves both the sync and the replica topic, which carry a plain JSON status. The broadcast
  // depth is a parameter because the two table rows use different ones, 16 and 32.
  FakeStatus(std::size_t depth, Value status) : bus(depth), current(std::move(status)) {}
  runtime::BroadcastReceiver<Value> subscribe() override { return bus.subscribe(); }
  asio::awaitable<Value> status_snapshot() override {
    std::lock_guard lock(mutex);
    co_return current;
  }
  runtime::BroadcastSender<Value> bus;
  std::mutex mutex;
  Value current;
};

// ---- State topics without params ----

// One state topic registered on a router with a fake source behind it.
struct StateRig {
  std::function<void()> publish;  // one broadcast item
  std::function<void()> close;    // the owner drops its broadcast
  // The number of receivers currently attached to the fake's broadcast. It shows that a stopped
  // relay has let go of the source, which the registry's size alone would not.
  std::function<std::size_t()> receivers;
  RegistryHandle registry;
};

// A rig over a fake whose broadcast is its member `bus`.
template <class Source>
StateRig rig_over(std::shared_ptr<Source> source, std::function<void(Source&)> publish, RegistryHandle registry) {
  // The closures share ownership of the fake, so it lives as long as the rig does, whatever
  // becomes of the topic. That also means dropping the topic would not end the broadcast; `close`
  // closes the bus explicitly to stand for an owner that went away.
  return {[source, publish] { publish(*source); }, [source] { source->bus.close(); },
          [source] { return source->bus.receiver_count(); }, std::move(registry)};
}

// One row of the shared test: names, access and expected texts as data, plus `wire`, which builds
// the fake, registers the topic and returns the controls. `wire` runs inside the loop, so a row's
// fake, registry and broadcast start out new and nothing leaks from one topic into the next.
struct StateTopicCase {
  const char* subscribe;
  const char* unsubscribe;
  dispatcher::Access access;
  const char* notification;
  std::string id_pattern;
  std::string snapshot;      // params of the first notification
  std::string event;         // params of what `publish` sends
  bool publish_saves_state;  // whether publishing changes what a later snapshot holds
  std::function<StateRig(MethodRouter&, runtime::Clock*)> wire;
};

// A profile with no effects set still encodes as {"dnd":"toggle"}: that member has a default that
// is written out, while an unset timer and an empty launch list are left out. The expected focus
// document below depends on this.
const scrivanta::focus::FocusProfile kDeepWork{"deep", "Deep work", 1, {}};
const scrivanta::focus::FocusProfile kMeetings{"meet",
                                               "Meetings",
                                               2,
                                               {.timer = scrivanta::focus::TimerEffect{600},
                                                .tallyglass = std::nullopt,
                                                .app_launches = {{"https://example.org/agenda"}}}};
// These are read during static initialisation and turned back into text for the expected frames,
// so the members in the literals are already in the sorted order that the encoder gives.
const Value kSyncStatus = parse(R"({"conflicts":[],"signed_in":true,"syncing":false})");
const Value kSyncFailed = parse(R"({"conflicts":[],"last_error":"offline","signed_in":true,"syncing":false})");
const Value kReplicaStatus = parse(R"({"pending":2,"state":"idle"})");
const Value kReplicaApplying = parse(R"({"pending":0,"state":"applying"})");
// Kept as text, not as a Value, because the feed forwards an item as a string: in the expected
// notification its quotes appear escaped inside event_json.
constexpr const char* kFeedItem = R"({"kind":"device-added","n":1})";

std::vector<StateTopicCase> state_topic_cases() {
  // Each profile in its API form, members sorted as every value is.
  const std::string focus_doc =
      R"({"active_id":"meet","kind":"doc-changed","profiles":[)"
      R"({"effects":{"app_launches":[{"target":"https://example.org/agenda"}],"dnd":"toggle",)"
      R"("timer":{"duration_secs":600}},"id":"meet","name":"Meetings","schema_version":2},)"
      R"({"effects":{"dnd":"toggle"},"id":"deep","name":"Deep work","schema_version":1}]})";
  return {
      {"focus.subscribe", "focus.unsubscribe", dispatcher::Access::Public, "focus.event", std::string("focus-") + kUuid,
       R"({"active_id":null,"kind":"doc-changed","profiles":[]})", focus_doc, true,
       [](MethodRouter& router, runtime::Clock* clock) {
         auto source = std::make_shared<FakeFocus>();
         FocusTopic topic{.source = source, .clock = clock};
         // The rig has to be built before the topic is moved into its registration, because it
         // copies the topic's registry handle. Reversed, it would copy from a moved-from topic,
         // and the size checks would not look at the registry the relays use. The other rows
         // follow the same order.
         auto rig = rig_over<FakeFocus>(
             source,
             [](FakeFocus& s) {
               // Meetings goes first and is the active profile. The expected document lists the
               // profiles in this same order: object members are sorted, arrays are not.
               s.save({{kMeetings, kDeepWork}, "meet"});
             },
             topic.registry);
         register_focus_topic(router, std::move(topic));
         return rig;
       }},
      {"parcelon.auth.subscribe", "parcelon.auth.unsubscribe", dispatcher::Access::Public, "parcelon.auth.event", kUuid,
       R"({"state":"expired"})", R"({"message":"approve in the browser","state":"awaiting_approval"})", false,
       [](MethodRouter& router, runtime::Clock* clock) {
         auto source = std::make_shared<FakeAuth>();
         // With approval not pending and no token stored, which are this fake's starting values,
         // the snapshot repeats the last announced state. That is where the row's
         // {"state":"expired"} comes from.
         source->stored_record.last_announced = AuthState::expired;
         AuthTopic topic{.source = source, .clock = clock};
         auto rig = rig_over<FakeAuth>(
             source,
             [](FakeAuth& s) {
               s.bus.send({"approve in the browser", AuthState::awaiting_approval});
             },
             topic.registry);
         register_auth_topic(router, std::move(topic));
         return rig;
       }},
      {"parcelon.notifications.subscribe", "parcelon.notifications.unsubscribe",
       dispatcher::Access::Requires(Capability::Account), "parcelon.notifications.event", kUuid,
       R"({"kind":"status","status":{"last_error":"socket reset","state":"unavailable"}})",
       R"({"event_json":"{\"kind\":\"device-added\",\"n\":1}","kind":"notification"})", false,
       [](MethodRouter& router, runtime::Clock* clock) {
         auto source = std::make_shared<FakeFeed>();
         source->current = {FeedState::unavailable, "socket reset"};
         // Just one of the three sources is set, and a null source registers nothing, so this row
         // exercises the notification feed alone. The sync and replica rows do the same with their
         // own source and their own registry.
         CloudTopics topics{.notifications = source, .sync = nullptr, .replica = nullptr, .clock = clock};
         auto rig = rig_over<FakeFeed>(
             source, [](FakeFeed& s) { s.bus.send(FeedNotification{kFeedItem}); }, topics.notifications_registry);
         register_cloud_topics(router, std::move(topics));
         return rig;
       }},
      {"parcelon.sync.subscribe", "parcelon.sync.unsubscribe", dispatcher::Access::Public, "parcelon.sync.event", kUuid,
       R"({"status":)" + text(kSyncStatus) + "}", R"({"status":)" + text(kSyncFailed) + "}", false,
       [](MethodRouter& router, runtime::Clock* clock) {
         auto source = std::make_shared<FakeStatus>(16, kSyncStatus);
         CloudTopics topics{.notifications = nullptr, .sync = source, .replica = nullptr, .clock = clock};
         auto rig = rig_over<FakeStatus>(
             source, [](FakeStatus& s) { s.bus.send(kSyncFailed); }, topics.sync_registry);
         register_cloud_topics(router, std::move(topics));
         return rig;
       }},
      {"parcelon.replica.subscribe", "parcelon.replica.unsubscribe", dispatcher::Access::Public,
       "parcelon.replica.event", kUuid, R"({"status":)" + text(kReplicaStatus) + "}",
       R"({"status":)" + text(kReplicaApplying) + "}", false,
       [](MethodRouter& router, runtime::Clock* clock) {
         auto source = std::make_shared<FakeStatus>(32, kReplicaStatus);
         CloudTopics topics{.notifications = nullptr, .sync = nullptr, .replica = source, .clock = clock};
         auto rig = rig_over<FakeStatus>(
             source, [](FakeStatus& s) { s.bus.send(kReplicaApplying); }, topics.replica_registry);
         register_cloud_topics(router, std::move(topics));
         return rig;
       }},
  };
}

TEST_F(TopicTest, StateTopicsSendSnapshotThenEveryItemUntilTheirSourceCloses) {
  for (const auto& tc : state_topic_cases()) {
    SCOPED_TRACE(tc.subscribe);
    MethodRouter router = new_router();
    StateRig rig = tc.wire(router, &clock);
    // These two stop the test before the lines below dereference the routes.
    ASSERT_NE(router.find(tc.subscribe), nullptr);
    ASSERT_NE(router.find(tc.unsubscribe), nullptr);
    EXPECT_EQ(router.find(tc.subscribe)->access(), tc.access);
    EXPECT_EQ(router.find(tc.unsubscribe)->access(), tc.access);
    EXPECT_FALSE(router.find(tc.subscribe)->declared_bound().has_value());

    // The first argument is the room in the connection's queue, here far more than the test sends,
    // so nothing is dropped. The second is the connection id: the unsubscribe rules need two
    // different ones to tell the owner from a stranger.
    FakeConnection owner(1024, 1), other(1024, 2);
    // Whatever params the call carries are not read.
    const std::string id = subscribe(router, tc.subscribe, Value::array({1, "ignored"}), owner);
    EXPECT_THAT(id, MatchesRegex(tc.id_pattern));
    // The snapshot is taken off the queue before anything is published, so the first frame can be
    // nothing else and the next one must be the published item.
    auto first = owner.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(frame(*first), expected_frame(tc.notification, tc.snapshot, id));
    rig.publish();
    auto event = owner.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(frame(*event), expected_frame(tc.notification, tc.event, id));

    // An equal item published again is delivered again: nothing compares items.
    expect_unsubscribe_rules(
        router, tc.unsubscribe, id, owner, other, rig.registry,
        [&] {
          rig.publish();
          auto again = owner.next();
          ASSERT_TRUE(again);
          EXPECT_EQ(frame(*again), expected_frame(tc.notification, tc.event, id));
        },
        rig.receivers);

    // Two subscriptions of one connection: each its own id, its own snapshot and its own copy of
    // each item.
    const std::string a = subscribe(router, tc.subscribe, Value(), owner);
    // Null and an empty object are accepted like the array above. Both subscriptions belong to one
    // connection and share its queue, so their frames can be told apart only by the subscription
    // id.
    const std::string b = subscribe(router, tc.subscribe, Value::empty_object(), owner);
    EXPECT_NE(a, b);
    std::vector<std::string> firsts, copies;
    // Both snapshots are drained before the next publish, so snapshots and items cannot mix in the
    // two lists. Within a list the order is open because the two relays run independently, hence
    // the unordered comparison.
    for (int i = 0; i < 2; ++i) {
      auto n = owner.next();
      ASSERT_TRUE(n);
      firsts.push_back(frame(*n));
    }
    rig.publish();
    for (int i = 0; i < 2; ++i) {
      auto n = owner.next();
      ASSERT_TRUE(n);
      copies.push_back(frame(*n));
    }
    // By now the item has been published twice. Focus saves what it publishes, so a new
    // subscriber's snapshot equals the event; the other fakes only broadcast, so theirs is still
    // the starting snapshot.
    const std::string& current = tc.publish_saves_state ? tc.event : tc.snapshot;
    EXPECT_THAT(firsts, ::testing::UnorderedElementsAre(expected_frame(tc.notification, current, a),
                                                        expected_frame(tc.notification, current, b)));
    EXPECT_THAT(copies, ::testing::UnorderedElementsAre(expected_frame(tc.notification, tc.event, a),
                                                        expected_frame(tc.notification, tc.event, b)));

    // The owner dropping its broadcast ends both relays; their entries go with them.
    rig.close();
    EXPECT_TRUE(eventually([&] { return registry_size(rig.registry) == 0; }));
    for (const auto& sub : {a, b}) {
      // Exactly one line for each subscription means that no drop and no lag was logged on the
      // way. The log collects lines from several topics in this loop, and the unique ids keep them
      // apart.
      EXPECT_THAT(lines_of(log, sub), ::testing::ElementsAre("broadcast source closed; ending relay")) << sub;
    }
    for (const auto& line : log.with_message("broadcast source closed; ending relay")) {
      if (line.field("subscription_id") == a) {
        EXPECT_EQ(line.field("method"), tc.notification);
        EXPECT_EQ(line.target, "scrivanta_ipc_server::subscription");
      }
    }
    // Ending a relay sends the client no closing notification. Because the entry went with the
    // relay, a late unsubscribe gets the mild {"ok":false} and not an error.
    EXPECT_FALSE(owner.take());
    EXPECT_EQ(outcome(call(router, tc.unsubscribe, Value::object({{"subscription_id", a}}), owner)), R"({"ok":false})");
  }
}

// ---- Sign-in ----

TEST_F(TopicTest, SignInSnapshotComesFromTheRecordAndTheStoredCredential) {
  struct Case {
    const char* name;
    bool awaiting;
    AuthState last_announced;
    std::expected<bool, std::string> bearer;
    std::string snapshot;  // "none" when nothing is sent
    int bearer_reads;
  };
  // The rows walk the order of precedence. A pending approval decides at once, with 0 credential
  // reads. Otherwise the credential is read once: a token means signed in whatever was announced
  // last, and no token repeats the last announcement. The exception is signed_in without a token,
  // which becomes signed_out. An unreadable credential gives no snapshot at all, even though
  // signed_in was announced.
  const std::vector<Case> cases = {
      {"awaiting approval wins over a stored token", true, AuthState::signed_in, true,
       R"({"state":"awaiting_approval"})", 0},
      {"a stored token means signed in", false, AuthState::denied, true, R"({"state":"signed_in"})", 1},
      {"token removed without an announcement", false, AuthState::signed_in, false, R"({"state":"signed_out"})", 1},
      {"denied is repeated", false, AuthState::denied, false, R"({"state":"denied"})", 1},
      {"expired is repeated", false, AuthState::expired, false, R"({"state":"expired"})", 1},
      {"error is repeated", false, AuthState::error, false, R"({"state":"error"})", 1},
      {"signed out", false, AuthState::signed_out, false, R"({"state":"signed_out"})", 1},
      {"unreadable credential", false, AuthState::signed_in, std::unexpected(std::string("keychain timed out")), "none",
       1},
  };
  for (const auto& c : cases) {
    // A new fake for each row starts the read counter at 0. auth_snapshot is called directly, with
    // no router or relay, so what is compared is the decision alone.
    FakeAuth source;
    source.stored_record = {c.awaiting, c.last_announced};
    source.bearer = c.bearer;
    auto snapshot = run(auth_snapshot(source));
    std::string got = "none";
    if (snapshot) {
      auto encoded = encode_auth_event(*snapshot);
      ASSERT_TRUE(encoded) << c.name;
      got = text(*encoded);
    }
    EXPECT_EQ(got, c.snapshot) << c.name;
    EXPECT_EQ(source.bearer_reads.load(), c.bearer_reads) << c.name;
  }
  auto unreadable = log.with_message("parcelon.auth: the stored credential couldn't be read — no snapshot");
  // The log covers the whole loop, so a single warning shows that only the unreadable row of the
  // eight logged it; a missing token is an ordinary state and passes silently.
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].level, platform::LogLevel::Warn);
  EXPECT_EQ(unreadable[0].target, "scrivanta_ipc_server::parcelon");
  EXPECT_EQ(unreadable[0].field("error"), "keychain timed out");
}

TEST_F(TopicTest, SignInWithoutSnapshotStillDeliversAnnouncedStates) {
  auto source = std::make_shared<FakeAuth>();
  source->bearer = std::unexpected(std::string("keyring locked"));
  MethodRouter router = new_router();
  register_auth_topic(router, AuthTopic{.source = source, .clock = &clock});
  FakeConnection c;
  const std::string id = subscribe(router, "parcelon.auth.subscribe", Value(), c);
  // Sent straight after the subscribe call has answered. A broadcast reaches receivers that are
  // already attached, so this relies on the relay's receiver existing before the answer is given;
  // attaching it later could lose both items.
  source->bus.send({"the code was refused", AuthState::denied});
  // Without a message the member is left out of the encoded params, not written as null.
  source->bus.send({std::nullopt, AuthState::signed_out});
  // The first notification is the announced state: the snapshot was left out.
  auto first = c.next(), second = c.next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(frame(*first),
            expected_frame("parcelon.auth.event", R"({"message":"the code was refused","state":"denied"})", id));
  EXPECT_EQ(frame(*second), expected_frame("parcelon.auth.event", R"({"state":"signed_out"})", id));
  EXPECT_EQ(log.with_message("parcelon.auth: the stored credential couldn't be read — no snapshot").size(), 1u);
}

// ---- Cloud status ----

TEST_F(TopicTest, FeedEventForms) {
  struct Case {
    FeedEvent event;
    const char* params;
  };
  // An absent last_error is omitted, but an empty one is kept as "": the encoder looks at
  // presence, not at length. Notification text is carried as an opaque string, so even text that
  // is not JSON passes, and valid JSON arrives escaped, not nested.
  const std::vector<Case> cases = {
      {FeedStatus{FeedState::signed_out, std::nullopt}, R"({"kind":"status","status":{"state":"signed_out"}})"},
      {FeedStatus{FeedState::connecting, std::nullopt}, R"({"kind":"status","status":{"state":"connecting"}})"},
      {FeedStatus{FeedState::live, ""}, R"({"kind":"status","status":{"last_error":"","state":"live"}})"},
      {FeedNotification{"not json at all"}, R"({"event_json":"not json at all","kind":"notification"})"},
      {FeedNotification{R"(["a"])"}, R"({"event_json":"[\"a\"]","kind":"notification"})"},
  };
  for (const auto& c : cases) {
    auto encoded = encode_feed_event(c.event);
    ASSERT_TRUE(encoded) << c.params;
    EXPECT_EQ(text(*encoded), c.params);
  }
}

TEST_F(TopicTest, CloudTopicsAreRegisteredForTheSourcesPresentWithTheirAccess) {
  MethodRouter router = new_router();
  auto feed = std::make_shared<FakeFeed>();
  auto sync = std::make_shared<FakeStatus>(16, kSyncStatus);
  register_cloud_topics(router, CloudTopics{.notifications = feed, .sync = sync, .replica = nullptr, .clock = &clock});
  EXPECT_EQ(router.find("parcelon.replica.subscribe"), nullptr);
  EXPECT_EQ(router.find("parcelon.replica.unsubscribe"), nullptr);

  // Through the dispatcher, before any handshake: the feed needs Account, sync is Public.
  FakeConnection c;
  auto dispatch = [&](std::string_view method) {
    const std::string request = R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"(","params":null})";
    auto answer = run(testing::serve_text(router, request, c.info));
    return answer ? *answer : std::string("<none>");
  };
  auto refused = [](std::string_view method) {
    return R"({"jsonrpc":"2.0","id":1,"error":{"code":-32004,"message":"method `)" + std::string(method) +
           R"(` requires capability Account"}})";
  };
  // A regular expression, because the id differs on each run. The braces and the dot in "2.0" are
  // escaped so that they match literally, and MatchesRegex has to match the whole response, so an
  // extra member would fail it.
  const std::string subscribed =
      std::string(R"(\{"jsonrpc":"2\.0","id":1,"result":\{"subscription_id":")") + kUuid + R"("\}\})";
  EXPECT_EQ(dispatch("parcelon.notifications.subscribe"), refused("parcelon.notifications.subscribe"));
  EXPECT_EQ(dispatch("parcelon.notifications.unsubscribe"), refused("parcelon.notifications.unsubscribe"));
  EXPECT_THAT(dispatch("parcelon.sync.subscribe"), MatchesRegex(subscribed));
  // The capability set is consulted on each request: the same connection and the same registered
  // route, refused a moment ago, now succeed with no new registration.
  c.info.capabilities->grant_or_narrow({Capability::Account});
  EXPECT_THAT(dispatch("parcelon.notifications.subscribe"), MatchesRegex(subscribed));
}

// ---- Host slots and layer rules ----

struct ChangeRig {
  std::function<void(std::string device_id)> publish;
  std::function<void()> close;
  std::function<std::size_t()> receivers;
  RegistryHandle registry;
};

// Like StateTopicCase, but for topics that filter by device and send no snapshot. The two topics
// differ in names, id prefix and payload, so the rows hold those and the tests build the expected
// texts from them.
struct ChangeTopicCase {
  const char* subscribe;
  const char* unsubscribe;
  const char* notification;
  const char* record;  // the params record's name in the reader's texts
  std::string prefix;
  // The prefix plus the 36 characters of a UUID: "slots-" is 6, giving 42, and "layer-rules-" is
  // 12, giving 48.
  std::size_t id_length;
  std::string payload_member;
  Value payload;
  std::function<ChangeRig(MethodRouter&)> wire;
};

const Value kSlots = parse(R"([{"active":true,"name":"Desk Mac","slot":1},{"active":false,"name":null,"slot":2}])");
const Value kLayerRules = parse(R"({"rules":[{"app":"com.example.editor","layer":2}],"schema_version":1})");

std::vector<ChangeTopicCase> change_topic_cases() {
  return {
      {"device.slots.subscribe", "device.slots.unsubscribe", "device.slots.event", "SlotsSubscribeRequest", "slots-",
       42, "slots", kSlots,
       [](MethodRouter& router) {
         auto bus = std::make_shared<runtime::BroadcastSender<SlotsChange>>(64);
         // Leaving the other broadcast null registers this topic alone. The test's closures keep
         // their own reference to the bus, so the relays end when the bus is closed and not when
         // the topic is dropped.
         DeviceChangeTopics topics{.slots = bus, .layer_rules = nullptr};
         ChangeRig rig{[bus](std::string id) {
                         bus->send({std::move(id), kSlots});
                       },
                       [bus] { bus->close(); }, [bus] { return bus->receiver_count(); }, topics.slots_registry};
         register_device_change_topics(router, std::move(topics));
         return rig;
       }},
      {"layerRules.subscribe", "layerRules.unsubscribe", "layerRules.event", "LayerRulesSubscribeRequest",
       "layer-rules-", 48, "document", kLayerRules,
       [](MethodRouter& router) {
         auto bus = std::make_shared<runtime::BroadcastSender<LayerRulesChange>>(64);
         DeviceChangeTopics topics{.slots = nullptr, .layer_rules = bus};
         ChangeRig rig{[bus](std::string id) {
                         bus->send({std::move(id), kLayerRules});
                       },
                       [bus] { bus->close(); }, [bus] { return bus->receiver_count(); }, topics.layer_rules_registry};
         register_device_change_topics(router, std::move(topics));
         return rig;
       }},
  };
}

std::string change_params(const ChangeTopicCase& tc, std::string_view device_id) {
  // device_id can be written first for both topics because it sorts before "document" as well as
  // before "slots", which matches the sorted order of the encoder.
  return R"({"device_id":")" + std::string(device_id) + R"(",")" + tc.payload_member + R"(":)" + text(tc.payload) + "}";
}

TEST_F(TopicTest, DeviceChangeTopicsCheckTheirParams) {
  for (const auto& tc : change_topic_cases()) {
    SCOPED_TRACE(tc.subscribe);
    MethodRouter router = new_router();
    ChangeRig rig = tc.wire(router);
    EXPECT_EQ(router.find(tc.subscribe)->access(), dispatcher::Access::Public);
    EXPECT_EQ(router.find(tc.unsubscribe)->access(), dispatcher::Access::Public);
    const std::string m = tc.subscribe;
    const std::string record = tc.record;
    struct Case {
      Value params;
      std::string expected;  // empty: accepted
    };
    // Both forms are read, an object by name and an array by position, with exactly one element.
    // An empty id is refused in either form, yet " " is accepted: the id is not trimmed or checked
    // against known devices. Unknown members such as "extra" are ignored. Three of the ten rows
    // are accepted, so the registry must end up with three entries.
    const std::vector<Case> cases = {
        {Value::object({{"device_id", ""}}), "error -32602 " + m + ": device_id must not be empty"},
        {Value::array({""}), "error -32602 " + m + ": device_id must not be empty"},
        {Value::empty_object(), "error -32602 " + m + " params: missing field `device_id`"},
        {Value(), "error -32602 " + m + " params: invalid type: unit value, expected struct " + record},
        {Value::array({}),
         "error -32602 " + m + " params: invalid length 0, expected struct " + record + " with 1 element"},
        {Value::array({"korrin:A", "korrin:B"}),
         "error -32602 " + m + " params: invalid length 2, expected fewer elements in array"},
        {Value::object({{"device_id", 5}}), "error -32602 " + m + " params: invalid type: number, expected a string"},
        {Value::object({{"device_id", " "}}), ""},
        {Value::array({"korrin:A"}), ""},
        {Value::object({{"device_id", "korrin:A"}, {"extra", true}}), ""},
    };
    FakeConnection c;
    std::size_t accepted = 0;
    for (const auto& pc : cases) {
      auto answer = call(router, tc.subscribe, pc.params, c);
      if (pc.expected.empty()) {
        ASSERT_TRUE(answer) << text(pc.params) << ": " << outcome(answer);
        ++accepted;
      } else {
        EXPECT_EQ(outcome(answer), pc.expected) << text(pc.params);
      }
    }
    // A refused call creates nothing.
    EXPECT_EQ(registry_size(rig.registry), accepted);
  }
}

TEST_F(TopicTest, DeviceChangeTopicsForwardTheSubscribedDeviceOnly) {
  for (const auto& tc : change_topic_cases()) {
    SCOPED_TRACE(tc.subscribe);
    MethodRouter router = new_router();
    ChangeRig rig = tc.wire(router);
    FakeConnection owner(1024, 3), other(1024, 4);
    // The two subscriptions ask for the same device, one by position and one by name, which shows
    // that the forms mean the same and that duplicates are kept as separate relays.
    const std::string a = subscribe(router, tc.subscribe, Value::array({"korrin:A"}), owner);
    const std::string b = subscribe(router, tc.subscribe, Value::object({{"device_id", "korrin:A"}}), owner);
    for (const auto& id : {a, b}) {
      EXPECT_EQ(id.size(), tc.id_length);
      EXPECT_THAT(id, MatchesRegex(tc.prefix + kUuid));
    }
    EXPECT_NE(a, b);
    // Nothing at subscribe time, nothing for another device or another spelling of this one:
    // each relay takes the changes in order, so the first thing to arrive is device A's.
    rig.publish("korrin:B");
    rig.publish("korrin:a");
    // A trailing space makes another id, just as a different letter case does: the comparison is
    // exact. A relay that trimmed or folded the id would deliver four or three frames here, and
    // the checks below would see the extra ones.
    rig.publish("korrin:A ");
    rig.publish("korrin:A");
    std::vector<std::string> got;
    for (int i = 0; i < 2; ++i) {
      auto n = owner.next();
      ASSERT_TRUE(n);
      got.push_back(frame(*n));
    }
    const std::string params = change_params(tc, "korrin:A");
    EXPECT_THAT(got, ::testing::UnorderedElementsAre(expected_frame(tc.notification, params, a),
                                                     expected_frame(tc.notification, params, b)));

    // Runs with both subscriptions live: the registry goes from two entries to one, and the
    // refused call must leave both relays delivering. Only `a` is removed, which leaves `b` for
    // the last part of the test.
    expect_unsubscribe_rules(
        router, tc.unsubscribe, a, owner, other, rig.registry,
        [&] {
          rig.publish("korrin:A");
          std::vector<std::string> subs;
          for (int i = 0; i < 2; ++i) {
            auto n = owner.next();
            ASSERT_TRUE(n);
            subs.push_back(*n->subscription);
          }
          EXPECT_THAT(subs, ::testing::UnorderedElementsAre(a, b));
        },
        rig.receivers);

    // A change of another device, then the owner drops its broadcast: b's relay ends having sent
    // nothing more and logged nothing but its end.
    rig.publish("korrin:B");
    rig.close();
    EXPECT_TRUE(eventually([&] { return registry_size(rig.registry) == 0; }));
    // Checked after the registry is empty, when b's relay has gone through what was queued.
    // Checked earlier, an empty queue might just mean the relay had not run yet.
    EXPECT_FALSE(owner.take());
    EXPECT_THAT(lines_of(log, b), ::testing::ElementsAre("broadcast source closed; ending relay"));
  }
}

TEST_F(TopicTest, DeviceChangeTopicLosesOnlyTheEventAFullQueueRefused) {
  for (const auto& tc : change_topic_cases()) {
    SCOPED_TRACE(tc.subscribe);
    // The test waits for a count of exactly one dropped notification, so lines from the previous
    // topic would spoil it.
    log.clear();
    MethodRouter router = new_router();
    ChangeRig rig = tc.wire(router);
    // Room for a single notification: the first change fills the queue and the second has nowhere
    // to go.
    FakeConnection c(1);
    const std::string id = subscribe(router, tc.subscribe, Value::array({"korrin:A"}), c);
    rig.publish("korrin:A");
    rig.publish("korrin:A");  // finds the queue full
    // The drop has to be seen before anything is taken. Taking the first notification sooner would
    // make room, and the second change might then be delivered.
    ASSERT_TRUE(eventually([&] { return log.count("notification dropped (slow client)") == 1; }));
    auto first = c.take();
    ASSERT_TRUE(first);
    EXPECT_EQ(frame(*first), expected_frame(tc.notification, change_params(tc, "korrin:A"), id));
    // The queue has room again, and the relay is still alive: a refused notification costs that
    // one event and not the subscription.
    rig.publish("korrin:A");
    auto third = c.next();
    ASSERT_TRUE(third);
    EXPECT_EQ(frame(*third), expected_frame(tc.notification, change_params(tc, "korrin:A"), id));
    // No resync and no replay of the lost one.
    rig.close();
    EXPECT_TRUE(eventually([&] { return registry_size(rig.registry) == 0; }));
    EXPECT_FALSE(c.take());
    // These topics have no snapshot to read again, so a full queue must not schedule a resync; the
    // lost change stays lost.
    EXPECT_EQ(log.count("subscriber queue full; scheduling resync"), 0u);
    EXPECT_EQ(log.with_message("notification dropped (slow client)")[0].field("method"), tc.notification);
  }
}

TEST_F(TopicTest, DeviceChangeTopicsAreRegisteredForTheBroadcastsPresent) {
  MethodRouter router = new_router();
  auto slots = std::make_shared<runtime::BroadcastSender<SlotsChange>>(64);
  register_device_change_topics(router, DeviceChangeTopics{.slots = slots, .layer_rules = nullptr});
  EXPECT_NE(router.find("device.slots.subscribe"), nullptr);
  EXPECT_EQ(router.find("layerRules.subscribe"), nullptr);
  EXPECT_EQ(router.find("layerRules.unsubscribe"), nullptr);
}

// ---- Keymap ----

// The keymap read of keymap.get: korrin:K1 has a keymap whose version counts the reads.
struct FakeKeymapReads {
  // The returned closure captures `this`, so the fake has to outlive any relay that may still read
  // a keymap. The tests declare it before the manager and the topic, which are therefore destroyed
  // first.
  KeymapRead reader() {
    return [this](std::string device_id) -> asio::awaitable<std::expected<protocol::Keymap, std::string>> {
      std::uint32_t count = 0;
      {
        std::lock_guard lock(mutex);
        asked.push_back(device_id);
        // The request is recorded before it is known whether it will succeed, so failed reads
        // count too. With a single successful read the keymap has version 1, and a second one
        // gives version 2, which tells a fresh snapshot from a repeated one.
        count = static_cast<std::uint32_t>(asked.size());
      }
      if (device_id != "korrin:K1") co_return std::unexpected(std::string("no such keyboard"));
      co_return keymap(count);
    };
  }
  std::vector<std::string> asked_ids() {
    std::lock_guard lock(mutex);
    return asked;
  }
  // Used for snapshots and for published events alike. The device_id inside is korrin:K1 whatever
  // keyboard the event names; relays go by the event's own id, so an event for korrin:Z9 still
  // carries a keymap that says K1.
  static protocol::Keymap keymap(std::uint32_t version) {
    protocol::Keymap k;
    k.version = version;
    k.device_id = "korrin:K1";
    k.factory_revision = 1;
    return k;
  }
  std::mutex mutex;
  std::vector<std::string> asked;
};

// Has to be changed together with FakeKeymapReads::keymap. The members that function does not set,
// such as keycap_profile and the empty layers and macros, appear here with their defaults.
std::string keymap_text(std::uint32_t version) {
  return R"({"device_id":"korrin:K1","factory_revision":1,"keycap_profile":"pc","layers":[],"macros":[],)"
         R"("schema_version":1,"version":)" +
         std::to_string(version) + "}";
}

// The params of a keymap.event without notice.
std::string keymap_event(std::string_view device_id, std::uint32_t version) {
  // An absent notice is written as null and not left out, unlike the optional message of the
  // sign-in events.
  return R"({"device_id":")" + std::string(device_id) + R"(","keymap":)" + keymap_text(version) + R"(,"notice":null})";
}

std::shared_ptr<device_driver::DeviceManager> make_manager(runtime::Runtime& runtime, runtime::Clock* clock,
                                                           std::size_t capacity = 64) {
  return device_driver::DeviceManager::create(
      {.capacity = capacity, .executor = runtime.executor(), .clock = clock, .wall_clock_ms = {}});
}

TEST_F(TopicTest, KeymapSnapshotThenTheKeymapsWrittenToThatKeyboard) {
  FakeKeymapReads reads;
  auto manager = make_manager(runtime_, &clock);
  KeymapTopic topic{.manager = manager, .read_keymap = reads.reader(), .clock = &clock};
  // Copied before the topic is moved into the registration, so the test can go on counting the
  // entries.
  RegistryHandle registry = topic.registry;
  MethodRouter router = new_router();
  register_keymap_topic(router, std::move(topic));
  EXPECT_EQ(router.find("keymap.subscribe")->access(), dispatcher::Access::Public);
  EXPECT_EQ(router.find("keymap.unsubscribe")->access(), dispatcher::Access::Public);

  FakeConnection owner(1024, 5), other(1024, 6);
  const std::string id = subscribe(router, "keymap.subscribe", Value::array({"korrin:K1"}), owner);
  EXPECT_THAT(id, MatchesRegex(std::string("keymap-") + kUuid));
  auto first = owner.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(frame(*first), expected_frame("keymap.event", keymap_event("korrin:K1", 1), id));
  EXPECT_THAT(reads.asked_ids(), ::testing::ElementsAre("korrin:K1"));

  // Other keyboards and other spellings are skipped; a delivered event keeps its notice.
  manager->publish_keymap({"korrin:K2", FakeKeymapReads::keymap(7), std::nullopt});
  manager->publish_keymap({"korrin:k1", FakeKeymapReads::keymap(8), std::nullopt});
  manager->publish_keymap({"korrin:K1", FakeKeymapReads::keymap(9), "restored from backup"});
  manager->publish_keymap({"korrin:K1", FakeKeymapReads::keymap(10), std::nullopt});
  // A single relay forwards in the order of publication, so the order of these two is fixed.
  // Versions 7 and 8, sent earlier for ids that do not match, would have arrived ahead of them had
  // they not been skipped.
  auto noticed = owner.next(), plain = owner.next();
  ASSERT_TRUE(noticed && plain);
  EXPECT_EQ(text(noticed->params),
            R"({"device_id":"korrin:K1","keymap":)" + keymap_text(9) + R"(,"notice":"restored from backup"})");
  EXPECT_EQ(text(plain->params), keymap_event("korrin:K1", 10));
  EXPECT_EQ(*plain->subscription, id);

  // The receiver counter is omitted, so the helper checks the registry and the answers but not
  // whether the relay has let go of the manager's broadcast.
  expect_unsubscribe_rules(router, "keymap.unsubscribe", id, owner, other, registry, [&] {
    manager->publish_keymap({"korrin:K1", FakeKeymapReads::keymap(11), std::nullopt});
    auto n = owner.next();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->params["keymap"]["version"].as_u64(), 11u);
  });
  EXPECT_EQ(reads.asked_ids().size(), 1u);  // no resync happened, so no second read
}

TEST_F(TopicTest, KeymapSubscriptionWhoseReadFailsWaitsForEvents) {
  FakeKeymapReads reads;
  auto manager = make_manager(runtime_, &clock);
  KeymapTopic topic{.manager = manager, .read_keymap = reads.reader(), .clock = &clock};
  FakeConnection c;
  // Calls the subscribe function directly, not through a router, so the test keeps the topic and
  // can later release its manager and look at its registry. A keyboard that cannot be read is no
  // reason to refuse: the subscription stands and just has no snapshot.
  auto unknown = run(subscribe_keymap(topic, Value::object({{"device_id", "korrin:Z9"}, {"other", 1}}), c.info));
  ASSERT_TRUE(unknown) << outcome(unknown);
  const std::string z9 = *(*unknown)["subscription_id"].as_string();
  // Accepted here, whereas the slots and layer-rules topics refuse an empty device_id.
  auto empty = run(subscribe_keymap(topic, Value::array({""}), c.info));
  ASSERT_TRUE(empty) << outcome(empty);
  const std::string none = *(*empty)["subscription_id"].as_string();
  EXPECT_THAT(none, MatchesRegex(std::string("keymap-") + kUuid));

  manager->publish_keymap({"korrin:K1", FakeKeymapReads::keymap(4), std::nullopt});
  manager->publish_keymap({"korrin:Z9", FakeKeymapReads::keymap(5), std::nullopt});
  // The keyboard's broadcast closes with the device manager; both relays have then seen both
  // events and ended.
  topic.manager.reset();
  // The topic and the test each hold a reference, and both must go before the manager can be
  // destroyed and its broadcast closed. Releasing one alone would leave the relays waiting.
  manager.reset();
  EXPECT_TRUE(eventually([&] { return registry_size(topic.registry) == 0; }));
  auto got = c.take_all();
  // Three things could have arrived wrongly: a snapshot, the K1 event, or a copy for the empty id.
  // Once both relays have ended, one notification in total rules them all out.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(frame(got[0]), expected_frame("keymap.event", keymap_event("korrin:Z9", 5), z9));
  // The empty id names no keyboard: it is never read. The failed read logs nothing of the relay's.
  EXPECT_THAT(reads.asked_ids(), ::testing::ElementsAre("korrin:Z9"));
  EXPECT_THAT(lines_of(log, z9), ::testing::ElementsAre("broadcast source closed; ending relay"));
  EXPECT_THAT(lines_of(log, none), ::testing::ElementsAre("broadcast source closed; ending relay"));
}

TEST_F(TopicTest, KeymapParamsThatDoNotReadAreRefused) {
  FakeKeymapReads reads;
  // Parsing the params comes first and fails in each row, so no relay starts here and the topic is
  // given no clock.
  KeymapTopic topic{.manager = make_manager(runtime_, &clock), .read_keymap = reads.reader()};
  FakeConnection c;
  const std::string p = "error -32602 keymap.subscribe params: ";
  struct Case {
    Value params;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Value(), p + "invalid type: unit value, expected struct KeymapSubscribeRequest"},
      {Value::empty_object(), p + "missing field `device_id`"},
      {Value::array({}), p + "invalid length 0, expected struct KeymapSubscribeRequest with 1 element"},
      {Value::array({"korrin:K1", "korrin:K2"}), p + "invalid length 2, expected fewer elements in array"},
      {Value::array({7}), p + "invalid type: number, expected a string"},
      {Value::object({{"device_id", Value::array({})}}), p + "invalid type: sequence, expected a string"},
      {Value(true), p + "invalid type: boolean `true`, expected struct KeymapSubscribeRequest"},
  };
  for (const auto& pc : cases) {
    EXPECT_EQ(outcome(run(subscribe_keymap(topic, pc.params, c.info))), pc.expected) << text(pc.params);
  }
  // A refusal leaves no entry behind, whichever way the params were wrong.
  EXPECT_EQ(registry_size(topic.registry), 0u);
}

TEST_F(TopicTest, KeymapResyncReadsTheKeymapAgain) {
  // A runtime of its own with one worker makes the lag predictable: while a task on that worker
  // runs without suspending, the relay cannot take anything off the broadcast.
  runtime::Runtime single({.worker_threads = 1});
  FakeKeymapReads reads;
  // Four is the number of keymaps the broadcast holds for a receiver that falls behind; the ten
  // writes below overrun it.
  auto manager = make_manager(single, &clock, 4);
  KeymapTopic topic{.manager = manager, .read_keymap = reads.reader(), .clock = &clock};
  FakeConnection c;
  auto answer = single.block_on(subscribe_keymap(topic, Value::array({"korrin:K1"}), c.info));
  // Two layers: the outer one is what block_on gives back, the inner one is the handler's own
  // result. Hence the double dereference on the next line.
  ASSERT_TRUE(answer && *answer);
  const std::string id = *(**answer)["subscription_id"].as_string();
  // Waits for the first snapshot, so the one read so far is done and the burst meets a relay that
  // is past its start.
  auto first = c.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->params["keymap"]["version"].as_u64(), 1u);
  // Ten writes while the relay cannot run (the only worker publishes them): four are held.
  single.block_on([](std::shared_ptr<device_driver::DeviceManager> m) -> asio::awaitable<void> {
    // There is no co_await in this loop, so the worker is not given up until versions 100 to 109
    // are all published. A suspension here would let the relay drain some of them and change the
    // lag count.
    for (std::uint32_t v = 100; v < 110; ++v) {
      m->publish_keymap({"korrin:K1", FakeKeymapReads::keymap(v), std::nullopt});
    }
    co_return;
  }(manager));
  auto fresh = c.next();
  ASSERT_TRUE(fresh);
  // Version 2 is the fake's second read, so this is a new snapshot. Had the relay gone on with
  // what the broadcast still held, 106 would have come first.
  EXPECT_EQ(frame(*fresh), expected_frame("keymap.event", keymap_event("korrin:K1", 2), id));
  auto lag = log.with_message("subscriber lagged; scheduling resync");
  ASSERT_EQ(lag.size(), 1u);
  // Ten were published and four held, so six were lost: 100 to 105.
  EXPECT_EQ(lag[0].field("lagged"), "6");
  EXPECT_EQ(lag[0].field("method"), "keymap.event");
  // One fresh snapshot, not the held writes: closing the source shows nothing else was queued.
  topic.manager.reset();
  manager.reset();
  // The size is asked for on this test's own runtime, where the topic runs. If block_on gives no
  // value, 1 stands in for it, so a failed query counts as "not empty yet" and the polling goes
  // on.
  EXPECT_TRUE(eventually([&] { return single.block_on(topic.registry->size()).value_or(1) == 0; }));
  EXPECT_FALSE(c.take());
  EXPECT_EQ(reads.asked_ids().size(), 2u);
}

}  // namespace
}  // namespace scrivanta::ipc_server::subscription
