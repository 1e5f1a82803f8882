#pragma once
// The hybrid logical clock that stamps every register write.
//
// A stamp is a wall-clock time in milliseconds, a counter that orders stamps within one
// millisecond and the writer's node. The clock issues a stamp for every write made here
// (tick) and takes in the stamps of the changes the server sends (merge), so that every stamp
// it issues is larger than every stamp it has issued or accepted before. A remote stamp more
// than a day ahead of the physical clock is refused, so one writer with a wrong clock cannot
// drag this clock into the future.
//
//   hlc::Clock clock(node, [&] { return platform::time::now_unix_ms(); });
//   Stamp s = clock.tick();
//   if (auto r = clock.merge(remote); !r) log(r.error().text());

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace scrivanta::replica_client::hlc {

struct Stamp {
  std::uint64_t wall_ms = 0;
  std::uint16_t counter = 0;
  std::uint16_t node = 0;

  friend bool operator==(const Stamp&, const Stamp&) = default;
  // Ordered by time, then counter, then node.
  friend std::strong_ordering operator<=>(const Stamp&, const Stamp&) = default;
};

// How far ahead of the physical clock a remote stamp may be: 24 hours.
inline constexpr std::uint64_t kMaxForwardDriftMs = 86'400'000;

// A remote stamp too far ahead of the physical clock.
struct HlcError {
  std::uint64_t remote_wall_ms = 0;
  std::uint64_t local_ms = 0;
  std::uint64_t limit_ms = kMaxForwardDriftMs;

  // "hlc remote wall {remote} exceeds local {local} by > {limit} ms"
  std::string text() const;
  friend bool operator==(const HlcError&, const HlcError&) = default;
};

// The physical clock: milliseconds since the Unix epoch.
using PhysicalClock = std::function<std::uint64_t()>;

class Clock {
 public:
  Clock(std::uint16_t node, PhysicalClock physical) : node_(node), physical_(std::move(physical)) {}

  // The stamp for a write made here; advances the clock.
  Stamp tick();
  // Takes in a remote stamp. A stamp more than kMaxForwardDriftMs ahead of the physical clock
  // leaves the clock unchanged and is answered with the error.
  std::expected<void, HlcError> merge(const Stamp& remote);

  std::uint16_t node() const { return node_; }
  // The last issued or merged time and counter.
  std::uint64_t wall_ms() const { return wall_ms_; }
  std::uint16_t counter() const { return counter_; }
  std::uint64_t read_physical() const { return physical_(); }

 private:
  std::uint16_t node_;
  PhysicalClock physical_;
  std::uint64_t wall_ms_ = 0;
  std::uint16_t counter_ = 0;
};

}  // namespace scrivanta::replica_client::hlc
