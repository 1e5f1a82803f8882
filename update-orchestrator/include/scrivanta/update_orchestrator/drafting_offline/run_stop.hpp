#pragma once
// How an offline-update run ends, as a step reports it; the task turns it into the run's final
// phase and report.

#include <cstdint>
#include <optional>
#include <string>

#include "scrivanta/update_orchestrator/drafting_offline/reasons.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

struct RunStop {
  enum class Kind : std::uint8_t {
    Failed,         // with a reason (no_space: with the bytes the device needs, when known)
    UpToDate,       // the release server offers nothing newer
    EndedOnDevice,  // the device cancelled the job or let it expire
    Installed,      // the install verdict: the device runs the new release
    ReadyOnDevice,  // the user declined on the device; the update stays staged there
    Cancelled,      // the device reported its job cancelled after the run had begun
  };
  RunStop() = default;
  // A failure with that reason.
  explicit RunStop(OfflineUpdateError why, Kind how = Kind::Failed, std::optional<std::uint64_t> needed = std::nullopt)
      : reason(why), kind(how), needed_bytes(needed) {}

  OfflineUpdateError reason = OfflineUpdateError::HostInternal;  // Failed: why
  Kind kind = Kind::Failed;
  std::optional<std::uint64_t> needed_bytes;

  static RunStop failed(OfflineUpdateError reason, std::optional<std::uint64_t> needed_bytes = std::nullopt) {
    return RunStop(reason, Kind::Failed, needed_bytes);
  }
  static RunStop of(Kind kind) { return RunStop(OfflineUpdateError::HostInternal, kind); }

  bool is_failure() const { return kind == Kind::Failed; }
  // "failed(no_space, needs 268437456 bytes)", "up_to_date", "ended_on_device", "installed", …
  std::string debug() const;
  friend bool operator==(const RunStop& a, const RunStop& b) {
    if (a.kind != b.kind) return false;
    return a.kind != Kind::Failed || (a.reason == b.reason && a.needed_bytes == b.needed_bytes);
  }
};

}  // namespace scrivanta::update_orchestrator::drafting_offline
