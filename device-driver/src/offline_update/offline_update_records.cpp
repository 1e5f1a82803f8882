#include "scrivanta/device_driver/offline_update_records.hpp"

#include <fmt/format.h>

namespace scrivanta::device_driver {

std::string_view offline_state_name(OfflineState state) {
  switch (state) {
    case OfflineState::Idle: return "idle";
    case OfflineState::Receiving: return "receiving";
    case OfflineState::Verifying: return "verifying";
    case OfflineState::NeedArchives: return "need_archives";
    case OfflineState::AwaitingConfirm: return "awaiting_confirm";
    case OfflineState::Staged: return "staged";
    case OfflineState::Installing: return "installing";
    case OfflineState::Failed: return "failed";
    case OfflineState::Unknown: break;
  }
  return "unknown";
}

std::string NotesOutcome::display() const {
  if (verdict == 0) return "offline update notes: kept";
  if (verdict <= 4) return fmt::format("offline update notes: device answered {}", device_status);
  return "offline update notes: no verdict";
}

}  // namespace scrivanta::device_driver
