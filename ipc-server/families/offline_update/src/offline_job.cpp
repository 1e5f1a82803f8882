/*
 * Runs one offline update for a device, from the start request to the final progress record, log
 * line and usage event. offline_update_start checks the request and the device family, then spawns
 * run_offline_job while it holds the jobs lock. The job reads the device's status, hands the run
 * to the update orchestrator and supplies JobConfirmationWait for the stage where the device waits
 * on its user. Progress comes back through OfflineUpdateReporter, which logs the steps and
 * publishes them on the hub. However the run stops, final_step_of reduces it to one phase, reason
 * and outcome byte, from which the closing reports are made.
 */
#include "scrivanta/ipc_server/offline_update/offline_job.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/echo.hpp"
#include "scrivanta/runtime/try.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/device_steps.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/status_judgement.hpp"

namespace scrivanta::ipc_server::offline_update {

namespace uo = update_orchestrator::drafting_offline;
using dispatcher::HandlerResult;
using dispatcher::kInternalError;
using dispatcher::kInvalidParams;
using dispatcher::rpc_error;
using E = uo::OfflineUpdateError;

namespace {

// Indexed by the numeric value of api::OfflineDeviceState, so the order must follow that enum and
// a new state needs its name added here. Value 3 reads as "NeedArchives".
constexpr std::array<std::string_view, 9> kDeviceStateNames = {
    "Idle", "Receiving", "Verifying", "NeedArchives", "AwaitingConfirm", "Staged", "Installing", "Failed", "Unknown"};

// An absent state prints as "None" and value 0 as "Some(Idle)", which keeps "no state known" apart
// from a device that is idle.
std::string device_state_debug(std::optional<api::OfflineDeviceState> state) {
  if (!state) return "None";
  return fmt::format("Some({})", kDeviceStateNames[static_cast<std::size_t>(*state)]);
}

}  // namespace

api::OfflineUpdateProgress api_progress(const uo::ProgressRecord& record) {
  api::OfflineUpdateProgress progress;
  progress.device_id = record.device_id;
  // The updater's phases are the API's, in the same order; its reasons are the same type.
  progress.phase = static_cast<api::OfflineUpdatePhase>(record.phase);
  progress.bytes_done = record.bytes_done;
  progress.bytes_total = record.bytes_total;
  // The only field that goes through a mapping function; the phase is a plain cast and the others
  // are copied.
  progress.device_state = device_state_of(record.device_state);
  progress.reason = record.reason;
  progress.from_version = record.from_version;
  progress.to_version = record.to_version;
  progress.needed_bytes = record.needed_bytes;
  return progress;
}

std::string_view report_family_name(std::uint8_t family) {
  // The numeric pad is "dorvik" here, not its family name "dorvik-pad".
  constexpr std::array<std::string_view, 7> kNames = {"korrin",   "velsto", "tamsel", "dorvik",
                                                      "sarnetor", "wendal", "ostrel"};
  // Family byte 4 gives "sarnetor"; 7 and above give an empty name instead of reading past the
  // table.
  return family < kNames.size() ? kNames[family] : std::string_view();
}

void OfflineUpdateReporter::progress(const uo::ProgressRecord& record) { report_step(api_progress(record)); }

// Every record is published, but only a new phase or reason is logged. Two records in the same
// phase with 10 and then 20 bytes done give one log line and two published events. The first
// record for a device is logged because there is no latest one to compare with, and the comparison
// is made before this record is published.
void OfflineUpdateReporter::report_step(const api::OfflineUpdateProgress& progress) {
  const auto latest = hub_->latest_progress(progress.device_id);
  if (!latest || latest->phase != progress.phase || latest->reason != progress.reason) {
    platform::log_event(platform::LogLevel::Info, kLogTarget, "offline update step",
                        {{"phase", std::string(uo::log_name(static_cast<uo::Phase>(progress.phase)))},
                         {"device_state", device_state_debug(progress.device_state)},
                         {"reason", uo::debug_form(progress.reason)}});
  }
  publish_progress(*hub_, progress);
}

void OfflineUpdateReporter::anomaly(E reason, const std::string& detail) {
  if (!hub_->telemetry) return;
  hub_->telemetry->report(reason_text(static_cast<std::uint8_t>(reason)), detail);
}

// The outcome byte holds either one of the four kOutcome constants or, for a failure, the error
// reason itself. Those constants must therefore never share a value with a reason: a failure with
// such a reason would be reported as, say, "done" and lose its reason text.
void OfflineUpdateReporter::report_finished(const OfflineUpdateOutcome& outcome) {
  if (!hub_->telemetry) return;
  std::string outcome_name;
  std::string reason;
  switch (outcome.outcome) {
    case kOutcomeDone: outcome_name = "done"; break;
    case kOutcomeUpToDate: outcome_name = "up_to_date"; break;
    case kOutcomeReadyOnDevice: outcome_name = "ready_on_device"; break;
    case kOutcomeCancelled: outcome_name = "cancelled"; break;
    default:
      outcome_name = "failed";
      reason = reason_text(outcome.outcome);
      break;
  }
  std::map<std::string, std::string> properties;
  properties.emplace("family", std::string(report_family_name(outcome.family)));
  // Unknown versions go out as empty strings, so the event carries the same seven properties
  // whatever the outcome.
  properties.emplace("from", outcome.from_version.value_or(""));
  properties.emplace("to", outcome.to_version.value_or(""));
  properties.emplace("outcome", std::move(outcome_name));
  properties.emplace("reason", std::move(reason));
  properties.emplace("bytes", std::to_string(outcome.bytes));
  properties.emplace("duration_s", std::to_string(outcome.duration_s));
  hub_->telemetry->usage_event("drafting_offline_update", properties);
}

// Polls the device until it leaves its confirmation and returns the first status that is neither
// AwaitingConfirm nor Failed. The status passed in is ignored, since the loop reads a fresh one.
// Two time limits are at work: confirm_bound only changes the phase shown, while staging_deadline
// ends the wait.
asio::awaitable<uo::StepOutcome> JobConfirmationWait::wait(uo::OfflineFlow& flow, uo::OfflineStatus) {
  runtime::Clock& clock = flow.updater->clock;
  const auto confirm_bound = clock.now() + flow.updater->confirm_window;
  // Before staging is seen, the limit is the confirm window plus the staging bound. With a window
  // of 120 s and a bound of 300 s that is 420 s from now; if staging is first seen at 50 s, the
  // limit moves to 350 s.
  auto staging_deadline = confirm_bound + flow.updater->staging_bound;
  bool staging_seen = false;
  unsigned disconnects = 0;
  bool read_at_once = false;
  for (;;) {
    if (!read_at_once) {
      uo::Phase shown = uo::Phase::Staging;
      if (!staging_seen) {
        shown = clock.now() < confirm_bound ? uo::Phase::AwaitingConfirmation : uo::Phase::WaitingForDevice;
      }
      // Shown before the sleep, so the phase is already right while the poll interval runs.
      uo::set_phase(flow, shown, 0, 0, std::nullopt);
      co_await runtime::sleep_for(clock, flow.updater->status_poll);
    }
    read_at_once = false;

    auto answer = co_await flow.device.status();
    std::optional<uo::OfflineStatus> status;
    if (answer) {
      status = std::move(*answer);
      uo::record_status(flow, *status);
    } else if (std::holds_alternative<DeviceLinkError::Unsupported>(answer.error().value)) {
      // An Unsupported answer does not end the wait at once: the status is read again through
      // uo::read_status, with a deadline of its own.
      const auto deadline = clock.now() + kConfirmStatusWait;
      SCRIVANTA_CO_TRY(auto waited, co_await uo::read_status(flow, deadline, flow.phase, E::DeviceDisconnected));
      status = std::move(waited);
    } else {
      // Counts over the whole wait and is not reset after a reconnect, so await_device_back sees
      // the running total.
      ++disconnects;
      const DeviceLinkError failure = answer.error();
      SCRIVANTA_CO_TRY_VOID(co_await uo::await_device_back(flow, failure, disconnects));
      // Once the device is back, its status is read without another phase update or sleep, as it
      // may have moved on while the link was down.
      read_at_once = true;
      continue;
    }

    const auto reason = uo::reason_of(*status);
    switch (uo::state_of(*status)) {
      case uo::DeviceState::AwaitingConfirm:
        // The flag lets the deadline restart only once; otherwise each poll that reports staging
        // would push it further away. The restart comes before the test below, so a device first
        // seen staging at this poll gets the full bound.
        if (reason == E::Staging && !staging_seen) {
          staging_seen = true;
          staging_deadline = clock.now() + flow.updater->staging_bound;
        }
        if (clock.now() >= staging_deadline) {
          uo::anomaly(flow, E::HostInternal, "the device stayed on its confirmation past the staging bound");
          co_return std::unexpected(uo::RunStop::failed(E::HostInternal));
        }
        continue;
      case uo::DeviceState::Failed:
        // Has to come first, because the branches below dereference the reason.
        if (!reason) {
          uo::anomaly(flow, E::HostInternal, "device failed without a reason");
          co_return std::unexpected(uo::RunStop::failed(E::HostInternal));
        }
        // These four reasons end the run just as the device gave them; any other reason goes
        // through on_device_refusal, which picks the stop.
        if (uo::reason_is_one_of(reason,
                                 {E::UserDeclined, E::ConfirmTimedOut, E::ConfirmUnavailable, E::PowerRequired})) {
          co_return std::unexpected(uo::RunStop::failed(*reason));
        }
        co_return std::unexpected(uo::on_device_refusal(flow, *reason));
      default: co_return std::move(*status);
    }
  }
}

namespace {

// One ending in the forms its readers need: phase and reason for the progress record, the outcome
// byte for the usage event and the name for the log.
struct FinalStep {
  uo::Phase phase = uo::Phase::Failed;
  std::optional<E> reason;
  std::uint8_t outcome = 0;
  std::string_view name;
};

FinalStep final_step_of(const uo::RunStop& stop) {
  using K = uo::RunStop::Kind;
  switch (stop.kind) {
    case K::Installed: return {uo::Phase::Done, std::nullopt, kOutcomeDone, "done"};
    case K::UpToDate: return {uo::Phase::UpToDate, std::nullopt, kOutcomeUpToDate, "up_to_date"};
    // Not a failure, yet it carries UserDeclined, so a client can tell why the update is still
    // waiting on the device.
    case K::ReadyOnDevice: return {uo::Phase::ReadyOnDevice, E::UserDeclined, kOutcomeReadyOnDevice, "ready_on_device"};
    // A job the device cancelled or let expire ends as cancelled, like one cancelled here.
    case K::EndedOnDevice:
    case K::Cancelled: return {uo::Phase::Cancelled, std::nullopt, kOutcomeCancelled, "cancelled"};
    case K::Failed: break;
  }
  // The outcome byte of a failure is its reason, which report_finished turns into text in its
  // default branch.
  return {uo::Phase::Failed, stop.reason, static_cast<std::uint8_t>(stop.reason), "failed"};
}

void log_finished(const FinalStep& step, std::uint64_t bytes) {
  platform::log_event(platform::LogLevel::Info, kLogTarget, "offline update finished",
                      {{"outcome", std::string(step.name)},
                       {"reason", uo::debug_form(step.reason)},
                       platform::log_unsigned("bytes", bytes)});
}

bool accepts_both_kinds(const std::vector<dd::TransferKind>& kinds) {
  const auto has = [&kinds](dd::TransferKind kind) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  };
  return has(dd::TransferKind::UpdateFile) && has(dd::TransferKind::ArchivesBundle);
}

}  // namespace

// The hub handle and the link are taken by value: this runs as a spawned task that outlives the
// start request, so its own frame has to keep them alive.
asio::awaitable<void> run_offline_job(HubHandle hub, std::shared_ptr<OfflineDeviceLink> link) {
  // Dropped last, whichever way the job ends (an abort included): the computer stays awake
  // while the update runs.
  std::optional<platform::SleepInhibitGuard> awake;
  if (hub->inhibitor) awake.emplace(hub->inhibitor->inhibit(kInhibitReason));
  OfflineUpdateReporter reporter(hub);
  const std::string device_id = link->device_id();
  const auto family = static_cast<std::uint8_t>(link->family());

  if (!hub->updater) {
    // No release server is set up for any device: the update cannot begin.
    const FinalStep step{uo::Phase::Failed, E::NotConfigured, static_cast<std::uint8_t>(E::NotConfigured), "failed"};
    // No flow exists yet to set a phase on, so the record is built by hand and passed to the
    // reporter directly.
    uo::ProgressRecord record;
    record.device_id = device_id;
    record.phase = step.phase;
    record.reason = step.reason;
    reporter.progress(record);
    log_finished(step, 0);
    OfflineUpdateOutcome outcome;
    outcome.family = family;
    outcome.outcome = step.outcome;
    reporter.report_finished(outcome);
    co_return;
  }

  // A shared_ptr of the job's own keeps the updater alive until the run and its closing reports
  // are over.
  const std::shared_ptr<uo::OfflineUpdater> updater = hub->updater;
  updater->clear_server_flags(device_id);
  uo::OfflineFlow flow(updater, *link, reporter);

  uo::RunStop stop;
  // The accepted kinds tested below are those the link last saw, so this read has to succeed
  // before they are looked at.
  auto first = co_await uo::reconnect_and_read_status(flow);
  if (!first) {
    stop = first.error();
  } else if (!accepts_both_kinds(link->last_accepted_kinds())) {
    stop = uo::RunStop::failed(E::NetworkUpdateRequired);
  } else {
    JobConfirmationWait confirmation;
    uo::OfflineStatus status = std::move(*first);
    uo::RunReport report = co_await uo::run_offline_update(flow, confirmation, std::move(status));
    stop = report.stop;
  }

  const FinalStep step = final_step_of(stop);
  if (stop.is_failure()) updater->note_run_outcome(device_id, stop.reason);
  // The final record carries zero byte counts; the bytes really sent go to the log line and the
  // usage event instead.
  uo::set_phase(flow, step.phase, 0, 0, step.reason);
  log_finished(step, flow.bytes_sent);
  OfflineUpdateOutcome outcome;
  outcome.from_version = flow.from_version;
  outcome.to_version = flow.to_version;
  // Rounded down to whole seconds: a run of 59.9 s is reported as 59.
  outcome.duration_s = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(updater->clock.now() - flow.started).count());
  outcome.bytes = flow.bytes_sent;
  outcome.family = family;
  outcome.outcome = step.outcome;
  reporter.report_finished(outcome);
}

asio::awaitable<HandlerResult> offline_update_start(HubHandle hub, json::Value params) {
  SCRIVANTA_CO_TRY(auto request, read_device_request("device.offlineUpdate.start", params));
  const std::string device_id = request.device_id;
  SCRIVANTA_CO_TRY(auto link, co_await resolve_device_link(hub, device_id));
  const dd::DeviceFamily family = link->family();
  if (family != dd::DeviceFamily::sarnetor && family != dd::DeviceFamily::wendal) {
    co_return std::unexpected(rpc_error(
        kInvalidParams,
        fmt::format("device.offlineUpdate.start: {} isn't a Sarnetor or Wendal", protocol::echoed(device_id))));
  }

  // Held from the accepting test until the new job is recorded, so a lifecycle preparation sees
  // either no job or a running one, and two starts cannot both spawn.
  auto locked = co_await hub->lock_jobs();
  if (!locked.accepting()) {
    co_return std::unexpected(rpc_error(
        kInternalError, "device.offlineUpdate.start: Plexo is restarting; start the update again once it's back"));
  }
  auto found = locked.jobs().find(device_id);
  // A job still running is not an error: the answer says that no new one was started. A finished
  // job may still have its entry, and that does not block a new start.
  if (found != locked.jobs().end() && !found->second.is_finished()) co_return start_answer(false);
  const auto executor = co_await asio::this_coro::executor;
  runtime::Task<void> job = runtime::spawn(executor, run_offline_job(hub, link));
  // Assigns rather than inserts, because a plain insert would leave a finished job's entry in
  // place and drop the new task.
  locked.jobs().insert_or_assign(device_id, std::move(job));
  locked.publish_jobs();
  co_return start_answer(true);
}

}  // namespace scrivanta::ipc_server::offline_update
