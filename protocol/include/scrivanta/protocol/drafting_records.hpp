#pragma once
// The records a drafting device's driver and the local API share: the backlight settings, the
// device's configuration, its state and live state, and the reasons an offline update stops for (the device's own and
// the host's), with their names. The driver fills the records from the device's answers; the local API reads and writes
// their JSON forms (api/).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::protocol {

// The backlight. The keyboard pair is absent when the device has no keyboard backlight (result)
// or when no change is asked (argument).
struct DeviceSettings {
  bool backlight_enabled = false;
  std::uint32_t backlight_brightness = 0;
  std::optional<bool> kbd_backlight_enabled;
  std::optional<std::uint32_t> kbd_backlight_brightness;
  friend bool operator==(const DeviceSettings&, const DeviceSettings&) = default;
};

struct DeviceConfig {
  std::string active_keyboard_layout;
  std::vector<std::string> keyboard_layouts;
  std::uint32_t font = 0;
  std::string timezone;
  std::string sync_folder;
  bool lock_enabled = false;
  bool lock_can_enable = false;
  std::uint32_t plus_features = 0;
  bool stay_awake_connected = false;
  std::uint32_t timeout_connected_min = 0;
  std::uint32_t timeout_disconnected_min = 0;
  bool power_policy_supported = false;
  std::optional<std::string> refusal;  // set when the device refused a change
  friend bool operator==(const DeviceConfig&, const DeviceConfig&) = default;
};

// The device's state as its state answer and its state notification carry it; a field is none
// when the device marked it unknown.
struct DraftingDeviceState {
  std::optional<bool> awake;
  std::optional<bool> locked;
  std::optional<bool> lockscreen_enabled;
  std::optional<bool> signed_in;
  std::optional<bool> wire_unlocked;
  std::optional<std::uint32_t> battery_soc;
  std::optional<std::uint32_t> battery_mv;
  std::optional<bool> charging;
  std::optional<bool> drive_mode;
  friend bool operator==(const DraftingDeviceState&, const DraftingDeviceState&) = default;
};

// The device's live state: what its pushed state says of the writing session and the device, each
// field as the device last reported it and none when it did not say. The driver fills it, the
// device manager keeps it in the snapshot and the local API writes it under "drafting_live".
struct DraftingLive {
  std::optional<std::uint32_t> session_seconds;
  std::optional<std::uint32_t> word_count;
  std::optional<bool> awake;
  std::optional<bool> locked;
  std::optional<bool> lockscreen_enabled;
  std::optional<bool> signed_in;
  std::optional<bool> wire_unlocked;
  std::optional<bool> drive_mode;  // showing its USB drive
  friend bool operator==(const DraftingLive&, const DraftingLive&) = default;
};
// The JSON form (named DraftingLiveState in messages): all eight members, null when unknown.
const json::Type& json_type(json::TypeTag<DraftingLive>);

// Why an offline update stopped, could not start or was refused. The first 28 are the reasons a
// drafting device numbers 1 to 28, in that order; UnknownDeviceReason stands for any number it
// sends above those; the rest are the host's own. The order is also the byte the update flow
// records a reason as (0 to 39) and the order the local API lists the names in.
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
// The byte that records no reason, one past the last.
inline constexpr std::uint8_t kNoReason = 40;

// The name the local API and the logs spell: "locked", "not_authorized", ... "host_internal".
std::string_view api_text(OfflineUpdateError reason);
// The variant's name in diagnostic forms: "Locked", "NotAuthorized", ... "HostInternal".
std::string_view variant_name(OfflineUpdateError reason);
// The same as text: the diagnostic name diagnostic forms find beside the enumeration.
std::string name(OfflineUpdateError reason);
// An optional reason in diagnostic form: "Some(Locked)" or "None".
std::string debug_form(std::optional<OfflineUpdateError> reason);
// The reason a recorded byte names; none for kNoReason and above.
std::optional<OfflineUpdateError> reason_from_byte(std::uint8_t byte);
// Written and read as its API name.
const json::Type& json_type(json::TypeTag<OfflineUpdateError>);

// The reason a device's number gives: none for 0 (no reason), UnknownDeviceReason above 28.
std::optional<OfflineUpdateError> device_reason_from_wire(std::uint32_t raw);
// The API name of a device's reason number: none for 0, "unknown_device_reason" above 28.
std::optional<std::string_view> device_reason_name(std::uint32_t raw);

}  // namespace scrivanta::protocol
