#include "scrivanta/update_orchestrator/drafting_offline/offline_status.hpp"

#include <array>

#include "scrivanta/update_orchestrator/drafting_offline/run_stop.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

DeviceState state_of(const OfflineStatus& status) {
  return status.device_state >= static_cast<std::uint8_t>(DeviceState::Unknown)
             ? DeviceState::Unknown
             : static_cast<DeviceState>(status.device_state);
}

JobKind job_kind_of(const OfflineStatus& status) {
  return status.job_kind >= static_cast<std::uint8_t>(JobKind::None) ? JobKind::None
                                                                     : static_cast<JobKind>(status.job_kind);
}

RecordKind record_kind_of(const OfflineStatus& status) {
  return status.record_kind > static_cast<std::uint8_t>(RecordKind::None) ? RecordKind::Failure
                                                                          : static_cast<RecordKind>(status.record_kind);
}

std::optional<OfflineUpdateError> reason_of(const OfflineStatus& status) {
  if (status.reason == kNoReason) return std::nullopt;
  if (status.reason > kNoReason) return OfflineUpdateError::UnknownDeviceReason;
  return static_cast<OfflineUpdateError>(status.reason);
}

bool identity_complete(const OfflineStatus& status) {
  return !status.udid.empty() && !status.model.empty() && !status.running_version.empty() &&
         !status.distribution.empty() && !status.arch.empty();
}

std::string_view api_text(DeviceState state) {
  static constexpr std::array<std::string_view, 9> kNames = {"idle",          "receiving",        "verifying",
                                                             "need_archives", "awaiting_confirm", "staged",
                                                             "installing",    "failed",           "unknown"};
  return kNames[static_cast<std::size_t>(state)];
}

std::string NotesOutcome::debug() const {
  switch (kind) {
    case Kind::Kept: return "Kept";
    case Kind::NotThisVersion: return "NotThisVersion";
    case Kind::NoTransfer: return "NoTransfer";
    case Kind::Invalid: return "Invalid";
    case Kind::Unavailable: return "Unavailable";
    case Kind::Unknown: break;
  }
  return "Unknown(" + std::to_string(raw) + ")";
}

std::string RunStop::debug() const {
  switch (kind) {
    case Kind::Failed: {
      std::string out = "failed(" + std::string(api_text(reason));
      if (needed_bytes) out += ", needs " + std::to_string(*needed_bytes) + " bytes";
      return out + ")";
    }
    case Kind::UpToDate: return "up_to_date";
    case Kind::EndedOnDevice: return "ended_on_device";
    case Kind::Installed: return "installed";
    case Kind::ReadyOnDevice: return "ready_on_device";
    case Kind::Cancelled: return "cancelled";
  }
  return "unknown";
}

}  // namespace scrivanta::update_orchestrator::drafting_offline
