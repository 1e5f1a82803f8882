/*
 * Turns offline update reasons into text and turns raw bytes back into reasons. One constant table
 * feeds both text lookups, indexed by the reason's numeric value, so table order and enum order
 * have to agree. The lookups do no range check. reason_from_byte is the checked way in from a raw
 * number, and debug_form builds on variant_name for optional reasons.
 */
#include "scrivanta/update_orchestrator/drafting_offline/reasons.hpp"

#include <array>

namespace scrivanta::update_orchestrator::drafting_offline {

namespace {

struct Names {
  std::string_view api;
  std::string_view variant;
};

// Entries are positional: the reason with value 2 reads the third row, "busy_network_update" and
// "BusyNetworkUpdate". A new reason needs its row at the same position as its enumerator. A
// surplus row fails to compile, but a missing one leaves empty strings at the end.
constexpr std::array<Names, kNoReason> kNames = {{
    {"locked", "Locked"},
    {"not_authorized", "NotAuthorized"},
    {"busy_network_update", "BusyNetworkUpdate"},
    {"network_update_ready", "NetworkUpdateReady"},
    {"policy_disabled", "PolicyDisabled"},
    {"no_space", "NoSpace"},
    {"bad_request", "BadRequest"},
    {"unsupported_kind", "UnsupportedKind"},
    {"stale_transfer", "StaleTransfer"},
    {"incomplete", "Incomplete"},
    {"digest_mismatch", "DigestMismatch"},
    {"bad_bundle", "BadBundle"},
    {"signature_invalid", "SignatureInvalid"},
    {"not_newer", "NotNewer"},
    {"wrong_product", "WrongProduct"},
    {"snapshot_unbound", "SnapshotUnbound"},
    {"plan_refused", "PlanRefused"},
    {"archive_mismatch", "ArchiveMismatch"},
    {"user_declined", "UserDeclined"},
    {"confirm_timed_out", "ConfirmTimedOut"},
    {"confirm_unavailable", "ConfirmUnavailable"},
    {"power_required", "PowerRequired"},
    {"cancelled", "Cancelled"},
    {"expired", "Expired"},
    {"internal", "Internal"},
    {"busy", "Busy"},
    {"attest_unavailable", "AttestUnavailable"},
    {"staging", "Staging"},
    {"unknown_device_reason", "UnknownDeviceReason"},
    {"server_unavailable", "ServerUnavailable"},
    {"server_busy", "ServerBusy"},
    {"offers_disabled", "OffersDisabled"},
    {"server_refused", "ServerRefused"},
    {"not_configured", "NotConfigured"},
    {"network_update_required", "NetworkUpdateRequired"},
    {"download_damaged", "DownloadDamaged"},
    {"device_disconnected", "DeviceDisconnected"},
    {"install_failed", "InstallFailed"},
    {"rolled_back", "RolledBack"},
    {"host_internal", "HostInternal"},
}};

}  // namespace

// The reason must be below kNoReason, because an index past the table is undefined behaviour.
std::string_view api_text(OfflineUpdateError reason) { return kNames[static_cast<std::size_t>(reason)].api; }

std::string_view variant_name(OfflineUpdateError reason) { return kNames[static_cast<std::size_t>(reason)].variant; }

std::string debug_form(std::optional<OfflineUpdateError> reason) {
  if (!reason) return "None";
  return "Some(" + std::string(variant_name(*reason)) + ")";
}

std::optional<OfflineUpdateError> reason_from_byte(std::uint8_t byte) {
  // kNoReason is the table's size, so a byte that passes here is a valid index for both lookups.
  if (byte >= kNoReason) return std::nullopt;
  return static_cast<OfflineUpdateError>(byte);
}

}  // namespace scrivanta::update_orchestrator::drafting_offline
