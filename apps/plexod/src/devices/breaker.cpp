/*
 * Tracks failures per key and decides when a keyboard may be opened again. Failures set or extend
 * a hold time, may_open() lifts it once it has passed, and prune() drops entries long after their
 * hold ended.
 */
#include "scrivanta/plexod/devices/breaker.hpp"

#include <algorithm>

namespace scrivanta::plexod::devices {

// Doubles per failure: the first gives the first delay, the third four times it, the fifth sixteen
// times, and from the sixth on the maximum applies. The cap also keeps the shift small.
std::chrono::seconds open_failure_delay(std::uint32_t failures) {
  const std::uint32_t doublings = failures == 0 ? 0 : failures - 1;
  if (doublings >= 5) return kOpenFailureMaxDelay;
  return kOpenFailureFirstDelay * (1u << doublings);
}

// A hold is only ever extended, so a short open delay can't cut a longer wire-dead backoff.
void BreakerTable::hold_until(Breaker& breaker, time_point until) {
  breaker.retry_at = breaker.retry_at ? std::max(*breaker.retry_at, until) : until;
}

std::chrono::seconds BreakerTable::open_failed(const std::string& key, time_point now) {
  Breaker& breaker = breakers_[key];
  ++breaker.open_failures;
  const auto delay = open_failure_delay(breaker.open_failures);
  hold_until(breaker, now + delay);
  return delay;
}

std::optional<std::chrono::seconds> BreakerTable::wire_dead(const std::string& key, time_point now) {
  Breaker& breaker = breakers_[key];
  ++breaker.wire_dead_failures;
  if (breaker.wire_dead_failures <= kWireDeadFreeRetries) return std::nullopt;
  hold_until(breaker, now + kWireDeadBackoff);
  return kWireDeadBackoff;
}

std::size_t BreakerTable::clear() {
  const std::size_t cleared = breakers_.size();
  breakers_.clear();
  return cleared;
}

void BreakerTable::prune(time_point now) {
  std::erase_if(breakers_, [&](const auto& entry) {
    // Entries without a hold are kept, since their failure counts still matter.
    const auto& retry_at = entry.second.retry_at;
    return retry_at && now >= *retry_at + kBreakerForgetAfter;
  });
}

bool BreakerTable::may_open(const std::string& key, time_point now) {
  auto it = breakers_.find(key);
  if (it == breakers_.end() || !it->second.retry_at) return true;
  if (now < *it->second.retry_at) return false;
  it->second.retry_at.reset();
  if (it->second.wire_dead_failures > kWireDeadFreeRetries) it->second.wire_dead_failures = 0;
  return true;
}

const Breaker* BreakerTable::find(const std::string& key) const {
  auto it = breakers_.find(key);
  return it == breakers_.end() ? nullptr : &it->second;
}

}  // namespace scrivanta::plexod::devices
