/*
 * Keeps the last fetched capability set under a mutex and hands out copies until it is a minute
 * old.
 */
#include "scrivanta/parcelon_client/capability_cache.hpp"

#include <chrono>

namespace scrivanta::parcelon_client {

std::optional<CapabilitySet> CapabilityCache::fresh(time_point now) const {
  std::lock_guard lock(mutex_);
  if (!entry_) return std::nullopt;
  // Rounded down to whole seconds: 59.9 s counts as 59 and is fresh, 60 s is not.
  const auto elapsed = std::chrono::floor<std::chrono::seconds>(now - entry_->first);
  if (elapsed >= std::chrono::seconds(60)) return std::nullopt;
  return entry_->second;
}

void CapabilityCache::store(time_point fetched, CapabilitySet set) {
  std::lock_guard lock(mutex_);
  entry_.emplace(fetched, std::move(set));
}

void CapabilityCache::forget() {
  std::lock_guard lock(mutex_);
  entry_.reset();
}

}  // namespace scrivanta::parcelon_client
