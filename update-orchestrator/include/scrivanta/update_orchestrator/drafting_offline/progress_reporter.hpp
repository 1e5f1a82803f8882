#pragma once
// Turns a device's chunk acknowledgements into progress events at a bounded rate: at most one
// per interval, and always the one at the total. The device's chunk operation calls report()
// from its own progress; the acknowledged count is shared with the transfer step.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/offline_updater.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

// The last byte count the device acknowledged, shared by the reporter and the transfer step.
class AckCounter {
 public:
  explicit AckCounter(std::uint64_t start = 0) : value_(start) {}
  void store(std::uint64_t value) {
    std::lock_guard lock(mutex_);
    value_ = value;
  }
  std::uint64_t load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t value_;
};

class ProgressReporter {
 public:
  // `record`: the event every report copies, with bytes done replaced by the count.
  ProgressReporter(ProgressSink& sink, ProgressRecord record, std::uint64_t total, runtime::Clock& clock,
                   runtime::Clock::duration interval, std::shared_ptr<AckCounter> counter);

  // The device has confirmed `acknowledged` bytes so far.
  void report(std::uint64_t acknowledged);

  std::uint64_t total() const { return total_; }

 private:
  ProgressSink& sink_;
  ProgressRecord record_;
  std::uint64_t total_;
  runtime::Clock& clock_;
  runtime::Clock::duration interval_;
  std::optional<runtime::Clock::time_point> last_sent_;
  std::shared_ptr<AckCounter> counter_;
};

// The reporter of one chunk pass of the flow: the flow's progress record for `phase`, starting
// at `offset` of `total`.
ProgressReporter pass_reporter(OfflineFlow& flow, Phase phase, std::uint64_t offset, std::uint64_t total,
                               std::shared_ptr<AckCounter> counter);

}  // namespace scrivanta::update_orchestrator::drafting_offline
