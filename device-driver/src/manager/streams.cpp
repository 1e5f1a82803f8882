#include "manager/hubs.hpp"
#include "scrivanta/device_driver/stream_forwarder.hpp"
#include "scrivanta/runtime/select.hpp"

#include <functional>

namespace scrivanta::device_driver {
namespace {

using manager::kHubDepth;
using manager::spawn_stream_forwarder;

// Stops the pump unless a watch attached a new receiver while the pump decided to stop (the
// hub was then handed out again and must keep running). Answers whether the pump stops.
template <typename T>
asio::awaitable<bool> stop_pump(std::weak_ptr<DeviceManager> weak, detail::HubMap<T> DeviceManager::Hubs::*member,
                                const std::string& device_id, std::uint64_t hub_id, runtime::BroadcastSender<T>& hub,
                                bool stream_ended, DeviceManager::Hubs* hubs) {
  auto manager = weak.lock();
  if (!manager) co_return true;
  detail::HubMap<T>& map = hubs->*member;
  auto guard = co_await map.lock.lock();
  if (!stream_ended && hub.receiver_count() > 0) co_return false;
  auto it = map.hubs.find(device_id);
  if (it != map.hubs.end() && it->second.id == hub_id) map.hubs.erase(it);
  co_return true;
}

template <typename T>
asio::awaitable<void> run_pump(std::weak_ptr<DeviceManager> weak, DeviceManager::Hubs* hubs,
                               detail::HubMap<T> DeviceManager::Hubs::*member, std::string device_id,
                               std::uint64_t hub_id, runtime::Receiver<T> stream, runtime::BroadcastSender<T> hub,
                               std::function<void(const T&)> hook, runtime::Clock* clock) {
  for (;;) {
    auto next = co_await runtime::select(stream.receive(), runtime::sleep_for(*clock, kPumpCheckInterval));
    if (next.index() == 0) {
      auto& event = std::get<0>(next);
      if (!event) {
        (void)co_await stop_pump(weak, member, device_id, hub_id, hub, true, hubs);
        co_return;
      }
      if (hook) hook(*event);
      if (hub.send(std::move(*event)) > 0) continue;
    } else if (hub.receiver_count() > 0) {
      continue;
    }
    if (co_await stop_pump(weak, member, device_id, hub_id, hub, false, hubs)) co_return;
  }
}

template <typename T>
asio::awaitable<std::optional<runtime::Receiver<T>>> watch_stream(
    DeviceManager& manager, DeviceManager::Hubs* hubs, detail::HubMap<T> DeviceManager::Hubs::*member,
    std::string device_id, std::function<std::optional<runtime::Receiver<T>>(DeviceSession&)> open,
    std::function<void(const T&)> hook) {
  detail::HubMap<T>& map = hubs->*member;
  auto guard = co_await map.lock.lock();
  if (auto it = map.hubs.find(device_id); it != map.hubs.end() && it->second.sender.receiver_count() > 0) {
    co_return spawn_stream_forwarder(manager.executor(), it->second.sender.subscribe());
  }
  auto session = co_await manager.primary_session(device_id);
  if (!session) co_return std::nullopt;
  auto stream = open(**session);
  session->reset();
  if (!stream) co_return std::nullopt;
  runtime::BroadcastSender<T> hub(kHubDepth);
  // The first subscriber is attached before the pump exists, so it cannot miss the first event.
  auto queue = spawn_stream_forwarder(manager.executor(), hub.subscribe());
  const std::uint64_t hub_id = ++map.next_id;
  map.hubs.insert_or_assign(device_id, detail::HubEntry<T>{hub_id, hub});
  guard.unlock();
  std::move(runtime::spawn(manager.executor(),
                           run_pump<T>(manager.weak_from_this(), hubs, member, device_id, hub_id, std::move(*stream),
                                       std::move(hub), std::move(hook), &manager.clock())))
      .detach();
  co_return std::move(queue);
}

}  // namespace

asio::awaitable<std::optional<runtime::Receiver<KeyPressEvent>>> DeviceManager::watch_key_presses(
    std::string device_id) {
  std::weak_ptr<DeviceManager> weak = weak_from_this();
  return watch_stream<KeyPressEvent>(
      *this, hubs_.get(), &Hubs::key_presses, std::move(device_id),
      [](DeviceSession& session) -> std::optional<runtime::Receiver<KeyPressEvent>> {
        auto surface = session.as_keyboard_class();
        if (!surface) return std::nullopt;
        return surface->subscribe_key_presses();
      },
      [weak](const KeyPressEvent& event) {
        if (auto manager = weak.lock()) manager->note_activity(event.down);
      });
}

asio::awaitable<std::optional<runtime::Receiver<KeyswitchEvent>>> DeviceManager::watch_keyswitch(
    std::string device_id) {
  return watch_stream<KeyswitchEvent>(*this, hubs_.get(), &Hubs::keyswitch, std::move(device_id),
                                      [](DeviceSession& session) -> std::optional<runtime::Receiver<KeyswitchEvent>> {
                                        auto surface = session.as_keyboard_class();
                                        if (!surface) return std::nullopt;
                                        return surface->subscribe_keyswitch();
                                      },
                                      {});
}

asio::awaitable<std::optional<runtime::Receiver<KeycodeEvent>>> DeviceManager::watch_keycodes(std::string device_id) {
  return watch_stream<KeycodeEvent>(*this, hubs_.get(), &Hubs::keycodes, std::move(device_id),
                                    [](DeviceSession& session) -> std::optional<runtime::Receiver<KeycodeEvent>> {
                                      auto surface = session.as_drafting_class();
                                      if (!surface) return std::nullopt;
                                      return surface->subscribe_keycodes();
                                    },
                                    {});
}

}  // namespace scrivanta::device_driver
