#pragma once
// The per-subscriber forwarder of a device's event hub: copies the hub's events into the
// subscriber's own bounded queue of 64 without ever waiting for it. A full queue drops the event
// for that subscriber only; a subscriber that falls more than the hub's depth behind skips what
// it missed; both silently. The forwarder ends when its subscriber drops (or closes) its queue or
// the hub closes, and then lets go of its hub receiver and the queue's sender.

#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/select.hpp"
#include "scrivanta/runtime/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <utility>

namespace scrivanta::device_driver::manager {

namespace asio = boost::asio;

inline constexpr std::size_t kSubscriberQueueDepth = 64;
inline constexpr std::size_t kHubDepth = 256;

template <typename T>
asio::awaitable<void> run_stream_forwarder(runtime::BroadcastReceiver<T> hub, runtime::Sender<T> queue) {
  for (;;) {
    auto next = co_await runtime::select(hub.receive(), queue.closed());
    if (next.index() == 1) co_return;  // the subscriber is gone
    auto& item = std::get<0>(next);
    if (item) {
      (void)queue.try_send(std::move(*item));  // full or gone: dropped for this subscriber
      continue;
    }
    if (item.error().status == runtime::BroadcastStatus::Lagged) continue;
    co_return;  // the hub closed
  }
}

// Starts the forwarder on `executor` (no trace scope) and answers the subscriber's queue.
template <typename T>
runtime::Receiver<T> spawn_stream_forwarder(const asio::any_io_executor& executor, runtime::BroadcastReceiver<T> hub) {
  auto [sender, receiver] = runtime::make_queue<T>(kSubscriberQueueDepth);
  std::move(runtime::spawn(executor, run_stream_forwarder<T>(std::move(hub), std::move(sender)))).detach();
  return std::move(receiver);
}

}  // namespace scrivanta::device_driver::manager
