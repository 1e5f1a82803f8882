/*
 * Interprets the status a device reports during an offline update and turns it into the run's next
 * move or its final result. record_status copies versions, identity and the install record into
 * the flow, and the judging functions compare later statuses with that baseline. The baseline
 * follows each recorded status until baseline_frozen is set, so telling a new install record from
 * an old one depends on freezing it in time. The remaining functions turn device refusals and a
 * damaged local file into a RunStop.
 */
#include "scrivanta/update_orchestrator/drafting_offline/status_judgement.hpp"

#include <limits>
#include <system_error>

#include "scrivanta/platform/log/log_event.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

namespace fs = std::filesystem;
using platform::LogLevel;
using E = OfflineUpdateError;

namespace {

// The flow keeps the kind as a plain byte. A value above RecordKind::None is read as Failure
// instead of being cast to an enumerator that does not exist.
RecordKind baseline_of(const OfflineFlow& flow) {
  return flow.baseline_kind > static_cast<std::uint8_t>(RecordKind::None) ? RecordKind::Failure
                                                                          : static_cast<RecordKind>(flow.baseline_kind);
}

// The record differs from the install record the run began with.
bool fresh_record(const OfflineFlow& flow, const OfflineStatus& status) {
  // A change in either part is enough: a baseline of Failure for 1.4 followed by Success for 1.4
  // is fresh.
  return record_kind_of(status) != baseline_of(flow) || status.record_version != flow.baseline_version;
}

// The record names the version this run installs (or no version, or the run knows none).
bool names_this_install(const OfflineFlow& flow, const OfflineStatus& status) {
  return status.record_version.empty() || !flow.to_version || status.record_version == *flow.to_version;
}

// Discards the bundle's main file and its member files, then empties the optional. The reset comes
// last because the paths are read from the bundle. An empty optional is left alone.
void give_up_bundle(OfflineFlow& flow, std::optional<PreparedBundle>& bundle) {
  if (!bundle) return;
  discard_file(*flow.updater, bundle->path);
  for (const auto& member : bundle->member_files) discard_file(*flow.updater, member);
  bundle.reset();
}

}  // namespace

void record_status(OfflineFlow& flow, const OfflineStatus& status) {
  flow.device_state = static_cast<std::uint8_t>(state_of(status));
  // Once frozen, the record and the starting version stay fixed; judge_install_record needs them
  // to see whether the device moved on.
  if (!flow.baseline_frozen) {
    flow.baseline_kind = static_cast<std::uint8_t>(record_kind_of(status));
    flow.baseline_version = status.record_version;
    if (!status.running_version.empty()) flow.from_version = status.running_version;
  }
  // An empty target or an incomplete identity in this status leaves the earlier value in place.
  if (!status.target_version.empty()) flow.to_version = status.target_version;
  if (identity_complete(status)) flow.identity = offer_identity(status);
}

// Sorts a status by device state, without changing the flow. A record counts as this run's own
// only when it exists, differs from the baseline and does not name another version.
StatusClass classify_status(const OfflineFlow& flow, const OfflineStatus& status) {
  const auto reason = reason_of(status);
  // These reasons block only while the identity is incomplete; with a complete identity the state
  // decides.
  if (!identity_complete(status) && reason_is_one_of(reason, {E::Locked, E::NotAuthorized, E::PolicyDisabled}))
    return {StatusClass::Kind::Blocked, reason};
  const bool has_record = record_kind_of(status) != RecordKind::None;
  const bool mine = has_record && fresh_record(flow, status) && names_this_install(flow, status);
  const auto proceed_if = [](bool yes) {
    return StatusClass{yes ? StatusClass::Kind::Proceed : StatusClass::Kind::ForeignUpdate, std::nullopt};
  };
  switch (state_of(status)) {
    // A declined update that is still staged proceeds even without a record of this run.
    case DeviceState::Staged: return proceed_if(mine || reason == E::UserDeclined);
    case DeviceState::Installing: return proceed_if(mine);
    case DeviceState::Idle:
      // A cancelled or expired update ends the run only if no new record appeared. With a fresh
      // record the run proceeds, so that the record can still be judged.
      if (reason_is_one_of(reason, {E::Cancelled, E::Expired}) && (!has_record || !fresh_record(flow, status)))
        return {StatusClass::Kind::EndedOnDevice, std::nullopt};
      break;
    default: break;
  }
  return {StatusClass::Kind::Proceed, std::nullopt};
}

RunStop judge_install_record(OfflineFlow& flow, const OfflineStatus& status) {
  RecordKind record = record_kind_of(status);
  const bool fresh = fresh_record(flow, status);
  const bool accepted = (fresh && names_this_install(flow, status)) || record == RecordKind::None;
  if (accepted) {
    // This must come before at_target is computed, which compares the running version with
    // to_version.
    if (!status.record_version.empty()) flow.to_version = status.record_version;
  } else {
    platform::log_event(LogLevel::Warn, kLogTarget, "offline update: the device's install record is not this install's",
                        {{"recorded", status.record_version}, {"fresh", fresh}});
    // A record from another install is ignored, and the running version alone decides below.
    record = RecordKind::None;
  }
  const bool at_target = flow.to_version && status.running_version == *flow.to_version;
  const bool at_start = flow.from_version && status.running_version == *flow.from_version;
  switch (record) {
    case RecordKind::Success:
      if (at_target) return RunStop::of(RunStop::Kind::Installed);
      // Example: a run from 1.0 to 1.1 has a Success record but the device still runs 1.0, so it
      // counts as failed. If the device runs neither version, the record is believed.
      if (at_start) {
        anomaly(flow, E::InstallFailed,
                "device recorded a successful install but still runs the version it started from");
        return RunStop::failed(E::InstallFailed);
      }
      return RunStop::of(RunStop::Kind::Installed);
    case RecordKind::Failure: return RunStop::failed(E::InstallFailed);
    case RecordKind::RolledBack: return RunStop::failed(E::RolledBack);
    case RecordKind::None: break;
  }
  return at_target ? RunStop::of(RunStop::Kind::Installed) : RunStop::failed(E::InstallFailed);
}

UpdateIdentity offer_identity(const OfflineStatus& status) {
  return UpdateIdentity{status.udid, status.model, status.running_version, status.distribution, status.arch};
}

std::uint64_t needed_for(std::uint64_t size) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kHeadroom = 268435456;
  // Saturates at the maximum, since 2 * size + kHeadroom would otherwise wrap round to a small
  // number. A size of 100000000 needs 468435456 bytes.
  if (size > (kMax - kHeadroom) / 2) return kMax;
  return 2 * size + kHeadroom;
}

RunStop on_device_refusal(OfflineFlow& flow, OfflineUpdateError reason) {
  switch (reason) {
    case E::NoSpace: {
      std::optional<std::uint64_t> needed;
      // The archives bundle takes precedence over the index bundle. With neither, the needed size
      // stays unknown and needed_bytes is 0, so needed_known must be read first.
      if (flow.archives_bundle) {
        needed = needed_for(flow.archives_bundle->size);
      } else if (flow.index_bundle) {
        needed = needed_for(flow.index_bundle->size);
      }
      flow.needed_known = needed.has_value();
      flow.needed_bytes = needed.value_or(0);
      return RunStop::failed(E::NoSpace, needed);
    }
    case E::DigestMismatch:
    case E::BadBundle:
    case E::ArchiveMismatch:
      // Both bundles go, whichever one the device complained about, so the flow no longer points
      // at the refused files.
      give_up_bundle(flow, flow.index_bundle);
      give_up_bundle(flow, flow.archives_bundle);
      return RunStop::failed(reason);
    case E::SignatureInvalid:
    case E::NotNewer:
    case E::WrongProduct:
    case E::SnapshotUnbound:
    case E::PlanRefused:
      anomaly(flow, reason, "the device refused the release Teswick offered");
      return RunStop::failed(reason);
    case E::Cancelled:
    case E::Expired: return RunStop::of(RunStop::Kind::EndedOnDevice);
    case E::Internal:
    case E::UnknownDeviceReason: anomaly(flow, reason, "device-side failure"); return RunStop::failed(reason);
    default: return RunStop::failed(reason);
  }
}

std::expected<void, RunStop> check_update_file(const PreparedBundle& bundle) {
  std::error_code ec;
  const auto status = fs::status(bundle.path, ec);
  // A path that is not a regular file gets size 0, but the type is tested again below, so it fails
  // even when the bundle's size is 0. That second test of ec also catches a failure of file_size.
  const auto size = ec || !fs::is_regular_file(status) ? std::uintmax_t(0) : fs::file_size(bundle.path, ec);
  if (ec || !fs::is_regular_file(status) || size != bundle.size) {
    platform::log_event(LogLevel::Warn, kLogTarget,
                        "offline update: the update file on this computer is gone or cut short");
    return std::unexpected(RunStop::failed(E::HostInternal));
  }
  return {};
}

}  // namespace scrivanta::update_orchestrator::drafting_offline
