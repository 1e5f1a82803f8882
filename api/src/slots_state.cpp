#include "scrivanta/api/slots_state.hpp"

#include <cstdint>

#include "scrivanta/protocol/json/messages.hpp"

namespace scrivanta::api {

namespace {

// The bonding mode of every slot: the keyboard bonds without a passkey.
class JustWorksType final : public json::Type {
 public:
  std::string expecting() const override { return "a string"; }
  json::Status read(json::Source& in, void*) const override {
    std::string s;
    return in.read_string(s, "a string");
  }
  void write(json::TextWriter& out, const void*) const override { out.string("just-works"); }
  json::Value to_value(const void*) const override { return "just-works"; }
};

const JustWorksType& just_works() {
  static const JustWorksType type;
  return type;
}

}  // namespace

const json::Type& json_type(json::TypeTag<SlotState>) {
  static const auto type =
      json::unit_enum<SlotState>({"empty", "paired-but-not-connected", "connected", "pairing-in-progress", "failed"});
  return type;
}

const json::Type& json_type(json::TypeTag<SlotKind>) {
  static const auto type = json::unit_enum<SlotKind>({"usb", "ble"});
  return type;
}

const json::Type& json_type(json::TypeTag<HostSlotStatus>) {
  using S = HostSlotStatus;
  static const json::RecordType type = json::record<S>("HostSlotStatus")
                                           .field("slot_index", &S::slot_index)
                                           .field("kind", &S::kind)
                                           .field("state", &S::state)
                                           .field("host_name", &S::host_name)
                                           .field("os_profile", &S::os_profile)
                                           .field("last_seen_ms", &S::last_seen_ms)
                                           .field("active", &S::active)
                                           .field("signal_dbm", &S::signal_dbm)
                                           .field("bonding_mode", &S::bonding_mode, {.type = &just_works()})
                                           .field("peer_addr", &S::peer_addr)
                                           .field("likely_forgotten", &S::likely_forgotten);
  return type;
}

const json::Type& json_type(json::TypeTag<ActiveKeyboardValue>) {
  static const json::RecordType type = json::record<ActiveKeyboardValue>("ActiveKeyboardValue")
                                           .field("chosen", &ActiveKeyboardValue::chosen)
                                           .field("active", &ActiveKeyboardValue::active);
  return type;
}

const json::Type& json_type(json::TypeTag<ActiveKeyboardState>) {
  static const json::RecordType type = json::record<ActiveKeyboardState>("ActiveKeyboardState")
                                           .field("version", &ActiveKeyboardState::version)
                                           .field("value", &ActiveKeyboardState::value);
  return type;
}
json::Value ActiveKeyboardState::to_value() const { return json::to_value(*this); }

const json::Type& json_type(json::TypeTag<KnownDevicesValue>) {
  static const json::RecordType type =
      json::record<KnownDevicesValue>("KnownDevicesValue").field("korrin", &KnownDevicesValue::korrin);
  return type;
}

const json::Type& json_type(json::TypeTag<KnownDevicesState>) {
  static const json::RecordType type = json::record<KnownDevicesState>("KnownDevicesState")
                                           .field("version", &KnownDevicesState::version)
                                           .field("value", &KnownDevicesState::value);
  return type;
}
json::Value KnownDevicesState::to_value() const { return json::to_value(*this); }
json::Value KnownDevicesState::to_value(std::uint32_t version, bool korrin_known) {
  return KnownDevicesState{version, {korrin_known}}.to_value();
}

void put_slots_field(json::Value& object, const std::vector<HostSlotStatus>& slots) {
  object.set("slots", json::to_value(slots));
}
void put_os_profile_field(json::Value& object, protocol::OsProfile profile) {
  object.set("os_profile", json::to_value(profile));
}
void put_client_kind_field(json::Value& object, protocol::ClientKind kind) {
  object.set("client_kind", json::to_value(kind));
}
void put_u64_field(json::Value& object, std::uint64_t tap_order) { object.set("tap_order", tap_order); }

void write_schema_version_pretty(json::TextWriter& out, std::uint32_t schema_version) {
  out.key("schema_version");
  out.unsigned_integer(schema_version);
}

}  // namespace scrivanta::api
