// An event is encoded once for all the subscribers of its topic, and each subscriber still
// receives exactly the bytes of a notification encoded for it alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relay_fixture.hpp"
#include "scrivanta/ipc_server/notification.hpp"
#include "scrivanta/ipc_server/relay_event.hpp"
#include "scrivanta/ipc_server/relay_snapshot.hpp"
#include "scrivanta/protocol/jsonrpc.hpp"
#include "scrivanta/runtime/broadcast.hpp"

namespace scrivanta::ipc_server::subscription {
namespace {

using protocol::json::Value;

// What a subscriber received before events were shared: the record written for it alone.
std::string encoded_alone(const std::string& method, std::optional<std::string> id, const Value& params) {
  return protocol::write_notification(protocol::JsonRpcNotification{method, std::move(id), params});
}

std::string frame(const Notification& n) { return *permission::notification_frame(n); }

TEST(SharedParams, SplicedFramesAreTheBytesOfAFrameWrittenAlone) {
  struct Case {
    std::string method;
    std::optional<std::string> id;
    Value params;
  };
  const std::vector<Case> cases = {
      {"system.toast.event", "toast-1", Value::object({{"title", "t"}, {"severity", "info"}})},
      {"devices.event", std::nullopt, Value::array({1, "a", Value()})},
      {"a\"quoted\\method\n", "id with \"quotes\" and \x01 control", Value("tab\there")},
      {"keymap.event", "", Value::object({{"k\xc3\xa9y", Value::array({})}, {"n", -0.5}})},
      {"x.event", "0f8e9d2c-1b3a-4c5d-8e7f-001122334455", Value()},
      {"x.event", "s", Value::empty_object()},
  };
  for (const Case& c : cases) {
    const auto shared = share_params(c.method, c.params);
    EXPECT_EQ(shared->value, c.params);
    EXPECT_EQ(frame(Notification{c.method, c.id, NotificationParams(shared)}), encoded_alone(c.method, c.id, c.params))
        << c.method;
    // The size the queue weighs it at is the size of those bytes.
    EXPECT_EQ(permission::frame_bytes(Notification{c.method, c.id, NotificationParams(shared)}),
              encoded_alone(c.method, c.id, c.params).size())
        << c.method;
    // Params of its own are written as before.
    EXPECT_EQ(frame(Notification{c.method, c.id, c.params}), encoded_alone(c.method, c.id, c.params)) << c.method;
    // Params shared under another method never lend their text to this one.
    EXPECT_EQ(frame(Notification{"other.event", c.id, NotificationParams(shared)}),
              encoded_alone("other.event", c.id, c.params))
        << c.method;
  }
}

TEST(SharedParams, ReadAsTheirValue) {
  const Value params = Value::object({{"keymap", Value::object({{"version", 3}})}});
  Notification n{"keymap.event", "k-1", NotificationParams(share_params("keymap.event", params))};
  EXPECT_EQ(n.params["keymap"]["version"].as_u64(), 3u);
  EXPECT_EQ(text(n.params), text(params));
  EXPECT_EQ(n.params, NotificationParams(params));
  const protocol::JsonRpcNotification record = n;
  EXPECT_EQ(record.params, params);
  EXPECT_EQ(record.subscription, "k-1");
}

struct Tick {
  int i = 0;
  std::string label;
};

TEST(EncodingCache, EncodesEachSequenceNumberOnceAndAgainOnlyWhenItsSlotMovedOn) {
  EncodingCache cache;
  int calls = 0;
  auto encoder = [&](const Tick& t) -> Encoded {
    ++calls;
    return Value::object({{"i", t.i}});
  };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 10; ++i) {
      auto encoded = cache.encode(static_cast<std::uint64_t>(i), "t.event", Tick{i, {}}, encoder);
      ASSERT_TRUE(encoded);
      EXPECT_EQ(text((*encoded)->value), "{\"i\":" + std::to_string(i) + "}");
    }
  }
  EXPECT_EQ(calls, 10);
  // Another method on the same channel is another encoding.
  ASSERT_TRUE(cache.encode(3, "u.event", Tick{3, {}}, encoder));
  EXPECT_EQ(calls, 11);
  // Far newer events take the slots over; a relay still at an old one gets its own bytes again.
  for (int i = 1000; i < 1200; ++i)
    ASSERT_TRUE(cache.encode(static_cast<std::uint64_t>(i), "t.event", Tick{i, {}}, encoder));
  const int before = calls;
  auto old = cache.encode(5, "t.event", Tick{5, {}}, encoder);
  ASSERT_TRUE(old);
  EXPECT_EQ(text((*old)->value), R"({"i":5})");
  EXPECT_EQ(calls, before + 1);
  ASSERT_TRUE(cache.encode(1199, "t.event", Tick{1199, {}}, encoder));
  EXPECT_EQ(calls, before + 1);  // the old one did not push the newest out
}

class SharedEncodingTest : public RelayFixture {
 protected:
  static constexpr std::size_t kSubscribers = 12;
  static constexpr int kEvents = 40;

  SharedEncodingTest() {
    for (std::size_t k = 0; k < kSubscribers; ++k) connections.push_back(std::make_unique<FakeConnection>(1024, k));
  }

  void wait_for(std::size_t each) {
    for (auto& c : connections) ASSERT_TRUE(eventually([&] { return c->queue.size() >= each; }));
  }

  void run_void(boost::asio::awaitable<void> op) { ASSERT_TRUE(runtime_.block_on(std::move(op))); }
  void run_started(boost::asio::awaitable<std::expected<void, protocol::JsonRpcError>> op) {
    auto started = runtime_.block_on(std::move(op));
    ASSERT_TRUE(started && *started);
  }

  void publish(int count) {
    run_void([](std::shared_ptr<runtime::BroadcastSender<Tick>> b, int n) -> boost::asio::awaitable<void> {
      for (int i = 0; i < n; ++i) b->send(Tick{i, "tick \"" + std::to_string(i) + "\""});
      co_return;
    }(bus, count));
  }

  std::shared_ptr<runtime::BroadcastSender<Tick>> bus = std::make_shared<runtime::BroadcastSender<Tick>>(256);
  RegistryHandle registry = std::make_shared<SubscriptionRegistry>();
  std::vector<std::unique_ptr<FakeConnection>> connections;
  std::vector<std::string> ids;
  std::atomic<int> encodes{0};
};

TEST_F(SharedEncodingTest, AnEventTopicEncodesEachEventOnceForAllItsSubscribers) {
  auto encoder = [this](const Tick& t) -> Encoded {
    ++encodes;
    return Value::object({{"i", t.i}, {"label", t.label}});
  };
  for (auto& c : connections) {
    ids.push_back(make_subscription_id("ticks-"));
    EventTopic<Tick> topic;
    topic.method = "test.ticks.event";
    topic.subscription_id = ids.back();
    topic.receiver = bus->subscribe();
    topic.sink = c->info.notifications;
    topic.encoder = encoder;
    run_started(start_relay(registry, ids.back(), c->info, run_event_relay(std::move(topic))));
  }
  publish(kEvents);
  wait_for(kEvents);
  EXPECT_EQ(encodes.load(), kEvents);
  for (std::size_t k = 0; k < kSubscribers; ++k) {
    auto got = connections[k]->take_all();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kEvents));
    for (int i = 0; i < kEvents; ++i) {
      const Value expected = Value::object({{"i", i}, {"label", "tick \"" + std::to_string(i) + "\""}});
      EXPECT_EQ(frame(got[static_cast<std::size_t>(i)]), encoded_alone("test.ticks.event", ids[k], expected));
    }
  }
}

TEST_F(SharedEncodingTest, AStateTopicEncodesEachChangeOnceButEachSnapshotForItsSubscriber) {
  auto encoder = [this](const Tick& t) -> Encoded {
    ++encodes;
    return Value::object({{"i", t.i}});
  };
  for (auto& c : connections) {
    ids.push_back(make_subscription_id());
    SnapshotTopic<Tick> topic;
    topic.method = "test.state.event";
    topic.subscription_id = ids.back();
    topic.receiver = bus->subscribe();
    topic.sink = c->info.notifications;
    topic.snapshot = []() -> boost::asio::awaitable<std::vector<Tick>> { co_return std::vector<Tick>{Tick{-1, {}}}; };
    topic.encoder = encoder;
    topic.clock = &clock;
    run_started(start_relay(registry, ids.back(), c->info, run_snapshot_relay(std::move(topic))));
  }
  wait_for(1);  // every snapshot is queued, so every relay now reads the broadcast
  publish(kEvents);
  wait_for(kEvents + 1);
  EXPECT_EQ(encodes.load(), static_cast<int>(kSubscribers) + kEvents);
  for (std::size_t k = 0; k < kSubscribers; ++k) {
    auto got = connections[k]->take_all();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kEvents + 1));
    for (int i = -1; i < kEvents; ++i) {
      EXPECT_EQ(frame(got[static_cast<std::size_t>(i + 1)]),
                encoded_alone("test.state.event", ids[k], Value::object({{"i", i}})));
    }
  }
}

// A document topic whose encoder reads nothing but the document: its snapshot is encoded once
// for every subscriber, and every queue holds that one encoding (not a copy each); a changed
// document is encoded once more, and still every subscriber receives the bytes written for it
// alone.
TEST_F(SharedEncodingTest, ADocumentTopicEncodesEachSnapshotOnceForAllItsSubscribers) {
  struct Doc {
    int version = 0;
    std::string body;
    bool operator==(const Doc&) const = default;
  };
  runtime::BroadcastSender<Doc> docs(16);
  auto current = std::make_shared<Doc>(Doc{1, std::string(4096, 'x')});
  std::atomic<int> doc_encodes{0};
  const auto subscribe_all = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) {
      ids.push_back(make_subscription_id("doc-"));
      SnapshotTopic<Doc> topic;
      topic.method = "test.doc.event";
      topic.subscription_id = ids.back();
      topic.receiver = docs.subscribe();
      topic.sink = connections[k]->info.notifications;
      const Doc now = *current;
      topic.snapshot = [now]() -> boost::asio::awaitable<std::vector<Doc>> { co_return std::vector<Doc>{now}; };
      topic.encoder = [&](const Doc& d) -> Encoded {
        ++doc_encodes;
        return Value::object({{"body", d.body}, {"version", d.version}});
      };
      topic.same_snapshot = std::equal_to<Doc>();
      topic.clock = &clock;
      run_started(start_relay(registry, ids.back(), connections[k]->info, run_snapshot_relay(std::move(topic))));
      ASSERT_TRUE(eventually([&] { return connections[k]->queue.size() == 1; }));
    }
  };
  struct Case {
    const char* what;
    std::size_t from, to;
    std::optional<Doc> change;
    int encodes;
  };
  const std::vector<Case> cases = {
      {"the first subscribers", 0, kSubscribers / 2, std::nullopt, 1},
      {"later subscribers of the same document", kSubscribers / 2, kSubscribers - 2, std::nullopt, 1},
      {"subscribers of a changed document", kSubscribers - 2, kSubscribers, Doc{2, std::string(4096, 'y')}, 2},
  };
  for (const Case& c : cases) {
    if (c.change) *current = *c.change;
    subscribe_all(c.from, c.to);
    EXPECT_EQ(doc_encodes.load(), c.encodes) << c.what;
  }
  std::vector<const SharedParams*> held;
  for (std::size_t k = 0; k < kSubscribers; ++k) {
    auto got = connections[k]->take_all();
    ASSERT_EQ(got.size(), 1u);
    held.push_back(got[0].params.shared());
    const Doc& sent = k < kSubscribers - 2 ? Doc{1, std::string(4096, 'x')} : *current;
    EXPECT_EQ(frame(got[0]),
              encoded_alone("test.doc.event", ids[k], Value::object({{"body", sent.body}, {"version", sent.version}})));
  }
  EXPECT_NE(held[0], nullptr);
  EXPECT_EQ(std::count(held.begin(), held.end(), held[0]), static_cast<long>(kSubscribers - 2));
  EXPECT_EQ(held[kSubscribers - 1], held[kSubscribers - 2]);
  EXPECT_NE(held[kSubscribers - 1], held[0]);
}

// An encoder that reads its subscriber's capabilities: each subscriber receives the rendering its
// own connection may see, whoever's relay encoded the event first, and subscribers of equal
// capabilities share one encoding. A connection whose capabilities change (its handshake) is
// sent the rendering of what it holds when the event is sent.
TEST_F(SharedEncodingTest, AnEncoderThatReadsItsSubscriberIsSharedOnlyBetweenEqualViewers) {
  using dispatcher::Capability;
  using dispatcher::CapabilitySet;
  // The label only for a viewer with Account.
  const auto shown = [this](const Tick& t, const Viewer& viewer) -> Encoded {
    ++encodes;
    const bool full = viewer.granted && viewer.granted->contains(Capability::Account);
    return full ? Value::object({{"i", t.i}, {"label", t.label}}) : Value::object({{"i", t.i}});
  };
  // Subscribers in turn: Account, no handshake yet, a plugin's capabilities.
  const auto view_of = [](std::size_t k) -> std::optional<CapabilitySet> {
    switch (k % 3) {
      case 0: return CapabilitySet{Capability::Account, Capability::Documents};
      case 1: return std::nullopt;
      default: return CapabilitySet{Capability::Documents};
    }
  };
  struct Case {
    const char* what;
    bool state_topic;
  };
  for (const Case& c : {Case{"an event topic", false}, Case{"a state topic", true}}) {
    SCOPED_TRACE(c.what);
    encodes = 0;
    ids.clear();
    // A new source: the relays of the case before end with theirs.
    bus = std::make_shared<runtime::BroadcastSender<Tick>>(256);
    for (std::size_t k = 0; k < kSubscribers; ++k) {
      auto& info = connections[k]->info;
      info.capabilities = std::make_shared<dispatcher::CapabilityCell>();
      if (auto granted = view_of(k)) info.capabilities->grant_or_narrow(*granted);
      ids.push_back(make_subscription_id("views-"));
      auto encoder = TopicEncoder<Tick>::for_viewer(info.capabilities, shown);
      if (c.state_topic) {
        SnapshotTopic<Tick> topic;
        topic.method = "test.views.event";
        topic.subscription_id = ids.back();
        topic.receiver = bus->subscribe();
        topic.sink = info.notifications;
        topic.snapshot = []() -> boost::asio::awaitable<std::vector<Tick>> { co_return std::vector<Tick>{}; };
        topic.encoder = std::move(encoder);
        topic.clock = &clock;
        run_started(start_relay(registry, ids.back(), info, run_snapshot_relay(std::move(topic))));
      } else {
        EventTopic<Tick> topic;
        topic.method = "test.views.event";
        topic.subscription_id = ids.back();
        topic.receiver = bus->subscribe();
        topic.sink = info.notifications;
        topic.encoder = std::move(encoder);
        run_started(start_relay(registry, ids.back(), info, run_event_relay(std::move(topic))));
      }
    }
    // Relays start reading at their subscribe: let every one get there before the events.
    ASSERT_TRUE(eventually([&] { return bus->receiver_count() == kSubscribers; }));
    publish(kEvents);
    wait_for(kEvents);
    EXPECT_EQ(encodes.load(), 3 * kEvents);  // once per event and view, not per subscriber
    for (std::size_t k = 0; k < kSubscribers; ++k) {
      auto got = connections[k]->take_all();
      ASSERT_EQ(got.size(), static_cast<std::size_t>(kEvents));
      const bool full = k % 3 == 0;
      for (int i = 0; i < kEvents; ++i) {
        const Value expected = full ? Value::object({{"i", i}, {"label", "tick \"" + std::to_string(i) + "\""}})
                                    : Value::object({{"i", i}});
        EXPECT_EQ(frame(got[static_cast<std::size_t>(i)]), encoded_alone("test.views.event", ids[k], expected)) << k;
      }
    }
    // A connection that has made its handshake since is sent what it holds now.
    connections[1]->info.capabilities->grant_or_narrow(CapabilitySet{Capability::Account});
    publish(1);
    wait_for(1);
    for (std::size_t k = 0; k < kSubscribers; ++k) {
      auto got = connections[k]->take_all();
      ASSERT_EQ(got.size(), 1u);
      const bool full = k % 3 == 0 || k == 1;
      EXPECT_EQ(frame(got[0]),
                encoded_alone("test.views.event", ids[k],
                              full ? Value::object({{"i", 0}, {"label", "tick \"0\""}}) : Value::object({{"i", 0}})))
          << k;
    }
  }
}

TEST_F(SharedEncodingTest, AnUnencodableEventIsDroppedAndLoggedForEachSubscriber) {
  auto encoder = [this](const Tick& t) -> Encoded {
    ++encodes;
    if (t.i == 1) return std::unexpected(std::string("no text for one"));
    return Value(t.i);
  };
  for (auto& c : connections) {
    ids.push_back(make_subscription_id("ticks-"));
    EventTopic<Tick> topic;
    topic.method = "test.ticks.event";
    topic.subscription_id = ids.back();
    topic.receiver = bus->subscribe();
    topic.sink = c->info.notifications;
    topic.encoder = encoder;
    run_started(start_relay(registry, ids.back(), c->info, run_event_relay(std::move(topic))));
  }
  publish(3);
  wait_for(2);
  ASSERT_TRUE(eventually([&] { return log.with_message("drop unencodable event").size() == kSubscribers; }));
  EXPECT_EQ(encodes.load(), 3);
  std::vector<std::string> logged;
  for (const auto& record : log.with_message("drop unencodable event")) {
    EXPECT_EQ(record.field("error"), "no text for one");
    logged.push_back(record.field("subscription_id"));
  }
  std::sort(logged.begin(), logged.end());
  auto sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(logged, sorted);
  for (std::size_t k = 0; k < kSubscribers; ++k) {
    auto got = connections[k]->take_all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(frame(got[0]), encoded_alone("test.ticks.event", ids[k], Value(0)));
    EXPECT_EQ(frame(got[1]), encoded_alone("test.ticks.event", ids[k], Value(2)));
  }
}

}  // namespace
}  // namespace scrivanta::ipc_server::subscription
