#pragma once
// The firmware and offline-update answers and events: firmware.checkForUpdate,
// firmware.channel.get, firmware.event / firmware.activeInstall progress, the progress and
// status members of device.offlineUpdate.*, the refusal of an install while the user types, and
// the reading of a device's stored update channel.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/protocol/drafting_records.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/jsonrpc.hpp"

namespace scrivanta::api {

namespace json = protocol::json;

enum class FirmwareStep : std::uint8_t { verifying, erasing, writing, activating, done, failed };
const json::Type& json_type(json::TypeTag<FirmwareStep>);
std::string name(FirmwareStep v);  // diagnostic name: Verifying, ...

enum class OfflineUpdatePhase : std::uint8_t {
  preparing,
  downloading,
  sending,
  verifying,
  awaiting_confirmation,
  staging,
  waiting_for_device,
  ready_on_device,
  installing,
  done,
  up_to_date,
  failed,
  cancelled,
};
const json::Type& json_type(json::TypeTag<OfflineUpdatePhase>);
std::string name(OfflineUpdatePhase v);

// What the device reports about its side; "not reported" is an absent value, written as null.
enum class OfflineDeviceState : std::uint8_t {
  idle,
  receiving,
  verifying,
  need_archives,
  awaiting_confirm,
  staged,
  installing,
  failed,
  unknown,
};
const json::Type& json_type(json::TypeTag<OfflineDeviceState>);
std::string name(OfflineDeviceState v);

// Why an offline update stopped, could not start or was refused (40 reasons, in wire order),
// written as its snake_case name.
// Its diagnostic name is protocol::name.
using OfflineUpdateError = protocol::OfflineUpdateError;
// The reason's name as a JSON string.
json::Value to_value(OfflineUpdateError reason);

// The manifest as the API shows it (the bundle address and the signature stay inside).
struct UpdateManifest {
  protocol::DeviceFamily device_family = protocol::DeviceFamily::korrin;
  protocol::UpdateChannel channel = protocol::UpdateChannel::release;
  std::string latest_version;
  std::string bundle_sha256;
  std::string release_notes;
  std::optional<std::string> min_compatible_plexo_version;
  bool min_required = false;
  bool operator==(const UpdateManifest&) const = default;
};
const json::Type& json_type(json::TypeTag<UpdateManifest>);

struct CheckForUpdateResult {
  bool update_available = false;
  std::optional<UpdateManifest> manifest;                       // null when none was found
  std::optional<protocol::UpdateChannel> nothing_published_on;  // left out when absent
  json::Value to_value() const;
};
const json::Type& json_type(json::TypeTag<CheckForUpdateResult>);

struct ChannelResult {
  std::string device_id;
  protocol::UpdateChannel channel = protocol::UpdateChannel::release;
  json::Value to_value() const;
};
const json::Type& json_type(json::TypeTag<ChannelResult>);

struct FirmwareProgress {
  std::string subscription_id;
  std::string device_id;
  FirmwareStep step = FirmwareStep::verifying;
  std::optional<std::string> mcu;
  std::optional<std::uint8_t> progress_percent;
  std::optional<std::string> message;
  json::Value to_value() const;
  bool operator==(const FirmwareProgress&) const = default;
};
const json::Type& json_type(json::TypeTag<FirmwareProgress>);

struct OfflineUpdateProgress {
  std::string device_id;
  OfflineUpdatePhase phase = OfflineUpdatePhase::preparing;
  std::uint32_t bytes_done = 0;
  std::uint32_t bytes_total = 0;
  std::optional<OfflineDeviceState> device_state;
  std::optional<OfflineUpdateError> reason;
  std::optional<std::string> from_version;
  std::optional<std::string> to_version;
  std::optional<std::uint32_t> needed_bytes;
  json::Value to_value() const;
  bool operator==(const OfflineUpdateProgress&) const = default;
};
const json::Type& json_type(json::TypeTag<OfflineUpdateProgress>);

enum class UpdateOutcome : std::uint8_t { succeeded, failed, rolled_back };
const json::Type& json_type(json::TypeTag<UpdateOutcome>);

// "last_result" of the status answer.
struct LastUpdateResult {
  UpdateOutcome result = UpdateOutcome::succeeded;
  std::string version;
};
const json::Type& json_type(json::TypeTag<LastUpdateResult>);

// "server_verdict" of the status answer.
struct ServerVerdict {
  std::optional<OfflineUpdateError> reason;
  bool replaces_stop = false;
};
const json::Type& json_type(json::TypeTag<ServerVerdict>);

// Field writers (each replaces an earlier value under its key).
void put_channel_field(json::Value& object, protocol::UpdateChannel channel);  // "channel"
// For a channel that may be missing the caller leaves the member out; this writes a present one.
void put_opt_channel_field(json::Value& object, std::string_view key, protocol::UpdateChannel channel);
void put_manifest_field(json::Value& object, const std::optional<UpdateManifest>& manifest);     // "manifest"
void put_active_field(json::Value& object, const std::optional<OfflineUpdateProgress>& active);  // "active"
void put_device_state_field(json::Value& object, std::optional<OfflineDeviceState> state);       // "device_state"
// "reason", "gate_reason", "device_reason".
void put_error_field(json::Value& object, std::string_view key, std::optional<OfflineUpdateError> reason);
void put_last_result_field(json::Value& object, const std::optional<LastUpdateResult>& last);     // "last_result"
void put_server_verdict_field(json::Value& object, const std::optional<ServerVerdict>& verdict);  // "server_verdict"

inline constexpr std::int32_t kTypingRefusalCode = -32010;
inline constexpr std::string_view kTypingRefusalMessage =
    "firmware.update refused: you're actively typing \xE2\x80\x94 retry when idle, or re-issue with allow_active to "
    "install now";
// The error answer of firmware.update while the user types: -32010, the message above, no data.
protocol::JsonRpcError typing_refusal_error();

inline constexpr std::chrono::seconds kIdentityReadLimit{5};

// The device's update channel from its identity document (<root>/devices/<serial>/identity.json,
// read through the document's shared handle): "alpha" and "beta" (exactly) choose those; any
// other value, no such member and no document give release. Fails on an invalid serial
// (InvalidSerial), and when the document cannot be had within the limit (Store with a Slow or
// Failed status).
boost::asio::awaitable<std::expected<protocol::UpdateChannel, platform::DeviceStoreError>> read_update_channel(
    std::filesystem::path root, std::string serial);

}  // namespace scrivanta::api
