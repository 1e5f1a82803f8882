/*
 * Maps the offline update reasons between their forms: enumerator, API text, variant name, stored
 * byte and the device's own number. Both names come from a single table indexed by the
 * enumerator's value, so the text functions and the JSON type agree by construction. The
 * conversions from raw numbers decide what is in range before they cast, which lets the table
 * lookups go without a bounds check. The JSON description of DraftingLive stands beside them and
 * shares nothing with the table.
 */
#include "scrivanta/protocol/drafting_records.hpp"

#include <array>

namespace scrivanta::protocol {

namespace {

// The two spellings of one reason. The table is sized by kNoReason: a surplus row fails to
// compile, but a missing one leaves empty names at the end without an error, so a new reason needs
// its row added by hand at the matching place.
struct ReasonNames {
  std::string_view api;
  std::string_view variant;
};

// One row per reason, in the enumeration's order.
constexpr std::array<ReasonNames, kNoReason> kReasonNames = {{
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

// The device numbers its own reasons 1 to this.
constexpr std::uint32_t kLastDeviceReason = static_cast<std::uint32_t>(OfflineUpdateError::UnknownDeviceReason);

}  // namespace

const json::Type& json_type(json::TypeTag<DraftingLive>) {
  using S = DraftingLive;
  // Built on the first call and shared afterwards. The JSON name differs from the C++ one, so
  // renaming the struct leaves the described type as it is.
  static const json::RecordType type = json::record<S>("DraftingLiveState")
                                           .field("awake", &S::awake)
                                           .field("locked", &S::locked)
                                           .field("lockscreen_enabled", &S::lockscreen_enabled)
                                           .field("signed_in", &S::signed_in)
                                           .field("wire_unlocked", &S::wire_unlocked)
                                           .field("session_seconds", &S::session_seconds)
                                           .field("word_count", &S::word_count)
                                           .field("drive_mode", &S::drive_mode);
  return type;
}

// The index isn't checked: kNoReason or a value past it must not get here. The view points at a
// string literal, so it outlives the call.
std::string_view api_text(OfflineUpdateError reason) { return kReasonNames[static_cast<std::size_t>(reason)].api; }

std::string_view variant_name(OfflineUpdateError reason) {
  return kReasonNames[static_cast<std::size_t>(reason)].variant;
}

std::string name(OfflineUpdateError reason) { return std::string(variant_name(reason)); }

// For example, an empty optional gives "None" and the first reason gives "Some(Locked)".
std::string debug_form(std::optional<OfflineUpdateError> reason) {
  if (!reason) return "None";
  return "Some(" + std::string(variant_name(*reason)) + ")";
}

// Counts from zero, so byte 0 is the first reason; in device_reason_from_wire 0 means no reason
// and the same reason is 1.
std::optional<OfflineUpdateError> reason_from_byte(std::uint8_t byte) {
  if (byte >= kNoReason) return std::nullopt;
  return static_cast<OfflineUpdateError>(byte);
}

const json::Type& json_type(json::TypeTag<OfflineUpdateError>) {
  static const auto type = [] {
    // Filled in table order, as the names are handed over without their enumerators.
    std::vector<std::string_view> names;
    names.reserve(kReasonNames.size());
    for (const auto& row : kReasonNames) names.push_back(row.api);
    return json::unit_enum<OfflineUpdateError>(std::move(names));
  }();
  return type;
}

// Device numbers are one above the enumerator. With UnknownDeviceReason at 28, raw 1 becomes 0
// (Locked), raw 28 becomes 27 (Staging), and 29 or more becomes UnknownDeviceReason, so a number
// the host doesn't know never turns into one of the host's own reasons.
std::optional<OfflineUpdateError> device_reason_from_wire(std::uint32_t raw) {
  if (raw == 0) return std::nullopt;
  if (raw > kLastDeviceReason) return OfflineUpdateError::UnknownDeviceReason;
  return static_cast<OfflineUpdateError>(raw - 1);
}

std::optional<std::string_view> device_reason_name(std::uint32_t raw) {
  auto reason = device_reason_from_wire(raw);
  if (!reason) return std::nullopt;
  return api_text(*reason);
}

}  // namespace scrivanta::protocol
