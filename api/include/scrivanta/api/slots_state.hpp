#pragma once
// The keyboard's host slots as device.slots.list and the slot events show them, the two small
// state documents handed out with their change counter (devices.activeKeyboard.*,
// devices.known.*), and members other answers and documents share.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::api {

namespace json = protocol::json;

enum class SlotState : std::uint8_t { empty, paired_but_not_connected, connected, pairing_in_progress, failed };
const json::Type& json_type(json::TypeTag<SlotState>);

// The transport of a host slot.
enum class SlotKind : std::uint8_t { usb, ble };
const json::Type& json_type(json::TypeTag<SlotKind>);

struct HostSlotStatus {
  std::uint8_t slot_index = 0;
  SlotKind kind = SlotKind::usb;
  SlotState state = SlotState::empty;
  std::optional<std::string> host_name;
  protocol::OsProfile os_profile = protocol::OsProfile::unset;
  std::optional<double> last_seen_ms;
  bool active = false;
  // Received signal strength in dBm, a signed 16-bit reading (held wider: the JSON engine has
  // no 16-bit signed form, and this record is only written).
  std::optional<std::int32_t> signal_dbm;
  // "bonding_mode" is always written as "just-works"; the record holds nothing for it.
  std::monostate bonding_mode;
  std::optional<std::string> peer_addr;
  bool likely_forgotten = false;
};
const json::Type& json_type(json::TypeTag<HostSlotStatus>);

struct ActiveKeyboardValue {
  std::optional<std::string> chosen;  // the keyboard the user chose
  std::optional<std::string> active;  // the keyboard in use
};
const json::Type& json_type(json::TypeTag<ActiveKeyboardValue>);

struct ActiveKeyboardState {
  std::uint32_t version = 0;  // the document's change counter
  ActiveKeyboardValue value;
  json::Value to_value() const;
};
const json::Type& json_type(json::TypeTag<ActiveKeyboardState>);

struct KnownDevicesValue {
  bool korrin = false;  // a keyboard of the Korrin family is known on this computer
};
const json::Type& json_type(json::TypeTag<KnownDevicesValue>);

struct KnownDevicesState {
  std::uint32_t version = 0;
  KnownDevicesValue value;
  json::Value to_value() const;
  static json::Value to_value(std::uint32_t version, bool korrin_known);
};
const json::Type& json_type(json::TypeTag<KnownDevicesState>);

// Field writers (each replaces an earlier value under its key).
void put_slots_field(json::Value& object, const std::vector<HostSlotStatus>& slots);  // "slots"
void put_os_profile_field(json::Value& object, protocol::OsProfile profile);          // "os_profile"
void put_client_kind_field(json::Value& object, protocol::ClientKind kind);           // "client_kind"
void put_u64_field(json::Value& object, std::uint64_t tap_order);                     // "tap_order"

// The member "schema_version" of an indented document (slot-profiles.json,
// parcelon-sync-state.json, client-tokens.json), in decimal.
void write_schema_version_pretty(json::TextWriter& out, std::uint32_t schema_version);

}  // namespace scrivanta::api
