#pragma once
// The release-server call policy shared by the offer and the archives requests: which failures
// are waited out, polled, reconnected or end the step with a reason.

#include <chrono>

#include "scrivanta/update_orchestrator/drafting_offline/offline_updater.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

// Logs the warning with which a failed call ends the step.
void server_call_failed(const TeswickError& error);

// What the policy asks for after a failed request.
struct Policy {
  enum class Kind { End, Wait, Poll, Reconnect };
  Kind kind = Kind::End;
  OfflineUpdateError reason = OfflineUpdateError::HostInternal;
  std::chrono::seconds wait{0};
  DeviceError link{};
};

// `waits`: busy waits so far in this request; `links`: reconnections so far.
Policy policy_for(OfflineFlow& flow, const TeswickError& e, int waits, int links);

}  // namespace scrivanta::update_orchestrator::drafting_offline
