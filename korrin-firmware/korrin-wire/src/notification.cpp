/*
 * Describes the notification messages and decodes a received payload into one of them.
 * Notification::decode chooses the message type from the endpoint id, and decode_as runs the codec
 * for that type and wraps the result. An unknown id and a payload the codec refuses both come back
 * as an empty optional, so a caller cannot tell the two apart.
 */
#include "scrivanta/korrin_wire/notification.hpp"

#include "describe_support.hpp"
#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"

namespace korrin::wire {

KW_PLAIN_ENUM(Gesture, "Tap", "TapBack", "Hold")

const TypeDesc& describe(const AuxEvent*) {
  // Labels match table positions, so v6 is missing: PowerButton sits there without a payload,
  // between JoystickRotate at 5 and Special at 7.
  KW_ALT(v3, JoystickClick, KW_FIELD(AuxEvent::JoystickClick, pressed));
  KW_ALT(v4, JoystickTilt, KW_FIELD(AuxEvent::JoystickTilt, direction));
  KW_ALT(v5, JoystickRotate, KW_FIELD(AuxEvent::JoystickRotate, dir), KW_FIELD(AuxEvent::JoystickRotate, ticks));
  KW_ALT(v7, Special, KW_FIELD(AuxEvent::Special, gesture));
  static const VariantDesc variants[] = {
      KW_UNIT("TimerToggle"),
      KW_UNIT("TimerReset"),
      KW_UNIT("TallyglassToggle"),
      KW_STRUCT_VARIANT("JoystickClick", v3),
      KW_STRUCT_VARIANT("JoystickTilt", v4),
      KW_STRUCT_VARIANT("JoystickRotate", v5),
      KW_UNIT("PowerButton"),
      KW_STRUCT_VARIANT("Special", v7),
  };
  static const TypeDesc d = detail::variant_enum_desc<AuxEvent>("AuxEvent", variants);
  return d;
}

// Pairs an event with a layer; AuxButtonNotification further down carries the event alone.
KW_STRUCT(AuxActionNotification, KW_FIELD(AuxActionNotification, event), KW_FIELD(AuxActionNotification, layer))

KW_STRUCT(KeyMatrixNotification, KW_FIELD(KeyMatrixNotification, row), KW_FIELD(KeyMatrixNotification, col),
          KW_FIELD(KeyMatrixNotification, pressed))

KW_STRUCT(DeviceStateNotification, KW_FIELD(DeviceStateNotification, state_a),
          KW_FIELD(DeviceStateNotification, state_b), KW_FIELD(DeviceStateNotification, flag_a),
          KW_FIELD(DeviceStateNotification, state_c), KW_FIELD(DeviceStateNotification, count_a),
          KW_FIELD(DeviceStateNotification, flag_b), KW_FIELD(DeviceStateNotification, count_b),
          KW_FIELD(DeviceStateNotification, flag_c), KW_FIELD(DeviceStateNotification, timer_mode),
          KW_FIELD(DeviceStateNotification, count_c), KW_FIELD(DeviceStateNotification, flag_d),
          KW_FIELD(DeviceStateNotification, color))

KW_STRUCT(VendorSignalNotification, KW_FIELD(VendorSignalNotification, id), KW_FIELD(VendorSignalNotification, param_a),
          KW_FIELD(VendorSignalNotification, param_b))

KW_STRUCT(AuxButtonNotification, KW_FIELD(AuxButtonNotification, event))

namespace {

template <class T>
std::optional<Notification> decode_as(std::span<const std::uint8_t> payload) {
  // As decode_as is a free function, this name finds the codec's template; inside Notification the
  // member decode would hide it.
  auto value = decode<T>(payload);
  // The codec's error is dropped here and only the failure itself is passed on.
  if (!value) return std::nullopt;
  return Notification{std::move(*value)};
}

}  // namespace

std::optional<Notification> Notification::decode(std::uint16_t endpoint_id, std::span<const std::uint8_t> payload) {
  // The id alone fixes the type, and the payload is not inspected to guess it. A new notification
  // needs its own case here, or it is treated as unknown.
  switch (endpoint_id) {
    case kNotifyAuxAction: return decode_as<AuxActionNotification>(payload);
    case kNotifyKeyMatrix: return decode_as<KeyMatrixNotification>(payload);
    case kNotifyDeviceState: return decode_as<DeviceStateNotification>(payload);
    case kNotifyVendorSignal: return decode_as<VendorSignalNotification>(payload);
    case kNotifyAuxButton: return decode_as<AuxButtonNotification>(payload);
    default: return std::nullopt;
  }
}

}  // namespace korrin::wire
