#pragma once
// The reason codes of an offline update's outcome and the failures of a drafting device's link,
// shared by the release-server client, the downloads and the device-side steps.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/update_orchestrator/records.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

// Bytes 0 to 39, in this order; 40 (kNoReason) means none.
enum class OfflineUpdateError : std::uint8_t {
  Locked,
  NotAuthorized,
  BusyNetworkUpdate,
  NetworkUpdateReady,
  PolicyDisabled,
  NoSpace,
  BadRequest,
  UnsupportedKind,
  StaleTransfer,
  Incomplete,
  DigestMismatch,
  BadBundle,
  SignatureInvalid,
  NotNewer,
  WrongProduct,
  SnapshotUnbound,
  PlanRefused,
  ArchiveMismatch,
  UserDeclined,
  ConfirmTimedOut,
  ConfirmUnavailable,
  PowerRequired,
  Cancelled,
  Expired,
  Internal,
  Busy,
  AttestUnavailable,
  Staging,
  UnknownDeviceReason,
  ServerUnavailable,
  ServerBusy,
  OffersDisabled,
  ServerRefused,
  NotConfigured,
  NetworkUpdateRequired,
  DownloadDamaged,
  DeviceDisconnected,
  InstallFailed,
  RolledBack,
  HostInternal,
};
inline constexpr std::uint8_t kNoReason = 40;

// "locked", "not_authorized", … "host_internal".
std::string_view api_text(OfflineUpdateError reason);
// "Locked", "NotAuthorized", … "HostInternal".
std::string_view variant_name(OfflineUpdateError reason);
// Some(Locked) or None.
std::string debug_form(std::optional<OfflineUpdateError> reason);
std::optional<OfflineUpdateError> reason_from_byte(std::uint8_t byte);

// Whether a reason is given and is one of `set`.
inline bool reason_is_one_of(std::optional<OfflineUpdateError> reason, std::initializer_list<OfflineUpdateError> set) {
  return reason && std::find(set.begin(), set.end(), *reason) != set.end();
}

// The failure of one exchange with a drafting device: the records module's link error.
using DeviceError = DeviceLinkError;

}  // namespace scrivanta::update_orchestrator::drafting_offline
