#pragma once
// What both relays share: queuing one encoded item as a notification, and their log lines
// (target scrivanta_ipc_server::subscription, fields subscription_id and method).

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/connection.hpp"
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
