#pragma once
// The params records of the keyboard methods: limits and key LEDs, power, the drum motor and drum
// lighting, storage and radio status. Each record has its own name, which the reader's length and
// type errors quote ("expected struct DrumJogRequest with 3 elements"). The power-timing, drum
// display and drum colour records are the API's own (api/device_params.hpp, api/drum.hpp).

#include <cstdint>
#include <string>
#include <string_view>

#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::ipc_server::devices {

namespace json = protocol::json;

// The records that hold nothing but the device id, one per method.
enum class DeviceIdRecord : std::uint8_t {
  DeviceLimitsRequest,
  PowerStatusRequest,
  PowerConfigGetRequest,
  DrumMotorHaltRequest,
  DrumMotorHealthRequest,
  DrumMotorEncoderRequest,
  DrumColorsGetRequest,
  StorageStatsRequest,
  BleRadioStatusRequest,
};
std::string_view device_id_record_name(DeviceIdRecord record);

template <DeviceIdRecord R>
struct DeviceIdRequest {
  std::string device_id;
};

template <DeviceIdRecord R>
const json::Type& json_type(json::TypeTag<DeviceIdRequest<R>>) {
  static const json::RecordType type =
      json::record<DeviceIdRequest<R>>(device_id_record_name(R)).field("device_id", &DeviceIdRequest<R>::device_id);
  return type;
}

// device.led.set: the key at (row, col) of the switch matrix.
struct LedSetParams {
  std::string device_id;
  std::uint8_t row = 0;
  std::uint8_t col = 0;
  std::uint16_t h = 0;
  std::uint8_t s = 0;
  std::uint8_t v = 0;
};
const json::Type& json_type(json::TypeTag<LedSetParams>);

// device.led.setAll
struct LedSetAllParams {
  std::string device_id;
  std::uint16_t h = 0;
  std::uint8_t s = 0;
  std::uint8_t v = 0;
};
const json::Type& json_type(json::TypeTag<LedSetAllParams>);

// device.drumMotor.jog: negative ticks turn the drum back.
struct DrumJogRequest {
  std::string device_id;
  protocol::Drum drum = protocol::Drum::timer;
  std::int32_t ticks = 0;
};
const json::Type& json_type(json::TypeTag<DrumJogRequest>);

// device.drumLed.setAll
struct DrumLedSetAllParams {
  std::string device_id;
  protocol::Drum drum = protocol::Drum::timer;
  std::uint16_t h = 0;
  std::uint8_t s = 0;
  std::uint8_t v = 0;
};
const json::Type& json_type(json::TypeTag<DrumLedSetAllParams>);

}  // namespace scrivanta::ipc_server::devices
