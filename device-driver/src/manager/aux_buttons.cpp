#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/device_driver/stream_forwarder.hpp"
#include "scrivanta/runtime/select.hpp"

namespace scrivanta::device_driver {
namespace {

// Copies the watched device's events into the subscriber's queue, waiting for room; values the
// channel overwrote meanwhile are lost for this subscriber only.
asio::awaitable<void> forward_aux_buttons(std::string device_id, runtime::BroadcastReceiver<AuxEvent> source,
                                          runtime::Sender<AuxButtonEvent> queue) {
  for (;;) {
    auto next = co_await runtime::select(source.receive(), queue.closed());
    if (next.index() == 1) co_return;
    auto& item = std::get<0>(next);
    if (!item) {
      if (item.error().status == runtime::BroadcastStatus::Lagged) continue;
      co_return;
    }
    if (item->device_id != device_id) continue;
    if (!co_await queue.send(std::move(item->event))) co_return;
  }
}

}  // namespace

asio::awaitable<std::optional<runtime::Receiver<AuxButtonEvent>>> DeviceManager::watch_aux_buttons(
    std::string device_id) {
  if (!co_await primary_session(device_id)) co_return std::nullopt;
  auto source = aux_.subscribe();
  auto [sender, receiver] = runtime::make_queue<AuxButtonEvent>(manager::kSubscriberQueueDepth);
  std::move(runtime::spawn(executor_, forward_aux_buttons(std::move(device_id), std::move(source), std::move(sender))))
      .detach();
  co_return std::move(receiver);
}

}  // namespace scrivanta::device_driver
