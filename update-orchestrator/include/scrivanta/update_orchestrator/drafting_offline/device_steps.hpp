#pragma once
// The layer every device-side step of an offline update stands on: the answers a step gives the
// run (the device's newest status, or how the run ends), reading the status across lost links,
// waiting for a vanished device, waiting for a device that withholds its identity, and the
// table that picks the step of each turn from the state the device reports.
//
//   auto first = co_await reconnect_and_read_status(flow);   // std::expected<OfflineStatus, RunStop>
//   for (unsigned turn = 1; first; ++turn) {
//     const TurnStep step = choose_step(flow, *first, turn);
//     ...
//   }
//
// Every status a step obtains passes through record_status before the step looks at it. The
// steps never fail with an error of their own and never wait past their bounds.

#include <cstdint>
#include <expected>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/update_orchestrator/drafting_offline/bundles.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/offline_updater.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/run_stop.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

// What a step answers: the device's latest status (the run carries on from it), or the end.
using StepOutcome = std::expected<OfflineStatus, RunStop>;
// What a wait for the device answers: repeat the failed operation now, or the end.
using Recovery = std::expected<void, RunStop>;

inline constexpr unsigned kMaxTurns = 16;
// Consecutive failures of one operation after which the device is not waited for again.
inline constexpr unsigned kMaxLinkAttempts = 10;

// Polls the status once per status_poll until the device answers or the deadline passes; then
// the run fails with `timeout_reason`.
boost::asio::awaitable<StepOutcome> read_status(OfflineFlow& flow, runtime::Clock::time_point deadline, Phase phase,
                                                OfflineUpdateError timeout_reason);

// One status read that recovers from device errors.
boost::asio::awaitable<StepOutcome> reconnect_and_read_status(OfflineFlow& flow);

// After an operation failed with `failure` for the `attempt`-th time in a row (1 for the first):
// a present device that keeps failing is retried after 1, 2 and 4 s and then given up; a device
// that is gone is waited for up to device_return_wait, at most kMaxLinkAttempts times in a row.
boost::asio::awaitable<Recovery> await_device_back(OfflineFlow& flow, DeviceError failure, unsigned attempt);

// Waits until the device discloses a complete identity; `reason` is why it is missing.
boost::asio::awaitable<StepOutcome> poll_status_until(OfflineFlow& flow, OfflineUpdateError reason);

// The code a poll for the identity reports while the device gives `reason` (none included).
OfflineUpdateError blocking_code(std::optional<OfflineUpdateError> reason);

// The identity for release-server requests: the flow's, the status's when complete, or the one
// the device discloses after a wait.
boost::asio::awaitable<std::expected<UpdateIdentity, RunStop>> update_identity(OfflineFlow& flow,
                                                                               const OfflineStatus& status);

// The waits of the archives step, over the steps above.
class FlowWaits final : public DeviceWaits {
 public:
  boost::asio::awaitable<std::expected<void, RunStop>> await_device_back(OfflineFlow& flow, DeviceError error,
                                                                         unsigned failures) override;
  boost::asio::awaitable<std::expected<void, RunStop>> poll_status_until(OfflineFlow& flow,
                                                                         OfflineUpdateError waiting) override;
};

// The step a turn runs, chosen by the state the device reports.
struct TurnStep {
  enum class Kind : std::uint8_t {
    RunTransfer,            // deliver the archives
    AwaitVerification,      // with `phase`
    ConfirmationWait,       // the task's own wait while the device asks its user
    CheckOffer,             // staged and declined, first turn: is a newer release offered?
    ReadyOnDevice,          // end: the declined update stays staged on the device
    AwaitInstallResult,     //
    PollStatusUntil,        // with `reason`
    JudgeInstallRecord,     // end with the install verdict
    EndedOnDevice,          // end: the device cancelled or let the job expire
    Cancelled,              // end: the device's job was cancelled after the run began
    ResumeAfterDisconnect,  //
    SendReleaseNotes,       // deliver the index
    Unsettled,              // end: the turns are used up
  };
  Kind kind = Kind::SendReleaseNotes;
  Phase phase = Phase::Preparing;
  OfflineUpdateError reason = OfflineUpdateError::HostInternal;
  friend bool operator==(const TurnStep&, const TurnStep&) = default;
};
std::string_view step_name(TurnStep::Kind kind);

// The turn table: the first row that fits the status. `turn` counts from 1; a turn past
// kMaxTurns is Unsettled.
TurnStep choose_step(const OfflineFlow& flow, const OfflineStatus& status, unsigned turn);

}  // namespace scrivanta::update_orchestrator::drafting_offline
