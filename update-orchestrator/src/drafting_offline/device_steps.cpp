#include "scrivanta/update_orchestrator/drafting_offline/device_steps.hpp"

#include <algorithm>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/try.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/status_judgement.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

namespace asio = boost::asio;
using platform::LogLevel;
using E = OfflineUpdateError;

namespace {

// A present device whose exchanges keep failing: wait a little longer each time, then give up.
Recovery give_up(OfflineFlow& flow, const DeviceError& failure) {
  if (const auto* wire = std::get_if<DeviceLinkError::Wire>(&failure.value)) {
    anomaly(flow, E::HostInternal, "wire keeps failing: " + wire->text);
    return std::unexpected(RunStop::failed(E::HostInternal));
  }
  return std::unexpected(RunStop::failed(E::NetworkUpdateRequired));
}

asio::awaitable<Recovery> wait_for_device(OfflineFlow& flow) {
  set_phase(flow, flow.phase, 0, 0, E::DeviceDisconnected);
  auto& clock = flow.updater->clock;
  const auto deadline = clock.now() + flow.updater->device_return_wait;
  while (true) {
    const Presence seen = co_await flow.device.presence();
    if (seen.present) {
      platform::log_event(LogLevel::Info, kLogTarget, "offline update: device is back; resuming from its state");
      co_return Recovery{};
    }
    if (clock.now() >= deadline) co_return std::unexpected(RunStop::failed(E::DeviceDisconnected));
    co_await runtime::sleep_for(clock, flow.updater->status_poll);
  }
}

}  // namespace

asio::awaitable<Recovery> await_device_back(OfflineFlow& flow, DeviceError failure, unsigned attempt) {
  // A device that keeps coming and going without ever answering is not waited for forever.
  if (attempt > kMaxLinkAttempts) co_return std::unexpected(RunStop::failed(E::DeviceDisconnected));
  const bool disconnected = std::holds_alternative<DeviceLinkError::Disconnected>(failure.value);
  if (disconnected) co_return co_await wait_for_device(flow);
  const Presence seen = co_await flow.device.presence();
  if (!seen.present) co_return co_await wait_for_device(flow);
  if (attempt > 3) co_return give_up(flow, failure);
  const unsigned doublings = std::max(attempt, 1u) - 1;
  co_await runtime::sleep_for(flow.updater->clock, flow.updater->status_poll * (1 << doublings));
  co_return Recovery{};
}

asio::awaitable<StepOutcome> reconnect_and_read_status(OfflineFlow& flow) {
  unsigned attempt = 0;
  while (true) {
    auto answer = co_await flow.device.status();
    if (answer) {
      record_status(flow, *answer);
      co_return std::move(*answer);
    }
    ++attempt;
    const DeviceError failure = answer.error();
    SCRIVANTA_CO_TRY_VOID(co_await await_device_back(flow, failure, attempt));
  }
}

asio::awaitable<StepOutcome> read_status(OfflineFlow& flow, runtime::Clock::time_point deadline, Phase phase,
                                         OfflineUpdateError timeout_reason) {
  auto& clock = flow.updater->clock;
  while (true) {
    if (clock.now() >= deadline) co_return std::unexpected(RunStop::failed(timeout_reason));
    set_phase(flow, phase, 0, 0, std::nullopt);
    co_await runtime::sleep_for(clock, flow.updater->status_poll);
    auto answer = co_await flow.device.status();
    if (answer) {
      record_status(flow, *answer);
      co_return std::move(*answer);
    }
    platform::log_event(LogLevel::Debug, kLogTarget, "offline update: no Status from the device yet",
                        {{"error", answer.error().display()}});
  }
}

OfflineUpdateError blocking_code(std::optional<OfflineUpdateError> reason) {
  if (reason == E::Locked) return E::Locked;
  if (reason == E::PolicyDisabled) return E::PolicyDisabled;
  return E::NotAuthorized;
}

asio::awaitable<StepOutcome> poll_status_until(OfflineFlow& flow, OfflineUpdateError reason) {
  auto& clock = flow.updater->clock;
  const Phase phase = flow.phase;
  const auto deadline = clock.now() + flow.updater->identity_wait;
  OfflineUpdateError code = reason;
  while (true) {
    set_phase(flow, phase, 0, 0, code);
    if (code == E::PolicyDisabled) co_return std::unexpected(RunStop::failed(E::PolicyDisabled));
    if (clock.now() >= deadline) co_return std::unexpected(RunStop::failed(code));
    co_await runtime::sleep_for(clock, flow.updater->status_poll);
    auto read = co_await reconnect_and_read_status(flow);
    if (!read) co_return read;
    if (identity_complete(*read)) co_return read;
    code = blocking_code(reason_of(*read));
  }
}

asio::awaitable<std::expected<UpdateIdentity, RunStop>> update_identity(OfflineFlow& flow,
                                                                        const OfflineStatus& status) {
  if (flow.identity) co_return *flow.identity;
  if (identity_complete(status)) co_return offer_identity(status);
  const OfflineUpdateError code = blocking_code(reason_of(status));
  SCRIVANTA_CO_TRY(auto polled, co_await poll_status_until(flow, code));
  co_return offer_identity(polled);
}

asio::awaitable<std::expected<void, RunStop>> FlowWaits::await_device_back(OfflineFlow& flow, DeviceError error,
                                                                           unsigned failures) {
  co_return co_await drafting_offline::await_device_back(flow, std::move(error), failures);
}

asio::awaitable<std::expected<void, RunStop>> FlowWaits::poll_status_until(OfflineFlow& flow,
                                                                           OfflineUpdateError waiting) {
  SCRIVANTA_CO_TRY_VOID(co_await drafting_offline::poll_status_until(flow, waiting));
  co_return std::expected<void, RunStop>{};
}

std::string_view step_name(TurnStep::Kind kind) {
  switch (kind) {
    case TurnStep::Kind::RunTransfer: return "run_transfer";
    case TurnStep::Kind::AwaitVerification: return "await_verification";
    case TurnStep::Kind::ConfirmationWait: return "confirmation_wait";
    case TurnStep::Kind::CheckOffer: return "ensure_offer";
    case TurnStep::Kind::ReadyOnDevice: return "ready_on_device";
    case TurnStep::Kind::AwaitInstallResult: return "await_install_result";
    case TurnStep::Kind::PollStatusUntil: return "poll_status_until";
    case TurnStep::Kind::JudgeInstallRecord: return "judge_install_record";
    case TurnStep::Kind::EndedOnDevice: return "ended_on_device";
    case TurnStep::Kind::Cancelled: return "cancelled";
    case TurnStep::Kind::ResumeAfterDisconnect: return "resume_after_disconnect";
    case TurnStep::Kind::SendReleaseNotes: return "send_release_notes";
    case TurnStep::Kind::Unsettled: return "unsettled";
  }
  return "unknown";
}

TurnStep choose_step(const OfflineFlow& flow, const OfflineStatus& status, unsigned turn) {
  using K = TurnStep::Kind;
  if (turn > kMaxTurns) return {K::Unsettled};
  const bool first = turn <= 1;
  const DeviceState state = state_of(status);
  const auto reason = reason_of(status);
  const bool archives = job_kind_of(status) == JobKind::Archives;
  switch (state) {
    case DeviceState::Receiving:
      if (archives) return {K::RunTransfer};
      break;
    case DeviceState::NeedArchives: return {K::RunTransfer};
    case DeviceState::Verifying: return {K::AwaitVerification, archives ? Phase::Verifying : Phase::Preparing};
    case DeviceState::AwaitingConfirm: return {K::ConfirmationWait};
    case DeviceState::Staged:
      if (reason == E::UserDeclined) return {first ? K::CheckOffer : K::ReadyOnDevice};
      return {K::AwaitInstallResult};
    case DeviceState::Installing: return {K::AwaitInstallResult};
    default: break;
  }
  const bool settled_state =
      state == DeviceState::Idle || state == DeviceState::Failed || state == DeviceState::Unknown;
  if (settled_state && flow.baseline_frozen) {
    const StatusClass judged = classify_status(flow, status);
    switch (judged.kind) {
      case StatusClass::Kind::Blocked:
        return {K::PollStatusUntil, Phase::Preparing, judged.reason.value_or(E::NotAuthorized)};
      case StatusClass::Kind::ForeignUpdate: return {K::AwaitInstallResult};
      case StatusClass::Kind::Proceed: return {K::JudgeInstallRecord};
      case StatusClass::Kind::EndedOnDevice: return {K::EndedOnDevice};
    }
  }
  if (state == DeviceState::Idle && reason_is_one_of(reason, {E::Cancelled, E::Expired}) && !first)
    return {K::Cancelled};
  if (state == DeviceState::Failed && first && archives &&
      reason_is_one_of(reason, {E::UserDeclined, E::ConfirmTimedOut, E::ConfirmUnavailable, E::PowerRequired}))
    return {K::ResumeAfterDisconnect};
  return {K::SendReleaseNotes};
}

}  // namespace scrivanta::update_orchestrator::drafting_offline
