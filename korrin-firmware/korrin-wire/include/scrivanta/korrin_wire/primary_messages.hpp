/*
 * Defines the primary wire's messages as plain aggregates, mostly in pairs of a request and its
 * response. Choices between several commands or results are std::variant members named `v`, whose
 * first alternative is also the default. The KORRIN_WIRE_DESCRIBED lines at the end make each type
 * reachable for generic code such as describe_type, which the JSON helpers use. Field, alternative
 * and enumerator order therefore define the format and must change on both ends together. Messages
 * holding a span or string_view own no bytes, so their source buffer has to stay alive while they
 * are used.
 */
#pragma once

// The messages of the primary wire (the endpoints of the keyboard's main controller), in wire
// order. Each request and response is one value of the compact encoding followed by its inner CRC.
// Unbounded texts and byte sequences are views: into the payload after decoding, into the caller's
// data before encoding. Echo, Dfu, Version, WireInfo requests and the LED answer are shared with
// the motor wire.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "scrivanta/korrin_wire/bounded.hpp"
#include "scrivanta/korrin_wire/shared_types.hpp"
#include "scrivanta/korrin_wire/type_desc.hpp"

namespace korrin::wire {

// Comparison looks at the characters, not at the pointer, so an answer decoded from another buffer
// can be compared with the text that was sent.
struct EchoRequest {
  std::string_view message{};
  bool operator==(const EchoRequest&) const = default;
};

struct EchoResponse {
  std::string_view message{};
  bool operator==(const EchoResponse&) const = default;
};

// Has no operator==, because Chunk holds a std::span and spans have no comparison. A default value
// is a Chunk with offset 0 and no data, not Done.
struct DfuRequest {
  struct Chunk {
    std::uint32_t offset;
    // Borrowed bytes: after decoding they lie in the received payload, so copy them before that
    // buffer is reused.
    std::span<const std::uint8_t> data;
  };
  struct Done {
    bool operator==(const Done&) const = default;
  };

  std::variant<Chunk, Done> v;
};

struct DfuResponse {
  bool success{};
  bool operator==(const DfuResponse&) const = default;
};

struct VersionRequest {
  bool operator==(const VersionRequest&) const = default;
};

struct VersionResponse {
  std::uint32_t major{};
  std::uint32_t minor{};
  std::uint32_t patch{};
  bool operator==(const VersionResponse&) const = default;
};

struct ResetRequest {
  bool operator==(const ResetRequest&) const = default;
};

// Has no success field, in contrast to FactoryResetResponse, so the arrival of the answer is all
// it can tell.
struct ResetResponse {
  bool operator==(const ResetResponse&) const = default;
};

// Set comes first, so a default-constructed request is a Set with a default serial. Code that
// wants to read the number must store Get explicitly.
struct SerialNumberRequest {
  struct Set {
    SerialNumberString serial;
    bool operator==(const Set&) const = default;
  };
  struct Get {
    bool operator==(const Get&) const = default;
  };

  std::variant<Set, Get> v;
  bool operator==(const SerialNumberRequest&) const = default;
};

// One type answers both commands. NotSet expresses a missing serial number without using an empty
// text for it, and a default value reads as SetOk.
struct SerialNumberResponse {
  struct SetOk {
    bool operator==(const SetOk&) const = default;
  };
  struct SetError {
    bool operator==(const SetError&) const = default;
  };
  struct Serial {
    SerialNumberString value;
    bool operator==(const Serial&) const = default;
  };
  struct NotSet {
    bool operator==(const NotSet&) const = default;
  };

  std::variant<SetOk, SetError, Serial, NotSet> v;
  bool operator==(const SerialNumberResponse&) const = default;
};

struct FactoryResetRequest {
  bool operator==(const FactoryResetRequest&) const = default;
};

struct FactoryResetResponse {
  bool success{};
  bool operator==(const FactoryResetResponse&) const = default;
};

struct DiagRequest {
  bool operator==(const DiagRequest&) const = default;
};

// A flat snapshot in which most numbers are 32 bits wide. Several neighbours share a type, so
// swapping two of them would still compile and decode, but show each value under the other's name.
struct DiagResponse {
  std::uint32_t reset_reason{};
  std::uint32_t uptime_seconds{};
  std::uint32_t frames_dropped{};
  // Absent means that there is no reading, which a plain 0 could not express; JSON shows it as
  // null.
  std::optional<std::uint16_t> battery_rsoc{};
  std::optional<std::uint16_t> battery_voltage_mv{};
  std::uint32_t motor_consecutive_misses{};
  std::uint32_t motor_resets{};
  std::uint32_t motor_last_pong_seconds{};
  std::uint32_t fault_source{};
  // CFSR, MMFAR and HFSR are fault registers of Arm Cortex-M cores. On these cores MMFAR holds a
  // meaningful address only while the MMARVALID bit, bit 7 of CFSR, is set, so read the two
  // together.
  std::uint32_t fault_cfsr{};
  std::uint32_t fault_mmfar{};
  std::uint32_t fault_hfsr{};
  std::uint32_t fault_pc{};
  std::uint32_t estop_count{};
  std::uint32_t bounce_edges_suppressed{};
  std::uint32_t timer_commands_dropped{};
  std::uint8_t boot_state{};
  std::uint32_t escape_press_halts{};
  std::uint8_t estop_last_reason{};
  std::uint8_t estop_health_answers{};
  bool operator==(const DiagResponse&) const = default;
};

// The host's capability set is 32 bits wide while the firmware's answer has 64, so keep the answer
// in a 64-bit variable to avoid losing the upper half.
struct HostHelloRequest {
  OsKind os{};
  std::uint32_t capabilities{};
  bool operator==(const HostHelloRequest&) const = default;
};

struct HostHelloResponse {
  std::uint64_t firmware_capabilities{};
  std::uint8_t family{};
  // The trailing underscore is needed because `class` is a C++ keyword.
  std::uint8_t class_{};
  bool operator==(const HostHelloResponse&) const = default;
};

struct HostHeartbeatRequest {
  bool operator==(const HostHeartbeatRequest&) const = default;
};

struct HostHeartbeatResponse {
  bool operator==(const HostHeartbeatResponse&) const = default;
};

// `offset` lets a list of names that does not fit into one answer be fetched piece by piece.
struct CapabilityNamesRequest {
  std::uint16_t offset{};
  bool operator==(const CapabilityNamesRequest&) const = default;
};

// `total` accompanies the bounded text, so the receiver can tell whether one answer was enough.
struct CapabilityNamesResponse {
  std::uint16_t total{};
  CapabilityNamesText names{};
  bool operator==(const CapabilityNamesResponse&) const = default;
};

// Computer is 0 and therefore what a default HostKindSetRequest asks for.
enum class HostKind : std::uint8_t { Computer, Scrivanta };

struct HostKindSetRequest {
  HostKind kind{};
  bool operator==(const HostKindSetRequest&) const = default;
};

struct HostKindSetResponse {
  bool ok{};
  bool operator==(const HostKindSetResponse&) const = default;
};

struct LinkSlotRequest {
  bool operator==(const LinkSlotRequest&) const = default;
};

// An optional keeps "no slot" apart from slot 0, which is a valid number.
struct LinkSlotResponse {
  std::optional<std::uint8_t> slot{};
  bool operator==(const LinkSlotResponse&) const = default;
};

struct StorageStatsRequest {
  bool operator==(const StorageStatsRequest&) const = default;
};

struct StorageStatsResponse {
  std::uint32_t device_storage_erases{};
  std::uint32_t bootloader_state_erases{};
  std::uint32_t uptime_seconds{};
  bool operator==(const StorageStatsResponse&) const = default;
};

struct ShippingModeRequest {
  bool operator==(const ShippingModeRequest&) const = default;
};

struct ShippingModeResponse {
  bool success{};
  bool operator==(const ShippingModeResponse&) const = default;
};

struct ActivateTransportRequest {
  std::uint8_t transport_index{};
  bool operator==(const ActivateTransportRequest&) const = default;
};

struct ActivateTransportResponse {
  bool ok{};
  bool operator==(const ActivateTransportResponse&) const = default;
};

struct TransportInfoRequest {
  bool operator==(const TransportInfoRequest&) const = default;
};

struct TransportInfoResponse {
  std::uint8_t transport_index{};
  bool operator==(const TransportInfoResponse&) const = default;
};

struct HardwareIdRequest {
  bool operator==(const HardwareIdRequest&) const = default;
};

// The identifier and the address are each sent as two 32-bit words rather than one 64-bit number,
// so JSON shows each of them as an array of two numbers.
struct HardwareIdResponse {
  std::array<std::uint32_t, 2> device_id{};
  std::array<std::uint32_t, 2> device_addr{};
  std::uint32_t device_addr_type{};
  bool operator==(const HardwareIdResponse&) const = default;
};

// Release is 0, so a default-constructed BuildInfoResponse looks like a release build.
enum class BuildChannel : std::uint8_t { Release, Beta, Alpha };

struct BuildInfoRequest {
  bool operator==(const BuildInfoRequest&) const = default;
};

struct BuildInfoResponse {
  std::uint32_t major{};
  std::uint32_t minor{};
  std::uint32_t patch{};
  BuildChannel channel{};
  // Eight raw bytes without a terminator: build a string from the array and its length, never from
  // the pointer alone. JSON shows them as eight numbers, not as text.
  std::array<std::uint8_t, 8> git_short_hash{};
  // Carries an underscore because `signed` is a C++ keyword.
  bool signed_{};
  bool operator==(const BuildInfoResponse&) const = default;
};

struct RollbackInfoRequest {
  bool operator==(const RollbackInfoRequest&) const = default;
};

// Floor and image version are separate numbers, and `enforced` is a separate flag, so a reader can
// see how the two compare even when it is false.
struct RollbackInfoResponse {
  std::uint32_t floor{};
  std::uint32_t image_security_version{};
  bool enforced{};
  std::uint32_t motor_floor{};
  bool operator==(const RollbackInfoResponse&) const = default;
};

struct WireInfoRequest {
  bool operator==(const WireInfoRequest&) const = default;
};

// Extends the motor's WireInfoResponse, which has only generation and schema. The expected and the
// reported motor schema travel side by side, so the receiver can compare them without asking the
// motor itself.
struct PrimaryWireInfoResponse {
  std::uint16_t generation{};
  // Schemas use all 64 bits. JSON output keeps every digit, but a reader that stores numbers as
  // doubles is exact only up to 2^53 and could take two different schemas for equal.
  std::uint64_t schema{};
  std::uint64_t motor_schema_expected{};
  std::uint64_t motor_schema_reported{};
  std::uint8_t motor_status{};
  bool operator==(const PrimaryWireInfoResponse&) const = default;
};

// Layer and key together address the binding. In JSON the fields may be given by name or as an
// array in this order: layer, key, binding.
struct KeymapSetRequest {
  std::uint8_t layer{};
  KeyId key{};
  Binding binding{};
  bool operator==(const KeymapSetRequest&) const = default;
};

struct KeymapSetResponse {
  bool ok{};
  bool operator==(const KeymapSetResponse&) const = default;
};

struct KeymapGetRequest {
  std::uint8_t layer{};
  KeyId key{};
  bool operator==(const KeymapGetRequest&) const = default;
};

struct KeymapGetResponse {
  Binding binding{};
  bool operator==(const KeymapGetResponse&) const = default;
};

// `start` selects where the answer begins, so a layer can be read in pages. In JSON,
// {"layer":1,"start":16} and [1,16] are the same request.
struct KeymapGetAllRequest {
  std::uint8_t layer{};
  std::uint8_t start{};
  bool operator==(const KeymapGetAllRequest&) const = default;
};

// `ok` tells a refused request apart from a page that merely has no entries; a default value is a
// refusal.
struct KeymapGetAllResponse {
  bool ok{};
  std::uint8_t total{};
  std::uint8_t start{};
  // One answer holds at most 16 pairs, so a larger total takes several requests. A total of 40
  // needs at least three answers: 16, 16 and 8. Each pair names its key, so entries do not depend
  // on their position.
  BoundedVec<std::pair<KeyId, Binding>, 16> entries{};
  bool operator==(const KeymapGetAllResponse&) const = default;
};

// Get is the default, so a request left unfilled reads the hash and does not overwrite it.
struct KeymapDocHashCommand {
  struct Get {
    bool operator==(const Get&) const = default;
  };
  struct Set {
    std::array<std::uint8_t, 32> hash;
    bool operator==(const Set&) const = default;
  };

  std::variant<Get, Set> v;
  bool operator==(const KeymapDocHashCommand&) const = default;
};

struct KeymapDocHashRequest {
  KeymapDocHashCommand command{};
  bool operator==(const KeymapDocHashRequest&) const = default;
};

// The optional separates "no hash stored" from a hash whose bytes are all zero, and `ok` reports
// the result independently of it.
struct KeymapDocHashResponse {
  bool ok{};
  std::optional<std::array<std::uint8_t, 32>> hash{};
  bool operator==(const KeymapDocHashResponse&) const = default;
};

struct KeymapLayerSetRequest {
  std::uint8_t layer{};
  bool operator==(const KeymapLayerSetRequest&) const = default;
};

struct KeymapLayerSetResponse {
  bool ok{};
  bool operator==(const KeymapLayerSetResponse&) const = default;
};

struct KeymapLayerGetRequest {
  bool operator==(const KeymapLayerGetRequest&) const = default;
};

struct KeymapLayerGetResponse {
  std::uint8_t layer{};
  bool operator==(const KeymapLayerGetResponse&) const = default;
};

struct GetLimitsRequest {
  bool operator==(const GetLimitsRequest&) const = default;
};

// Lets the host learn limits from the device. The page size is a full byte and could state up to
// 255, but KeymapGetAllResponse has room for 16 entries, so raising one requires looking at the
// other.
struct GetLimitsResponse {
  std::uint8_t layer_count{};
  std::uint8_t macro_max_steps{};
  std::uint8_t keymap_overrides_per_layer{};
  std::uint8_t keymap_getall_page{};
  bool operator==(const GetLimitsResponse&) const = default;
};

// The profile belongs to a transport, not to the whole keyboard; OsProfileGetRequest addresses it
// by the same index.
struct OsProfileSetRequest {
  std::uint8_t transport_index{};
  OsKind os{};
  bool operator==(const OsProfileSetRequest&) const = default;
};

struct OsProfileSetResponse {
  bool ok{};
  bool operator==(const OsProfileSetResponse&) const = default;
};

struct OsProfileGetRequest {
  std::uint8_t transport_index{};
  bool operator==(const OsProfileGetRequest&) const = default;
};

struct OsProfileGetResponse {
  OsKind os{};
  bool operator==(const OsProfileGetResponse&) const = default;
};

// The enum itself is the whole request, without a surrounding struct, so its JSON text is just
// "Enter" or "Exit", quotes included.
enum class KeyboardMatrixRequest : std::uint8_t { Enter, Exit };

// read_keyboard_matrix_response depends on this order: it accepts `Ok` or 0 and `Err` or 1.
enum class KeyboardMatrixResponse : std::uint8_t { Ok, Err };

// One message both starts and stops the notifications, depending on `enable`; a default request
// has false and so asks to stop. The other subscribe requests below have the same layout but
// remain separate types, so they cannot be confused in code.
struct DeviceStateSubscribeRequest {
  bool enable{};
  bool operator==(const DeviceStateSubscribeRequest&) const = default;
};

struct DeviceStateSubscribeResponse {
  bool ok{};
  bool operator==(const DeviceStateSubscribeResponse&) const = default;
};

struct AuxButtonSubscribeRequest {
  bool enable{};
  bool operator==(const AuxButtonSubscribeRequest&) const = default;
};

struct AuxButtonSubscribeResponse {
  bool ok{};
  bool operator==(const AuxButtonSubscribeResponse&) const = default;
};

struct KeyMatrixSubscribeRequest {
  bool enable{};
  bool operator==(const KeyMatrixSubscribeRequest&) const = default;
};

struct KeyMatrixSubscribeResponse {
  bool ok{};
  bool operator==(const KeyMatrixSubscribeResponse&) const = default;
};

struct WordTelemetrySubscribeRequest {
  bool enable{};
  bool operator==(const WordTelemetrySubscribeRequest&) const = default;
};

struct WordTelemetrySubscribeResponse {
  bool ok{};
  bool operator==(const WordTelemetrySubscribeResponse&) const = default;
};

struct VendorSignalSubscribeRequest {
  bool enable{};
  bool operator==(const VendorSignalSubscribeRequest&) const = default;
};

struct VendorSignalSubscribeResponse {
  bool ok{};
  bool operator==(const VendorSignalSubscribeResponse&) const = default;
};

struct BatteryRequest {
  bool operator==(const BatteryRequest&) const = default;
};

// A default value is a Status with both numbers 0, not Error, so check which alternative is held
// before reading the numbers.
struct BatteryResponse {
  struct Status {
    std::uint16_t rsoc;
    std::uint16_t voltage_mv;
    bool operator==(const Status&) const = default;
  };
  struct Error {
    bool operator==(const Error&) const = default;
  };

  std::variant<Status, Error> v;
  bool operator==(const BatteryResponse&) const = default;
};

// Unknown is 0, so a default BatteryStatusResponse claims neither battery nor charging operation.
enum class ChargeState : std::uint8_t { Unknown, OnBattery, Charging, Full, NotCharging };

struct BatteryStatusRequest {
  bool operator==(const BatteryStatusRequest&) const = default;
};

// Level and charge state are independent: the level may be absent while the charge state is known,
// and the reverse.
struct BatteryStatusResponse {
  std::optional<std::uint8_t> level{};
  ChargeState charge{};
  bool operator==(const BatteryStatusResponse&) const = default;
};

// The stage is a bare number without an enum to limit it, so values from 0 to 255 can be expressed
// and `accepted` in the answer has to report a refusal.
struct SetPowerStateRequest {
  std::uint8_t stage{};
  bool operator==(const SetPowerStateRequest&) const = default;
};

struct SetPowerStateResponse {
  bool accepted{};
  bool operator==(const SetPowerStateResponse&) const = default;
};

// Both times are 16-bit seconds, which limits them to 65535 s, a little over 18 hours. Convert
// larger settings with a check, or they wrap around.
struct PowerConfigWire {
  std::uint16_t dim_secs{};
  std::uint16_t sleep_secs{};
  bool operator==(const PowerConfigWire&) const = default;
};

// With `set` absent the request carries no new values. The answer contains a whole configuration
// in either case, so the caller can see what is in force.
struct PowerConfigRequest {
  std::optional<PowerConfigWire> set{};
  bool operator==(const PowerConfigRequest&) const = default;
};

struct PowerConfigResponse {
  PowerConfigWire config{};
  bool operator==(const PowerConfigResponse&) const = default;
};

enum class NrfPowerProfile : std::uint8_t { Active, Relaxed, LowPower, Disconnect };

struct NrfPowerRequest {
  NrfPowerProfile profile{};
  bool operator==(const NrfPowerRequest&) const = default;
};

struct NrfPowerResponse {
  bool accepted{};
  bool operator==(const NrfPowerResponse&) const = default;
};

// Only the fields of the current state exist: `fast` can be read while advertising and `slots`
// while connected. Use std::get_if or std::visit, as std::get throws for the wrong alternative.
struct BleTelemetryState {
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Advertising {
    bool fast;
    bool operator==(const Advertising&) const = default;
  };
  struct Connected {
    std::uint8_t slots;
    bool operator==(const Connected&) const = default;
  };

  std::variant<Idle, Advertising, Connected> v;
  bool operator==(const BleTelemetryState&) const = default;
};

struct PowerTelemetryRequest {
  bool operator==(const PowerTelemetryRequest&) const = default;
};

struct PowerTelemetryResponse {
  // Milliseconds need the 64 bits: a 32-bit count would start over after about 49.7 days.
  std::uint64_t uptime_ms{};
  std::uint8_t idle_stage{};
  // A plain number here, although NrfPowerRequest uses the NrfPowerProfile enum. JSON therefore
  // shows a digit instead of a name, and a number outside the enum still decodes.
  std::uint8_t nrf_power_profile{};
  BleTelemetryState ble{};
  bool usb_configured{};
  std::uint32_t hfclkstat{};
  std::uint32_t hfclkrun{};
  bool usbd_enabled{};
  bool uarte0_enabled{};
  bool spim3_enabled{};
  bool twim0_enabled{};
  bool led_rail_on{};
  std::uint32_t motor_resets{};
  std::uint32_t p0_in{};
  std::uint32_t p1_in{};
  bool operator==(const PowerTelemetryResponse&) const = default;
};

// SetCurrentLimit is the first alternative, so a default command would set a limit of 0. Choose
// the reading commands explicitly.
struct ChargerCommand {
  struct SetCurrentLimit {
    std::uint16_t value;
    bool operator==(const SetCurrentLimit&) const = default;
  };
  struct GetCurrentLimit {
    bool operator==(const GetCurrentLimit&) const = default;
  };
  struct GetCurrent {
    bool operator==(const GetCurrent&) const = default;
  };
  struct Reset {
    bool operator==(const Reset&) const = default;
  };

  std::variant<SetCurrentLimit, GetCurrentLimit, GetCurrent, Reset> v;
  bool operator==(const ChargerCommand&) const = default;
};

struct ChargerRequest {
  ChargerCommand command{};
  bool operator==(const ChargerRequest&) const = default;
};

struct ChargerResponse {
  struct CurrentLimit {
    std::uint16_t value;
    bool operator==(const CurrentLimit&) const = default;
  };
  // Signed, unlike the limit above, so a current can be negative; storing it in an unsigned
  // variable would turn -100 into a large positive number.
  struct Current {
    std::int16_t value;
    bool operator==(const Current&) const = default;
  };
  struct Error {
    bool operator==(const Error&) const = default;
  };
  struct Ok {
    bool operator==(const Ok&) const = default;
  };

  std::variant<CurrentLimit, Current, Error, Ok> v;
  bool operator==(const ChargerResponse&) const = default;
};

struct UsbPdCommand {
  struct ListPdos {
    bool operator==(const ListPdos&) const = default;
  };
  // Leaving out `current_ma` differs from asking for 0 mA: the absent value states no wish about
  // the current.
  struct SelectPdo {
    std::uint8_t index;
    std::optional<std::uint16_t> current_ma;
    bool operator==(const SelectPdo&) const = default;
  };
  struct GetStatus {
    bool operator==(const GetStatus&) const = default;
  };

  std::variant<ListPdos, SelectPdo, GetStatus> v;
  bool operator==(const UsbPdCommand&) const = default;
};

struct UsbPdRequest {
  UsbPdCommand command{};
  bool operator==(const UsbPdRequest&) const = default;
};

// Voltages are in millivolts, currents in milliamperes and power in milliwatts. Battery states a
// power limit instead of a current limit, so the current depends on the voltage: 60000 mW at 20000
// mV allows 60000 * 1000 / 20000 = 3000 mA. Do the multiplication in 64 bits, as it overflows 32
// bits above 4294967 mW.
struct SourcePdo {
  struct Fixed {
    std::uint32_t voltage_mv;
    std::uint32_t max_current_ma;
    bool operator==(const Fixed&) const = default;
  };
  struct Variable {
    std::uint32_t min_voltage_mv;
    std::uint32_t max_voltage_mv;
    std::uint32_t max_current_ma;
    bool operator==(const Variable&) const = default;
  };
  struct Battery {
    std::uint32_t min_voltage_mv;
    std::uint32_t max_voltage_mv;
    std::uint32_t max_power_mw;
    bool operator==(const Battery&) const = default;
  };

  std::variant<Fixed, Variable, Battery> v;
  bool operator==(const SourcePdo&) const = default;
};

enum class UsbPdError : std::uint8_t { Timeout, NotConnected, InvalidIndex, RequestFailed };

// The contract's values have no absent form, so look at `contract_exists` before using them;
// otherwise a 0 cannot be told from a missing number.
struct PdContractStatus {
  bool contract_exists{};
  bool connected{};
  std::uint32_t vbus_mv{};
  std::uint32_t pdo_voltage_mv{};
  std::uint32_t pdo_max_current_ma{};
  std::uint32_t operating_current_ma{};
  bool operator==(const PdContractStatus&) const = default;
};

struct UsbPdResponse {
  struct PdoList {
    // Seven is the number of power data objects that a USB Power Delivery source capabilities
    // message can hold.
    BoundedVec<SourcePdo, 7> value;
    bool operator==(const PdoList&) const = default;
  };
  struct Selected {
    bool operator==(const Selected&) const = default;
  };
  struct Error {
    UsbPdError value;
    bool operator==(const Error&) const = default;
  };
  struct Status {
    PdContractStatus value;
    bool operator==(const Status&) const = default;
  };

  std::variant<PdoList, Selected, Error, Status> v;
  bool operator==(const UsbPdResponse&) const = default;
};

// Committed is 0, so an `End{}` with nothing filled in reports success; name the outcome
// explicitly when a pairing is given up.
enum class OobOutcome : std::uint8_t { Committed, Abandoned };

// Status and Begin name the host by address, while End refers to a session number, the kind of
// number that the Armed answer hands out. A caller has to keep that number until it ends the
// pairing.
struct BleOobPairingRequest {
  struct Status {
    LeAddress host;
    bool operator==(const Status&) const = default;
  };
  struct Begin {
    LeAddress host;
    bool replace;
    bool operator==(const Begin&) const = default;
  };
  struct End {
    std::uint32_t session;
    OobOutcome outcome;
    bool operator==(const End&) const = default;
  };

  std::variant<Status, Begin, End> v;
  bool operator==(const BleOobPairingRequest&) const = default;
};

// Holds the device address with the 128-bit confirm and random values that Bluetooth LE Secure
// Connections uses for out-of-band pairing. The three belong together, so pass them on as one
// unit.
struct LescOob {
  LeAddress address{};
  std::array<std::uint8_t, 16> confirm{};
  std::array<std::uint8_t, 16> random{};
  bool operator==(const LescOob&) const = default;
};

// Separates the reasons for not arming: an existing bond, no free slot, another activity or no
// availability, so the host can react to each. AlreadyBonded also names the slot concerned.
struct BleOobPairingResponse {
  struct Status {
    LeAddress address;
    std::optional<std::uint8_t> bonded_slot;
    bool can_arm;
    bool operator==(const Status&) const = default;
  };
  struct Armed {
    std::uint32_t session;
    std::uint8_t slot;
    // Limits the time the host has, in seconds; a host should measure it from the arrival of the
    // answer.
    std::uint16_t window_secs;
    LescOob oob;
    bool operator==(const Armed&) const = default;
  };
  struct AlreadyBonded {
    std::uint8_t slot;
    bool operator==(const AlreadyBonded&) const = default;
  };
  struct NoFreeSlot {
    bool operator==(const NoFreeSlot&) const = default;
  };
  struct Busy {
    bool operator==(const Busy&) const = default;
  };
  struct Unavailable {
    bool operator==(const Unavailable&) const = default;
  };
  struct Ended {
    bool bonded;
    bool operator==(const Ended&) const = default;
  };
  struct UnknownSession {
    bool operator==(const UnknownSession&) const = default;
  };

  std::variant<Status, Armed, AlreadyBonded, NoFreeSlot, Busy, Unavailable, Ended, UnknownSession> v;
  bool operator==(const BleOobPairingResponse&) const = default;
};

struct BleClearBondRequest {
  std::uint8_t slot_index{};
  bool operator==(const BleClearBondRequest&) const = default;
};

struct BleClearBondResponse {
  bool ok{};
  bool operator==(const BleClearBondResponse&) const = default;
};

struct BleRssiRequest {
  bool operator==(const BleRssiRequest&) const = default;
};

struct BleRssiResponse {
  // The array index is the slot number. A slot without a reading is absent, since 0 dBm is a
  // legitimate value. The three slots recur in BleBondStatusResponse and BleRadioStatusResponse,
  // so the three sizes must change together.
  std::array<std::optional<std::int8_t>, 3> rssi_dbm{};
  bool operator==(const BleRssiResponse&) const = default;
};

// The address has no absent form, so consult `bonded` before showing it. `bonded` and `connected`
// are separate flags because a bond can exist without a connection.
struct BleSlotBondStatus {
  bool bonded{};
  bool connected{};
  std::array<std::uint8_t, 6> peer_addr{};
  bool likely_forgotten{};
  bool operator==(const BleSlotBondStatus&) const = default;
};

struct BleBondStatusRequest {
  bool operator==(const BleBondStatusRequest&) const = default;
};

struct BleBondStatusResponse {
  std::array<BleSlotBondStatus, 3> slots{};
  bool operator==(const BleBondStatusResponse&) const = default;
};

// An empty JSON object is not accepted as slot 0: the reader reports the missing field, even
// though the C++ default is 0.
struct BleEnterPairingRequest {
  std::uint8_t slot_index{};
  bool operator==(const BleEnterPairingRequest&) const = default;
};

struct BleEnterPairingResponse {
  bool ok{};
  bool operator==(const BleEnterPairingResponse&) const = default;
};

struct BleSlotRadioStatus {
  bool connected{};
  std::optional<std::int8_t> rssi_dbm{};
  bool operator==(const BleSlotRadioStatus&) const = default;
};

struct BleRadioStatusRequest {
  bool operator==(const BleRadioStatusRequest&) const = default;
};

struct BleRadioStatusResponse {
  std::array<BleSlotRadioStatus, 3> slots{};
  // A bare number, not the BleTelemetryState used in power telemetry, so the two cannot be
  // compared directly.
  std::uint8_t advertising{};
  std::int8_t tx_power_dbm{};
  std::array<std::uint8_t, 6> address{};
  std::uint8_t address_type{};
  bool operator==(const BleRadioStatusResponse&) const = default;
};

// Addresses a light by row and column and gives one colour for all lights, whereas the motor
// wire's command uses an index and sends a colour for each light.
struct LedCommand {
  struct SetLedColor {
    std::uint8_t row;
    std::uint8_t col;
    HSV color;
    bool operator==(const SetLedColor&) const = default;
  };
  struct SetAllLedColors {
    HSV color;
    bool operator==(const SetAllLedColors&) const = default;
  };

  std::variant<SetLedColor, SetAllLedColors> v;
  bool operator==(const LedCommand&) const = default;
};

struct LedRequest {
  LedCommand command{};
  bool operator==(const LedRequest&) const = default;
};

struct LedResponse {
  bool success{};
  bool operator==(const LedResponse&) const = default;
};

enum class PomodoroPhase : std::uint8_t { Work, Break };

// Pomodoro alone has a phase. The indices are Pomodoro 0, CountUp 1 and CountDown 2; DrumState
// lists CountDown before CountUp, so convert between the two by name and not by number.
struct TimerMode {
  struct Pomodoro {
    PomodoroPhase value;
    bool operator==(const Pomodoro&) const = default;
  };
  struct CountUp {
    bool operator==(const CountUp&) const = default;
  };
  struct CountDown {
    bool operator==(const CountDown&) const = default;
  };

  std::variant<Pomodoro, CountUp, CountDown> v;
  bool operator==(const TimerMode&) const = default;
};

// Carries the durations of all modes at once, whichever mode is selected, so switching modes does
// not require sending them again.
struct TimerConfig {
  TimerMode mode{};
  std::uint16_t work_minutes{};
  std::uint16_t break_minutes{};
  std::uint16_t countdown_minutes{};
  bool operator==(const TimerConfig&) const = default;
};

// timer_primary_command_index maps names to these positions, from `Start` 0 to `Rehome` 13.
// Inserting an alternative in the middle shifts all later indices, so an old sender's `Rehome`
// would then select a different command.
struct TimerPrimaryCommand {
  struct Start {
    bool operator==(const Start&) const = default;
  };
  struct Stop {
    bool operator==(const Stop&) const = default;
  };
  struct Toggle {
    bool operator==(const Toggle&) const = default;
  };
  struct Reset {
    bool operator==(const Reset&) const = default;
  };
  struct Configure {
    TimerConfig value;
    bool operator==(const Configure&) const = default;
  };
  struct GetState {
    bool operator==(const GetState&) const = default;
  };
  struct EnterConfigMode {
    bool operator==(const EnterConfigMode&) const = default;
  };
  struct ExitConfigMode {
    bool operator==(const ExitConfigMode&) const = default;
  };
  struct NextTimerMode {
    bool operator==(const NextTimerMode&) const = default;
  };
  struct PrevTimerMode {
    bool operator==(const PrevTimerMode&) const = default;
  };
  struct NextTimerPhase {
    bool operator==(const NextTimerPhase&) const = default;
  };
  struct PrevTimerPhase {
    bool operator==(const PrevTimerPhase&) const = default;
  };
  // A signed step from -128 to 127; a larger adjustment has to be split over several commands, for
  // example 200 as 127 and 73.
  struct AdjustValue {
    std::int8_t value;
    bool operator==(const AdjustValue&) const = default;
  };
  struct Rehome {
    bool operator==(const Rehome&) const = default;
  };

  std::variant<Start, Stop, Toggle, Reset, Configure, GetState, EnterConfigMode, ExitConfigMode, NextTimerMode,
               PrevTimerMode, NextTimerPhase, PrevTimerPhase, AdjustValue, Rehome>
      v;
  bool operator==(const TimerPrimaryCommand&) const = default;
};

struct TimerPrimaryRequest {
  TimerPrimaryCommand command{};
  bool operator==(const TimerPrimaryRequest&) const = default;
};

// Repeats the fields of TimerConfig, interleaved with the running state, so it cannot be copied
// from a TimerConfig as a block. `total_seconds` is in seconds while the configured durations are
// in minutes.
struct TimerState {
  TimerMode mode{};
  bool running{};
  std::uint32_t total_seconds{};
  std::uint16_t work_minutes{};
  std::uint16_t break_minutes{};
  std::uint16_t countdown_minutes{};
  bool in_config{};
  bool operator==(const TimerState&) const = default;
};

struct TimerPrimaryResponse {
  TimerState state{};
  bool operator==(const TimerPrimaryResponse&) const = default;
};

struct TallyglassGetRequest {
  bool operator==(const TallyglassGetRequest&) const = default;
};

struct TallyglassGetResponse {
  bool enabled{};
  std::uint32_t word_count{};
  bool operator==(const TallyglassGetResponse&) const = default;
};

// ResetCount is the default alternative, so a request whose command was never filled in asks to
// clear the count. Always choose the command explicitly.
struct TallyglassSetCommand {
  struct ResetCount {
    bool operator==(const ResetCount&) const = default;
  };
  struct SetEnabled {
    bool enabled;
    bool operator==(const SetEnabled&) const = default;
  };

  std::variant<ResetCount, SetEnabled> v;
  bool operator==(const TallyglassSetCommand&) const = default;
};

struct TallyglassSetRequest {
  TallyglassSetCommand command{};
  bool operator==(const TallyglassSetRequest&) const = default;
};

// Returns the same fields as TallyglassGetResponse, so after a change the host has the resulting
// state without a second request.
struct TallyglassSetResponse {
  bool enabled{};
  std::uint32_t word_count{};
  bool operator==(const TallyglassSetResponse&) const = default;
};

// Follows the field order of DrumColorsResponse, from pomodoro work to tallyglass. Keep the two
// lists in step when a state is added.
enum class DrumState : std::uint8_t { PomodoroWork, PomodoroBreak, CountDown, CountUp, Tallyglass };

struct DrumColorsCommand {
  struct Get {
    bool operator==(const Get&) const = default;
  };
  struct Set {
    DrumState state;
    HSV color;
    bool operator==(const Set&) const = default;
  };

  std::variant<Get, Set> v;
  bool operator==(const DrumColorsCommand&) const = default;
};

struct DrumColorsRequest {
  DrumColorsCommand command{};
  bool operator==(const DrumColorsRequest&) const = default;
};

// Contains the colours of all five states for Get and Set alike, so the host can refresh its whole
// view from one answer.
struct DrumColorsResponse {
  HSV pomodoro_work{};
  HSV pomodoro_break{};
  HSV countdown{};
  HSV countup{};
  HSV tallyglass{};
  bool operator==(const DrumColorsResponse&) const = default;
};

// Each message has its line here, and so does each command, enum and helper struct declared above
// at namespace level. Nested alternatives have none, as they are reached through the type that
// contains them. Shared types such as DfuRequest are listed here once and reused by the motor
// wire.
KORRIN_WIRE_DESCRIBED(EchoRequest);
KORRIN_WIRE_DESCRIBED(EchoResponse);
KORRIN_WIRE_DESCRIBED(DfuRequest);
KORRIN_WIRE_DESCRIBED(DfuResponse);
KORRIN_WIRE_DESCRIBED(VersionRequest);
KORRIN_WIRE_DESCRIBED(VersionResponse);
KORRIN_WIRE_DESCRIBED(ResetRequest);
KORRIN_WIRE_DESCRIBED(ResetResponse);
KORRIN_WIRE_DESCRIBED(SerialNumberRequest);
KORRIN_WIRE_DESCRIBED(SerialNumberResponse);
KORRIN_WIRE_DESCRIBED(FactoryResetRequest);
KORRIN_WIRE_DESCRIBED(FactoryResetResponse);
KORRIN_WIRE_DESCRIBED(DiagRequest);
KORRIN_WIRE_DESCRIBED(DiagResponse);
KORRIN_WIRE_DESCRIBED(HostHelloRequest);
KORRIN_WIRE_DESCRIBED(HostHelloResponse);
KORRIN_WIRE_DESCRIBED(HostHeartbeatRequest);
KORRIN_WIRE_DESCRIBED(HostHeartbeatResponse);
KORRIN_WIRE_DESCRIBED(CapabilityNamesRequest);
KORRIN_WIRE_DESCRIBED(CapabilityNamesResponse);
KORRIN_WIRE_DESCRIBED(HostKind);
KORRIN_WIRE_DESCRIBED(HostKindSetRequest);
KORRIN_WIRE_DESCRIBED(HostKindSetResponse);
KORRIN_WIRE_DESCRIBED(LinkSlotRequest);
KORRIN_WIRE_DESCRIBED(LinkSlotResponse);
KORRIN_WIRE_DESCRIBED(StorageStatsRequest);
KORRIN_WIRE_DESCRIBED(StorageStatsResponse);
KORRIN_WIRE_DESCRIBED(ShippingModeRequest);
KORRIN_WIRE_DESCRIBED(ShippingModeResponse);
KORRIN_WIRE_DESCRIBED(ActivateTransportRequest);
KORRIN_WIRE_DESCRIBED(ActivateTransportResponse);
KORRIN_WIRE_DESCRIBED(TransportInfoRequest);
KORRIN_WIRE_DESCRIBED(TransportInfoResponse);
KORRIN_WIRE_DESCRIBED(HardwareIdRequest);
KORRIN_WIRE_DESCRIBED(HardwareIdResponse);
KORRIN_WIRE_DESCRIBED(BuildChannel);
KORRIN_WIRE_DESCRIBED(BuildInfoRequest);
KORRIN_WIRE_DESCRIBED(BuildInfoResponse);
KORRIN_WIRE_DESCRIBED(RollbackInfoRequest);
KORRIN_WIRE_DESCRIBED(RollbackInfoResponse);
KORRIN_WIRE_DESCRIBED(WireInfoRequest);
KORRIN_WIRE_DESCRIBED(PrimaryWireInfoResponse);
KORRIN_WIRE_DESCRIBED(KeymapSetRequest);
KORRIN_WIRE_DESCRIBED(KeymapSetResponse);
KORRIN_WIRE_DESCRIBED(KeymapGetRequest);
KORRIN_WIRE_DESCRIBED(KeymapGetResponse);
KORRIN_WIRE_DESCRIBED(KeymapGetAllRequest);
KORRIN_WIRE_DESCRIBED(KeymapGetAllResponse);
KORRIN_WIRE_DESCRIBED(KeymapDocHashCommand);
KORRIN_WIRE_DESCRIBED(KeymapDocHashRequest);
KORRIN_WIRE_DESCRIBED(KeymapDocHashResponse);
KORRIN_WIRE_DESCRIBED(KeymapLayerSetRequest);
KORRIN_WIRE_DESCRIBED(KeymapLayerSetResponse);
KORRIN_WIRE_DESCRIBED(KeymapLayerGetRequest);
KORRIN_WIRE_DESCRIBED(KeymapLayerGetResponse);
KORRIN_WIRE_DESCRIBED(GetLimitsRequest);
KORRIN_WIRE_DESCRIBED(GetLimitsResponse);
KORRIN_WIRE_DESCRIBED(OsProfileSetRequest);
KORRIN_WIRE_DESCRIBED(OsProfileSetResponse);
KORRIN_WIRE_DESCRIBED(OsProfileGetRequest);
KORRIN_WIRE_DESCRIBED(OsProfileGetResponse);
KORRIN_WIRE_DESCRIBED(KeyboardMatrixRequest);
KORRIN_WIRE_DESCRIBED(KeyboardMatrixResponse);
KORRIN_WIRE_DESCRIBED(DeviceStateSubscribeRequest);
KORRIN_WIRE_DESCRIBED(DeviceStateSubscribeResponse);
KORRIN_WIRE_DESCRIBED(AuxButtonSubscribeRequest);
KORRIN_WIRE_DESCRIBED(AuxButtonSubscribeResponse);
KORRIN_WIRE_DESCRIBED(KeyMatrixSubscribeRequest);
KORRIN_WIRE_DESCRIBED(KeyMatrixSubscribeResponse);
KORRIN_WIRE_DESCRIBED(WordTelemetrySubscribeRequest);
KORRIN_WIRE_DESCRIBED(WordTelemetrySubscribeResponse);
KORRIN_WIRE_DESCRIBED(VendorSignalSubscribeRequest);
KORRIN_WIRE_DESCRIBED(VendorSignalSubscribeResponse);
KORRIN_WIRE_DESCRIBED(BatteryRequest);
KORRIN_WIRE_DESCRIBED(BatteryResponse);
KORRIN_WIRE_DESCRIBED(ChargeState);
KORRIN_WIRE_DESCRIBED(BatteryStatusRequest);
KORRIN_WIRE_DESCRIBED(BatteryStatusResponse);
KORRIN_WIRE_DESCRIBED(SetPowerStateRequest);
KORRIN_WIRE_DESCRIBED(SetPowerStateResponse);
KORRIN_WIRE_DESCRIBED(PowerConfigWire);
KORRIN_WIRE_DESCRIBED(PowerConfigRequest);
KORRIN_WIRE_DESCRIBED(PowerConfigResponse);
KORRIN_WIRE_DESCRIBED(NrfPowerProfile);
KORRIN_WIRE_DESCRIBED(NrfPowerRequest);
KORRIN_WIRE_DESCRIBED(NrfPowerResponse);
KORRIN_WIRE_DESCRIBED(BleTelemetryState);
KORRIN_WIRE_DESCRIBED(PowerTelemetryRequest);
KORRIN_WIRE_DESCRIBED(PowerTelemetryResponse);
KORRIN_WIRE_DESCRIBED(ChargerCommand);
KORRIN_WIRE_DESCRIBED(ChargerRequest);
KORRIN_WIRE_DESCRIBED(ChargerResponse);
KORRIN_WIRE_DESCRIBED(UsbPdCommand);
KORRIN_WIRE_DESCRIBED(UsbPdRequest);
KORRIN_WIRE_DESCRIBED(SourcePdo);
KORRIN_WIRE_DESCRIBED(UsbPdError);
KORRIN_WIRE_DESCRIBED(PdContractStatus);
KORRIN_WIRE_DESCRIBED(UsbPdResponse);
KORRIN_WIRE_DESCRIBED(OobOutcome);
KORRIN_WIRE_DESCRIBED(BleOobPairingRequest);
KORRIN_WIRE_DESCRIBED(LescOob);
KORRIN_WIRE_DESCRIBED(BleOobPairingResponse);
KORRIN_WIRE_DESCRIBED(BleClearBondRequest);
KORRIN_WIRE_DESCRIBED(BleClearBondResponse);
KORRIN_WIRE_DESCRIBED(BleRssiRequest);
KORRIN_WIRE_DESCRIBED(BleRssiResponse);
KORRIN_WIRE_DESCRIBED(BleSlotBondStatus);
KORRIN_WIRE_DESCRIBED(BleBondStatusRequest);
KORRIN_WIRE_DESCRIBED(BleBondStatusResponse);
KORRIN_WIRE_DESCRIBED(BleEnterPairingRequest);
KORRIN_WIRE_DESCRIBED(BleEnterPairingResponse);
KORRIN_WIRE_DESCRIBED(BleSlotRadioStatus);
KORRIN_WIRE_DESCRIBED(BleRadioStatusRequest);
KORRIN_WIRE_DESCRIBED(BleRadioStatusResponse);
KORRIN_WIRE_DESCRIBED(LedCommand);
KORRIN_WIRE_DESCRIBED(LedRequest);
KORRIN_WIRE_DESCRIBED(LedResponse);
KORRIN_WIRE_DESCRIBED(PomodoroPhase);
KORRIN_WIRE_DESCRIBED(TimerMode);
KORRIN_WIRE_DESCRIBED(TimerConfig);
KORRIN_WIRE_DESCRIBED(TimerPrimaryCommand);
KORRIN_WIRE_DESCRIBED(TimerPrimaryRequest);
KORRIN_WIRE_DESCRIBED(TimerState);
KORRIN_WIRE_DESCRIBED(TimerPrimaryResponse);
KORRIN_WIRE_DESCRIBED(TallyglassGetRequest);
KORRIN_WIRE_DESCRIBED(TallyglassGetResponse);
KORRIN_WIRE_DESCRIBED(TallyglassSetCommand);
KORRIN_WIRE_DESCRIBED(TallyglassSetRequest);
KORRIN_WIRE_DESCRIBED(TallyglassSetResponse);
KORRIN_WIRE_DESCRIBED(DrumState);
KORRIN_WIRE_DESCRIBED(DrumColorsCommand);
KORRIN_WIRE_DESCRIBED(DrumColorsRequest);
KORRIN_WIRE_DESCRIBED(DrumColorsResponse);

}  // namespace korrin::wire
