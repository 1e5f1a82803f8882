// Subscribers of one event topic on the same loop share one reader of the topic's broadcast:
// each still gets exactly its own stream (its filter, its permission, its start, its queue),
// and leaving, joining late or falling behind touches no one else.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "relay_fixture.hpp"
#include "scrivanta/ipc_server/relay_event.hpp"
#include "scrivanta/ipc_server/relay_group.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server::subscription {
namespace {

namespace asio = boost::asio;
using protocol::json::Value;

struct Tick {
  int i = 0;
};

// One subscriber: its connection and what its topic checks.
struct Sub {
  explicit Sub(std::size_t capacity = 1024, std::uint64_t connection = 7) : connection(capacity, connection) {}
  FakeConnection connection;
  std::string id = make_subscription_id("ticks-");
  std::function<bool(const Tick&)> filter;
  std::shared_ptr<std::atomic<bool>> allowed = std::make_shared<std::atomic<bool>>(true);
  // When set, asked instead of `allowed`, under the shared permission's name (null: alone).
  std::function<bool()> permission;
  const void* shared_permission = nullptr;
  std::vector<int> got() {
    std::vector<int> out;
    for (const auto& n : connection.take_all()) {
      EXPECT_EQ(n.subscription, id);
      out.push_back(static_cast<int>(*n.params["i"].as_u64()));
    }
    return out;
  }
};

std::vector<int> range(int from, int to, int step = 1) {
  std::vector<int> out;
  for (int i = from; i < to; i += step) out.push_back(i);
  return out;
}

class RelayGroupTest : public RelayFixture {
 protected:
  RelayGroupTest() {
    loop = run([]() -> asio::awaitable<asio::any_io_executor> {
      co_return runtime::base_executor(co_await asio::this_coro::executor);
    }());
  }

  // Runs `op` as a task on the test's one loop and waits for it.
  void on_loop(asio::awaitable<void> op) {
    auto task = runtime::spawn(loop, std::move(op));
    ASSERT_TRUE(runtime_.block_on(task.join()).has_value());
  }

  EventTopic<Tick> topic_of(Sub& s, runtime::BroadcastReceiver<Tick> receiver) {
    EventTopic<Tick> topic;
    topic.method = "test.ticks.event";
    topic.subscription_id = s.id;
    topic.receiver = std::move(receiver);
    topic.sink = s.connection.info.notifications;
    topic.filter = s.filter;
    topic.encoder = [](const Tick& t) -> Encoded { return Value::object({{"i", t.i}}); };
    topic.still_allowed = s.permission ? s.permission : [allowed = s.allowed] { return allowed->load(); };
    topic.shared_permission = s.shared_permission;
    topic.disallowed_message = "ticks no longer allowed; ending relay";
    return topic;
  }

  // Starts the relays of `subs` on the test's loop, each subscribed at the moment of the call
  // (or with the receiver given for it).
  void start(std::vector<Sub*> subs, std::vector<runtime::BroadcastReceiver<Tick>> receivers = {}) {
    std::vector<EventTopic<Tick>> topics;
    for (std::size_t k = 0; k < subs.size(); ++k) {
      topics.push_back(topic_of(*subs[k], k < receivers.size() ? std::move(receivers[k]) : bus->subscribe()));
    }
    on_loop([](RegistryHandle registry, std::vector<EventTopic<Tick>> topics) -> asio::awaitable<void> {
      for (auto& topic : topics) {
        const std::string id = topic.subscription_id;
        ConnectionInfo owner;
        owner.connection_id = topic.sink.is_closed() ? 0 : 7;
        auto started = co_await start_relay(registry, id, owner, run_event_relay(std::move(topic)));
        (void)started;  // a handful of subscriptions, far below the limit
      }
    }(registry, std::move(topics)));
  }

  void publish(int from, int to) {
    for (int i = from; i < to; ++i) bus->send(Tick{i});
  }

  // Every group of the topic, by the channel's own record of them.
  std::size_t groups() {
    auto probe = bus->subscribe();
    auto all = probe.companion<relay_group::FanOutGroups<Tick>>();
    std::lock_guard lock(all->mutex);
    std::size_t live = 0;
    for (const auto& weak : all->groups) live += weak.expired() ? 0 : 1;
    return live;
  }

  // The subscribers the topic's groups serve.
  std::size_t members() {
    auto probe = bus->subscribe();
    auto all = probe.companion<relay_group::FanOutGroups<Tick>>();
    std::lock_guard lock(all->mutex);
    std::size_t count = 0;
    for (const auto& weak : all->groups) {
      if (auto group = weak.lock()) {
        std::lock_guard group_lock(group->mutex);
        count += group->members.size();
      }
    }
    return count;
  }

  void wait_for(Sub& s, std::size_t count) {
    ASSERT_TRUE(eventually([&] { return s.connection.queue.size() >= count; })) << s.connection.queue.size();
  }

  asio::any_io_executor loop;
  std::shared_ptr<runtime::BroadcastSender<Tick>> bus = std::make_shared<runtime::BroadcastSender<Tick>>(16);
  RegistryHandle registry = std::make_shared<SubscriptionRegistry>();
};

TEST_F(RelayGroupTest, MembersOfOneGroupKeepTheirOwnFilterAndPermission) {
  Sub evens, all, gated;
  evens.filter = [](const Tick& t) { return t.i % 2 == 0; };
  start({&evens, &all, &gated});
  ASSERT_TRUE(eventually([&] { return members() == 3; }));
  EXPECT_EQ(groups(), 1u);
  EXPECT_EQ(bus->receiver_count(), 3u);
  publish(0, 6);
  wait_for(all, 6);
  wait_for(gated, 6);
  gated.allowed->store(false);
  publish(6, 12);
  wait_for(all, 12);
  EXPECT_EQ(evens.got(), range(0, 12, 2));
  EXPECT_EQ(all.got(), range(0, 12));
  EXPECT_EQ(gated.got(), range(0, 6));
  ASSERT_TRUE(eventually([&] { return registry_size(registry) == 2; }));
  EXPECT_THAT(lines_of(log, gated.id), ::testing::ElementsAre("ticks no longer allowed; ending relay"));
  EXPECT_TRUE(eventually([&] { return bus->receiver_count() == 2; }));
  EXPECT_TRUE(lines_of(log, all.id).empty());
}

// Subscribers that ask the same permission take one answer per event between them; one that asks
// its own still asks for each event; once the shared answer is no, each of them ends, with its
// own line, and gets nothing more.
TEST_F(RelayGroupTest, MembersSharingAPermissionAskItOncePerEventAndAllEndWhenItIsWithdrawn) {
  auto setting = std::make_shared<std::atomic<bool>>(true);
  auto shared_asks = std::make_shared<std::atomic<int>>(0);
  auto own_asks = std::make_shared<std::atomic<int>>(0);
  Sub first, second, third, alone;
  for (Sub* s : {&first, &second, &third}) {
    s->permission = [setting, shared_asks] {
      ++*shared_asks;
      return setting->load();
    };
    s->shared_permission = setting.get();
  }
  alone.permission = [own_asks] {
    ++*own_asks;
    return true;
  };
  start({&first, &second, &alone, &third});
  ASSERT_TRUE(eventually([&] { return members() == 4; }));
  EXPECT_EQ(groups(), 1u);
  publish(0, 5);
  for (Sub* s : {&first, &second, &third, &alone}) wait_for(*s, 5);
  EXPECT_EQ(shared_asks->load(), 5);
  EXPECT_EQ(own_asks->load(), 5);
  setting->store(false);
  publish(5, 8);
  wait_for(alone, 8);
  for (Sub* s : {&first, &second, &third}) EXPECT_EQ(s->got(), range(0, 5));
  EXPECT_EQ(alone.got(), range(0, 8));
  EXPECT_EQ(shared_asks->load(), 6);
  ASSERT_TRUE(eventually([&] { return registry_size(registry) == 1; }));
  for (Sub* s : {&first, &second, &third}) {
    EXPECT_THAT(lines_of(log, s->id), ::testing::ElementsAre("ticks no longer allowed; ending relay"));
  }
  EXPECT_TRUE(lines_of(log, alone.id).empty());
}

TEST_F(RelayGroupTest, AnUnsubscribedMemberGetsNothingMoreWhileTheOthersGoOn) {
  Sub leaving, staying;
  start({&leaving, &staying});
  publish(0, 5);
  wait_for(staying, 5);
  auto outcome = run(unsubscribe(registry, leaving.id, 7));
  EXPECT_EQ(outcome.kind, SubscriptionRegistry::UnsubscribeOutcome::Kind::Removed);
  publish(5, 10);
  wait_for(staying, 10);
  EXPECT_EQ(staying.got(), range(0, 10));
  ASSERT_TRUE(eventually([&] { return bus->receiver_count() == 1; }));
  EXPECT_EQ(leaving.got(), range(0, 5));
  // The last member's leaving ends the group and lets its reader go.
  outcome = run(unsubscribe(registry, staying.id, 7));
  EXPECT_EQ(outcome.kind, SubscriptionRegistry::UnsubscribeOutcome::Kind::Removed);
  EXPECT_TRUE(eventually([&] { return bus->receiver_count() == 0 && groups() == 0; }));
  publish(10, 12);
  EXPECT_TRUE(staying.got().empty());
  // A new subscriber then starts a group of its own.
  Sub next;
  start({&next});
  ASSERT_TRUE(eventually([&] { return members() == 1; }));
  publish(12, 14);
  wait_for(next, 2);
  EXPECT_EQ(next.got(), range(12, 14));
  EXPECT_EQ(groups(), 1u);
}

TEST_F(RelayGroupTest, ALateMemberStartsAtItsOwnSubscribePosition) {
  struct Case {
    const char* name;
    int before_subscribe;  // published before the late one subscribes
    int before_start;      // published after it subscribed, before its relay joins
    int after;             // published once it is in the group
    std::uint64_t lagged;  // what the late one reports lost (the ring holds 16)
  };
  const std::vector<Case> cases = {
      {"subscribed and joined at the group's position", 5, 0, 5, 0},
      {"behind the group it joins", 5, 7, 5, 0},
      {"so far behind that the ring moved on", 5, 20, 5, 4},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    log.clear();
    Sub early, late;
    // Published a few at a time, each time once the early one has them, so that only the late
    // one, which nobody reads yet, can fall behind the ring.
    auto paced = [&](int from, int to) {
      for (int i = from; i < to; i += 4) {
        publish(i, std::min(i + 4, to));
        wait_for(early, static_cast<std::size_t>(std::min(i + 4, to)));
      }
    };
    start({&early});
    paced(0, tc.before_subscribe);
    auto receiver = bus->subscribe();
    int next = tc.before_subscribe;
    paced(next, next + tc.before_start);
    next += tc.before_start;
    start({&late}, [&] {
      std::vector<runtime::BroadcastReceiver<Tick>> r;
      r.push_back(std::move(receiver));
      return r;
    }());
    ASSERT_TRUE(eventually([&] { return members() == 2; }));
    EXPECT_EQ(groups(), 1u);
    paced(next, next + tc.after);
    const int end = next + tc.after;
    const std::size_t late_count =
        static_cast<std::size_t>(end - tc.before_subscribe) - static_cast<std::size_t>(tc.lagged);
    wait_for(late, late_count);
    EXPECT_EQ(early.got(), range(0, end));
    EXPECT_EQ(late.got(), range(tc.before_subscribe + static_cast<int>(tc.lagged), end));
    const auto lags = log.with_message("subscriber lagged; some events were dropped");
    if (tc.lagged == 0) {
      EXPECT_TRUE(lags.empty());
    } else {
      ASSERT_EQ(lags.size(), 1u);
      EXPECT_EQ(lags[0].field("subscription_id"), late.id);
      EXPECT_EQ(lags[0].field("lagged"), std::to_string(tc.lagged));
    }
    ASSERT_EQ(run(unsubscribe(registry, early.id, 7)).kind, SubscriptionRegistry::UnsubscribeOutcome::Kind::Removed);
    ASSERT_EQ(run(unsubscribe(registry, late.id, 7)).kind, SubscriptionRegistry::UnsubscribeOutcome::Kind::Removed);
    ASSERT_TRUE(eventually([&] { return bus->receiver_count() == 0; }));
  }
}

TEST_F(RelayGroupTest, AFullQueueLosesOnlyThatMembersEvents) {
  Sub slow(1), fast;
  start({&slow, &fast});
  publish(0, 10);
  wait_for(fast, 10);
  ASSERT_TRUE(eventually([&] { return log.count("notification dropped (slow client)") == 1; }));
  EXPECT_EQ(slow.got(), range(0, 1));
  publish(10, 11);
  wait_for(slow, 1);
  wait_for(fast, 11);
  EXPECT_EQ(slow.got(), range(10, 11));
  EXPECT_EQ(fast.got(), range(0, 11));
  EXPECT_TRUE(log.with_message("subscriber lagged; some events were dropped").empty());
}

TEST_F(RelayGroupTest, TheSourcesEndEndsEveryMemberOnce) {
  Sub a, b;
  start({&a, &b});
  publish(0, 3);
  bus->close();
  ASSERT_TRUE(eventually([&] { return registry_size(registry) == 0; }));
  EXPECT_EQ(a.got(), range(0, 3));
  EXPECT_EQ(b.got(), range(0, 3));
  for (const auto* s : {&a, &b}) {
    EXPECT_THAT(lines_of(log, s->id), ::testing::ElementsAre("broadcast source closed; ending relay"));
  }
  EXPECT_TRUE(eventually([&] { return groups() == 0; }));
}

}  // namespace
}  // namespace scrivanta::ipc_server::subscription
