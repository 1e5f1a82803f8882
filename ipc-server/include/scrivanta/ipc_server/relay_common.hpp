#pragma once
// What both relays share: queuing one encoded item as a notification, and their log lines
// (target scrivanta_ipc_server::subscription, fields subscription_id and method).

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/connection.hpp"
#include "scrivanta/ipc_server/notification.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/budget.hpp"
#include "scrivanta/runtime/select.hpp"
#include "scrivanta/runtime/task_local.hpp"

namespace scrivanta::ipc_server::subscription {

inline constexpr std::string_view kSubscriptionTarget = "scrivanta_ipc_server::subscription";

// The encoders' answer: the notification's params, or why the item cannot be written.
using Encoded = std::expected<protocol::json::Value, std::string>;

// How queuing one item went. Unencodable: dropped with "drop unencodable event"; the relay goes
// on as if it had been queued.
enum class QueueOutcome { Sent, Unencodable, Full, Closed };

// Set by the unsubscribe that removed the relay's entry, before that unsubscribe answers. The
// relay's abort is posted to its strand and can come after the relay was handed one more item;
// the relay then drops that item instead of sending it after the answer.
extern const runtime::TaskLocal<std::atomic<bool>> relay_stop;
inline bool relay_stopped() {
  const auto stop = relay_stop.get();
  return stop && stop->load(std::memory_order_acquire);
}

// Queues `encoded` under `method` and the subscription id with the sink's non-waiting send.
QueueOutcome queue_encoded(const dispatcher::NotificationSink& sink, const std::string& subscription_id,
                           const std::string& method, Encoded encoded);

// An event's encoding shared by all its subscribers, or why it cannot be written.
using SharedEncoded = std::expected<std::shared_ptr<const SharedParams>, std::string>;

// The encodings of a broadcast channel's latest events, kept as the channel's companion so that
// every relay of the topic finds them: the first relay to forward an event encodes it, the
// others take the same text. A slot per sequence number (modulo the slot count) holds the last
// encoding made there; a relay that fell further behind than that encodes again (the same
// bytes). An encoder depends only on the event, so one method names one encoding.
class EncodingCache {
 public:
  template <class Item, class Encoder>
  SharedEncoded encode(std::uint64_t sequence, const std::string& method, const Item& item, const Encoder& encoder) {
    Slot& slot = slots_[sequence % kSlots];
    std::lock_guard lock(mutex_);
    if (slot.sequence == sequence && slot.method == method) return slot.encoded;
    // Encoded under the lock: the relays that want the same event wait for this one encoding
    // instead of each making their own.
    SharedEncoded encoded = share(method, encoder(item));
    if (slot.sequence == kNone || slot.sequence <= sequence) {
      slot.sequence = sequence;
      slot.method = method;
      slot.encoded = encoded;
    }
    return encoded;
  }

 private:
  static constexpr std::size_t kSlots = 64;
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  static SharedEncoded share(const std::string& method, Encoded encoded) {
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    return share_params(method, std::move(*encoded));
  }
  struct Slot {
    std::uint64_t sequence = kNone;
    std::string method;
    SharedEncoded encoded;
  };
  std::mutex mutex_;
  std::array<Slot, kSlots> slots_;
};

// The broadcast item the receiver just took, encoded once for its channel (or, for a receiver
// of no channel, for this relay alone).
template <class Item, class Encoder>
SharedEncoded encode_shared(EncodingCache* cache, const runtime::BroadcastReceiver<Item>& receiver,
                            const std::string& method, const Item& item, const Encoder& encoder) {
  if (cache) return cache->encode(receiver.position() - 1, method, item, encoder);
  Encoded encoded = encoder(item);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  return share_params(method, std::move(*encoded));
}

// queue_encoded for an event encoded once: the notification carries the shared params.
QueueOutcome queue_shared(const dispatcher::NotificationSink& sink, const std::string& subscription_id,
                          const std::string& method, const SharedEncoded& encoded);

// encode_event: the relay's send step. Sent, Full or Closed (an unencodable item reports Sent).
runtime::TrySendOutcome encode_event(const dispatcher::NotificationSink& sink, const std::string& subscription_id,
                                     const std::string& method, Encoded encoded);

// The relays' wait: the connection's end, or the receiver's next result (boxed, so every topic
// races the same small result type). Polled in a random order each time.
template <class Item>
using Received = std::unique_ptr<std::expected<Item, runtime::BroadcastError>>;

template <class Item>
boost::asio::awaitable<Received<Item>> receive_boxed(runtime::BroadcastReceiver<Item>& receiver) {
  co_return std::make_unique<std::expected<Item, runtime::BroadcastError>>(co_await receiver.receive());
}

// Null when the connection closed first.
//
// What is already there is taken without the race: a closed connection first, then a held item
// (or lag report, or the source's end). Only an empty receiver waits in the select, so a busy
// topic costs each relay one lock per item instead of a select. Every so many items the relay
// gives way, so it neither holds its thread nor outruns an abort.
template <class Item>
boost::asio::awaitable<Received<Item>> next_or_closed(const dispatcher::NotificationSink& sink,
                                                      runtime::BroadcastReceiver<Item>& receiver) {
  if (runtime::out_of_budget()) co_await runtime::yield_now();
  if (sink.is_closed()) co_return nullptr;
  auto held = std::make_unique<std::expected<Item, runtime::BroadcastError>>(receiver.try_receive());
  if (*held || held->error().status != runtime::BroadcastStatus::Empty) co_return held;
  auto next = co_await runtime::select(sink.closed(), receive_boxed(receiver));
  if (next.index() == 0) co_return nullptr;
  co_return std::move(std::get<1>(next));
}

void log_relay(platform::LogLevel level, std::string_view message, const std::string& subscription_id,
               const std::string& method);
void log_relay_lag(std::string_view message, const std::string& subscription_id, const std::string& method,
                   std::uint64_t lagged);

}  // namespace scrivanta::ipc_server::subscription
