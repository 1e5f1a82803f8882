#pragma once
// Stand-ins for the offline-update tests: the scripted drafting device,
// a progress sink that keeps every event, and a release server that answers from a script.

#include <deque>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

#include <ostream>
#include "scrivanta/platform/crypto/digest.hpp"
#include "scrivanta/protocol/hex.hpp"
#include "scrivanta/runtime/runtime.hpp"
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

// Runs `op` on the runtime while the test thread moves the manual clock on by `step` whenever
// the operation sleeps on it, so that waits of minutes take milliseconds. Fails the test (and
// answers none) when more than `limit` of clock time passes.
template <typename T>
std::optional<T> drive(runtime::Runtime& rt, runtime::ManualClock& clock, asio::awaitable<T> op,
                       runtime::Clock::duration step = std::chrono::milliseconds(250),
                       runtime::Clock::duration limit = std::chrono::hours(3)) {
  auto done = std::async(std::launch::async, [&rt, op = std::move(op)]() mutable {
    auto out = rt.block_on(std::move(op));
    return out ? std::optional<T>(std::move(*out)) : std::optional<T>();
  });
  const auto start = clock.now();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (clock.now() - start > limit) {
      ADD_FAILURE() << "the operation did not end within the clock limit";
      rt.shutdown();
      break;
    }
    if (clock.sleepers() > 0) {
      clock.advance(step);
    } else {
      std::this_thread::yield();
    }
  }
  return done.get();
}

inline std::array<std::uint8_t, 32> sha256_of(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  auto sum = platform::crypto::digest(platform::crypto::DigestAlgorithm::Sha256, bytes);
  std::copy(sum->begin(), sum->end(), out.begin());
  return out;
}

inline std::string sha256_hex_of(std::string_view bytes) { return protocol::hex_lower(sha256_of(bytes)); }

}  // namespace scrivanta::update_orchestrator::drafting_offline::fakes
