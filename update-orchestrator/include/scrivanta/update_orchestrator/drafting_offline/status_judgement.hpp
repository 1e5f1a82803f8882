#pragma once
// Every status read from a drafting device passes through here: it is recorded in the flow,
// classified to decide whether the run may go on, and after the install reboot judged for the
// install verdict. Also how the run answers a device that stops with a reason, and the check of
// a prepared update file before it is sent again.

#include <expected>
#include <optional>

#include "scrivanta/update_orchestrator/drafting_offline/offline_updater.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/run_stop.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

// Stores the device state; until the baseline is frozen, copies the install record into it
// and the running version into from_version; a target version becomes to_version; a complete
// identity replaces the flow's.
void record_status(OfflineFlow& flow, const OfflineStatus& status);

struct StatusClass {
  enum class Kind : std::uint8_t { Blocked, ForeignUpdate, Proceed, EndedOnDevice };
  Kind kind = Kind::Proceed;
  std::optional<OfflineUpdateError> reason;  // Blocked: why the identity is withheld
  friend bool operator==(const StatusClass&, const StatusClass&) = default;
};
StatusClass classify_status(const OfflineFlow& flow, const OfflineStatus& status);

// The install verdict after the reboot: installed, or failed with install_failed or
// rolled_back. A record that is not this install's is set aside with a warning.
RunStop judge_install_record(OfflineFlow& flow, const OfflineStatus& status);

UpdateIdentity offer_identity(const OfflineStatus& status);

// The end of the run for a device that stopped with `reason`; bundles the device found damaged
// are discarded with their member files so that the next preparation fetches them again.
RunStop on_device_refusal(OfflineFlow& flow, OfflineUpdateError reason);

// The bytes a device short of space is asked to free for a bundle of `size` bytes.
std::uint64_t needed_for(std::uint64_t size);

// The bundle's file must still be there with its recorded size.
std::expected<void, RunStop> check_update_file(const PreparedBundle& bundle);

}  // namespace scrivanta::update_orchestrator::drafting_offline
