/*
 * Decides what a step does after a failed call to the update server: end with a reason, wait, poll
 * or reconnect. policy_for does no waiting or reconnecting itself. It returns a Policy, and the
 * caller passes in how many waits and reconnections it has already made. Endings go through one
 * lambda that logs the warning first, while the other outcomes log nothing here.
 */
#include "drafting_offline/server_policy.hpp"

#include <algorithm>

#include "scrivanta/platform/log/log_event.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

using platform::LogLevel;

void server_call_failed(const TeswickError& error) {
  platform::log_event(LogLevel::Warn, kLogTarget, "offline update: update server call failed",
                      {{"error", error.display()}});
}

Policy policy_for(OfflineFlow& flow, const TeswickError& e, int waits, int links) {
  const auto end = [&](OfflineUpdateError reason) {
    server_call_failed(e);
    return Policy{Policy::Kind::End, reason};
  };
  switch (e.kind) {
    case TeswickError::Kind::Busy:
      // Counts of 0, 1 and 2 still give a wait; at 3 the step ends with ServerBusy.
      if (waits >= 3) return end(OfflineUpdateError::ServerBusy);
      // Without a retry hint the wait is 10 seconds, and the updater's cap limits a long one: a
      // hint of 120 under a cap of 60 waits 60.
      return Policy{Policy::Kind::Wait, OfflineUpdateError::ServerBusy,
                    std::min<std::chrono::seconds>(std::chrono::seconds(e.retry_after.value_or(10)),
                                                   flow.updater->server_wait_cap)};
    case TeswickError::Kind::UnknownFamily: return end(OfflineUpdateError::NotConfigured);
    case TeswickError::Kind::Unavailable: return end(OfflineUpdateError::ServerUnavailable);
    case TeswickError::Kind::OffersDisabled: return end(OfflineUpdateError::OffersDisabled);
    case TeswickError::Kind::Refused:
      if (e.error == "offline_unsupported" && e.reason == "network_update_required")
        return end(OfflineUpdateError::NetworkUpdateRequired);
      // Other refusals are handled like a rejected attestation or a bad answer: reported as an
      // anomaly, then ended with ServerRefused.
      [[fallthrough]];
    case TeswickError::Kind::AttestationRejected:
    case TeswickError::Kind::BadAnswer:
      anomaly(flow, OfflineUpdateError::ServerRefused, e.display());
      return end(OfflineUpdateError::ServerRefused);
    case TeswickError::Kind::DeviceRefused: {
      if (!e.device_reason) return end(OfflineUpdateError::HostInternal);
      const auto r = *e.device_reason;
      // These three reasons do not end the step; the caller is asked to poll, with the device's
      // reason passed on.
      if (r == OfflineUpdateError::Locked || r == OfflineUpdateError::NotAuthorized ||
          r == OfflineUpdateError::PolicyDisabled)
        return Policy{Policy::Kind::Poll, r};
      if (r == OfflineUpdateError::AttestUnavailable || r == OfflineUpdateError::ServerRefused)
        anomaly(flow, r, e.display());
      return end(r);
    }
    case TeswickError::Kind::Link:
      // At three reconnections the link error itself picks the reason: Unsupported means a network
      // update is required, other errors count as a disconnected device.
      if (links >= 3) {
        return end(std::holds_alternative<DeviceLinkError::Unsupported>(e.link.value)
                       ? OfflineUpdateError::NetworkUpdateRequired
                       : OfflineUpdateError::DeviceDisconnected);
      }
      return Policy{Policy::Kind::Reconnect, OfflineUpdateError::DeviceDisconnected, {}, e.link};
  }
  return end(OfflineUpdateError::HostInternal);
}

}  // namespace scrivanta::update_orchestrator::drafting_offline
