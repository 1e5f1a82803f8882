/*
 * Creates sessions for USB and BLE and answers what can be told without asking the device: ids,
 * display name, capabilities and BLE slot. The capability names come from the cache in the shared
 * state, which the hello refreshes, so they can change from one hello to the next. The refusal
 * helpers return nothing when an operation may go ahead and an error when it may not; operations
 * call them before they send.
 */
#include "scrivanta/korrin_driver/korrin_session.hpp"

#include <fmt/format.h>

#include <array>

#include "scrivanta/korrin_host_core/command.hpp"
#include "scrivanta/korrin_wire/codec.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"

namespace scrivanta::korrin_driver {

namespace kw = korrin::wire;

namespace {

// Pairs each public name with its bit number in the capability mask. The 22 must follow the rows:
// too small does not compile, too large pads the table with blank rows.
constexpr std::array<NamedCapability, 22> kNamedCapabilities{{
    {"state-push", 4},         {"named-caps", 11},        {"keymap-get-all", 16},   {"keymap-doc-hash", 17},
    {"get-limits", 18},        {"media-key", 21},         {"matrix-subscribe", 25}, {"tallyglass-set", 48},
    {"ble-bond-status", 49},   {"ble-enter-pairing", 50}, {"timer-state", 51},      {"motor-moving", 52},
    {"backlight-state", 53},   {"transport-info", 54},    {"ble-radio-status", 55}, {"hardware-id", 56},
    {"ble-motor-routing", 57}, {"build-info", 58},        {"rollback-info", 59},    {"keymap-disabled", 60},
    {"aux-action", 61},        {"dfu-chunk-resend", 62},
}};

// The coarse tags every keyboard session lists: keymap, macros, layers, timer, tallyglass,
// firmware-update, ble-slots.
constexpr std::array<std::uint8_t, 7> kKeyboardTags{0, 1, 2, 4, 3, 5, 11};

}  // namespace

std::span<const NamedCapability> named_capability_table() { return kNamedCapabilities; }

// The match is exact. An unknown name gives false, just like a known name whose bit is clear, so a
// caller cannot tell the two apart.
bool named_capability_in(std::uint64_t bits, std::string_view name) {
  for (const NamedCapability& row : kNamedCapabilities) {
    if (row.name == name) return has_bit(bits, row.bit);
  }
  return false;
}

// Shows the last four characters of the serial: "KR12345" gives "Korrin (2345)". A missing serial
// or one of fewer than four characters gives plain "Korrin".
std::string korrin_display_name(const std::optional<std::string>& transport_serial) {
  if (!transport_serial) return "Korrin";
  const std::string& serial = *transport_serial;
  // Walk back over four characters: a UTF-8 character starts at every byte that is not a
  // continuation byte (10xxxxxx).
  std::size_t start = serial.size();
  int characters = 0;
  // Counting characters and not bytes keeps the cut from splitting one. For "ab€cd" the walk stops
  // at "b", six bytes from the end, and the name shows "b€cd".
  while (start > 0 && characters < 4) {
    --start;
    if ((static_cast<unsigned char>(serial[start]) & 0xC0) != 0x80) ++characters;
  }
  if (characters < 4) return "Korrin";
  return "Korrin (" + serial.substr(start) + ")";
}

// Takes all that follows the second colon, so a serial may itself hold colons: "a:b:c:d" gives
// "c:d". With fewer than two colons, or nothing after the second, there is no serial.
std::optional<std::string> serial_from_locator(std::string_view locator) {
  const auto first = locator.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = locator.find(':', first + 1);
  if (second == std::string_view::npos || second + 1 >= locator.size()) return std::nullopt;
  return std::string(locator.substr(second + 1));
}

std::optional<dd::OperationError> dfu_transport_refusal(dd::Transport transport) {
  if (transport == dd::Transport::Usb || transport == dd::Transport::Ble) return std::nullopt;
  return dd::message_error("firmware update is only supported over USB or BLE; refusing DFU on this transport");
}

// Only BLE depends on the bit; any other transport passes even when it is clear.
std::optional<dd::OperationError> require_ble_motor_routing(std::uint64_t bits, dd::Transport transport) {
  if (transport != dd::Transport::Ble || has_bit(bits, cap_bit::kBleMotorRouting)) return std::nullopt;
  return dd::OperationError{dd::OperationErrorKind::Unsupported,
                            "device firmware does not advertise ble_motor_routing, which motor procedures over "
                            "Bluetooth need (older firmware misroutes them): update the firmware or use USB"};
}

dd::OperationError not_advertised(std::string_view what) {
  return dd::OperationError{dd::OperationErrorKind::Unsupported,
                            fmt::format("device firmware does not advertise {}", what)};
}

std::shared_ptr<KorrinSession> KorrinSession::usb(std::string locator, korrin::host::ActorHandle host) {
  auto serial = serial_from_locator(locator);
  return std::make_shared<KorrinSession>("korrin:usb:" + locator, dd::Transport::Usb, std::move(host),
                                         std::move(serial));
}

std::shared_ptr<KorrinSession> KorrinSession::ble(std::string peripheral_id, std::optional<std::string> serial,
                                                  korrin::host::ActorHandle host) {
  // The serial is preferred for the id, and the peripheral id is used only without one. The id
  // must be built before the next line moves the serial away.
  std::string id = "korrin:ble:" + (serial ? *serial : peripheral_id);
  return std::make_shared<KorrinSession>(std::move(id), dd::Transport::Ble, std::move(host), std::move(serial));
}

KorrinSession::KorrinSession(std::string device_id, dd::Transport transport, korrin::host::ActorHandle host,
                             std::optional<std::string> transport_serial)
    : device_id_(std::move(device_id)),
      transport_(transport),
      host_(std::move(host)),
      transport_serial_(std::move(transport_serial)) {}

// The list is fixed and ignores the firmware's bits, so it is the same before and after a hello.
std::vector<std::uint8_t> KorrinSession::capabilities() const {
  return std::vector<std::uint8_t>(kKeyboardTags.begin(), kKeyboardTags.end());
}

// Without cached names `advertised` stays empty as an optional, which tells build_capability_set
// that no names are known, as opposed to a known but empty list.
dd::CapabilitySet KorrinSession::capability_set() const {
  std::optional<std::vector<std::string>> advertised;
  if (auto cached = dd::cached_names(shared_->names_cache)) advertised = std::move(cached->names);
  return dd::build_capability_set(dd::DeviceFamily::korrin, capability_bits(), advertised);
}

std::vector<std::string> KorrinSession::capability_names() const { return capability_set().names; }

std::vector<std::string> KorrinSession::firmware_capabilities() const {
  return dd::firmware_names(dd::DeviceFamily::korrin, capability_names());
}

// Transport indexes 1 to 3 map to slots 0 to 2, so index 2 is slot 1. Any other index, or a
// session not on BLE, has no slot.
std::optional<std::uint8_t> KorrinSession::ble_slot() const {
  if (transport_ != dd::Transport::Ble) return std::nullopt;
  const std::uint8_t index = transport_index();
  if (index >= 1 && index <= 3) return static_cast<std::uint8_t>(index - 1);
  return std::nullopt;
}

bool KorrinSession::named_capability(std::string_view name) const {
  return named_capability_in(capability_bits(), name);
}

// The returned pointer shares ownership of the session. shared_from_this needs the session to be
// held by a shared_ptr already, as both factories ensure; on a bare object it throws.
std::shared_ptr<dd::KeyboardClassSurface> KorrinSession::as_keyboard_class() {
  return std::dynamic_pointer_cast<KorrinSession>(shared_from_this());
}

// ---- operations of other parts of the driver that this build does not offer yet ----

}  // namespace scrivanta::korrin_driver
