#pragma once
// Following the drafting device after a bundle reached it: while it verifies what it received,
// through the install and its reboot (told by a new link or an absence) to its verdict, and
// taking up again a job that stopped at the install confirmation.

#include <boost/asio/awaitable.hpp>

#include "scrivanta/update_orchestrator/drafting_offline/device_steps.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

// Polls while the device verifies, for at most verify_deadline; `phase` is what the progress
// events show. Next with the status that follows verification, or the end.
boost::asio::awaitable<StepOutcome> await_verification(OfflineFlow& flow, Phase phase);

// Freezes the baseline, follows the install until the device comes back from its reboot (or
// install_deadline passes) and ends the run with the install verdict. Always an end.
boost::asio::awaitable<StepOutcome> await_install_result(OfflineFlow& flow);

// Asks the device to take up the job of `status` again.
boost::asio::awaitable<StepOutcome> resume_after_disconnect(OfflineFlow& flow, OfflineStatus status);

}  // namespace scrivanta::update_orchestrator::drafting_offline
