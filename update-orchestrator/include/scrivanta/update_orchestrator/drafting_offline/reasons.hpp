#pragma once
// The reason codes of an offline update's outcome and the failures of a drafting device's link,
// shared by the release-server client, the downloads and the device-side steps.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "scrivanta/protocol/drafting_records.hpp"
#include "scrivanta/update_orchestrator/records.hpp"

namespace scrivanta::update_orchestrator::drafting_offline {

// The reasons an offline update stops for, recorded as their byte (0 to 39; kNoReason for none),
// with their API and diagnostic names.
using OfflineUpdateError = protocol::OfflineUpdateError;
using protocol::api_text;
using protocol::debug_form;
using protocol::kNoReason;
using protocol::reason_from_byte;
using protocol::variant_name;

// Whether a reason is given and is one of `set`.
inline bool reason_is_one_of(std::optional<OfflineUpdateError> reason, std::initializer_list<OfflineUpdateError> set) {
  return reason && std::find(set.begin(), set.end(), *reason) != set.end();
}

// The failure of one exchange with a drafting device: the records module's link error.
using DeviceError = DeviceLinkError;

}  // namespace scrivanta::update_orchestrator::drafting_offline
