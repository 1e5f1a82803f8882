#pragma once
// The service-wide broadcast of toasts: short messages for the user that the desktop front-end
// shows. Every copy of the bus publishes into the same channel; the bus keeps no receiver of its
// own, so a toast published while nobody follows is discarded.
//
//   auto bus = event_bus::EventBus::create(32);      // once, at start-up
//   bus.publish({.title = "Firmware installed"});     // never waits
//   auto receiver = bus.subscribe();                  // every toast published after this call

#include <cstddef>
#include <optional>
#include <string>

#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/runtime/broadcast.hpp"

namespace scrivanta::ipc_server::event_bus {

using protocol::ToastLevel;

struct Toast {
  std::string title;
  std::string body;  // empty: no body
  ToastLevel severity = ToastLevel::info;
  std::optional<std::string> action_url;
  bool operator==(const Toast&) const = default;
};

inline constexpr std::size_t kEventBusCapacity = 32;

class EventBus {
 public:
  // A ring of `capacity` rounded up to a power of two. Zero, or more than half the address
  // space, is a programming error that stops the process.
  static EventBus create(std::size_t capacity = kEventBusCapacity);

  // Offers the toast to every receiver that exists now; returns how many there were.
  std::size_t publish(Toast toast) const;
  runtime::BroadcastReceiver<Toast> subscribe() const { return sender_.subscribe(); }
  std::size_t capacity() const { return sender_.capacity(); }

 private:
  explicit EventBus(std::size_t ring) : sender_(ring) {}
  mutable runtime::BroadcastSender<Toast> sender_;
};

// The ring size for a requested capacity, or the text of the programming error.
std::optional<std::size_t> broadcast_ring_size(std::size_t capacity, std::string* error = nullptr);

}  // namespace scrivanta::ipc_server::event_bus
