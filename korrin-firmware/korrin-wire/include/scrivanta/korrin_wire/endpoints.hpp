#pragma once

// Node ids, the endpoint enumerations of the primary and motor wires, the notification ids the
// device sends on its own, and the labels frames are logged under.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korrin::wire {

inline constexpr std::uint32_t kPrimaryNode = 1;
inline constexpr std::uint32_t kMotorNode = 2;
inline constexpr std::uint32_t kHostNode = 3;

// Which controller of the keyboard an endpoint belongs to.
enum class Processor : std::uint8_t { Primary, Motor };
// "primary" or "motor".
std::string_view to_string(Processor processor);

enum class PrimaryEndpoint : std::uint8_t {
  Echo,
  Dfu,
  Version,
  Reset,
  Battery,
  DeviceStateSubscribe,
  SerialNumber,
  FactoryReset,
  Diag,
  HostHello,
  HostHeartbeat,
  CapabilityNames,
  KeymapSet,
  KeymapGet,
  KeymapGetAll,
  KeymapDocHash,
  KeymapLayerSet,
  KeymapLayerGet,
  GetLimits,
  OsProfileSet,
  OsProfileGet,
  KeyboardMatrix,
  Led,
  AuxButtonSubscribe,
  KeyMatrixSubscribe,
  HostKindSet,
  BatteryStatus,
  BleOobPairing,
  LinkSlot,
  Timer,
  StorageStats,
  WordTelemetrySubscribe,
  ShippingMode,
  SetPowerState,
  PowerConfig,
  TallyglassGet,
  TallyglassSet,
  VendorSignalSubscribe,
  ActivateTransport,
  BleClearBond,
  BleRssi,
  NrfPower,
  PowerTelemetry,
  DrumColors,
  BleBondStatus,
  BleEnterPairing,
  TransportInfo,
  Charger,
  UsbPd,
  BleRadioStatus,
  HardwareId,
  BuildInfo,
  RollbackInfo,
  WireInfo,
  ComplianceRadioCw,
  ComplianceRadioPrbs,
  ComplianceRadioRx,
  ComplianceRadioStop,
};
inline constexpr std::size_t kPrimaryEndpointCount = 58;

enum class MotorEndpoint : std::uint8_t {
  Echo,
  Dfu,
  Power,
  Version,
  Timer,
  Tallyglass,
  MagneticEncoder,
  Led,
  MotorLog,
  MotorPanic,
  Health,
  Display,
  Bench,
  DrumMotion,
  WireInfo,
  MotionOutcome,
};
inline constexpr std::size_t kMotorEndpointCount = 16;

// An endpoint id that names no endpoint of the wire asked about.
struct UnknownEndpointId {
  std::uint16_t id = 0;
  bool operator==(const UnknownEndpointId&) const = default;
};

std::uint16_t wire_id(PrimaryEndpoint endpoint);
std::expected<PrimaryEndpoint, UnknownEndpointId> primary_endpoint_from_u16(std::uint16_t id);
std::string_view name(PrimaryEndpoint endpoint);
std::optional<PrimaryEndpoint> primary_endpoint_from_name(std::string_view name);

std::uint16_t wire_id(MotorEndpoint endpoint);
std::expected<MotorEndpoint, UnknownEndpointId> motor_endpoint_from_u16(std::uint16_t id);
std::string_view name(MotorEndpoint endpoint);
std::optional<MotorEndpoint> motor_endpoint_from_name(std::string_view name);

// "unknown primary endpoint id N" / "unknown motor endpoint id N".
std::string unknown_primary_endpoint_message(std::uint16_t id);
std::string unknown_motor_endpoint_message(std::uint16_t id);

// Notification endpoint ids, sent by the device without a request.
inline constexpr std::uint16_t kNotifyDeviceName = 0xfff4;
inline constexpr std::uint16_t kNotifyKeycode = 0xfff5;
inline constexpr std::uint16_t kNotifyAuxAction = 0xfff6;
inline constexpr std::uint16_t kNotifyTunnel = 0xfff7;
inline constexpr std::uint16_t kNotifyLinkRefusal = 0xfff8;
inline constexpr std::uint16_t kNotifyKeyMatrix = 0xfff9;
inline constexpr std::uint16_t kNotifyDraftsChange = 0xfffa;
inline constexpr std::uint16_t kNotifyDeviceState = 0xfffb;
inline constexpr std::uint16_t kNotifyVendorSignal = 0xfffc;
inline constexpr std::uint16_t kNotifyWordTelemetry = 0xfffd;
inline constexpr std::uint16_t kNotifyAuxButton = 0xfffe;
inline constexpr std::uint16_t kNotifySlotAssignment = 0xffff;
inline constexpr std::uint16_t kFirstNotificationId = kNotifyDeviceName;

struct NotificationId {
  std::uint16_t id;
  std::string_view name;
};
// In id order: the name of id n is entry n - kFirstNotificationId.
extern const std::array<NotificationId, 12> kNotificationIds;

constexpr bool is_notification_id(std::uint16_t id) { return id >= kFirstNotificationId; }
// The notification's name, or none below the notification range.
std::optional<std::string_view> notification_name(std::uint16_t id);

// How the frame log shows an endpoint: the primary endpoint's name, "endpoint:0x0100" for an id
// outside the table, or the notification name.
std::string frame_label(std::uint16_t endpoint_id);

}  // namespace korrin::wire
