#pragma once
// Carries one prepared bundle into the drafting device: opens (or takes up) the job with begin,
// streams the file in chunk passes that resume wherever the device stopped, and closes the job
// with commit once the device holds every byte. Copes with lost links, refusals (one is
// forgiven), devices that lose what they had, and passes that make no progress.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/update_orchestrator/drafting_offline/device_steps.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

inline constexpr std::uint8_t kIndexKind = 0;
inline constexpr std::uint8_t kArchivesKind = 1;
// How long a device busy with the index that is being sent again is asked again.
inline constexpr std::chrono::seconds kBusyWindow{90};
// Passes and restarts in a row without growth of the device's byte count before giving up.
inline constexpr unsigned kMaxIdlePasses = 5;

// Next with the status the device answered to commit, or the end of the run. `phase` is what
// the progress events show (preparing for the index, sending for the archives). The bytes the
// device acknowledged are added to the flow's bytes_sent.
boost::asio::awaitable<StepOutcome> send_bundle(OfflineFlow& flow, PreparedBundle bundle, std::uint8_t kind,
                                                Phase phase);

}  // namespace scrivanta::update_orchestrator::drafting_offline
