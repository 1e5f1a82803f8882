#pragma once
// The short-lived cache of the server's capability list: fresh for 60 whole seconds after its
// fetch on the monotonic clock; a stale entry stays until the next fetch or until forgotten.

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::parcelon_client {

using CapabilitySet = std::set<std::string>;

class CapabilityCache {
 public:
  using time_point = runtime::Clock::time_point;

  // A copy of the set while fewer than 60 whole seconds have passed since its fetch.
  std::optional<CapabilitySet> fresh(time_point now) const;
  void store(time_point fetched, CapabilitySet set);
  void forget();

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<time_point, CapabilitySet>> entry_;
};

}  // namespace scrivanta::parcelon_client
