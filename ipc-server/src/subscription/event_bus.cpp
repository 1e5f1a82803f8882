#include "scrivanta/ipc_server/event_bus.hpp"

#include <bit>
#include <limits>

#include "scrivanta/ipc_server/method_router.hpp"

namespace scrivanta::ipc_server::event_bus {

std::optional<std::size_t> broadcast_ring_size(std::size_t capacity, std::string* error) {
  if (capacity == 0) {
    if (error) *error = "broadcast channel capacity cannot be zero";
    return std::nullopt;
  }
  if (capacity > std::numeric_limits<std::size_t>::max() / 2) {
    if (error) *error = "broadcast channel capacity exceeded `usize::MAX / 2`";
    return std::nullopt;
  }
  return std::bit_ceil(capacity);
}

EventBus EventBus::create(std::size_t capacity) {
  std::string error;
  const auto ring = broadcast_ring_size(capacity, &error);
  if (!ring) dispatcher::registration_failure(error);
  return EventBus(*ring);
}

std::size_t EventBus::publish(Toast toast) const { return sender_.send(std::move(toast)); }

}  // namespace scrivanta::ipc_server::event_bus
