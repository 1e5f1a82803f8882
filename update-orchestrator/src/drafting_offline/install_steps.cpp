#include "scrivanta/update_orchestrator/drafting_offline/install_steps.hpp"

#include <algorithm>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/try.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/status_judgement.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

namespace asio = boost::asio;
using platform::LogLevel;
using E = OfflineUpdateError;

namespace {

RunStop failed_on_device(OfflineFlow& flow, std::optional<E> reason) {
  if (!reason) {
    anomaly(flow, E::HostInternal, "device failed without a reason");
    return RunStop::failed(E::HostInternal);
  }
  return on_device_refusal(flow, *reason);
}

// The verdict once the device is back from its reboot, reading again while it reports a
// withheld identity or an update that is not this run's.
asio::awaitable<StepOutcome> verdict_after_reboot(OfflineFlow& flow, runtime::Clock::time_point deadline) {
  platform::log_event(LogLevel::Info, kLogTarget, "offline update: device is back after the install reboot");
  auto read = co_await read_status(flow, deadline, Phase::Installing, E::InstallFailed);
  while (true) {
    if (!read) co_return read;
    const StatusClass judged = classify_status(flow, *read);
    switch (judged.kind) {
      case StatusClass::Kind::Blocked: {
        const E why = judged.reason.value_or(E::NotAuthorized);
        read = co_await poll_status_until(flow, why);
        break;
      }
      case StatusClass::Kind::ForeignUpdate:
        read = co_await read_status(flow, deadline, Phase::Installing, E::InstallFailed);
        break;
      case StatusClass::Kind::Proceed: co_return std::unexpected(judge_install_record(flow, *read));
      case StatusClass::Kind::EndedOnDevice: co_return std::unexpected(RunStop::of(RunStop::Kind::EndedOnDevice));
    }
  }
}

}  // namespace

asio::awaitable<StepOutcome> await_verification(OfflineFlow& flow, Phase phase) {
  auto& clock = flow.updater->clock;
  const auto deadline = clock.now() + flow.updater->verify_deadline;
  while (true) {
    auto read = co_await reconnect_and_read_status(flow);
    if (!read) co_return read;
    const OfflineStatus s = std::move(*read);
    const auto reason = reason_of(s);
    switch (state_of(s)) {
      case DeviceState::Verifying:
        set_phase(flow, phase, 0, 0, std::nullopt);
        if (clock.now() >= deadline) {
          anomaly(flow, E::HostInternal, "device verification timed out");
          co_return std::unexpected(RunStop::failed(E::HostInternal));
        }
        co_await runtime::sleep_for(clock, flow.updater->status_poll);
        break;
      case DeviceState::Failed: co_return std::unexpected(failed_on_device(flow, reason));
      case DeviceState::Idle:
        if (reason_is_one_of(reason, {E::Cancelled, E::Expired}))
          co_return std::unexpected(RunStop::of(RunStop::Kind::EndedOnDevice));
        if (!reason) {
          platform::log_event(LogLevel::Info, kLogTarget,
                              "offline update: device went idle during verification without a reason; sending again");
          co_return s;
        }
        co_return std::unexpected(on_device_refusal(flow, *reason));
      default: co_return s;
    }
  }
}

asio::awaitable<StepOutcome> await_install_result(OfflineFlow& flow) {
  auto& clock = flow.updater->clock;
  flow.baseline_frozen = true;
  set_phase(flow, Phase::Installing, 0, 0, std::nullopt);
  const Presence start = co_await flow.device.presence();
  const auto deadline = clock.now() + flow.updater->install_deadline;
  bool seen_gone = !start.present;
  while (true) {
    co_await runtime::sleep_for(clock, flow.updater->status_poll);
    const Presence now = co_await flow.device.presence();
    if (now.present && !seen_gone && start.present && now.link == start.link) {
      // Not restarted yet: follow the install on the same link.
      auto read = co_await flow.device.status();
      if (read) {
        record_status(flow, *read);
        if (state_of(*read) == DeviceState::Failed) co_return std::unexpected(failed_on_device(flow, reason_of(*read)));
      }
    } else if (!now.present) {
      seen_gone = true;
    } else {
      break;
    }
    if (clock.now() >= deadline) co_return std::unexpected(RunStop::failed(E::DeviceDisconnected));
    set_phase(flow, Phase::Installing, 0, 0, std::nullopt);
  }
  co_return co_await verdict_after_reboot(flow, deadline);
}

asio::awaitable<StepOutcome> resume_after_disconnect(OfflineFlow& flow, OfflineStatus status) {
  unsigned attempt = 0;
  while (true) {
    auto answer = co_await flow.device.resume(status.job_id);
    if (answer) {
      record_status(flow, *answer);
      const auto reason = reason_of(*answer);
      if (state_of(*answer) == DeviceState::Failed &&
          reason_is_one_of(reason, {E::Locked, E::NotAuthorized, E::PolicyDisabled})) {
        auto polled = co_await poll_status_until(flow, *reason);
        if (!polled) co_return polled;
        co_return co_await reconnect_and_read_status(flow);
      }
      co_return std::move(*answer);
    }
    ++attempt;
    const DeviceError failure = answer.error();
    SCRIVANTA_CO_TRY_VOID(co_await await_device_back(flow, failure, attempt));
  }
}

}  // namespace scrivanta::update_orchestrator::drafting_offline
