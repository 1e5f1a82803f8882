#pragma once
// The relay of a state topic: the whole current state first, then each change; whenever a change
// may have been lost (the receiver lagged, or the client's queue was full) the backlog is thrown
// away and the whole state is sent again, retried every 200 ms while the queue stays full.
//
//   SnapshotTopic<DeviceEvent> topic{.method = "devices.event", .subscription_id = id,
//       .receiver = manager->subscribe(), .sink = connection.notifications,
//       .snapshot = [..]() -> asio::awaitable<std::vector<DeviceEvent>> {...},
//       .encoder = encode_device_event, .clock = clock};
//   SCRIVANTA_CO_TRY_VOID(co_await start_relay(registry, id, connection, run_snapshot_relay(std::move(topic))));
//
// The relay never waits for room in the client's queue, so a slow client costs only its own
// relays resyncs. The 200 ms pause watches neither the connection nor the source.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/relay_common.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/select.hpp"

namespace scrivanta::ipc_server::subscription {

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds kSnapshotRetry{200};

template <class Item>
struct SnapshotTopic {
  std::string method;  // "<topic>.event"
  std::string subscription_id;
  runtime::BroadcastReceiver<Item> receiver;  // added before the relay was spawned
  dispatcher::NotificationSink sink;
  // The whole current state as items (possibly none).
  std::function<asio::awaitable<std::vector<Item>>()> snapshot;
  // Applied to broadcast items only; empty forwards every item.
  std::function<bool(const Item&)> filter;
  TopicEncoder<Item> encoder;
  // Whether two snapshots are the same, so that a snapshot is encoded once for every subscriber
  // of the topic due the same rendering (see SnapshotEncodings). Empty: each relay encodes its
  // own.
  std::function<bool(const Item&, const Item&)> same_snapshot;
  // Told about every item that reached the client's queue (snapshot or change); may be empty.
  std::function<void(const Item&)> on_queued;
  runtime::Clock* clock = &runtime::steady_clock();
};

// The encodings of a topic's latest snapshots, kept as the channel's companion so that every
// relay of the topic finds them: a snapshot equal to one kept, due the same rendering, is sent as
// that one's text, so the thousand subscribers of one document hold one encoding of it between
// them, in every queue, instead of one each. The few kept stay alive (with the items they were
// made from) while the channel has receivers. `same` tells whether two snapshots are the same.
template <class Item>
class SnapshotEncodings {
 public:
  template <class Same>
  SharedEncoded encode(const std::string& method, const Item& item, const TopicEncoder<Item>& encoder,
                       const Same& same) {
    const Rendering rendering = encoder.rendering();
    // Compared outside the lock: a large document takes a while, and the entries never change.
    if (auto kept = find(method, rendering, item, same)) return kept->encoded;
    auto made = std::make_shared<const Entry>(
        Entry{method, rendering, item, share_encoded(method, encoder.encode(item, rendering))});
    std::lock_guard lock(mutex_);
    // Another relay may have made the same meanwhile: keep (and send) one of them.
    for (const auto& entry : entries_) {
      if (entry->method == method && entry->rendering == rendering && same(entry->item, item)) return entry->encoded;
    }
    entries_.insert(entries_.begin(), made);
    if (entries_.size() > kKept) entries_.pop_back();
    return made->encoded;
  }
  // The encoding of one relay's own.
  static SharedEncoded alone(const std::string& method, const Item& item, const TopicEncoder<Item>& encoder) {
    return share_encoded(method, encoder(item));
  }

 private:
  struct Entry {
    std::string method;
    Rendering rendering;
    Item item;
    SharedEncoded encoded;
  };
  static constexpr std::size_t kKept = 8;
  template <class Same>
  std::shared_ptr<const Entry> find(const std::string& method, const Rendering& rendering, const Item& item,
                                    const Same& same) {
    std::vector<std::shared_ptr<const Entry>> kept;
    {
      std::lock_guard lock(mutex_);
      kept = entries_;
    }
    for (const auto& entry : kept) {
      if (entry->method == method && entry->rendering == rendering && same(entry->item, item)) return entry;
    }
    return nullptr;
  }
  std::mutex mutex_;
  std::vector<std::shared_ptr<const Entry>> entries_;  // the newest first
};

namespace detail {

enum class SnapshotPass { Complete, Full, Closed };

// Queues the snapshot's items; on a full queue `refused` is the size of the frame that found no
// room.
template <class Item>
SnapshotPass queue_snapshot(SnapshotTopic<Item>& topic, SnapshotEncodings<Item>* encodings,
                            const std::vector<Item>& items, std::size_t& refused) {
  for (const Item& item : items) {
    const SharedEncoded encoded = encodings ? encodings->encode(topic.method, item, topic.encoder, topic.same_snapshot)
                                            : SnapshotEncodings<Item>::alone(topic.method, item, topic.encoder);
    switch (queue_shared(topic.sink, topic.subscription_id, topic.method, encoded)) {
      case QueueOutcome::Sent:
        if (topic.on_queued) topic.on_queued(item);
        break;
      case QueueOutcome::Unencodable: break;  // counts as queued
      case QueueOutcome::Full:
        refused = permission::frame_bytes(**encoded, topic.subscription_id);
        return SnapshotPass::Full;
      case QueueOutcome::Closed: return SnapshotPass::Closed;
    }
  }
  return SnapshotPass::Complete;
}

template <class Item>
void drain(runtime::BroadcastReceiver<Item>& receiver) {
  for (;;) {
    auto next = receiver.try_receive();
    if (next) continue;
    if (next.error().status == runtime::BroadcastStatus::Lagged) continue;
    return;  // Empty or Closed
  }
}

}  // namespace detail

template <class Item>
asio::awaitable<void> run_snapshot_relay(SnapshotTopic<Item> topic) {
  const auto cache = topic.receiver.template companion<EncodingCache>();
  const auto encodings = topic.same_snapshot ? topic.receiver.template companion<SnapshotEncodings<Item>>() : nullptr;
  bool need_snapshot = true;
  bool first_pass = true;
  for (;;) {
    while (need_snapshot) {
      if (!first_pass) detail::drain(topic.receiver);
      std::vector<Item> items = co_await topic.snapshot();
      std::size_t refused = 0;
      switch (detail::queue_snapshot(topic, topic.same_snapshot ? encodings.get() : nullptr, items, refused)) {
        case detail::SnapshotPass::Complete:
          need_snapshot = false;
          first_pass = false;
          break;
        case detail::SnapshotPass::Full:
          // The snapshot is read again only once its frame would find room: a client that has
          // stopped reading costs its relays a look at the queue every pause, not a document.
          items.clear();
          do {
            co_await runtime::sleep_for(*topic.clock, kSnapshotRetry);
          } while (!topic.sink.is_closed() && !topic.sink.has_room_for(refused));
          break;
        case detail::SnapshotPass::Closed: co_return;
      }
    }

    auto next = co_await next_or_closed(topic.sink, topic.receiver);
    if (!next) {
      log_relay(platform::LogLevel::Debug, "subscriber connection closed; ending relay", topic.subscription_id,
                topic.method);
      co_return;
    }
    auto& received = *next;
    if (!received) {
      if (received.error().status == runtime::BroadcastStatus::Lagged) {
        log_relay_lag("subscriber lagged; scheduling resync", topic.subscription_id, topic.method,
                      received.error().missed);
        need_snapshot = true;
        continue;
      }
      log_relay(platform::LogLevel::Debug, "broadcast source closed; ending relay", topic.subscription_id,
                topic.method);
      co_return;
    }
    const Item& item = *received;
    if (topic.filter && !topic.filter(item)) continue;
    if (relay_stopped()) co_return;
    const auto encoded = encode_shared(cache.get(), topic.receiver, topic.method, item, topic.encoder);
    switch (queue_shared(topic.sink, topic.subscription_id, topic.method, encoded)) {
      case QueueOutcome::Sent:
        if (topic.on_queued) topic.on_queued(item);
        break;
      case QueueOutcome::Unencodable: break;
      case QueueOutcome::Full:
        log_relay(platform::LogLevel::Warn, "subscriber queue full; scheduling resync", topic.subscription_id,
                  topic.method);
        need_snapshot = true;
        break;
      case QueueOutcome::Closed: co_return;
    }
  }
}

// ---- State documents ----

// One snapshot of a state document: its version (1 at creation, one more per change) and value.
template <class T>
struct StateSnapshot {
  std::uint32_t version = 0;
  T value{};
};

// A versioned state document as its topics see it: the current snapshot, taken under the
// document's short lock, and a broadcast of every new snapshot. Snapshots are shared, never
// changed.
template <class T>
class StateSource {
 public:
  using Snapshot = std::shared_ptr<const StateSnapshot<T>>;
  virtual ~StateSource() = default;
  virtual Snapshot current() const = 0;
  virtual runtime::BroadcastReceiver<Snapshot> subscribe() const = 0;
};

// The state-document form of the relay: the current snapshot (delivered version set to it),
// then broadcast snapshots above the delivered version only.
template <class T>
SnapshotTopic<std::shared_ptr<const StateSnapshot<T>>> state_doc_topic(
    std::string method, std::string subscription_id,
    runtime::BroadcastReceiver<std::shared_ptr<const StateSnapshot<T>>> receiver, dispatcher::NotificationSink sink,
    std::shared_ptr<const StateSource<T>> source, std::function<Encoded(const StateSnapshot<T>&)> encoder,
    runtime::Clock* clock) {
  using Snapshot = std::shared_ptr<const StateSnapshot<T>>;
  auto delivered = std::make_shared<std::uint32_t>(0);
  SnapshotTopic<Snapshot> topic;
  topic.method = std::move(method);
  topic.subscription_id = std::move(subscription_id);
  topic.receiver = std::move(receiver);
  topic.sink = std::move(sink);
  topic.clock = clock;
  topic.snapshot = [source, delivered]() -> asio::awaitable<std::vector<Snapshot>> {
    Snapshot current = source->current();
    *delivered = current->version;
    co_return std::vector<Snapshot>{std::move(current)};
  };
  topic.filter = [delivered](const Snapshot& snapshot) {
    if (snapshot->version <= *delivered) return false;
    *delivered = snapshot->version;
    return true;
  };
  topic.encoder = [encoder = std::move(encoder)](const Snapshot& snapshot) { return encoder(*snapshot); };
  return topic;
}

// {"value": <value>, "version": n}: the params of every state-document notification.
inline protocol::json::Value versioned_params(protocol::json::Value value, std::uint32_t version) {
  return protocol::json::Value::object({{"value", std::move(value)}, {"version", version}});
}

}  // namespace scrivanta::ipc_server::subscription
