#pragma once
// The relay of an event topic: each event of the broadcast becomes one notification, queued
// without waiting. Nothing is sent at the start and nothing is ever resent: an event lost to lag
// or to a full queue stays lost (logged), and the relay goes on.
//
//   EventTopic<ToastEvent> topic{.method = "system.toast.event", .subscription_id = id,
//       .receiver = bus.subscribe(), .sink = connection.notifications, .encoder = encode_toast};
//   SCRIVANTA_CO_TRY_VOID(co_await start_relay(registry, id, connection, run_event_relay(std::move(topic))));

#include <functional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "scrivanta/ipc_server/relay_common.hpp"
#include "scrivanta/ipc_server/relay_group.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/select.hpp"

namespace scrivanta::ipc_server::subscription {

namespace asio = boost::asio;

template <class Item>
struct EventTopic {
  std::string method;
  std::string subscription_id;
  runtime::BroadcastReceiver<Item> receiver;
  dispatcher::NotificationSink sink;
  // The device filter (host slots, layer rules); empty forwards every event.
  std::function<bool(const Item&)> filter;
  TopicEncoder<Item> encoder;
  // Asked before each event is forwarded; once it answers false the relay ends without
  // forwarding anything more (developer frames after Developer Mode was switched off).
  std::function<bool()> still_allowed;
  std::string_view disallowed_message = "subscription no longer allowed; ending relay";
  // Names what `still_allowed` asks when every subscriber of the topic asks the same (a setting
  // read from its file): the subscribers on one loop then take one answer per event between
  // them instead of asking once each. Only compared, never followed. Null: each asks alone.
  const void* shared_permission = nullptr;
};

namespace event_relay_detail {

// How the forwarding loop ended; ConnectionGone is logged by the caller, which also sees the
// connection's end when it wins the race.
enum class Ended { ConnectionGone, ByItself };

// Forwards events until the source, the permission or the connection ends. Its waits are plain
// receives, made inside the branch it runs as: the race against the connection's end is entered
// once for the relay's life, not once per event, so an event costs one wake-up of the relay and
// no branch tasks, cancellations or unwinding.
template <class Item>
asio::awaitable<Ended> forward_events(EventTopic<Item>& topic) {
  const auto cache = topic.receiver.template companion<EncodingCache>();
  for (;;) {
    // A held item is still taken only while the connection is there (checked before each item).
    if (topic.sink.is_closed()) co_return Ended::ConnectionGone;
    auto received = co_await topic.receiver.receive();
    if (!received) {
      if (received.error().status == runtime::BroadcastStatus::Lagged) {
        log_relay_lag("subscriber lagged; some events were dropped", topic.subscription_id, topic.method,
                      received.error().missed);
        continue;
      }
      log_relay(platform::LogLevel::Debug, "broadcast source closed; ending relay", topic.subscription_id,
                topic.method);
      co_return Ended::ByItself;
    }
    if (topic.filter && !topic.filter(*received)) continue;
    if (topic.still_allowed && !topic.still_allowed()) {
      log_relay(platform::LogLevel::Info, topic.disallowed_message, topic.subscription_id, topic.method);
      co_return Ended::ByItself;
    }
    if (relay_stopped()) co_return Ended::ByItself;
    const auto encoded = encode_shared(cache.get(), topic.receiver, topic.method, *received, topic.encoder);
    switch (queue_shared(topic.sink, topic.subscription_id, topic.method, encoded)) {
      case QueueOutcome::Sent:
      case QueueOutcome::Unencodable:
      case QueueOutcome::Full:  // the sink has warned; that one event is lost
        break;
      case QueueOutcome::Closed:
        log_relay(platform::LogLevel::Debug, "failed to forward event; ending relay", topic.subscription_id,
                  topic.method);
        co_return Ended::ByItself;
    }
  }
}

// The forwarding loop races the connection's end. The loop runs on this task's strand like the
// rest of the relay; when the connection ends first, the loop is aborted at its receive (which
// then takes nothing). Exactly one of the two outcomes is kept, so the end is logged once.
template <class Item>
asio::awaitable<void> run_alone(EventTopic<Item>& topic) {
  auto gone = topic.sink.closed();
  auto forward = forward_events(topic);
  auto ended = co_await runtime::select_biased(std::move(gone), std::move(forward));
  if (ended.index() == 0 || std::get<1>(ended) == Ended::ConnectionGone) {
    log_relay(platform::LogLevel::Debug, "subscriber connection closed; ending relay", topic.subscription_id,
              topic.method);
  }
}

}  // namespace event_relay_detail

// The relay joins the group of its topic on its own loop, which hands it the events (see
// relay_group.hpp), and waits for the connection's end or for the group to end it. Leaving the
// group (at an unsubscribe's abort, too) stops every later delivery to it.
template <class Item>
asio::awaitable<void> run_event_relay(EventTopic<Item> topic) {
  auto groups = topic.receiver.template companion<relay_group::FanOutGroups<Item>>();
  if (!groups) {  // a receiver of no channel
    co_await event_relay_detail::run_alone(topic);
    co_return;
  }
  if (topic.sink.is_closed()) {
    log_relay(platform::LogLevel::Debug, "subscriber connection closed; ending relay", topic.subscription_id,
              topic.method);
    co_return;
  }
  auto member = std::make_shared<relay_group::Member<Item>>();
  member->method = topic.method;
  member->subscription_id = topic.subscription_id;
  member->sink = topic.sink;
  member->filter = std::move(topic.filter);
  member->encoder = std::move(topic.encoder);
  member->still_allowed = std::move(topic.still_allowed);
  member->shared_permission = topic.shared_permission;
  member->disallowed_message = topic.disallowed_message;
  member->stop = relay_stop.get();
  auto executor = co_await asio::this_coro::executor;
  auto group = relay_group::join(groups, executor, member, std::move(topic.receiver));
  if (!group) co_return;  // ended while it caught up with the group
  relay_group::Membership<Item> membership(std::move(group), std::move(groups), member);
  auto gone = topic.sink.closed();
  auto ended = member->ended.wait();
  auto first = co_await runtime::select_biased(std::move(gone), std::move(ended));
  if (first.index() == 0 && !member->ended.is_set()) {
    log_relay(platform::LogLevel::Debug, "subscriber connection closed; ending relay", topic.subscription_id,
              topic.method);
  }
}

}  // namespace scrivanta::ipc_server::subscription
