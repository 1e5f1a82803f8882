/*
 * Counts the open claims per device id under one mutex, where each Claim stands for one count and
 * gives it back on release or destruction. The entry goes with its last claim, so size() is the
 * number of devices claimed at the moment.
 */
#include "scrivanta/ipc_server/offline_update_claims.hpp"

#include <utility>

namespace scrivanta::ipc_server::offline_update {

Claim ClaimTable::take(const std::shared_ptr<ClaimTable>& table, std::string device_id) {
  {
    std::lock_guard lock(table->mutex_);
    // Leaves an existing count alone, so a second claim on the same device makes it 2.
    auto [at, inserted] = table->counts_.try_emplace(device_id, 0);
    ++at->second;
  }
  return Claim(table, std::move(device_id));
}

std::uint64_t ClaimTable::claims(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  const auto at = counts_.find(device_id);
  return at == counts_.end() ? 0 : at->second;
}

std::size_t ClaimTable::size() const {
  std::lock_guard lock(mutex_);
  return counts_.size();
}

void ClaimTable::release(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  const auto at = counts_.find(device_id);
  if (at == counts_.end()) return;
  if (at->second <= 1) {
    counts_.erase(at);
  } else {
    --at->second;
  }
}

Claim::Claim(Claim&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), device_id_(std::move(other.device_id_)) {}

Claim& Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    // Gives back the claim held so far before taking over the other one.
    release();
    table_ = std::exchange(other.table_, nullptr);
    device_id_ = std::move(other.device_id_);
  }
  return *this;
}

Claim::~Claim() { release(); }

void Claim::release() {
  // Emptying the handle first makes a second release, or the destructor after one, do nothing.
  if (auto table = std::exchange(table_, nullptr)) table->release(device_id_);
}

}  // namespace scrivanta::ipc_server::offline_update
