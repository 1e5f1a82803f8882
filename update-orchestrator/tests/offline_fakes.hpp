#pragma once
// Stand-ins for the offline-update tests: the scripted drafting device,
// a progress sink that keeps every event, and a release server that answers from a script.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <ostream>
#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/testing/scripted_offline_device.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/offline_updater.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/run_stop.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

// How GoogleTest shows a run's end in a failed expectation.
inline void PrintTo(const RunStop& stop, std::ostream* out) { *out << stop.debug(); }

}  // namespace scrivanta::update_orchestrator::drafting_offline

namespace scrivanta::update_orchestrator::drafting_offline::fakes {

namespace asio = boost::asio;

// The scripted drafting device of the shared test helpers: plan entries and attestation, as the
// release stub checks them.
using ScriptedDevice = scrivanta::testing::ScriptedOfflineDevice;

class RecordingSink final : public ProgressSink {
 public:
  void progress(const ProgressRecord& record) override {
    std::lock_guard lock(mutex_);
    events_.push_back(record);
  }
  void anomaly(OfflineUpdateError reason, const std::string& detail) override {
    std::lock_guard lock(mutex_);
    anomalies_.emplace_back(reason, detail);
  }
  std::vector<ProgressRecord> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::pair<OfflineUpdateError, std::string>> anomalies() const {
    std::lock_guard lock(mutex_);
    return anomalies_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ProgressRecord> events_;
  std::vector<std::pair<OfflineUpdateError, std::string>> anomalies_;
};

inline std::array<std::uint8_t, 32> sha256_of(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  auto sum = platform::crypto::digest(platform::crypto::DigestAlgorithm::Sha256, bytes);
  std::copy(sum->begin(), sum->end(), out.begin());
  return out;
}

inline std::string sha256_hex_of(std::string_view bytes) { return protocol::hex_lower(sha256_of(bytes)); }

}  // namespace scrivanta::update_orchestrator::drafting_offline::fakes
