#pragma once
// A sealing key kept in memory, for bond stores of tests that do not need the real keyring.

#include <mutex>
#include <optional>
#include <string>

#include "scrivanta/platform/stores/device_bonds.hpp"

namespace scrivanta::drafting_driver::testing {

class MemoryKeyStore final : public platform::device_bonds::DeviceKeyStore {
 public:
  platform::device_bonds::KeyLoad load_key() override {
    std::lock_guard lock(mutex_);
    if (!key_) return platform::device_bonds::NoKey{};
    return *key_;
  }
  std::optional<std::string> store_key(const platform::device_bonds::SealKey& key) override {
    std::lock_guard lock(mutex_);
    key_ = key;
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::optional<platform::device_bonds::SealKey> key_;
};

}  // namespace scrivanta::drafting_driver::testing
