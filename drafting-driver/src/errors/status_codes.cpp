#include "scrivanta/drafting_driver/status_codes.hpp"

#include <array>

namespace scrivanta::drafting_driver {

namespace {

constexpr std::array<std::string_view, 11> kStatusNames{
    "DRAFT_STATUS_UNKNOWN",        "DRAFT_STATUS_OK",           "DRAFT_STATUS_NOT_FOUND",
    "DRAFT_STATUS_BUSY",           "DRAFT_STATUS_WIRE_LOCKED",  "DRAFT_STATUS_DEVICE_LOCKED",
    "DRAFT_STATUS_OPEN_IN_EDITOR", "DRAFT_STATUS_SESSION_LOST", "DRAFT_STATUS_UNCONFIRMED",
    "DRAFT_STATUS_UNSUPPORTED",    "DRAFT_STATUS_FAILED"};

constexpr std::array<std::string_view, kDeviceRefusalCount> kRefusalTexts{
    "WireLocked", "DeviceLocked", "OpenInEditor", "NotFound", "Busy", "Unreadable", "Failed"};

constexpr std::array<std::string_view, kDeviceRefusalCount> kRefusalJson{
    "wire_locked", "device_locked", "open_in_editor", "not_found", "busy", "unreadable", "failed"};

}  // namespace

std::string_view draft_status_name(DraftStatus status) {
  return status < kStatusNames.size() ? kStatusNames[status] : kStatusNames[kDraftStatusUnknown];
}

std::optional<DeviceRefusal> refusal_for_status(DraftStatus status) {
  switch (status) {
    case kDraftStatusNotFound: return DeviceRefusal::NotFound;
    case kDraftStatusBusy: return DeviceRefusal::Busy;
    case kDraftStatusWireLocked: return DeviceRefusal::WireLocked;
    case kDraftStatusDeviceLocked: return DeviceRefusal::DeviceLocked;
    case kDraftStatusOpenInEditor: return DeviceRefusal::OpenInEditor;
    case kDraftStatusFailed: return DeviceRefusal::Failed;
    default: return std::nullopt;
  }
}

std::string_view refusal_text(DeviceRefusal refusal) {
  return kRefusalTexts[static_cast<std::uint8_t>(refusal_from_index(static_cast<std::uint8_t>(refusal)))];
}

std::string_view refusal_json(DeviceRefusal refusal) {
  return kRefusalJson[static_cast<std::uint8_t>(refusal_from_index(static_cast<std::uint8_t>(refusal)))];
}

DeviceRefusal refusal_from_index(std::uint8_t index) {
  return index < kDeviceRefusalCount ? static_cast<DeviceRefusal>(index) : DeviceRefusal::Failed;
}

}  // namespace scrivanta::drafting_driver
