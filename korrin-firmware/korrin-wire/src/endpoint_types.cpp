#include "scrivanta/korrin_wire/endpoint_types.hpp"

#include "scrivanta/korrin_wire/motor_messages.hpp"
#include "scrivanta/korrin_wire/primary_messages.hpp"

namespace korrin::wire {

namespace {

template <class Req, class Resp>
EndpointTypes types() {
  return {&describe_type<Req>(), &describe_type<Resp>()};
}

}  // namespace

EndpointTypes endpoint_types(PrimaryEndpoint endpoint) {
  using E = PrimaryEndpoint;
  switch (endpoint) {
    case E::Echo: return types<EchoRequest, EchoResponse>();
    case E::Dfu: return types<DfuRequest, DfuResponse>();
    case E::Version: return types<VersionRequest, VersionResponse>();
    case E::Reset: return types<ResetRequest, ResetResponse>();
    case E::Battery: return types<BatteryRequest, BatteryResponse>();
    case E::DeviceStateSubscribe: return types<DeviceStateSubscribeRequest, DeviceStateSubscribeResponse>();
    case E::SerialNumber: return types<SerialNumberRequest, SerialNumberResponse>();
    case E::FactoryReset: return types<FactoryResetRequest, FactoryResetResponse>();
    case E::Diag: return types<DiagRequest, DiagResponse>();
    case E::HostHello: return types<HostHelloRequest, HostHelloResponse>();
    case E::HostHeartbeat: return types<HostHeartbeatRequest, HostHeartbeatResponse>();
    case E::CapabilityNames: return types<CapabilityNamesRequest, CapabilityNamesResponse>();
    case E::KeymapSet: return types<KeymapSetRequest, KeymapSetResponse>();
    case E::KeymapGet: return types<KeymapGetRequest, KeymapGetResponse>();
    case E::KeymapGetAll: return types<KeymapGetAllRequest, KeymapGetAllResponse>();
    case E::KeymapDocHash: return types<KeymapDocHashRequest, KeymapDocHashResponse>();
    case E::KeymapLayerSet: return types<KeymapLayerSetRequest, KeymapLayerSetResponse>();
    case E::KeymapLayerGet: return types<KeymapLayerGetRequest, KeymapLayerGetResponse>();
    case E::GetLimits: return types<GetLimitsRequest, GetLimitsResponse>();
    case E::OsProfileSet: return types<OsProfileSetRequest, OsProfileSetResponse>();
    case E::OsProfileGet: return types<OsProfileGetRequest, OsProfileGetResponse>();
    case E::KeyboardMatrix: return types<KeyboardMatrixRequest, KeyboardMatrixResponse>();
    case E::Led: return types<LedRequest, LedResponse>();
    case E::AuxButtonSubscribe: return types<AuxButtonSubscribeRequest, AuxButtonSubscribeResponse>();
    case E::KeyMatrixSubscribe: return types<KeyMatrixSubscribeRequest, KeyMatrixSubscribeResponse>();
    case E::HostKindSet: return types<HostKindSetRequest, HostKindSetResponse>();
    case E::BatteryStatus: return types<BatteryStatusRequest, BatteryStatusResponse>();
    case E::BleOobPairing: return types<BleOobPairingRequest, BleOobPairingResponse>();
    case E::LinkSlot: return types<LinkSlotRequest, LinkSlotResponse>();
    case E::Timer: return types<TimerPrimaryRequest, TimerPrimaryResponse>();
    case E::StorageStats: return types<StorageStatsRequest, StorageStatsResponse>();
    case E::WordTelemetrySubscribe: return types<WordTelemetrySubscribeRequest, WordTelemetrySubscribeResponse>();
    case E::ShippingMode: return types<ShippingModeRequest, ShippingModeResponse>();
    case E::SetPowerState: return types<SetPowerStateRequest, SetPowerStateResponse>();
    case E::PowerConfig: return types<PowerConfigRequest, PowerConfigResponse>();
    case E::TallyglassGet: return types<TallyglassGetRequest, TallyglassGetResponse>();
    case E::TallyglassSet: return types<TallyglassSetRequest, TallyglassSetResponse>();
    case E::VendorSignalSubscribe: return types<VendorSignalSubscribeRequest, VendorSignalSubscribeResponse>();
    case E::ActivateTransport: return types<ActivateTransportRequest, ActivateTransportResponse>();
    case E::BleClearBond: return types<BleClearBondRequest, BleClearBondResponse>();
    case E::BleRssi: return types<BleRssiRequest, BleRssiResponse>();
    case E::NrfPower: return types<NrfPowerRequest, NrfPowerResponse>();
    case E::PowerTelemetry: return types<PowerTelemetryRequest, PowerTelemetryResponse>();
    case E::DrumColors: return types<DrumColorsRequest, DrumColorsResponse>();
    case E::BleBondStatus: return types<BleBondStatusRequest, BleBondStatusResponse>();
    case E::BleEnterPairing: return types<BleEnterPairingRequest, BleEnterPairingResponse>();
    case E::TransportInfo: return types<TransportInfoRequest, TransportInfoResponse>();
    case E::Charger: return types<ChargerRequest, ChargerResponse>();
    case E::UsbPd: return types<UsbPdRequest, UsbPdResponse>();
    case E::BleRadioStatus: return types<BleRadioStatusRequest, BleRadioStatusResponse>();
    case E::HardwareId: return types<HardwareIdRequest, HardwareIdResponse>();
    case E::BuildInfo: return types<BuildInfoRequest, BuildInfoResponse>();
    case E::RollbackInfo: return types<RollbackInfoRequest, RollbackInfoResponse>();
    case E::WireInfo: return types<WireInfoRequest, PrimaryWireInfoResponse>();
    case E::ComplianceRadioCw:
    case E::ComplianceRadioPrbs:
    case E::ComplianceRadioRx:
    case E::ComplianceRadioStop: return {};
  }
  return {};
}

EndpointTypes endpoint_types(MotorEndpoint endpoint) {
  using E = MotorEndpoint;
  switch (endpoint) {
    case E::Echo: return types<EchoRequest, EchoResponse>();
    case E::Dfu: return types<DfuRequest, DfuResponse>();
    case E::Power: return types<motor::PowerRequest, motor::PowerResponse>();
    case E::Version: return types<VersionRequest, VersionResponse>();
    case E::Timer: return types<motor::TimerRequest, motor::MotionAck>();
    case E::Tallyglass: return types<motor::TallyglassRequest, motor::MotionAck>();
    case E::MagneticEncoder: return types<motor::MagneticEncoderRequest, motor::MagneticEncoderResponse>();
    case E::Led: return types<motor::LedRequest, LedResponse>();
    case E::MotorLog: return types<motor::MotorLogRequest, motor::MotorLogResponse>();
    case E::MotorPanic: return types<motor::MotorPanicRequest, motor::MotorPanicResponse>();
    case E::Health: return types<motor::HealthRequest, motor::HealthResponse>();
    case E::Display: return types<motor::DisplayRequest, motor::MotionAck>();
    case E::Bench: return types<motor::BenchRequest, motor::BenchResponse>();
    case E::DrumMotion: return types<motor::DrumMotionRequest, motor::DrumMotionResponse>();
    case E::WireInfo: return types<WireInfoRequest, motor::WireInfoResponse>();
    case E::MotionOutcome: return types<motor::MotionOutcome, motor::MotionOutcomeResponse>();
  }
  return {};
}

}  // namespace korrin::wire
