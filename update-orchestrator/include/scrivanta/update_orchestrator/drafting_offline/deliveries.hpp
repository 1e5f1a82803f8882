#pragma once
// The two deliveries of an offline update and the run that strings the steps together. First
// the index: the release server's offer, its index bundle downloaded and checked, sent to the
// device and verified, then the offer's release notes handed over once. Second the archives:
// the bundle built from the device's plan, sent and verified. The run reads the device's state
// turn by turn and runs the step the turn table picks, for at most sixteen turns.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/update_orchestrator/drafting_offline/device_steps.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

// The flow's cached offer, or one the release server makes now (kept for the run when it has
// an index); up_to_date when nothing newer is offered.
boost::asio::awaitable<std::expected<Offer, RunStop>> ensure_offer(OfflineFlow& flow, OfflineStatus status);

// Delivers the index (at most two offer-and-download attempts) and answers the status the device
// reports after verifying it; hands the release notes over once per run.
boost::asio::awaitable<StepOutcome> send_release_notes(OfflineFlow& flow, OfflineStatus status);

// Sends the index once more for a device that lost its verified job; a second time ends the run.
boost::asio::awaitable<StepOutcome> resend_index(OfflineFlow& flow, OfflineStatus status);

// Delivers the archives and answers the status after verification.
boost::asio::awaitable<StepOutcome> run_transfer(OfflineFlow& flow, OfflineStatus status);

// The wait while the device asks its user to confirm the install; the job around the run
// provides it.
class ConfirmationWait {
 public:
  virtual ~ConfirmationWait() = default;
  virtual boost::asio::awaitable<StepOutcome> wait(OfflineFlow& flow, OfflineStatus status) = 0;
};

struct RunReport {
  RunStop stop;
  std::vector<std::string> steps;  // the step of each turn, by name, in order
};

// The first status, then the turns.
boost::asio::awaitable<RunReport> run_offline_update(OfflineFlow& flow, ConfirmationWait& confirmation);
// The turns from a first status the caller already read (and looked at) itself.
boost::asio::awaitable<RunReport> run_offline_update(OfflineFlow& flow, ConfirmationWait& confirmation,
                                                     OfflineStatus first);

}  // namespace scrivanta::update_orchestrator::drafting_offline
