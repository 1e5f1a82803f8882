#pragma once
// The Bluetooth loop's breakers: per keyboard (its serial once known, else its peripheral id) how
// often opening it failed lately and until when the loop leaves it alone, so a keyboard that keeps
// failing is not hammered and the operating system's own connection to it is not disturbed.
//
// An open that fails or hangs backs off 15 s, 30 s, 60 s, 120 s, 240 s, then 300 s for every
// further failure. A link whose control channel stays silent is retried once for free; from the
// second such failure on it backs off 180 s, and once that has run out the count starts again. A
// new failure never shortens a running backoff. A breaker goes away with a settled session, a
// rescan request, or 300 s after its backoff ended.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::plexod::devices {

inline constexpr std::chrono::seconds kOpenFailureFirstDelay{15};
inline constexpr std::chrono::seconds kOpenFailureMaxDelay{300};
inline constexpr std::chrono::seconds kWireDeadBackoff{180};
inline constexpr std::uint32_t kWireDeadFreeRetries = 1;
inline constexpr std::chrono::seconds kBreakerForgetAfter{300};

struct Breaker {
  std::uint32_t open_failures = 0;
  std::uint32_t wire_dead_failures = 0;
  std::optional<runtime::Clock::time_point> retry_at;
  friend bool operator==(const Breaker&, const Breaker&) = default;
};

// The backoff after the n-th failed open in a row (n from 1): 15 s doubled per failure, 300 s
// from the sixth on.
std::chrono::seconds open_failure_delay(std::uint32_t failures);

class BreakerTable {
 public:
  using time_point = runtime::Clock::time_point;

  // One more failed open; gives the delay it set.
  std::chrono::seconds open_failed(const std::string& key, time_point now);
  // One more silent control channel; gives the backoff it set, none for a free retry.
  std::optional<std::chrono::seconds> wire_dead(const std::string& key, time_point now);
  // The key's session was registered and ended, or the registry refused the keyboard.
  void settled(const std::string& key) { breakers_.erase(key); }
  // Empties the table; gives how many breakers it held.
  std::size_t clear();
  // Drops the breakers whose backoff ended at least 300 s ago.
  void prune(time_point now);
  // Whether the key may be opened now. A backoff that has run out is cleared, and a silent
  // control channel's count starts again (the failed-open count keeps growing).
  bool may_open(const std::string& key, time_point now);

  const Breaker* find(const std::string& key) const;
  std::size_t size() const { return breakers_.size(); }
  bool empty() const { return breakers_.empty(); }

 private:
  void hold_until(Breaker& breaker, time_point until);
  std::map<std::string, Breaker> breakers_;
};

}  // namespace scrivanta::plexod::devices
