#pragma once
// The verdict a drafting device puts in every drafts answer, and the kinds of refusal the driver
// makes of it.
//
//   draft_status_name(kDraftStatusBusy)        // "DRAFT_STATUS_BUSY"
//   refusal_for_status(kDraftStatusNotFound)   // DeviceRefusal::NotFound
//   refusal_text(DeviceRefusal::OpenInEditor)  // "OpenInEditor" (what messages print)
//   refusal_json(DeviceRefusal::OpenInEditor)  // "open_in_editor" (what the local API writes)

#include <cstdint>
#include <optional>
#include <string_view>

namespace scrivanta::drafting_driver {

// A drafts answer's status word. Codes above the last known one mean no verdict, like 0.
using DraftStatus = std::uint32_t;

inline constexpr DraftStatus kDraftStatusUnknown = 0;  // also what a short answer without the field reads as
inline constexpr DraftStatus kDraftStatusOk = 1;
inline constexpr DraftStatus kDraftStatusNotFound = 2;
inline constexpr DraftStatus kDraftStatusBusy = 3;
inline constexpr DraftStatus kDraftStatusWireLocked = 4;
inline constexpr DraftStatus kDraftStatusDeviceLocked = 5;
inline constexpr DraftStatus kDraftStatusOpenInEditor = 6;
inline constexpr DraftStatus kDraftStatusSessionLost = 7;
inline constexpr DraftStatus kDraftStatusUnconfirmed = 8;
inline constexpr DraftStatus kDraftStatusUnsupported = 9;
inline constexpr DraftStatus kDraftStatusFailed = 10;

// "DRAFT_STATUS_OK" and so on; every code above 10 reads as "DRAFT_STATUS_UNKNOWN".
std::string_view draft_status_name(DraftStatus status);

// Why a drafting device refused a request. The order is fixed: the local API and the device
// manager's error value carry a refusal by its index.
enum class DeviceRefusal : std::uint8_t {
  WireLocked,
  DeviceLocked,
  OpenInEditor,
  NotFound,
  Busy,
  Unreadable,  // no status gives it: the device refused to hand over a draft's content
  Failed,
};

inline constexpr std::uint8_t kDeviceRefusalCount = 7;

// The refusal a status stands for (2, 3, 4, 5, 6 and 10); none for every other status.
std::optional<DeviceRefusal> refusal_for_status(DraftStatus status);

// The name as written in messages: "WireLocked", "NotFound", ...
std::string_view refusal_text(DeviceRefusal refusal);
// The JSON form: "wire_locked", "not_found", ...
std::string_view refusal_json(DeviceRefusal refusal);
// The refusal of an index as the error value carries it; an index out of range reads as Failed.
DeviceRefusal refusal_from_index(std::uint8_t index);

}  // namespace scrivanta::drafting_driver
