#include "keyboard_params.hpp"

namespace scrivanta::ipc_server::devices {

std::string_view device_id_record_name(DeviceIdRecord record) {
  switch (record) {
    case DeviceIdRecord::DeviceLimitsRequest: return "DeviceLimitsRequest";
    case DeviceIdRecord::PowerStatusRequest: return "PowerStatusRequest";
    case DeviceIdRecord::PowerConfigGetRequest: return "PowerConfigGetRequest";
    case DeviceIdRecord::DrumMotorHaltRequest: return "DrumMotorHaltRequest";
    case DeviceIdRecord::DrumMotorHealthRequest: return "DrumMotorHealthRequest";
    case DeviceIdRecord::DrumMotorEncoderRequest: return "DrumMotorEncoderRequest";
    case DeviceIdRecord::DrumColorsGetRequest: return "DrumColorsGetRequest";
    case DeviceIdRecord::StorageStatsRequest: return "StorageStatsRequest";
    case DeviceIdRecord::BleRadioStatusRequest: return "BleRadioStatusRequest";
  }
  return "DeviceIdRequest";
}

const json::Type& json_type(json::TypeTag<LedSetParams>) {
  static const json::RecordType type = json::record<LedSetParams>("LedSetParams")
                                           .field("device_id", &LedSetParams::device_id)
                                           .field("row", &LedSetParams::row)
                                           .field("col", &LedSetParams::col)
                                           .field("h", &LedSetParams::h)
                                           .field("s", &LedSetParams::s)
                                           .field("v", &LedSetParams::v);
  return type;
}

const json::Type& json_type(json::TypeTag<LedSetAllParams>) {
  static const json::RecordType type = json::record<LedSetAllParams>("LedSetAllParams")
                                           .field("device_id", &LedSetAllParams::device_id)
                                           .field("h", &LedSetAllParams::h)
                                           .field("s", &LedSetAllParams::s)
                                           .field("v", &LedSetAllParams::v);
  return type;
}

const json::Type& json_type(json::TypeTag<DrumJogRequest>) {
  static const json::RecordType type = json::record<DrumJogRequest>("DrumJogRequest")
                                           .field("device_id", &DrumJogRequest::device_id)
                                           .field("drum", &DrumJogRequest::drum)
                                           .field("ticks", &DrumJogRequest::ticks);
  return type;
}

const json::Type& json_type(json::TypeTag<DrumLedSetAllParams>) {
  static const json::RecordType type = json::record<DrumLedSetAllParams>("DrumLedSetAllParams")
                                           .field("device_id", &DrumLedSetAllParams::device_id)
                                           .field("drum", &DrumLedSetAllParams::drum)
                                           .field("h", &DrumLedSetAllParams::h)
                                           .field("s", &DrumLedSetAllParams::s)
                                           .field("v", &DrumLedSetAllParams::v);
  return type;
}

}  // namespace scrivanta::ipc_server::devices
