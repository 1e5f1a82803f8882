/*
 * Builds the type descriptors for the request and response messages of the outer wire namespace.
 * Structs and plain enums are described by one macro each, and enums with payloads by a describe
 * overload that lays out payload descriptions, a variant table and a descriptor kept for the life
 * of the program. Code such as to_json, variant_phrase and timer_primary_command_index reads these
 * descriptors, so the strings and their order here decide the JSON keys, the error wording and the
 * variant indexes. A change to a C++ type has to be mirrored here for those results to stay right.
 */
#include "scrivanta/korrin_wire/primary_messages.hpp"

#include "describe_support.hpp"

namespace korrin::wire {

// The list is what render_fields walks, so a struct member left out of it would be missing from
// the JSON without any error.
KW_STRUCT(EchoRequest, KW_FIELD(EchoRequest, message))

KW_STRUCT(EchoResponse, KW_FIELD(EchoResponse, message))

const TypeDesc& describe(const DfuRequest*) {
  // The offset and data travel only with Chunk. Done has no payload and renders as the plain
  // string "Done".
  KW_ALT(v0, Chunk, KW_FIELD(DfuRequest::Chunk, offset), KW_FIELD(DfuRequest::Chunk, data));
  static const VariantDesc variants[] = {
      KW_STRUCT_VARIANT("Chunk", v0),
      KW_UNIT("Done"),
  };
  // A function static is initialised once, on the first call, and the language makes other threads
  // wait until that is finished. Later calls return the same object, so callers may hold on to the
  // reference.
  static const TypeDesc d = detail::variant_enum_desc<DfuRequest>("DfuRequest", variants);
  return d;
}

KW_STRUCT(DfuResponse, KW_FIELD(DfuResponse, success))

KW_EMPTY_STRUCT(VersionRequest)

KW_STRUCT(VersionResponse, KW_FIELD(VersionResponse, major), KW_FIELD(VersionResponse, minor),
          KW_FIELD(VersionResponse, patch))

KW_EMPTY_STRUCT(ResetRequest)

KW_EMPTY_STRUCT(ResetResponse)

const TypeDesc& describe(const SerialNumberRequest*) {
  // Set comes first in this enum, at index 0, with Get at 1. KeymapDocHashCommand and
  // DrumColorsCommand have Get at 0 and Set at 1, so an index must not be carried over from one to
  // another.
  KW_ALT(v0, Set, KW_FIELD(SerialNumberRequest::Set, serial));
  static const VariantDesc variants[] = {
      KW_STRUCT_VARIANT("Set", v0),
      KW_UNIT("Get"),
  };
  static const TypeDesc d = detail::variant_enum_desc<SerialNumberRequest>("SerialNumberRequest", variants);
  return d;
}

const TypeDesc& describe(const SerialNumberResponse*) {
  // Serial wraps one unnamed value and renders as {"Serial": value}. The other three outcomes are
  // bare strings, so a JSON reader has to accept either a string or an object here.
  KW_NEWTYPE_ALT(v2, SerialNumberResponse::Serial);
  // The payload label v2 matches Serial's place after SetOk at 0 and SetError at 1; NotSet follows
  // at 3.
  static const VariantDesc variants[] = {
      KW_UNIT("SetOk"),
      KW_UNIT("SetError"),
      KW_NEWTYPE_VARIANT("Serial", v2),
      KW_UNIT("NotSet"),
  };
  static const TypeDesc d = detail::variant_enum_desc<SerialNumberResponse>("SerialNumberResponse", variants);
  return d;
}

// In the run of messages below, two members use KW_FIELD_NAMED because class and signed are C++
// keywords: class_ is published as "class" in HostHelloResponse, and signed_ as "signed" in
// BuildInfoResponse. Renaming the C++ member leaves the JSON key alone, whereas with KW_FIELD the
// two are given as one word. The capability names and the full keymap are read in pieces: the
// request gives an offset or a start, and the reply includes a total next to its names or entries.
KW_EMPTY_STRUCT(FactoryResetRequest)

KW_STRUCT(FactoryResetResponse, KW_FIELD(FactoryResetResponse, success))

KW_EMPTY_STRUCT(DiagRequest)

KW_STRUCT(DiagResponse, KW_FIELD(DiagResponse, reset_reason), KW_FIELD(DiagResponse, uptime_seconds),
          KW_FIELD(DiagResponse, frames_dropped), KW_FIELD(DiagResponse, battery_rsoc),
          KW_FIELD(DiagResponse, battery_voltage_mv), KW_FIELD(DiagResponse, motor_consecutive_misses),
          KW_FIELD(DiagResponse, motor_resets), KW_FIELD(DiagResponse, motor_last_pong_seconds),
          KW_FIELD(DiagResponse, fault_source), KW_FIELD(DiagResponse, fault_cfsr), KW_FIELD(DiagResponse, fault_mmfar),
          KW_FIELD(DiagResponse, fault_hfsr), KW_FIELD(DiagResponse, fault_pc), KW_FIELD(DiagResponse, estop_count),
          KW_FIELD(DiagResponse, bounce_edges_suppressed), KW_FIELD(DiagResponse, timer_commands_dropped),
          KW_FIELD(DiagResponse, boot_state), KW_FIELD(DiagResponse, escape_press_halts),
          KW_FIELD(DiagResponse, estop_last_reason), KW_FIELD(DiagResponse, estop_health_answers))

KW_STRUCT(HostHelloRequest, KW_FIELD(HostHelloRequest, os), KW_FIELD(HostHelloRequest, capabilities))

KW_STRUCT(HostHelloResponse, KW_FIELD(HostHelloResponse, firmware_capabilities), KW_FIELD(HostHelloResponse, family),
          KW_FIELD_NAMED(HostHelloResponse, class_, "class"))

KW_EMPTY_STRUCT(HostHeartbeatRequest)

KW_EMPTY_STRUCT(HostHeartbeatResponse)

KW_STRUCT(CapabilityNamesRequest, KW_FIELD(CapabilityNamesRequest, offset))

KW_STRUCT(CapabilityNamesResponse, KW_FIELD(CapabilityNamesResponse, total), KW_FIELD(CapabilityNamesResponse, names))

KW_PLAIN_ENUM(HostKind, "Computer", "Scrivanta")

KW_STRUCT(HostKindSetRequest, KW_FIELD(HostKindSetRequest, kind))

KW_STRUCT(HostKindSetResponse, KW_FIELD(HostKindSetResponse, ok))

KW_EMPTY_STRUCT(LinkSlotRequest)

KW_STRUCT(LinkSlotResponse, KW_FIELD(LinkSlotResponse, slot))

KW_EMPTY_STRUCT(StorageStatsRequest)

KW_STRUCT(StorageStatsResponse, KW_FIELD(StorageStatsResponse, device_storage_erases),
          KW_FIELD(StorageStatsResponse, bootloader_state_erases), KW_FIELD(StorageStatsResponse, uptime_seconds))

KW_EMPTY_STRUCT(ShippingModeRequest)

KW_STRUCT(ShippingModeResponse, KW_FIELD(ShippingModeResponse, success))

KW_STRUCT(ActivateTransportRequest, KW_FIELD(ActivateTransportRequest, transport_index))

KW_STRUCT(ActivateTransportResponse, KW_FIELD(ActivateTransportResponse, ok))

KW_EMPTY_STRUCT(TransportInfoRequest)

KW_STRUCT(TransportInfoResponse, KW_FIELD(TransportInfoResponse, transport_index))

KW_EMPTY_STRUCT(HardwareIdRequest)

KW_STRUCT(HardwareIdResponse, KW_FIELD(HardwareIdResponse, device_id), KW_FIELD(HardwareIdResponse, device_addr),
          KW_FIELD(HardwareIdResponse, device_addr_type))

KW_PLAIN_ENUM(BuildChannel, "Release", "Beta", "Alpha")

KW_EMPTY_STRUCT(BuildInfoRequest)

KW_STRUCT(BuildInfoResponse, KW_FIELD(BuildInfoResponse, major), KW_FIELD(BuildInfoResponse, minor),
          KW_FIELD(BuildInfoResponse, patch), KW_FIELD(BuildInfoResponse, channel),
          KW_FIELD(BuildInfoResponse, git_short_hash), KW_FIELD_NAMED(BuildInfoResponse, signed_, "signed"))

KW_EMPTY_STRUCT(RollbackInfoRequest)

KW_STRUCT(RollbackInfoResponse, KW_FIELD(RollbackInfoResponse, floor),
          KW_FIELD(RollbackInfoResponse, image_security_version), KW_FIELD(RollbackInfoResponse, enforced),
          KW_FIELD(RollbackInfoResponse, motor_floor))

KW_EMPTY_STRUCT(WireInfoRequest)

KW_STRUCT(PrimaryWireInfoResponse, KW_FIELD(PrimaryWireInfoResponse, generation),
          KW_FIELD(PrimaryWireInfoResponse, schema), KW_FIELD(PrimaryWireInfoResponse, motor_schema_expected),
          KW_FIELD(PrimaryWireInfoResponse, motor_schema_reported), KW_FIELD(PrimaryWireInfoResponse, motor_status))

KW_STRUCT(KeymapSetRequest, KW_FIELD(KeymapSetRequest, layer), KW_FIELD(KeymapSetRequest, key),
          KW_FIELD(KeymapSetRequest, binding))

KW_STRUCT(KeymapSetResponse, KW_FIELD(KeymapSetResponse, ok))

KW_STRUCT(KeymapGetRequest, KW_FIELD(KeymapGetRequest, layer), KW_FIELD(KeymapGetRequest, key))

KW_STRUCT(KeymapGetResponse, KW_FIELD(KeymapGetResponse, binding))

KW_STRUCT(KeymapGetAllRequest, KW_FIELD(KeymapGetAllRequest, layer), KW_FIELD(KeymapGetAllRequest, start))

KW_STRUCT(KeymapGetAllResponse, KW_FIELD(KeymapGetAllResponse, ok), KW_FIELD(KeymapGetAllResponse, total),
          KW_FIELD(KeymapGetAllResponse, start), KW_FIELD(KeymapGetAllResponse, entries))

const TypeDesc& describe(const KeymapDocHashCommand*) {
  // Only Set carries the hash. A Get has nothing to describe, so the first payload label is v1 and
  // not v0.
  KW_ALT(v1, Set, KW_FIELD(KeymapDocHashCommand::Set, hash));
  static const VariantDesc variants[] = {
      KW_UNIT("Get"),
      KW_STRUCT_VARIANT("Set", v1),
  };
  static const TypeDesc d = detail::variant_enum_desc<KeymapDocHashCommand>("KeymapDocHashCommand", variants);
  return d;
}

// The command enum sits inside a struct member, so the two forms render as {"command": "Get"} and
// {"command": {"Set": {"hash": value}}}. In the run that follows, KeyboardMatrixResponse lists
// "Ok" before "Err"; read_keyboard_matrix_response casts a position in that list straight to the
// enum, so reversing the names would turn a success into an error.
KW_STRUCT(KeymapDocHashRequest, KW_FIELD(KeymapDocHashRequest, command))

KW_STRUCT(KeymapDocHashResponse, KW_FIELD(KeymapDocHashResponse, ok), KW_FIELD(KeymapDocHashResponse, hash))

KW_STRUCT(KeymapLayerSetRequest, KW_FIELD(KeymapLayerSetRequest, layer))

KW_STRUCT(KeymapLayerSetResponse, KW_FIELD(KeymapLayerSetResponse, ok))

KW_EMPTY_STRUCT(KeymapLayerGetRequest)

KW_STRUCT(KeymapLayerGetResponse, KW_FIELD(KeymapLayerGetResponse, layer))

KW_EMPTY_STRUCT(GetLimitsRequest)

KW_STRUCT(GetLimitsResponse, KW_FIELD(GetLimitsResponse, layer_count), KW_FIELD(GetLimitsResponse, macro_max_steps),
          KW_FIELD(GetLimitsResponse, keymap_overrides_per_layer), KW_FIELD(GetLimitsResponse, keymap_getall_page))

KW_STRUCT(OsProfileSetRequest, KW_FIELD(OsProfileSetRequest, transport_index), KW_FIELD(OsProfileSetRequest, os))

KW_STRUCT(OsProfileSetResponse, KW_FIELD(OsProfileSetResponse, ok))

KW_STRUCT(OsProfileGetRequest, KW_FIELD(OsProfileGetRequest, transport_index))

KW_STRUCT(OsProfileGetResponse, KW_FIELD(OsProfileGetResponse, os))

KW_PLAIN_ENUM(KeyboardMatrixRequest, "Enter", "Exit")

KW_PLAIN_ENUM(KeyboardMatrixResponse, "Ok", "Err")

KW_STRUCT(DeviceStateSubscribeRequest, KW_FIELD(DeviceStateSubscribeRequest, enable))

KW_STRUCT(DeviceStateSubscribeResponse, KW_FIELD(DeviceStateSubscribeResponse, ok))

KW_STRUCT(AuxButtonSubscribeRequest, KW_FIELD(AuxButtonSubscribeRequest, enable))

KW_STRUCT(AuxButtonSubscribeResponse, KW_FIELD(AuxButtonSubscribeResponse, ok))

KW_STRUCT(KeyMatrixSubscribeRequest, KW_FIELD(KeyMatrixSubscribeRequest, enable))

KW_STRUCT(KeyMatrixSubscribeResponse, KW_FIELD(KeyMatrixSubscribeResponse, ok))

KW_STRUCT(WordTelemetrySubscribeRequest, KW_FIELD(WordTelemetrySubscribeRequest, enable))

KW_STRUCT(WordTelemetrySubscribeResponse, KW_FIELD(WordTelemetrySubscribeResponse, ok))

KW_STRUCT(VendorSignalSubscribeRequest, KW_FIELD(VendorSignalSubscribeRequest, enable))

KW_STRUCT(VendorSignalSubscribeResponse, KW_FIELD(VendorSignalSubscribeResponse, ok))

KW_EMPTY_STRUCT(BatteryRequest)

const TypeDesc& describe(const BatteryResponse*) {
  // The charge and the voltage are available only in the Status variant. Error has no fields, so
  // it renders as a string with no reason attached.
  KW_ALT(v0, Status, KW_FIELD(BatteryResponse::Status, rsoc), KW_FIELD(BatteryResponse::Status, voltage_mv));
  static const VariantDesc variants[] = {
      KW_STRUCT_VARIANT("Status", v0),
      KW_UNIT("Error"),
  };
  static const TypeDesc d = detail::variant_enum_desc<BatteryResponse>("BatteryResponse", variants);
  return d;
}

// Positions run from Unknown at 0 to NotCharging at 4. A value of 5 would have no name, and render
// answers it with an error instead of picking a neighbour.
KW_PLAIN_ENUM(ChargeState, "Unknown", "OnBattery", "Charging", "Full", "NotCharging")

KW_EMPTY_STRUCT(BatteryStatusRequest)

KW_STRUCT(BatteryStatusResponse, KW_FIELD(BatteryStatusResponse, level), KW_FIELD(BatteryStatusResponse, charge))

KW_STRUCT(SetPowerStateRequest, KW_FIELD(SetPowerStateRequest, stage))

KW_STRUCT(SetPowerStateResponse, KW_FIELD(SetPowerStateResponse, accepted))

KW_STRUCT(PowerConfigWire, KW_FIELD(PowerConfigWire, dim_secs), KW_FIELD(PowerConfigWire, sleep_secs))

KW_STRUCT(PowerConfigRequest, KW_FIELD(PowerConfigRequest, set))

KW_STRUCT(PowerConfigResponse, KW_FIELD(PowerConfigResponse, config))

KW_PLAIN_ENUM(NrfPowerProfile, "Active", "Relaxed", "LowPower", "Disconnect")

KW_STRUCT(NrfPowerRequest, KW_FIELD(NrfPowerRequest, profile))

KW_STRUCT(NrfPowerResponse, KW_FIELD(NrfPowerResponse, accepted))

const TypeDesc& describe(const BleTelemetryState*) {
  // Idle holds position 0 without a payload, so the labels begin at v1.
  KW_ALT(v1, Advertising, KW_FIELD(BleTelemetryState::Advertising, fast));
  // The slots are part of the Connected variant only, so they are not present in the JSON while
  // the state is Idle or Advertising.
  KW_ALT(v2, Connected, KW_FIELD(BleTelemetryState::Connected, slots));
  static const VariantDesc variants[] = {
      KW_UNIT("Idle"),
      KW_STRUCT_VARIANT("Advertising", v1),
      KW_STRUCT_VARIANT("Connected", v2),
  };
  static const TypeDesc d = detail::variant_enum_desc<BleTelemetryState>("BleTelemetryState", variants);
  return d;
}

// The response below is one flat list, and render_fields takes the fields in the order written,
// from uptime_ms to p1_in. If any one of them cannot be rendered, the whole reply fails, not just
// that field.
KW_EMPTY_STRUCT(PowerTelemetryRequest)

KW_STRUCT(PowerTelemetryResponse, KW_FIELD(PowerTelemetryResponse, uptime_ms),
          KW_FIELD(PowerTelemetryResponse, idle_stage), KW_FIELD(PowerTelemetryResponse, nrf_power_profile),
          KW_FIELD(PowerTelemetryResponse, ble), KW_FIELD(PowerTelemetryResponse, usb_configured),
          KW_FIELD(PowerTelemetryResponse, hfclkstat), KW_FIELD(PowerTelemetryResponse, hfclkrun),
          KW_FIELD(PowerTelemetryResponse, usbd_enabled), KW_FIELD(PowerTelemetryResponse, uarte0_enabled),
          KW_FIELD(PowerTelemetryResponse, spim3_enabled), KW_FIELD(PowerTelemetryResponse, twim0_enabled),
          KW_FIELD(PowerTelemetryResponse, led_rail_on), KW_FIELD(PowerTelemetryResponse, motor_resets),
          KW_FIELD(PowerTelemetryResponse, p0_in), KW_FIELD(PowerTelemetryResponse, p1_in))

const TypeDesc& describe(const ChargerCommand*) {
  // Setting the limit is the only charger command with data, and the value has no field name:
  // {"SetCurrentLimit": value}. The remaining commands are plain strings.
  KW_NEWTYPE_ALT(v0, ChargerCommand::SetCurrentLimit);
  static const VariantDesc variants[] = {
      KW_NEWTYPE_VARIANT("SetCurrentLimit", v0),
      KW_UNIT("GetCurrentLimit"),
      KW_UNIT("GetCurrent"),
      KW_UNIT("Reset"),
  };
  static const TypeDesc d = detail::variant_enum_desc<ChargerCommand>("ChargerCommand", variants);
  return d;
}

// Wraps the enum in a member, so a reset renders as {"command": "Reset"} and not as the bare
// string.
KW_STRUCT(ChargerRequest, KW_FIELD(ChargerRequest, command))

const TypeDesc& describe(const ChargerResponse*) {
  // CurrentLimit and Current both wrap a single unnamed value, so the variant name is what
  // separates a limit from a reading.
  KW_NEWTYPE_ALT(v0, ChargerResponse::CurrentLimit);
  KW_NEWTYPE_ALT(v1, ChargerResponse::Current);
  // Error is at 2 and Ok at 3 in this table, the reverse of KeyboardMatrixResponse, where Ok comes
  // first. A numeric result therefore means something only together with its type.
  static const VariantDesc variants[] = {
      KW_NEWTYPE_VARIANT("CurrentLimit", v0),
      KW_NEWTYPE_VARIANT("Current", v1),
      KW_UNIT("Error"),
      KW_UNIT("Ok"),
  };
  static const TypeDesc d = detail::variant_enum_desc<ChargerResponse>("ChargerResponse", variants);
  return d;
}

const TypeDesc& describe(const UsbPdCommand*) {
  // The position of the chosen entry and the requested current are sent together; neither can be
  // given without the other being described in the same variant.
  KW_ALT(v1, SelectPdo, KW_FIELD(UsbPdCommand::SelectPdo, index), KW_FIELD(UsbPdCommand::SelectPdo, current_ma));
  // SelectPdo stands between two variants without data, so ListPdos is 0, SelectPdo is 1 and
  // GetStatus is 2.
  static const VariantDesc variants[] = {
      KW_UNIT("ListPdos"),
      KW_STRUCT_VARIANT("SelectPdo", v1),
      KW_UNIT("GetStatus"),
  };
  static const TypeDesc d = detail::variant_enum_desc<UsbPdCommand>("UsbPdCommand", variants);
  return d;
}

KW_STRUCT(UsbPdRequest, KW_FIELD(UsbPdRequest, command))

const TypeDesc& describe(const SourcePdo*) {
  // A fixed supply has a single voltage_mv, while the other two variants give a minimum and a
  // maximum. Code that reads a voltage has to look at the variant first, as there is no member
  // common to the three.
  KW_ALT(v0, Fixed, KW_FIELD(SourcePdo::Fixed, voltage_mv), KW_FIELD(SourcePdo::Fixed, max_current_ma));
  KW_ALT(v1, Variable, KW_FIELD(SourcePdo::Variable, min_voltage_mv), KW_FIELD(SourcePdo::Variable, max_voltage_mv),
         KW_FIELD(SourcePdo::Variable, max_current_ma));
  // The limit here is a power, max_power_mw, not the max_current_ma used by Fixed and Variable, so
  // the last member cannot be handled alike for the three variants.
  KW_ALT(v2, Battery, KW_FIELD(SourcePdo::Battery, min_voltage_mv), KW_FIELD(SourcePdo::Battery, max_voltage_mv),
         KW_FIELD(SourcePdo::Battery, max_power_mw));
  static const VariantDesc variants[] = {
      KW_STRUCT_VARIANT("Fixed", v0),
      KW_STRUCT_VARIANT("Variable", v1),
      KW_STRUCT_VARIANT("Battery", v2),
  };
  static const TypeDesc d = detail::variant_enum_desc<SourcePdo>("SourcePdo", variants);
  return d;
}

// The names map to 0 for Timeout, 1 for NotConnected, 2 for InvalidIndex and 3 for RequestFailed.
KW_PLAIN_ENUM(UsbPdError, "Timeout", "NotConnected", "InvalidIndex", "RequestFailed")

KW_STRUCT(PdContractStatus, KW_FIELD(PdContractStatus, contract_exists), KW_FIELD(PdContractStatus, connected),
          KW_FIELD(PdContractStatus, vbus_mv), KW_FIELD(PdContractStatus, pdo_voltage_mv),
          KW_FIELD(PdContractStatus, pdo_max_current_ma), KW_FIELD(PdContractStatus, operating_current_ma))

const TypeDesc& describe(const UsbPdResponse*) {
  // Label v1 is skipped because Selected, at position 1, only confirms and has no payload.
  KW_NEWTYPE_ALT(v0, UsbPdResponse::PdoList);
  // Unlike the Error of BatteryResponse and ChargerResponse, which is a bare string, this one
  // carries a value and renders as {"Error": value}.
  KW_NEWTYPE_ALT(v2, UsbPdResponse::Error);
  KW_NEWTYPE_ALT(v3, UsbPdResponse::Status);
  static const VariantDesc variants[] = {
      KW_NEWTYPE_VARIANT("PdoList", v0),
      KW_UNIT("Selected"),
      KW_NEWTYPE_VARIANT("Error", v2),
      KW_NEWTYPE_VARIANT("Status", v3),
  };
  static const TypeDesc d = detail::variant_enum_desc<UsbPdResponse>("UsbPdResponse", variants);
  return d;
}

// Committed is 0 and Abandoned is 1, so a zeroed value reads as Committed.
KW_PLAIN_ENUM(OobOutcome, "Committed", "Abandoned")

const TypeDesc& describe(const BleOobPairingRequest*) {
  // Status and Begin both name a host, and Begin adds replace. End names no host.
  KW_ALT(v0, Status, KW_FIELD(BleOobPairingRequest::Status, host));
  KW_ALT(v1, Begin, KW_FIELD(BleOobPairingRequest::Begin, host), KW_FIELD(BleOobPairingRequest::Begin, replace));
  // End refers to the pairing by session, a member that the Armed reply also has, so the caller
  // needs to keep it from that reply.
  KW_ALT(v2, End, KW_FIELD(BleOobPairingRequest::End, session), KW_FIELD(BleOobPairingRequest::End, outcome));
  static const VariantDesc variants[] = {
      KW_STRUCT_VARIANT("Status", v0),
      KW_STRUCT_VARIANT("Begin", v1),
      KW_STRUCT_VARIANT("End", v2),
  };
  static const TypeDesc d = detail::variant_enum_desc<BleOobPairingRequest>("BleOobPairingRequest", variants);
  return d;
}

// Groups the address, confirm and random members under one descriptor, so a message can carry them
// as a single field.
KW_STRUCT(LescOob, KW_FIELD(LescOob, address), KW_FIELD(LescOob, confirm), KW_FIELD(LescOob, random))

const TypeDesc& describe(const BleOobPairingResponse*) {
  // Shares its name with the request's Status but not its members. A JSON reader has to know
  // whether it is looking at a request or a response before it interprets {"Status": …}.
  KW_ALT(v0, Status, KW_FIELD(BleOobPairingResponse::Status, address),
         KW_FIELD(BleOobPairingResponse::Status, bonded_slot), KW_FIELD(BleOobPairingResponse::Status, can_arm));
  // The session, slot, window and out-of-band data appear together in this variant only; the
  // replies that refuse to arm do not include them.
  KW_ALT(v1, Armed, KW_FIELD(BleOobPairingResponse::Armed, session), KW_FIELD(BleOobPairingResponse::Armed, slot),
         KW_FIELD(BleOobPairingResponse::Armed, window_secs), KW_FIELD(BleOobPairingResponse::Armed, oob));
  KW_ALT(v2, AlreadyBonded, KW_FIELD(BleOobPairingResponse::AlreadyBonded, slot));
  // Three variants without data, NoFreeSlot, Busy and Unavailable, take positions 3 to 5, so the
  // next payload is labelled v6.
  KW_ALT(v6, Ended, KW_FIELD(BleOobPairingResponse::Ended, bonded));
  // Eight entries, from Status at 0 to UnknownSession at 7. Dropping one of the payload-free names
  // would shift Ended from 6 to 5 and make its index select the wrong payload description.
  static const VariantDesc variants[] = {
      KW_STRUCT_VARIANT("Status", v0),
      KW_STRUCT_VARIANT("Armed", v1),
      KW_STRUCT_VARIANT("AlreadyBonded", v2),
      KW_UNIT("NoFreeSlot"),
      KW_UNIT("Busy"),
      KW_UNIT("Unavailable"),
      KW_STRUCT_VARIANT("Ended", v6),
      KW_UNIT("UnknownSession"),
  };
  static const TypeDesc d = detail::variant_enum_desc<BleOobPairingResponse>("BleOobPairingResponse", variants);
  return d;
}

// The bond and pairing requests below spell the slot as slot_index, whereas the out-of-band
// messages above use slot and bonded_slot. These spellings are the JSON keys, so they are not
// interchangeable.
KW_STRUCT(BleClearBondRequest, KW_FIELD(BleClearBondRequest, slot_index))

KW_STRUCT(BleClearBondResponse, KW_FIELD(BleClearBondResponse, ok))

KW_EMPTY_STRUCT(BleRssiRequest)

KW_STRUCT(BleRssiResponse, KW_FIELD(BleRssiResponse, rssi_dbm))

KW_STRUCT(BleSlotBondStatus, KW_FIELD(BleSlotBondStatus, bonded), KW_FIELD(BleSlotBondStatus, connected),
          KW_FIELD(BleSlotBondStatus, peer_addr), KW_FIELD(BleSlotBondStatus, likely_forgotten))

KW_EMPTY_STRUCT(BleBondStatusRequest)

KW_STRUCT(BleBondStatusResponse, KW_FIELD(BleBondStatusResponse, slots))

KW_STRUCT(BleEnterPairingRequest, KW_FIELD(BleEnterPairingRequest, slot_index))

KW_STRUCT(BleEnterPairingResponse, KW_FIELD(BleEnterPairingResponse, ok))

KW_STRUCT(BleSlotRadioStatus, KW_FIELD(BleSlotRadioStatus, connected), KW_FIELD(BleSlotRadioStatus, rssi_dbm))

KW_EMPTY_STRUCT(BleRadioStatusRequest)

KW_STRUCT(BleRadioStatusResponse, KW_FIELD(BleRadioStatusResponse, slots),
          KW_FIELD(BleRadioStatusResponse, advertising), KW_FIELD(BleRadioStatusResponse, tx_power_dbm),
          KW_FIELD(BleRadioStatusResponse, address), KW_FIELD(BleRadioStatusResponse, address_type))

const TypeDesc& describe(const LedCommand*) {
  // LEDs are addressed by row and col here, not by the single index that the motor namespace uses
  // for its own LedCommand.
  KW_ALT(v0, SetLedColor, KW_FIELD(LedCommand::SetLedColor, row), KW_FIELD(LedCommand::SetLedColor, col),
         KW_FIELD(LedCommand::SetLedColor, color));
  // Takes one color for the whole set, whereas the motor variant of the same name has a member
  // called colors.
  KW_ALT(v1, SetAllLedColors, KW_FIELD(LedCommand::SetAllLedColors, color));
  static const VariantDesc variants[] = {
      KW_STRUCT_VARIANT("SetLedColor", v0),
      KW_STRUCT_VARIANT("SetAllLedColors", v1),
  };
  static const TypeDesc d = detail::variant_enum_desc<LedCommand>("LedCommand", variants);
  return d;
}

KW_STRUCT(LedRequest, KW_FIELD(LedRequest, command))

KW_STRUCT(LedResponse, KW_FIELD(LedResponse, success))

KW_PLAIN_ENUM(PomodoroPhase, "Work", "Break")

const TypeDesc& describe(const TimerMode*) {
  // Pomodoro wraps a value, while CountUp and CountDown do not. A mode therefore appears in JSON
  // either as {"Pomodoro": value} or as a plain string such as "CountUp".
  KW_NEWTYPE_ALT(v0, TimerMode::Pomodoro);
  static const VariantDesc variants[] = {
      KW_NEWTYPE_VARIANT("Pomodoro", v0),
      KW_UNIT("CountUp"),
      KW_UNIT("CountDown"),
  };
  static const TypeDesc d = detail::variant_enum_desc<TimerMode>("TimerMode", variants);
  return d;
}

// The three minute settings are listed beside the mode, not inside it, so they are rendered
// whichever mode is chosen.
KW_STRUCT(TimerConfig, KW_FIELD(TimerConfig, mode), KW_FIELD(TimerConfig, work_minutes),
          KW_FIELD(TimerConfig, break_minutes), KW_FIELD(TimerConfig, countdown_minutes))

const TypeDesc& describe(const TimerPrimaryCommand*) {
  // Labelled v4 because the four variants Start, Stop, Toggle and Reset come before it.
  KW_NEWTYPE_ALT(v4, TimerPrimaryCommand::Configure);
  // Seven variants without data separate this from Configure, so its position is 12.
  KW_NEWTYPE_ALT(v12, TimerPrimaryCommand::AdjustValue);
  // timer_primary_command_index searches this table by name, so "Start" gives 0, "Configure" 4 and
  // "Rehome" 13. A new command added at the end leaves those numbers alone; one added in the
  // middle changes each number after it.
  static const VariantDesc variants[] = {
      KW_UNIT("Start"),
      KW_UNIT("Stop"),
      KW_UNIT("Toggle"),
      KW_UNIT("Reset"),
      KW_NEWTYPE_VARIANT("Configure", v4),
      KW_UNIT("GetState"),
      KW_UNIT("EnterConfigMode"),
      KW_UNIT("ExitConfigMode"),
      KW_UNIT("NextTimerMode"),
      KW_UNIT("PrevTimerMode"),
      KW_UNIT("NextTimerPhase"),
      KW_UNIT("PrevTimerPhase"),
      KW_NEWTYPE_VARIANT("AdjustValue", v12),
      KW_UNIT("Rehome"),
  };
  static const TypeDesc d = detail::variant_enum_desc<TimerPrimaryCommand>("TimerPrimaryCommand", variants);
  return d;
}

// The command is nested under a member name, so a start request renders as {"command": "Start"}.
KW_STRUCT(TimerPrimaryRequest, KW_FIELD(TimerPrimaryRequest, command))

KW_STRUCT(TimerState, KW_FIELD(TimerState, mode), KW_FIELD(TimerState, running), KW_FIELD(TimerState, total_seconds),
          KW_FIELD(TimerState, work_minutes), KW_FIELD(TimerState, break_minutes),
          KW_FIELD(TimerState, countdown_minutes), KW_FIELD(TimerState, in_config))

KW_STRUCT(TimerPrimaryResponse, KW_FIELD(TimerPrimaryResponse, state))

KW_EMPTY_STRUCT(TallyglassGetRequest)

KW_STRUCT(TallyglassGetResponse, KW_FIELD(TallyglassGetResponse, enabled), KW_FIELD(TallyglassGetResponse, word_count))

const TypeDesc& describe(const TallyglassSetCommand*) {
  // SetEnabled handles both switching on and switching off through its enabled field. ResetCount,
  // at position 0, has no payload.
  KW_ALT(v1, SetEnabled, KW_FIELD(TallyglassSetCommand::SetEnabled, enabled));
  static const VariantDesc variants[] = {
      KW_UNIT("ResetCount"),
      KW_STRUCT_VARIANT("SetEnabled", v1),
  };
  static const TypeDesc d = detail::variant_enum_desc<TallyglassSetCommand>("TallyglassSetCommand", variants);
  return d;
}

// The response below repeats the enabled and word_count members of TallyglassGetResponse, so one
// reader can handle the JSON of both.
KW_STRUCT(TallyglassSetRequest, KW_FIELD(TallyglassSetRequest, command))

KW_STRUCT(TallyglassSetResponse, KW_FIELD(TallyglassSetResponse, enabled), KW_FIELD(TallyglassSetResponse, word_count))

KW_PLAIN_ENUM(DrumState, "PomodoroWork", "PomodoroBreak", "CountDown", "CountUp", "Tallyglass")

const TypeDesc& describe(const DrumColorsCommand*) {
  // Set changes one state's color at a time, as it has a single state and a single color. Get, at
  // position 0, names no state.
  KW_ALT(v1, Set, KW_FIELD(DrumColorsCommand::Set, state), KW_FIELD(DrumColorsCommand::Set, color));
  static const VariantDesc variants[] = {
      KW_UNIT("Get"),
      KW_STRUCT_VARIANT("Set", v1),
  };
  static const TypeDesc d = detail::variant_enum_desc<DrumColorsCommand>("DrumColorsCommand", variants);
  return d;
}

// The response below has one named color for each of the five DrumState names and in the same
// order, but nothing ties them together in code. Adding a state to that enum would not by itself
// make its color appear in the reply.
KW_STRUCT(DrumColorsRequest, KW_FIELD(DrumColorsRequest, command))

KW_STRUCT(DrumColorsResponse, KW_FIELD(DrumColorsResponse, pomodoro_work), KW_FIELD(DrumColorsResponse, pomodoro_break),
          KW_FIELD(DrumColorsResponse, countdown), KW_FIELD(DrumColorsResponse, countup),
          KW_FIELD(DrumColorsResponse, tallyglass))

}  // namespace korrin::wire
