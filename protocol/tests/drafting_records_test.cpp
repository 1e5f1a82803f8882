// The drafting records the layers share: every offline-update reason with the name the local API
// and the logs spell and its diagnostic name, the device's and the update flow's numbering of
// them, and the live state's JSON form.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "scrivanta/protocol/drafting_records.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace json = scrivanta::protocol::json;
namespace protocol = scrivanta::protocol;
using protocol::OfflineUpdateError;

namespace {

struct ReasonRow {
  OfflineUpdateError reason;
  std::string_view api;
  std::string_view variant;
};

// The names on the wire and in the logs, written out here so that a change to either list shows.
constexpr ReasonRow kReasons[] = {
    {OfflineUpdateError::Locked, "locked", "Locked"},
    {OfflineUpdateError::NotAuthorized, "not_authorized", "NotAuthorized"},
    {OfflineUpdateError::BusyNetworkUpdate, "busy_network_update", "BusyNetworkUpdate"},
    {OfflineUpdateError::NetworkUpdateReady, "network_update_ready", "NetworkUpdateReady"},
    {OfflineUpdateError::PolicyDisabled, "policy_disabled", "PolicyDisabled"},
    {OfflineUpdateError::NoSpace, "no_space", "NoSpace"},
    {OfflineUpdateError::BadRequest, "bad_request", "BadRequest"},
    {OfflineUpdateError::UnsupportedKind, "unsupported_kind", "UnsupportedKind"},
    {OfflineUpdateError::StaleTransfer, "stale_transfer", "StaleTransfer"},
    {OfflineUpdateError::Incomplete, "incomplete", "Incomplete"},
    {OfflineUpdateError::DigestMismatch, "digest_mismatch", "DigestMismatch"},
    {OfflineUpdateError::BadBundle, "bad_bundle", "BadBundle"},
    {OfflineUpdateError::SignatureInvalid, "signature_invalid", "SignatureInvalid"},
    {OfflineUpdateError::NotNewer, "not_newer", "NotNewer"},
    {OfflineUpdateError::WrongProduct, "wrong_product", "WrongProduct"},
    {OfflineUpdateError::SnapshotUnbound, "snapshot_unbound", "SnapshotUnbound"},
    {OfflineUpdateError::PlanRefused, "plan_refused", "PlanRefused"},
    {OfflineUpdateError::ArchiveMismatch, "archive_mismatch", "ArchiveMismatch"},
    {OfflineUpdateError::UserDeclined, "user_declined", "UserDeclined"},
    {OfflineUpdateError::ConfirmTimedOut, "confirm_timed_out", "ConfirmTimedOut"},
    {OfflineUpdateError::ConfirmUnavailable, "confirm_unavailable", "ConfirmUnavailable"},
    {OfflineUpdateError::PowerRequired, "power_required", "PowerRequired"},
    {OfflineUpdateError::Cancelled, "cancelled", "Cancelled"},
    {OfflineUpdateError::Expired, "expired", "Expired"},
    {OfflineUpdateError::Internal, "internal", "Internal"},
    {OfflineUpdateError::Busy, "busy", "Busy"},
    {OfflineUpdateError::AttestUnavailable, "attest_unavailable", "AttestUnavailable"},
    {OfflineUpdateError::Staging, "staging", "Staging"},
    {OfflineUpdateError::UnknownDeviceReason, "unknown_device_reason", "UnknownDeviceReason"},
    {OfflineUpdateError::ServerUnavailable, "server_unavailable", "ServerUnavailable"},
    {OfflineUpdateError::ServerBusy, "server_busy", "ServerBusy"},
    {OfflineUpdateError::OffersDisabled, "offers_disabled", "OffersDisabled"},
    {OfflineUpdateError::ServerRefused, "server_refused", "ServerRefused"},
    {OfflineUpdateError::NotConfigured, "not_configured", "NotConfigured"},
    {OfflineUpdateError::NetworkUpdateRequired, "network_update_required", "NetworkUpdateRequired"},
    {OfflineUpdateError::DownloadDamaged, "download_damaged", "DownloadDamaged"},
    {OfflineUpdateError::DeviceDisconnected, "device_disconnected", "DeviceDisconnected"},
    {OfflineUpdateError::InstallFailed, "install_failed", "InstallFailed"},
    {OfflineUpdateError::RolledBack, "rolled_back", "RolledBack"},
    {OfflineUpdateError::HostInternal, "host_internal", "HostInternal"},
};

TEST(OfflineUpdateReasons, EveryReasonKeepsItsPlaceAndNames) {
  static_assert(std::size(kReasons) == protocol::kNoReason);
  const auto& type = static_cast<const json::EnumTypeBase&>(json::type_of<OfflineUpdateError>());
  ASSERT_EQ(type.names().size(), std::size(kReasons));
  for (std::size_t i = 0; i < std::size(kReasons); ++i) {
    const ReasonRow& row = kReasons[i];
    SCOPED_TRACE(row.variant);
    EXPECT_EQ(static_cast<std::size_t>(row.reason), i);
    EXPECT_EQ(protocol::api_text(row.reason), row.api);
    EXPECT_EQ(protocol::variant_name(row.reason), row.variant);
    EXPECT_EQ(protocol::name(row.reason), row.variant);
    EXPECT_EQ(type.names()[i], row.api);
    // Written as the API name and read back from it.
    EXPECT_EQ(json::to_text(json::to_value(row.reason)), "\"" + std::string(row.api) + "\"");
    auto read = json::from_value<OfflineUpdateError>(json::Value(std::string(row.api)));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, row.reason);
    // The update flow records the reason as its place.
    EXPECT_EQ(protocol::reason_from_byte(static_cast<std::uint8_t>(i)), row.reason);
  }
  EXPECT_EQ(protocol::reason_from_byte(protocol::kNoReason), std::nullopt);
  EXPECT_EQ(protocol::reason_from_byte(255), std::nullopt);
  EXPECT_EQ(protocol::debug_form(OfflineUpdateError::PlanRefused), "Some(PlanRefused)");
  EXPECT_EQ(protocol::debug_form(std::nullopt), "None");
}

TEST(OfflineUpdateReasons, DeviceNumbersNameTheFirstTwentyNine) {
  EXPECT_EQ(protocol::device_reason_from_wire(0), std::nullopt);
  EXPECT_EQ(protocol::device_reason_name(0), std::nullopt);
  for (std::uint32_t raw = 1; raw <= 28; ++raw) {
    EXPECT_EQ(protocol::device_reason_from_wire(raw), kReasons[raw - 1].reason) << raw;
    EXPECT_EQ(protocol::device_reason_name(raw), kReasons[raw - 1].api) << raw;
  }
  // Every number the device sends above its own reasons is the unknown one, never a host reason.
  for (std::uint32_t raw : {29u, 30u, 40u, 41u, 0xFFFFFFFFu}) {
    EXPECT_EQ(protocol::device_reason_from_wire(raw), OfflineUpdateError::UnknownDeviceReason) << raw;
    EXPECT_EQ(protocol::device_reason_name(raw), "unknown_device_reason") << raw;
  }
}

TEST(DraftingLive, WritesEveryMemberWithNullForUnknown) {
  protocol::DraftingLive live;
  live.session_seconds = 600;
  live.awake = true;
  live.wire_unlocked = false;
  EXPECT_EQ(json::to_text(json::to_value(live)),
            R"({"awake":true,"drive_mode":null,"locked":null,"lockscreen_enabled":null,"session_seconds":600,)"
            R"("signed_in":null,"wire_unlocked":false,"word_count":null})");
  auto parsed = json::parse(json::to_text(json::to_value(live)));
  ASSERT_TRUE(parsed.has_value());
  auto read = json::from_value<protocol::DraftingLive>(*parsed);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, live);
}

}  // namespace
