/*
 * Sends one prepared bundle to a device over a link that may drop, and answers with the device's
 * status or the reason the run stops. send_bundle loops over begin, chunk pass and commit; each
 * stage works on the shared Transfer and answers nothing to go on at its stage, or an outcome that
 * ends the call. Begin comes first because the device's answer gives the job id and offset the
 * other two rely on. An interrupted pass and some refusals lead back to begin, so sending resumes
 * from what the device says it holds.
 */
#include "scrivanta/update_orchestrator/drafting_offline/transfer.hpp"

#include <algorithm>
#include <memory>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/try.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/progress_reporter.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/status_judgement.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

namespace asio = boost::asio;
using platform::LogLevel;
using E = OfflineUpdateError;

namespace {

// Callers dereference the reason after a true answer, so this must be false for an empty one.
bool waits_for_identity(std::optional<E> reason) {
  return reason_is_one_of(reason, {E::Locked, E::NotAuthorized, E::PolicyDisabled});
}

// Where one call of send_bundle stands.
struct Transfer {
  enum class Stage { Begin, Pass, Commit };
  // Held by reference, so the flow must outlive the awaited call.
  OfflineFlow& flow;
  PreparedBundle bundle;
  std::uint8_t kind;
  Phase phase;
  Stage stage = Stage::Begin;
  unsigned begin_failures = 0;
  unsigned commit_failures = 0;
  // Shared by all three stages and not reset during a call: a refused begin uses up the one retry
  // that a refused commit would have had.
  unsigned refusals = 0;
  // Idle passes so far: raised by pass_stage, and cleared by begin_stage when the device reports
  // more bytes than before.
  unsigned no_progress = 0;
  std::uint32_t job_id = 0;
  std::uint64_t offset = 0;
  // The most the device has reported holding after a begin in this call: only growth past it
  // counts as progress, so a device whose count goes back and forth cannot keep a call alive.
  std::optional<std::uint64_t> high_water{};
  runtime::Clock::time_point begin_deadline;
  // Restarts after a wait for the device's identity are allowed until this point.
  runtime::Clock::time_point identity_deadline;
};

RunStop out_of_space(Transfer& t) {
  const std::uint64_t needed = needed_for(t.bundle.size);
  t.flow.needed_known = true;
  t.flow.needed_bytes = needed;
  return RunStop::failed(E::NoSpace, needed);
}

// A device that stops for its identity: wait for it, then start over at begin.
asio::awaitable<std::expected<void, RunStop>> wait_then_restart(Transfer& t, E reason) {
  // The deadline is tested before waiting. After a wait the transfer goes back to begin, because
  // the job id and offset from before it may no longer hold.
  if (t.flow.updater->clock.now() >= t.identity_deadline) co_return std::unexpected(RunStop::failed(reason));
  SCRIVANTA_CO_TRY_VOID(co_await poll_status_until(t.flow, reason));
  t.stage = Transfer::Stage::Begin;
  co_return std::expected<void, RunStop>{};
}

// A job id of 0 isn't a job, and kind and size must match, so a device receiving a different
// bundle isn't taken as accepting this one.
bool accepted(const Transfer& t, const OfflineStatus& s) {
  return state_of(s) == DeviceState::Receiving && s.job_id != 0 && s.job_kind == t.kind && s.job_size == t.bundle.size;
}

// One begin; answers the end of the call, or none to go on at t.stage.
asio::awaitable<std::optional<StepOutcome>> begin_stage(Transfer& t) {
  OfflineFlow& flow = t.flow;
  auto answer = co_await flow.device.begin(t.kind, t.bundle.digest, t.bundle.size, flow.updater->host_name);
  if (!answer) {
    // The stage stays at Begin, so once await_device_back succeeds the same begin is sent again.
    // The count covers failures in a row, as an answer clears it.
    ++t.begin_failures;
    const DeviceError failure = answer.error();
    SCRIVANTA_CO_TRY_VOID(co_await await_device_back(flow, failure, t.begin_failures));
    co_return std::nullopt;
  }
  t.begin_failures = 0;
  const OfflineStatus s = std::move(*answer);
  record_status(flow, s);
  // Compared before high_water is raised, or growth would never show. Reports of 4096, 8192, 4096
  // and 8192 clear the count once, at the first 8192.
  if (t.high_water && *t.high_water < s.received) t.no_progress = 0;
  t.high_water = std::max(t.high_water.value_or(0), s.received);
  if (accepted(t, s)) {
    t.job_id = s.job_id;
    t.offset = s.received;
    t.stage = s.received >= t.bundle.size ? Transfer::Stage::Commit : Transfer::Stage::Pass;
    co_return std::nullopt;
  }
  const auto reason = reason_of(s);
  if (waits_for_identity(reason)) {
    SCRIVANTA_CO_TRY_VOID(co_await wait_then_restart(t, *reason));
    co_return std::nullopt;
  }
  if (!reason) {
    anomaly(flow, E::HostInternal, "Begin refused without a reason");
    co_return std::unexpected(RunStop::failed(E::HostInternal));
  }
  switch (*reason) {
    case E::NoSpace: co_return std::unexpected(out_of_space(t));
    case E::BadRequest:
    case E::UnsupportedKind:
    case E::StaleTransfer:
    case E::Incomplete:
      // The first refusal of the call is retried; a later one ends it, whichever stage had the
      // first.
      if (++t.refusals == 1) co_return std::nullopt;
      anomaly(flow, *reason, "Begin refused twice");
      co_return std::unexpected(RunStop::failed(*reason));
    case E::Cancelled:
    case E::Expired: co_return std::unexpected(RunStop::of(RunStop::Kind::EndedOnDevice));
    case E::Busy:
      // Busy is waited out just for an index that was sent again, and only until begin_deadline;
      // otherwise it ends the call at once.
      if (t.kind == kIndexKind && flow.index_resent && flow.updater->clock.now() < t.begin_deadline) {
        co_await runtime::sleep_for(flow.updater->clock, flow.updater->status_poll);
        co_return std::nullopt;
      }
      co_return std::unexpected(RunStop::failed(E::Busy));
    default: co_return std::unexpected(RunStop::failed(*reason));
  }
}

// One chunk pass from t.offset.
asio::awaitable<std::optional<StepOutcome>> pass_stage(Transfer& t) {
  OfflineFlow& flow = t.flow;
  if (t.no_progress > kMaxIdlePasses) {
    anomaly(flow, E::HostInternal, "transfer made no progress in " + std::to_string(t.no_progress) + " passes");
    co_return std::unexpected(RunStop::failed(E::HostInternal));
  }
  SCRIVANTA_CO_TRY_VOID(check_update_file(t.bundle));
  set_phase(flow, t.phase, t.offset, t.bundle.size, std::nullopt);
  // Starts at the offset because the counter is a position in the bundle, not a byte count for
  // this pass: going from 1000 to 5000 adds 4000 to bytes_sent.
  auto counter = std::make_shared<AckCounter>(t.offset);
  auto reporter = std::make_unique<ProgressReporter>(pass_reporter(flow, t.phase, t.offset, t.bundle.size, counter));
  auto answer = co_await flow.device.send_chunks(t.job_id, t.bundle.path, t.offset, t.bundle.size, *reporter);
  reporter.reset();
  const std::uint64_t acknowledged = counter->load();
  if (acknowledged > t.offset) flow.bytes_sent += acknowledged - t.offset;
  if (!answer) {
    const DeviceError failure = answer.error();
    platform::log_event(LogLevel::Info, kLogTarget, "offline update: transfer interrupted",
                        {{"error", failure.display()}, {"received", acknowledged}});
    SCRIVANTA_CO_TRY_VOID(co_await await_device_back(flow, failure, t.no_progress + 1));
    ++t.no_progress;
    // Bytes in flight may or may not have arrived, so begin asks the device for its count instead
    // of going on from acknowledged.
    t.stage = Transfer::Stage::Begin;
    co_return std::nullopt;
  }
  if (!answer->has_value()) {
    t.stage = Transfer::Stage::Commit;
    co_return std::nullopt;
  }
  const OfflineStatus s = std::move(**answer);
  record_status(flow, s);
  const auto reason = reason_of(s);
  if (waits_for_identity(reason)) {
    SCRIVANTA_CO_TRY_VOID(co_await wait_then_restart(t, *reason));
    co_return std::nullopt;
  }
  if (reason_is_one_of(reason, {E::Cancelled, E::Expired}))
    co_return std::unexpected(RunStop::of(RunStop::Kind::EndedOnDevice));
  if (reason == E::NoSpace) co_return std::unexpected(out_of_space(t));
  // A device that is still receiving is asked for a new offset as long as no_progress allows,
  // while any other state gets a single retry, shared with begin and commit.
  if (state_of(s) == DeviceState::Receiving) {
    ++t.refusals;
  } else if (t.refusals == 0) {
    t.refusals = 1;
  } else {
    co_return std::unexpected(RunStop::failed(reason.value_or(E::HostInternal)));
  }
  ++t.no_progress;
  t.stage = Transfer::Stage::Begin;
  co_return std::nullopt;
}

asio::awaitable<std::optional<StepOutcome>> commit_stage(Transfer& t) {
  OfflineFlow& flow = t.flow;
  auto answer = co_await flow.device.commit(t.job_id);
  if (!answer) {
    // The link may have dropped after the commit arrived, so the same job id is committed again
    // instead of sending the data anew.
    ++t.commit_failures;
    const DeviceError failure = answer.error();
    SCRIVANTA_CO_TRY_VOID(co_await await_device_back(flow, failure, t.commit_failures));
    co_return std::nullopt;
  }
  t.commit_failures = 0;
  const OfflineStatus s = std::move(*answer);
  record_status(flow, s);
  // In these states the device has moved past receiving, so its status ends the call as a success.
  switch (state_of(s)) {
    case DeviceState::Verifying:
    case DeviceState::NeedArchives:
    case DeviceState::AwaitingConfirm:
    case DeviceState::Staged:
    case DeviceState::Installing: co_return StepOutcome(s);
    default: break;
  }
  const auto reason = reason_of(s);
  if (waits_for_identity(reason)) {
    SCRIVANTA_CO_TRY_VOID(co_await wait_then_restart(t, *reason));
    co_return std::nullopt;
  }
  if (!reason) co_return std::unexpected(RunStop::failed(E::HostInternal));
  switch (*reason) {
    case E::StaleTransfer:
    case E::Incomplete:
      // If no refusal has come before, one fresh begin is tried, which picks up a new job id and
      // offset.
      if (t.refusals == 0) {
        t.refusals = 1;
        t.stage = Transfer::Stage::Begin;
        co_return std::nullopt;
      }
      anomaly(flow, *reason, "Commit refused twice");
      co_return std::unexpected(RunStop::failed(*reason));
    case E::Cancelled:
    case E::Expired: co_return std::unexpected(RunStop::of(RunStop::Kind::EndedOnDevice));
    default: co_return std::unexpected(RunStop::failed(*reason));
  }
}

}  // namespace

asio::awaitable<StepOutcome> send_bundle(OfflineFlow& flow, PreparedBundle bundle, std::uint8_t kind, Phase phase) {
  const auto now = flow.updater->clock.now();
  // Both deadlines are fixed here from one clock reading, so restarts don't extend them.
  auto t = std::make_unique<Transfer>(Transfer{.flow = flow,
                                               .bundle = std::move(bundle),
                                               .kind = kind,
                                               .phase = phase,
                                               .begin_deadline = now + kBusyWindow,
                                               .identity_deadline = now + flow.updater->identity_wait});
  while (true) {
    std::optional<StepOutcome> end;
    switch (t->stage) {
      case Transfer::Stage::Begin: end = co_await begin_stage(*t); break;
      case Transfer::Stage::Pass: end = co_await pass_stage(*t); break;
      case Transfer::Stage::Commit: end = co_await commit_stage(*t); break;
    }
    if (end) co_return std::move(*end);
  }
}

}  // namespace scrivanta::update_orchestrator::drafting_offline
