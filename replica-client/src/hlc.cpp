/*
 * Issues hybrid logical clock stamps that keep moving forward even when the physical clock stalls
 * or steps back. Local events are stamped by tick and remote stamps are folded in by merge; both
 * advance one shared wall and counter pair, so a tick after a successful merge lands past the
 * remote stamp.
 */
#include "scrivanta/replica_client/hlc.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace scrivanta::replica_client::hlc {

namespace {
constexpr std::uint32_t kCounterMax = 65'535;
}

std::string HlcError::text() const {
  return fmt::format("hlc remote wall {} exceeds local {} by > {} ms", remote_wall_ms, local_ms, limit_ms);
}

Stamp Clock::tick() {
  const std::uint64_t now = physical_();
  if (wall_ms_ < now) {
    wall_ms_ = now;
    counter_ = 0;
  } else if (counter_ == kCounterMax) {
    // Out of counter values within this millisecond: borrow the next one.
    wall_ms_ += 1;
    counter_ = 0;
  } else {
    counter_ += 1;
  }
  return Stamp{wall_ms_, counter_, node_};
}

std::expected<void, HlcError> Clock::merge(const Stamp& remote) {
  const std::uint64_t now = physical_();
  // Subtracting only when the remote is ahead keeps the unsigned result from wrapping. A refused
  // stamp leaves the clock untouched.
  const std::uint64_t ahead = remote.wall_ms > now ? remote.wall_ms - now : 0;
  if (ahead > kMaxForwardDriftMs) return std::unexpected(HlcError{remote.wall_ms, now, kMaxForwardDriftMs});

  const std::uint64_t next = std::max({wall_ms_, remote.wall_ms, now});
  const bool local_is_max = next == wall_ms_;
  const bool remote_is_max = next == remote.wall_ms;
  std::uint32_t counter = 0;
  if (local_is_max && remote_is_max)
    counter = std::uint32_t{std::max(counter_, remote.counter)} + 1;
  else if (local_is_max)
    counter = std::uint32_t{counter_} + 1;
  else if (remote_is_max)
    counter = std::uint32_t{remote.counter} + 1;
  // A full counter carries into the wall: 65535 + 1 does not fit sixteen bits, so (1000, 65535)
  // becomes (1001, 0).
  if (counter > kCounterMax) {
    wall_ms_ = next + 1;
    counter_ = 0;
  } else {
    wall_ms_ = next;
    counter_ = static_cast<std::uint16_t>(counter);
  }
  return {};
}

}  // namespace scrivanta::replica_client::hlc
