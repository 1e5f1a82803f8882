// Every endpoint's traced registry against the table of named containers the endpoint carries:
// names, kinds, fields and their formats in order, variants at their indices. One row per
// endpoint of both wires; a container is written in a compact notation:
//
//   struct      Name{field:format,...}        (Name{} without fields)
//   unit struct Name;
//   newtype     Name(format)
//   enum        Name<0 Unit|1 Newtype(format)|2 Struct{field:format}>
//
// and a format as u8 ... u64, i8 ... i64, bool, str, bytes, opt<f>, seq<f>, [f;N], (f,g) or the
// name of a container.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scrivanta/korrin_driver/command_builder/endpoint_tracer.hpp"
#include "scrivanta/korrin_wire/endpoint_types.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"

namespace scrivanta::korrin_driver::command_builder {
namespace {

namespace kw = korrin::wire;
using F = TracedFormat::Kind;

// Renders one traced format as text by recursion: a wrapper puts its own brackets around the text
// of its items. For opt<[u8;32]> the Option case asks for its item, the Array case asks for its
// element, Unsigned with 8 bits gives u8, and the text grows back to [u8;32] and then
// opt<[u8;32]>. The result is compared with the table letter for letter, so a changed bracket or
// an added space here breaks the rows that use it.
std::string format_text(const TracedFormat& f) {
  // There is no default case, so a compiler that warns about unhandled enum values can point out a
  // kind newly added to TracedFormat. A value without a case ends at the question mark after the
  // switch.
  switch (f.kind) {
    // No row contains a question mark, so a format still left as a placeholder after tracing shows
    // up as a mismatch at the very field that holds it.
    case F::Placeholder: return "?";
    // Only the name is printed; the container behind it is not opened here. It is spelled out by
    // container_text from its own registry entry, which keeps nested types short and means that a
    // type naming itself cannot make this function recurse without end.
    case F::Reference: return f.name;
    case F::Unit: return "()";
    case F::Bool: return "bool";
    // Sign and width are both part of the text, so turning tx_power_dbm from i8 into u8 or i16
    // fails its row.
    case F::Signed: return "i" + std::to_string(f.bits);
    case F::Unsigned: return "u" + std::to_string(f.bits);
    case F::Float: return "f" + std::to_string(f.bits);
    case F::Char: return "char";
    case F::Str: return "str";
    case F::Bytes: return "bytes";
    // The item is read with at(), so a wrapper that lacks its item throws std::out_of_range, which
    // GoogleTest reports as a failed test, instead of reading outside the vector.
    case F::Option: return "opt<" + format_text(f.items.at(0)) + ">";
    case F::Seq: return "seq<" + format_text(f.items.at(0)) + ">";
    // The first item is the key and the second the value. No row uses a map, a float, a char or a
    // bare unit, so one of these appearing in a traced type fails the comparison and is readable
    // in the message.
    case F::Map: return "map<" + format_text(f.items.at(0)) + "," + format_text(f.items.at(1)) + ">";
    // Unlike a sequence or an array, a tuple has a format for each position, so all items are
    // printed in order. The entries of KeymapGetAll give (KeyId,Binding), which the Seq case wraps
    // as seq<(KeyId,Binding)>.
    case F::Tuple: {
      std::string out = "(";
      for (std::size_t i = 0; i < f.items.size(); ++i) out += (i ? "," : "") + format_text(f.items[i]);
      return out + ")";
    }
    // The elements share one format, held once in items, and the length comes from size. Since the
    // length is printed, growing the RSSI list from three slots to four changes [opt<i8>;3] and
    // fails the row.
    case F::Array: return "[" + format_text(f.items.at(0)) + ";" + std::to_string(f.size) + "]";
  }
  return "?";
}

// Renders the braces shared by structs and by enum variants with fields. Names and order both
// count: swapping two fields of the same type changes the text, although their formats stay the
// same. An empty list gives {}, as in ResetRequest{}.
std::string fields_text(const std::vector<TracedField>& fields) {
  std::string out = "{";
  // The comma goes before each field but the first, so no trailing comma has to be removed and an
  // empty list needs no special case.
  for (std::size_t i = 0; i < fields.size(); ++i)
    out += (i ? "," : "") + fields[i].name + ":" + format_text(fields[i].format);
  return out + "}";
}

// Renders one registry entry. The name is passed in because it is the registry's key, while the
// formats inside go through format_text, where references to other containers stay plain names.
std::string container_text(const std::string& name, const TracedContainer& c) {
  switch (c.kind) {
    // A unit struct must stay distinct from a struct without fields: MotorLogResponse; against
    // ResetResponse{}. The difference reaches users, since the explorer renders the first as null
    // and the second as an empty object.
    case TracedContainer::Kind::UnitStruct: return name + ";";
    case TracedContainer::Kind::Newtype: return name + "(" + format_text(c.items.at(0)) + ")";
    // With a single item this gives the same text as a newtype, so the table alone cannot tell
    // those two kinds apart.
    case TracedContainer::Kind::TupleStruct: {
      std::string out = name + "(";
      for (std::size_t i = 0; i < c.items.size(); ++i) out += (i ? "," : "") + format_text(c.items[i]);
      return out + ")";
    }
    case TracedContainer::Kind::Struct: return name + fields_text(c.fields);
    // Variants are joined by bars, each with its index in front, as in BatteryResponse<0
    // Status{rsoc:u16,voltage_mv:u16}|1 Error>. The index is what an encoded value carries, so
    // renumbering variants is a wire change and has to show in the text.
    case TracedContainer::Kind::Enum: {
      std::string out = name + "<";
      // A flag, not a test for index 0, decides on the bar, because the first traced variant need
      // not have index 0.
      bool first = true;
      for (const auto& [index, v] : c.variants) {
        // The index is the map's key and is not counted in the loop. If the tracer missed variant
        // 1 of three, the text would jump from 0 to 2 and show the gap, where a counter would hide
        // it.
        out += (first ? "" : "|") + std::to_string(index) + " " + v.name;
        first = false;
        switch (v.variant.kind) {
          // The variant's name and index are known but its content is not. As with formats, the
          // question mark matches no row.
          case TracedVariant::Kind::Placeholder: out += "?"; break;
          // A variant without data adds nothing after its name, so it reads as in 1 Done.
          case TracedVariant::Kind::Unit: break;
          case TracedVariant::Kind::Newtype: out += "(" + format_text(v.variant.items.at(0)) + ")"; break;
          // Fixed text that leaves out the items. No row contains it, so a variant with several
          // unnamed items fails its comparison; to list one in the table, its formats would have
          // to be printed here first.
          case TracedVariant::Kind::Tuple: out += "(tuple)"; break;
          // Fields sit inline in the variant, as in 0 Chunk{offset:u32,data:bytes}. A variant that
          // wraps a named struct is a newtype instead and shows only that name, as in 4
          // Configure(TimerConfig).
          case TracedVariant::Kind::Struct: out += fields_text(v.variant.fields); break;
        }
      }
      return out + ">";
    }
  }
  return "?";
}

// One endpoint's expected containers. The rows have to stand in the order in which the test walks
// the endpoints: the primary ones by enum value, then the motor ones. A new endpoint's row
// therefore goes at its enum position, not at the end.
struct Row {
  const char* wire;  // "primary" or "motor"
  const char* endpoint;
  // Sorted by the bare name, not by the rendered text. LeAddress therefore stands before
  // LeAddressKind, although the brace that follows it in the text would sort after the letter K. A
  // type used by both request and response is listed once, as SerialNumberString is.
  std::vector<std::string> containers;  // in name order, as the registry holds them
};

// 54 primary rows and 16 motor rows. It is written as a number of its own, not derived from the
// table, so that losing a row together with its endpoint is noticed. Adding or removing an
// endpoint means changing it along with the table.
constexpr std::size_t kListedEndpoints = 70;

// Traces an endpoint's request and response into one registry and renders each entry in registry
// order. Both pointers in types are dereferenced, so the caller has to skip endpoints without a
// layout first.
std::vector<std::string> traced(const kw::EndpointTypes& types, std::string_view endpoint) {
  // The tracer needs these two slots as arguments, but only the registry is used here: the
  // top-level types are named containers and so appear in it anyway.
  FormatSlot request, response;
  auto registry = trace_endpoint_formats(endpoint, *types.request, *types.response, request, response);
  // A tracing failure becomes a one-element list. It cannot equal any row, so the caller needs no
  // error branch and the failed comparison prints the reason.
  if (!registry) return {"error: " + registry.error().detail()};
  std::vector<std::string> out;
  for (const auto& [name, container] : *registry) out.push_back(container_text(name, container));
  return out;
}

// The containers each endpoint carries, for its request and its response together.
const Row kRows[] = {
    {"primary",
     "Echo",
     {
         "EchoRequest{message:str}",
         "EchoResponse{message:str}",
     }},
    {"primary",
     "Dfu",
     {
         "DfuRequest<0 Chunk{offset:u32,data:bytes}|1 Done>",
         "DfuResponse{success:bool}",
     }},
    {"primary",
     "Version",
     {
         "VersionRequest{}",
         "VersionResponse{major:u32,minor:u32,patch:u32}",
     }},
    {"primary",
     "Reset",
     {
         "ResetRequest{}",
         "ResetResponse{}",
     }},
    {"primary",
     "Battery",
     {
         "BatteryRequest{}",
         "BatteryResponse<0 Status{rsoc:u16,voltage_mv:u16}|1 Error>",
     }},
    {"primary",
     "DeviceStateSubscribe",
     {
         "DeviceStateSubscribeRequest{enable:bool}",
         "DeviceStateSubscribeResponse{ok:bool}",
     }},
    {"primary",
     "SerialNumber",
     {
         "SerialNumberRequest<0 Set{serial:SerialNumberString}|1 Get>",
         "SerialNumberResponse<0 SetOk|1 SetError|2 Serial(SerialNumberString)|3 NotSet>",
         "SerialNumberString(str)",
     }},
    {"primary",
     "FactoryReset",
     {
         "FactoryResetRequest{}",
         "FactoryResetResponse{success:bool}",
     }},
    {"primary",
     "Diag",
     {
         "DiagRequest{}",
         "DiagResponse{reset_reason:u32,uptime_seconds:u32,frames_dropped:u32,battery_rsoc:opt<u16>,battery_voltage_mv:"
         "opt<u16>,motor_consecutive_misses:u32,motor_resets:u32,motor_last_pong_seconds:u32,fault_source:u32,fault_"
         "cfsr:u32,fault_mmfar:u32,fault_hfsr:u32,fault_pc:u32,estop_count:u32,bounce_edges_suppressed:u32,timer_"
         "commands_dropped:u32,boot_state:u8,escape_press_halts:u32,estop_last_reason:u8,estop_health_answers:u8}",
     }},
    {"primary",
     "HostHello",
     {
         "HostHelloRequest{os:OsKind,capabilities:u32}",
         "HostHelloResponse{firmware_capabilities:u64,family:u8,class:u8}",
         "OsKind<0 Unset|1 Macos|2 Windows|3 Linux|4 Ios|5 Android>",
     }},
    {"primary",
     "HostHeartbeat",
     {
         "HostHeartbeatRequest{}",
         "HostHeartbeatResponse{}",
     }},
    {"primary",
     "CapabilityNames",
     {
         "CapabilityNamesRequest{offset:u16}",
         "CapabilityNamesResponse{total:u16,names:str}",
     }},
    {"primary",
     "KeymapSet",
     {
         "Binding<0 None|1 Keycode{modifiers:u8,key:u8}|2 WriterAction{id:u16,fallback_modifiers:u8,fallback_key:u8}|3 "
         "Macro{len:u8,steps:[MacroStep;4]}|4 LayerMod{layer:u8,mode:LayerMode}|5 Consumer{usage_id:u16}|6 Disabled>",
         "JoystickDirection<0 Up|1 Down|2 Left|3 Right>",
         "KeyId<0 Matrix{row:u8,col:u8}|1 JoystickDirection(JoystickDirection)|2 JoystickClick|3 JoystickRotateCw|4 "
         "JoystickRotateCcw|5 TimerToggle|6 TimerReset|7 TallyglassToggle>",
         "KeymapSetRequest{layer:u8,key:KeyId,binding:Binding}",
         "KeymapSetResponse{ok:bool}",
         "LayerMode<0 Momentary|1 Toggle|2 OneShot>",
         "MacroStep{modifiers:u8,key:u8,delay_ms:u16}",
     }},
    {"primary",
     "KeymapGet",
     {
         "Binding<0 None|1 Keycode{modifiers:u8,key:u8}|2 WriterAction{id:u16,fallback_modifiers:u8,fallback_key:u8}|3 "
         "Macro{len:u8,steps:[MacroStep;4]}|4 LayerMod{layer:u8,mode:LayerMode}|5 Consumer{usage_id:u16}|6 Disabled>",
         "JoystickDirection<0 Up|1 Down|2 Left|3 Right>",
         "KeyId<0 Matrix{row:u8,col:u8}|1 JoystickDirection(JoystickDirection)|2 JoystickClick|3 JoystickRotateCw|4 "
         "JoystickRotateCcw|5 TimerToggle|6 TimerReset|7 TallyglassToggle>",
         "KeymapGetRequest{layer:u8,key:KeyId}",
         "KeymapGetResponse{binding:Binding}",
         "LayerMode<0 Momentary|1 Toggle|2 OneShot>",
         "MacroStep{modifiers:u8,key:u8,delay_ms:u16}",
     }},
    {"primary",
     "KeymapGetAll",
     {
         "Binding<0 None|1 Keycode{modifiers:u8,key:u8}|2 WriterAction{id:u16,fallback_modifiers:u8,fallback_key:u8}|3 "
         "Macro{len:u8,steps:[MacroStep;4]}|4 LayerMod{layer:u8,mode:LayerMode}|5 Consumer{usage_id:u16}|6 Disabled>",
         "JoystickDirection<0 Up|1 Down|2 Left|3 Right>",
         "KeyId<0 Matrix{row:u8,col:u8}|1 JoystickDirection(JoystickDirection)|2 JoystickClick|3 JoystickRotateCw|4 "
         "JoystickRotateCcw|5 TimerToggle|6 TimerReset|7 TallyglassToggle>",
         "KeymapGetAllRequest{layer:u8,start:u8}",
         "KeymapGetAllResponse{ok:bool,total:u8,start:u8,entries:seq<(KeyId,Binding)>}",
         "LayerMode<0 Momentary|1 Toggle|2 OneShot>",
         "MacroStep{modifiers:u8,key:u8,delay_ms:u16}",
     }},
    {"primary",
     "KeymapDocHash",
     {
         "KeymapDocHashCommand<0 Get|1 Set{hash:[u8;32]}>",
         "KeymapDocHashRequest{command:KeymapDocHashCommand}",
         "KeymapDocHashResponse{ok:bool,hash:opt<[u8;32]>}",
     }},
    {"primary",
     "KeymapLayerSet",
     {
         "KeymapLayerSetRequest{layer:u8}",
         "KeymapLayerSetResponse{ok:bool}",
     }},
    {"primary",
     "KeymapLayerGet",
     {
         "KeymapLayerGetRequest{}",
         "KeymapLayerGetResponse{layer:u8}",
     }},
    {"primary",
     "GetLimits",
     {
         "GetLimitsRequest{}",
         "GetLimitsResponse{layer_count:u8,macro_max_steps:u8,keymap_overrides_per_layer:u8,keymap_getall_page:u8}",
     }},
    {"primary",
     "OsProfileSet",
     {
         "OsKind<0 Unset|1 Macos|2 Windows|3 Linux|4 Ios|5 Android>",
         "OsProfileSetRequest{transport_index:u8,os:OsKind}",
         "OsProfileSetResponse{ok:bool}",
     }},
    {"primary",
     "OsProfileGet",
     {
         "OsKind<0 Unset|1 Macos|2 Windows|3 Linux|4 Ios|5 Android>",
         "OsProfileGetRequest{transport_index:u8}",
         "OsProfileGetResponse{os:OsKind}",
     }},
    {"primary",
     "KeyboardMatrix",
     {
         "KeyboardMatrixRequest<0 Enter|1 Exit>",
         "KeyboardMatrixResponse<0 Ok|1 Err>",
     }},
    {"primary",
     "Led",
     {
         "HSV{h:u16,s:u8,v:u8}",
         "LedCommand<0 SetLedColor{row:u8,col:u8,color:HSV}|1 SetAllLedColors{color:HSV}>",
         "LedRequest{command:LedCommand}",
         "LedResponse{success:bool}",
     }},
    {"primary",
     "AuxButtonSubscribe",
     {
         "AuxButtonSubscribeRequest{enable:bool}",
         "AuxButtonSubscribeResponse{ok:bool}",
     }},
    {"primary",
     "KeyMatrixSubscribe",
     {
         "KeyMatrixSubscribeRequest{enable:bool}",
         "KeyMatrixSubscribeResponse{ok:bool}",
     }},
    {"primary",
     "HostKindSet",
     {
         "HostKind<0 Computer|1 Scrivanta>",
         "HostKindSetRequest{kind:HostKind}",
         "HostKindSetResponse{ok:bool}",
     }},
    {"primary",
     "BatteryStatus",
     {
         "BatteryStatusRequest{}",
         "BatteryStatusResponse{level:opt<u8>,charge:ChargeState}",
         "ChargeState<0 Unknown|1 OnBattery|2 Charging|3 Full|4 NotCharging>",
     }},
    {"primary",
     "BleOobPairing",
     {
         "BleOobPairingRequest<0 Status{host:LeAddress}|1 Begin{host:LeAddress,replace:bool}|2 "
         "End{session:u32,outcome:OobOutcome}>",
         "BleOobPairingResponse<0 Status{address:LeAddress,bonded_slot:opt<u8>,can_arm:bool}|1 "
         "Armed{session:u32,slot:u8,window_secs:u16,oob:LescOob}|2 AlreadyBonded{slot:u8}|3 NoFreeSlot|4 Busy|5 "
         "Unavailable|6 Ended{bonded:bool}|7 UnknownSession>",
         "LeAddress{addr:[u8;6],kind:LeAddressKind}",
         "LeAddressKind<0 Public|1 RandomStatic>",
         "LescOob{address:LeAddress,confirm:[u8;16],random:[u8;16]}",
         "OobOutcome<0 Committed|1 Abandoned>",
     }},
    {"primary",
     "LinkSlot",
     {
         "LinkSlotRequest{}",
         "LinkSlotResponse{slot:opt<u8>}",
     }},
    {"primary",
     "Timer",
     {
         "PomodoroPhase<0 Work|1 Break>",
         "TimerConfig{mode:TimerMode,work_minutes:u16,break_minutes:u16,countdown_minutes:u16}",
         "TimerMode<0 Pomodoro(PomodoroPhase)|1 CountUp|2 CountDown>",
         "TimerPrimaryCommand<0 Start|1 Stop|2 Toggle|3 Reset|4 Configure(TimerConfig)|5 GetState|6 EnterConfigMode|7 "
         "ExitConfigMode|8 NextTimerMode|9 PrevTimerMode|10 NextTimerPhase|11 PrevTimerPhase|12 AdjustValue(i8)|13 "
         "Rehome>",
         "TimerPrimaryRequest{command:TimerPrimaryCommand}",
         "TimerPrimaryResponse{state:TimerState}",
         "TimerState{mode:TimerMode,running:bool,total_seconds:u32,work_minutes:u16,break_minutes:u16,countdown_"
         "minutes:u16,in_config:bool}",
     }},
    {"primary",
     "StorageStats",
     {
         "StorageStatsRequest{}",
         "StorageStatsResponse{device_storage_erases:u32,bootloader_state_erases:u32,uptime_seconds:u32}",
     }},
    {"primary",
     "WordTelemetrySubscribe",
     {
         "WordTelemetrySubscribeRequest{enable:bool}",
         "WordTelemetrySubscribeResponse{ok:bool}",
     }},
    {"primary",
     "ShippingMode",
     {
         "ShippingModeRequest{}",
         "ShippingModeResponse{success:bool}",
     }},
    {"primary",
     "SetPowerState",
     {
         "SetPowerStateRequest{stage:u8}",
         "SetPowerStateResponse{accepted:bool}",
     }},
    {"primary",
     "PowerConfig",
     {
         "PowerConfigRequest{set:opt<PowerConfigWire>}",
         "PowerConfigResponse{config:PowerConfigWire}",
         "PowerConfigWire{dim_secs:u16,sleep_secs:u16}",
     }},
    {"primary",
     "TallyglassGet",
     {
         "TallyglassGetRequest{}",
         "TallyglassGetResponse{enabled:bool,word_count:u32}",
     }},
    {"primary",
     "TallyglassSet",
     {
         "TallyglassSetCommand<0 ResetCount|1 SetEnabled{enabled:bool}>",
         "TallyglassSetRequest{command:TallyglassSetCommand}",
         "TallyglassSetResponse{enabled:bool,word_count:u32}",
     }},
    {"primary",
     "VendorSignalSubscribe",
     {
         "VendorSignalSubscribeRequest{enable:bool}",
         "VendorSignalSubscribeResponse{ok:bool}",
     }},
    {"primary",
     "ActivateTransport",
     {
         "ActivateTransportRequest{transport_index:u8}",
         "ActivateTransportResponse{ok:bool}",
     }},
    {"primary",
     "BleClearBond",
     {
         "BleClearBondRequest{slot_index:u8}",
         "BleClearBondResponse{ok:bool}",
     }},
    {"primary",
     "BleRssi",
     {
         "BleRssiRequest{}",
         "BleRssiResponse{rssi_dbm:[opt<i8>;3]}",
     }},
    {"primary",
     "NrfPower",
     {
         "NrfPowerProfile<0 Active|1 Relaxed|2 LowPower|3 Disconnect>",
         "NrfPowerRequest{profile:NrfPowerProfile}",
         "NrfPowerResponse{accepted:bool}",
     }},
    {"primary",
     "PowerTelemetry",
     {
         "BleTelemetryState<0 Idle|1 Advertising{fast:bool}|2 Connected{slots:u8}>",
         "PowerTelemetryRequest{}",
         "PowerTelemetryResponse{uptime_ms:u64,idle_stage:u8,nrf_power_profile:u8,ble:BleTelemetryState,usb_configured:"
         "bool,hfclkstat:u32,hfclkrun:u32,usbd_enabled:bool,uarte0_enabled:bool,spim3_enabled:bool,twim0_enabled:bool,"
         "led_rail_on:bool,motor_resets:u32,p0_in:u32,p1_in:u32}",
     }},
    {"primary",
     "DrumColors",
     {
         "DrumColorsCommand<0 Get|1 Set{state:DrumState,color:HSV}>",
         "DrumColorsRequest{command:DrumColorsCommand}",
         "DrumColorsResponse{pomodoro_work:HSV,pomodoro_break:HSV,countdown:HSV,countup:HSV,tallyglass:HSV}",
         "DrumState<0 PomodoroWork|1 PomodoroBreak|2 CountDown|3 CountUp|4 Tallyglass>",
         "HSV{h:u16,s:u8,v:u8}",
     }},
    {"primary",
     "BleBondStatus",
     {
         "BleBondStatusRequest{}",
         "BleBondStatusResponse{slots:[BleSlotBondStatus;3]}",
         "BleSlotBondStatus{bonded:bool,connected:bool,peer_addr:[u8;6],likely_forgotten:bool}",
     }},
    {"primary",
     "BleEnterPairing",
     {
         "BleEnterPairingRequest{slot_index:u8}",
         "BleEnterPairingResponse{ok:bool}",
     }},
    {"primary",
     "TransportInfo",
     {
         "TransportInfoRequest{}",
         "TransportInfoResponse{transport_index:u8}",
     }},
    {"primary",
     "Charger",
     {
         "ChargerCommand<0 SetCurrentLimit(u16)|1 GetCurrentLimit|2 GetCurrent|3 Reset>",
         "ChargerRequest{command:ChargerCommand}",
         "ChargerResponse<0 CurrentLimit(u16)|1 Current(i16)|2 Error|3 Ok>",
     }},
    {"primary",
     "UsbPd",
     {
         "PdContractStatus{contract_exists:bool,connected:bool,vbus_mv:u32,pdo_voltage_mv:u32,pdo_max_current_ma:u32,"
         "operating_current_ma:u32}",
         "SourcePdo<0 Fixed{voltage_mv:u32,max_current_ma:u32}|1 "
         "Variable{min_voltage_mv:u32,max_voltage_mv:u32,max_current_ma:u32}|2 "
         "Battery{min_voltage_mv:u32,max_voltage_mv:u32,max_power_mw:u32}>",
         "UsbPdCommand<0 ListPdos|1 SelectPdo{index:u8,current_ma:opt<u16>}|2 GetStatus>",
         "UsbPdError<0 Timeout|1 NotConnected|2 InvalidIndex|3 RequestFailed>",
         "UsbPdRequest{command:UsbPdCommand}",
         "UsbPdResponse<0 PdoList(seq<SourcePdo>)|1 Selected|2 Error(UsbPdError)|3 Status(PdContractStatus)>",
     }},
    {"primary",
     "BleRadioStatus",
     {
         "BleRadioStatusRequest{}",
         "BleRadioStatusResponse{slots:[BleSlotRadioStatus;3],advertising:u8,tx_power_dbm:i8,address:[u8;6],address_"
         "type:u8}",
         "BleSlotRadioStatus{connected:bool,rssi_dbm:opt<i8>}",
     }},
    {"primary",
     "HardwareId",
     {
         "HardwareIdRequest{}",
         "HardwareIdResponse{device_id:[u32;2],device_addr:[u32;2],device_addr_type:u32}",
     }},
    {"primary",
     "BuildInfo",
     {
         "BuildChannel<0 Release|1 Beta|2 Alpha>",
         "BuildInfoRequest{}",
         "BuildInfoResponse{major:u32,minor:u32,patch:u32,channel:BuildChannel,git_short_hash:[u8;8],signed:bool}",
     }},
    {"primary",
     "RollbackInfo",
     {
         "RollbackInfoRequest{}",
         "RollbackInfoResponse{floor:u32,image_security_version:u32,enforced:bool,motor_floor:u32}",
     }},
    {"primary",
     "WireInfo",
     {
         "PrimaryWireInfoResponse{generation:u16,schema:u64,motor_schema_expected:u64,motor_schema_reported:u64,motor_"
         "status:u8}",
         "WireInfoRequest{}",
     }},
    {"motor",
     "Echo",
     {
         "EchoRequest{message:str}",
         "EchoResponse{message:str}",
     }},
    {"motor",
     "Dfu",
     {
         "DfuRequest<0 Chunk{offset:u32,data:bytes}|1 Done>",
         "DfuResponse{success:bool}",
     }},
    {"motor",
     "Power",
     {
         "PowerMode<0 Reset|1 Shutdown|2 Ping{stamp:u16}|3 DeepIdle|4 Halt|5 Bootloader>",
         "PowerRequest{mode:PowerMode}",
         "PowerResponse{session:u16,halt_gen:u16}",
     }},
    {"motor",
     "Version",
     {
         "VersionRequest{}",
         "VersionResponse{major:u32,minor:u32,patch:u32}",
     }},
    {"motor",
     "Timer",
     {
         "Admission<0 Accepted|1 Done|2 NoSession|3 Halted{halt_gen:u16}|4 PositionUnknown|5 Busy>",
         "MotionAck{admission:Admission,position:Position}",
         "Position<0 Unknown|1 Known(u32)>",
         "TimerCommand<0 Tick{requested_ticks:i32}>",
         "TimerRequest{op:u32,arm:u16,command:TimerCommand}",
     }},
    {"motor",
     "Tallyglass",
     {
         "Admission<0 Accepted|1 Done|2 NoSession|3 Halted{halt_gen:u16}|4 PositionUnknown|5 Busy>",
         "MotionAck{admission:Admission,position:Position}",
         "Position<0 Unknown|1 Known(u32)>",
         "TallyglassCommand<0 Advance{from:u32,through:u32}|1 Jog{op:u32,ticks:i32}>",
         "TallyglassRequest{arm:u16,command:TallyglassCommand}",
     }},
    {"motor",
     "MagneticEncoder",
     {
         "MagneticEncoderRequest{}",
         "MagneticEncoderResponse{sector:u8,x_raw:u16,y_raw:u16,z_raw:u16}",
     }},
    {"motor",
     "Led",
     {
         "HSV{h:u16,s:u8,v:u8}",
         "LedCommand<0 SetLedColor{index:u8,color:HSV}|1 SetAllLedColors{colors:[HSV;22]}|2 "
         "SetTallyglassLedColors{colors:[HSV;15]}|3 SetTimerLedColors{colors:[HSV;7]}>",
         "LedRequest{command:LedCommand}",
         "LedResponse{success:bool}",
     }},
    {"motor",
     "MotorLog",
     {
         "MotorLogRequest{data:bytes}",
         "MotorLogResponse;",
     }},
    {"motor",
     "MotorPanic",
     {
         "MotorPanicRequest{data:bytes}",
         "MotorPanicResponse;",
     }},
    {"motor",
     "Health",
     {
         "HealthRequest{}",
         "HealthResponse{timer_displaying:u32,timer_adopted:bool,timer_stalls:u32,deep_idle:bool,tallyglass_stalls:u32,"
         "timer_moving:bool,tallyglass_moving:bool,tallyglass_pending_ticks:u32}",
     }},
    {"motor",
     "Display",
     {
         "Admission<0 Accepted|1 Done|2 NoSession|3 Halted{halt_gen:u16}|4 PositionUnknown|5 Busy>",
         "DisplayCommand<0 Adopt{value:u32}|1 SetValue{value:u32}|2 Home|3 Cancel>",
         "DisplayRequest{op:u32,arm:u16,command:DisplayCommand}",
         "MotionAck{admission:Admission,position:Position}",
         "Position<0 Unknown|1 Known(u32)>",
     }},
    {"motor",
     "Bench",
     {
         "BenchCommand<0 Drive{motor:BenchMotor,duty:i8,decay:BenchDecay}|1 Stop|2 "
         "SetTuning{motor:BenchMotor,tuning:BenchTuning}|3 SetHomingTuning{tuning:HomingTuning}|4 SetPwmFreq{hz:u32}|5 "
         "DriveSpeed{motor:BenchMotor,ticks_per_sec:u16,decay:BenchDecay,method:SpeedMethod}>",
         "BenchDecay<0 Fast|1 Slow>",
         "BenchMotor<0 Tallyglass|1 Timer>",
         "BenchRequest{command:BenchCommand}",
         "BenchResponse{ok:bool}",
         "BenchTuning{cruise_duty:i8,approach_duty:i8,approach_ticks:i32,tick_timeout_ms:u32,duty_floor:u8,ramp_ms:"
         "u32}",
         "HomingTuning{drive_duty:i8,creep_duty:i8,correct_duty:i8,settle_ms:u32,overshoot_timeout_ms:u32,max_"
         "overshoot_passes:u8}",
         "SpeedMethod<0 Continuous|1 Pulsed>",
     }},
    {"motor",
     "DrumMotion",
     {
         "Drum<0 Tallyglass|1 Timer>",
         "DrumMotionRequest{drum:Drum,moving:bool,ok:bool,lost_ticks:u32}",
         "DrumMotionResponse;",
     }},
    {"motor",
     "WireInfo",
     {
         "WireInfoRequest{}",
         "WireInfoResponse{generation:u16,schema:u64}",
     }},
    {"motor",
     "MotionOutcome",
     {
         "Drum<0 Tallyglass|1 Timer>",
         "MotionOutcome{op:u32,drum:Drum,outcome:Outcome,moved:i32,position:Position}",
         "MotionOutcomeResponse;",
         "Outcome<0 Done|1 Stalled|2 Superseded|3 Aborted|4 Failed>",
         "Position<0 Unknown|1 Known(u32)>",
     }},
};

// Walks both wires with one running row index and compares each endpoint's complete list.
// Comparing whole vectors means that an additional container fails just as a missing, renamed or
// changed one does.
TEST(ExplorerContainers, EveryEndpointHoldsExactlyItsTable) {
  // Checked before the walk, so a row added or dropped without a matching change of the count
  // stops the test here with a clear number instead of a long run of shifted mismatches.
  ASSERT_EQ(std::size(kRows), kListedEndpoints);
  // Kept apart from the enum index, because a skipped endpoint uses up an index but no row. From
  // the first skip on the two differ.
  std::size_t row = 0;
  for (std::size_t i = 0; i < kw::kPrimaryEndpointCount; ++i) {
    const auto e = static_cast<kw::PrimaryEndpoint>(i);
    const auto types = kw::endpoint_types(e);
    if (!types.request) continue;  // the radio compliance tests have no layout and are not listed
    // Guards the array accesses below. With more endpoints than rows the test stops here instead
    // of reading past the table.
    ASSERT_LT(row, std::size(kRows));
    // The std::string makes this a comparison of text; two plain char pointers would be compared
    // by address. The wire is checked since a row could match by endpoint name and still belong to
    // the other wire.
    EXPECT_EQ(std::string("primary"), kRows[row].wire);
    EXPECT_EQ(kw::name(e), kRows[row].endpoint);
    // These are EXPECT checks, so the walk goes on and one run reports each endpoint that differs.
    // A single misplaced row can therefore cause several failures; the first one shows where the
    // order broke.
    EXPECT_EQ(traced(types, kw::name(e)), kRows[row].containers) << kRows[row].endpoint;
    ++row;
  }
  // The row index carries on from the primary loop. It advances in the loop header because nothing
  // is skipped here: each motor endpoint needs both a layout and a row.
  for (std::size_t i = 0; i < kw::kMotorEndpointCount; ++i, ++row) {
    const auto e = static_cast<kw::MotorEndpoint>(i);
    ASSERT_LT(row, std::size(kRows));
    EXPECT_EQ(std::string("motor"), kRows[row].wire);
    EXPECT_EQ(kw::name(e), kRows[row].endpoint);
    // The label names the wire because Echo, Dfu, Version, Timer, Led and WireInfo exist on both,
    // in some cases with different containers.
    EXPECT_EQ(traced(kw::endpoint_types(e), kw::name(e)), kRows[row].containers) << "motor " << kRows[row].endpoint;
  }
  // Catches rows left over at the end. If an endpoint lost its layout and was skipped while its
  // row stayed, the walk would stop at 69 rows, one short of the count.
  EXPECT_EQ(row, kListedEndpoints);
}

}  // namespace
}  // namespace scrivanta::korrin_driver::command_builder
