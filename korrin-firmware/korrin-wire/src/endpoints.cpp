#include "scrivanta/korrin_wire/endpoints.hpp"

#include <fmt/format.h>

namespace korrin::wire {

namespace {

struct PrimaryEntry {
  std::uint16_t id;
  std::string_view name;
};

// Indexed by the PrimaryEndpoint ordinal.
constexpr std::array<PrimaryEntry, kPrimaryEndpointCount> kPrimary{{
    {0x00, "Echo"},
    {0x01, "Dfu"},
    {0x02, "Version"},
    {0x03, "Reset"},
    {0x04, "Battery"},
    {0x06, "DeviceStateSubscribe"},
    {0x08, "SerialNumber"},
    {0x09, "FactoryReset"},
    {0x0a, "Diag"},
    {0x0c, "HostHello"},
    {0x0d, "HostHeartbeat"},
    {0x13, "CapabilityNames"},
    {0x20, "KeymapSet"},
    {0x21, "KeymapGet"},
    {0x22, "KeymapGetAll"},
    {0x23, "KeymapDocHash"},
    {0x24, "KeymapLayerSet"},
    {0x25, "KeymapLayerGet"},
    {0x26, "GetLimits"},
    {0x27, "OsProfileSet"},
    {0x28, "OsProfileGet"},
    {0x29, "KeyboardMatrix"},
    {0x2a, "Led"},
    {0x2b, "AuxButtonSubscribe"},
    {0x2c, "KeyMatrixSubscribe"},
    {0x2d, "HostKindSet"},
    {0x2e, "BatteryStatus"},
    {0x2f, "BleOobPairing"},
    {0x30, "LinkSlot"},
    {0xb0, "Timer"},
    {0xb1, "StorageStats"},
    {0xb2, "WordTelemetrySubscribe"},
    {0xb3, "ShippingMode"},
    {0xb4, "SetPowerState"},
    {0xb5, "PowerConfig"},
    {0xb6, "TallyglassGet"},
    {0xb7, "TallyglassSet"},
    {0xb8, "VendorSignalSubscribe"},
    {0xb9, "ActivateTransport"},
    {0xba, "BleClearBond"},
    {0xbb, "BleRssi"},
    {0xbc, "NrfPower"},
    {0xbd, "PowerTelemetry"},
    {0xbe, "DrumColors"},
    {0xbf, "BleBondStatus"},
    {0xc0, "BleEnterPairing"},
    {0xc1, "TransportInfo"},
    {0xc2, "Charger"},
    {0xc3, "UsbPd"},
    {0xc4, "BleRadioStatus"},
    {0xc5, "HardwareId"},
    {0xc6, "BuildInfo"},
    {0xc7, "RollbackInfo"},
    {0xc8, "WireInfo"},
    {0xf0, "ComplianceRadioCw"},
    {0xf1, "ComplianceRadioPrbs"},
    {0xf2, "ComplianceRadioRx"},
    {0xf3, "ComplianceRadioStop"},
}};

constexpr std::array<std::string_view, kMotorEndpointCount> kMotor{
    "Echo",     "Dfu",        "Power",  "Version", "Timer", "Tallyglass", "MagneticEncoder", "Led",
    "MotorLog", "MotorPanic", "Health", "Display", "Bench", "DrumMotion", "WireInfo",        "MotionOutcome",
};

}  // namespace

const std::array<NotificationId, 12> kNotificationIds{{
    {0xfff4, "DEVICE_NAME"},
    {0xfff5, "KEYCODE"},
    {0xfff6, "AUX_ACTION"},
    {0xfff7, "TUNNEL"},
    {0xfff8, "LINK_REFUSAL"},
    {0xfff9, "KEY_MATRIX"},
    {0xfffa, "DRAFTS_CHANGE"},
    {0xfffb, "DEVICE_STATE"},
    {0xfffc, "VENDOR_SIGNAL"},
    {0xfffd, "WORD_TELEMETRY"},
    {0xfffe, "AUX_BUTTON"},
    {0xffff, "SLOT_ASSIGNMENT"},
}};

std::string_view to_string(Processor processor) { return processor == Processor::Primary ? "primary" : "motor"; }

std::uint16_t wire_id(PrimaryEndpoint endpoint) { return kPrimary[static_cast<std::size_t>(endpoint)].id; }

std::expected<PrimaryEndpoint, UnknownEndpointId> primary_endpoint_from_u16(std::uint16_t id) {
  // The ids ascend with the ordinal, so a binary search finds the variant.
  std::size_t lo = 0, hi = kPrimary.size();
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (kPrimary[mid].id < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < kPrimary.size() && kPrimary[lo].id == id) return static_cast<PrimaryEndpoint>(lo);
  return std::unexpected(UnknownEndpointId{id});
}

std::string_view name(PrimaryEndpoint endpoint) { return kPrimary[static_cast<std::size_t>(endpoint)].name; }

std::optional<PrimaryEndpoint> primary_endpoint_from_name(std::string_view n) {
  for (std::size_t i = 0; i < kPrimary.size(); ++i) {
    if (kPrimary[i].name == n) return static_cast<PrimaryEndpoint>(i);
  }
  return std::nullopt;
}

std::uint16_t wire_id(MotorEndpoint endpoint) { return static_cast<std::uint16_t>(endpoint); }

std::expected<MotorEndpoint, UnknownEndpointId> motor_endpoint_from_u16(std::uint16_t id) {
  if (id >= kMotorEndpointCount) return std::unexpected(UnknownEndpointId{id});
  return static_cast<MotorEndpoint>(id);
}

std::string_view name(MotorEndpoint endpoint) { return kMotor[static_cast<std::size_t>(endpoint)]; }

std::optional<MotorEndpoint> motor_endpoint_from_name(std::string_view n) {
  for (std::size_t i = 0; i < kMotor.size(); ++i) {
    if (kMotor[i] == n) return static_cast<MotorEndpoint>(i);
  }
  return std::nullopt;
}

std::string unknown_primary_endpoint_message(std::uint16_t id) {
  return fmt::format("unknown primary endpoint id {}", id);
}
std::string unknown_motor_endpoint_message(std::uint16_t id) { return fmt::format("unknown motor endpoint id {}", id); }

std::optional<std::string_view> notification_name(std::uint16_t id) {
  if (!is_notification_id(id)) return std::nullopt;
  return kNotificationIds[id - kFirstNotificationId].name;
}

std::string frame_label(std::uint16_t endpoint_id) {
  if (auto n = notification_name(endpoint_id)) return std::string(*n);
  if (auto e = primary_endpoint_from_u16(endpoint_id)) return std::string(name(*e));
  return fmt::format("endpoint:0x{:04x}", endpoint_id);
}

}  // namespace korrin::wire
