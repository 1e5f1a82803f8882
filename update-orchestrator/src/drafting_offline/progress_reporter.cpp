#include "scrivanta/update_orchestrator/drafting_offline/progress_reporter.hpp"

#include <algorithm>
#include <limits>

namespace scrivanta::update_orchestrator::drafting_offline {

ProgressReporter::ProgressReporter(ProgressSink& sink, ProgressRecord record, std::uint64_t total,
                                   runtime::Clock& clock, runtime::Clock::duration interval,
                                   std::shared_ptr<AckCounter> counter)
    : sink_(sink),
      record_(std::move(record)),
      total_(total),
      clock_(clock),
      interval_(interval),
      counter_(std::move(counter)) {}

void ProgressReporter::report(std::uint64_t acknowledged) {
  if (counter_) counter_->store(acknowledged);
  const auto now = clock_.now();
  if (acknowledged != total_ && last_sent_ && now - *last_sent_ < interval_) return;
  last_sent_ = now;
  ProgressRecord event = record_;
  event.bytes_done =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(acknowledged, std::numeric_limits<std::uint32_t>::max()));
  sink_.progress(event);
}

ProgressReporter pass_reporter(OfflineFlow& flow, Phase phase, std::uint64_t offset, std::uint64_t total,
                               std::shared_ptr<AckCounter> counter) {
  return ProgressReporter(flow.sink, progress_snapshot(flow, phase, offset, total, std::nullopt), total,
                          flow.updater->clock, flow.updater->progress_interval, std::move(counter));
}

}  // namespace scrivanta::update_orchestrator::drafting_offline
