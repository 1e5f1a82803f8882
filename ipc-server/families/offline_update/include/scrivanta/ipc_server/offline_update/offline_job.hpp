#pragma once
// device.offlineUpdate.start and the job it spawns: one job per drafting device, which keeps the
// computer awake, runs the offline updater's turns over the device link, waits while the device
// asks its user to confirm, and ends with a final phase, a log line and one usage report. The
// reporter carries the job's progress into the hub and its anomalies and result to telemetry.
//
//   co_return co_await offline_update_start(hub, params);   // {"started": true} at once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/offline_update/hub.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/deliveries.hpp"

namespace scrivanta::ipc_server::offline_update {

// The longest wait for a status after the device said it cannot answer one while it shows its
// confirmation.
inline constexpr std::chrono::seconds kConfirmStatusWait{1800};
inline constexpr std::string_view kInhibitReason = "Sending an update to your rezirivuza";

// The record of a finished job. `outcome` shares its values with the reasons: 0 to 39 failed
// with that reason, 40 done, 41 up to date, 42 ready on the device, 44 cancelled.
struct OfflineUpdateOutcome {
  std::optional<std::string> from_version;
  std::optional<std::string> to_version;
  std::uint64_t duration_s = 0;
  std::uint64_t bytes = 0;
  std::uint8_t family = 0;
  std::uint8_t outcome = 40;
};
inline constexpr std::uint8_t kOutcomeDone = 40;
inline constexpr std::uint8_t kOutcomeUpToDate = 41;
inline constexpr std::uint8_t kOutcomeReadyOnDevice = 42;
inline constexpr std::uint8_t kOutcomeCancelled = 44;

// The progress event as the API carries it.
api::OfflineUpdateProgress api_progress(const update_orchestrator::drafting_offline::ProgressRecord& record);

// The family's name in the usage report: "korrin", "velsto", "tamsel", "dorvik", "sarnetor",
// "wendal", "ostrel"; empty beyond.
std::string_view report_family_name(std::uint8_t family);

// The updater's progress sink for one job.
class OfflineUpdateReporter final : public update_orchestrator::drafting_offline::ProgressSink {
 public:
  explicit OfflineUpdateReporter(HubHandle hub) : hub_(std::move(hub)) {}

  // Logs "offline update step" when the phase or the reason changed, then publishes.
  void progress(const update_orchestrator::drafting_offline::ProgressRecord& record) override;
  void report_step(const api::OfflineUpdateProgress& progress);
  // One anomaly report through the hub's telemetry, when there is one.
  void anomaly(update_orchestrator::drafting_offline::OfflineUpdateError reason, const std::string& detail) override;
  // One "drafting_offline_update" usage event through the hub's telemetry, when there is one.
  void report_finished(const OfflineUpdateOutcome& outcome);

 private:
  HubHandle hub_;
};

// The job's wait while the device shows its confirmation: the phase shown moves from
// awaiting_confirmation to waiting_for_device after the confirmation window, staging once the
// device says it stages, and the job fails as host_internal once the staging bound has passed.
class JobConfirmationWait final : public update_orchestrator::drafting_offline::ConfirmationWait {
 public:
  boost::asio::awaitable<update_orchestrator::drafting_offline::StepOutcome> wait(
      update_orchestrator::drafting_offline::OfflineFlow& flow,
      update_orchestrator::drafting_offline::OfflineStatus status) override;
};

// The job's body: its task's handle is the device's entry in the hub's jobs.
asio::awaitable<void> run_offline_job(HubHandle hub, std::shared_ptr<OfflineDeviceLink> link);

asio::awaitable<dispatcher::HandlerResult> offline_update_start(HubHandle hub, json::Value params);

}  // namespace scrivanta::ipc_server::offline_update
