#include "scrivanta/device_driver/device_events.hpp"
#include "scrivanta/device_driver/session.hpp"

namespace scrivanta::device_driver {

std::string_view pairing_status_text(PairingStatus status) {
  switch (status) {
    case PairingStatus::Idle: return "idle";
    case PairingStatus::Pending: return "pending";
    case PairingStatus::Confirmed: return "confirmed";
    case PairingStatus::Refused: return "refused";
    case PairingStatus::TimedOut: return "timed-out";
    case PairingStatus::Busy: return "busy";
    case PairingStatus::Unknown: return "unknown";
  }
  return "unknown";
}

std::optional<std::uint8_t> DeviceSession::ble_slot() const { return std::nullopt; }
std::optional<std::uint8_t> DeviceSession::hardware_generation() const { return std::nullopt; }
std::optional<std::string> DeviceSession::serial() const { return std::nullopt; }
bool DeviceSession::is_alive() const { return true; }

AsyncOp<HelloAnswer> DeviceSession::host_hello(std::uint32_t, std::uint32_t) {
  co_return std::unexpected(unsupported_operation("host.hello"));
}
AsyncOp<void> DeviceSession::host_heartbeat() { co_return std::unexpected(unsupported_operation("host.heartbeat")); }
AsyncOp<protocol::json::Value> DeviceSession::diag() {
  co_return std::unexpected(unsupported_operation("device.diag"));
}
AsyncOp<protocol::json::Value> DeviceSession::build_info() {
  co_return std::unexpected(unsupported_operation("build_info"));
}
AsyncOp<std::vector<std::uint8_t>> DeviceSession::debug_passthrough(std::vector<std::uint8_t>) {
  co_return std::unexpected(unsupported_operation("debug.passthrough"));
}
AsyncOp<void> DeviceSession::firmware_chunk_write(std::uint32_t, std::vector<std::uint8_t>) {
  co_return std::unexpected(unsupported_operation("firmware.chunk.write"));
}
AsyncOp<void> DeviceSession::firmware_finalize() {
  co_return std::unexpected(unsupported_operation("firmware finalize"));
}
AsyncOp<void> DeviceSession::factory_reset() { co_return std::unexpected(unsupported_operation("factory reset/ship")); }
AsyncOp<void> DeviceSession::primary_reset() { co_return std::unexpected(unsupported_operation("primary reset")); }
AsyncOp<protocol::json::Value> DeviceSession::ping() {
  co_return std::unexpected(unsupported_operation("device.ping"));
}
PairingState DeviceSession::bond_status() const { return PairingState::NotApplicable; }
std::shared_ptr<KeyboardClassSurface> DeviceSession::as_keyboard_class() { return nullptr; }
bool DeviceSession::named_capability(std::string_view) const { return false; }
std::shared_ptr<DraftingClassSurface> DeviceSession::as_drafting_class() { return nullptr; }
std::shared_ptr<FamilySurface> DeviceSession::as_family_surface() { return nullptr; }

AsyncOp<void> KeyboardClassSurface::os_profile_set(std::uint8_t, protocol::OsProfile) {
  co_return std::unexpected(unsupported_operation("device.osProfile.set"));
}
AsyncOp<void> KeyboardClassSurface::keymap_layer_set(std::uint8_t) {
  co_return std::unexpected(unsupported_operation("keymap.layer.set"));
}
AsyncOp<std::uint8_t> KeyboardClassSurface::keymap_layer_get() {
  co_return std::unexpected(unsupported_operation("keymap.layer.get"));
}
AsyncOp<std::optional<std::string>> KeyboardClassSurface::keymap_doc_hash_get() {
  co_return std::optional<std::string>();
}
AsyncOp<void> KeyboardClassSurface::keymap_doc_hash_set(std::string) { co_return OpResult<void>(); }
AsyncOp<DocumentHashState> KeyboardClassSurface::keymap_doc_hash_state() { co_return DocumentHashState::unsupported(); }
std::optional<protocol::json::Value> KeyboardClassSurface::keymap_to_device(const Keymap&) const {
  return std::nullopt;
}
std::vector<protocol::json::Value> KeyboardClassSurface::keymap_from_device(const protocol::json::Value&) const {
  return {};
}
AsyncOp<protocol::json::Value> KeyboardClassSurface::device_limits() {
  co_return protocol::json::Value::empty_object();
}
AsyncOp<void> KeyboardClassSurface::led_set_all(LedColour) {
  co_return std::unexpected(unsupported_operation("device.led"));
}
AsyncOp<void> KeyboardClassSurface::led_set(std::uint8_t, LedColour) {
  co_return std::unexpected(unsupported_operation("device.led.set"));
}
AsyncOp<void> KeyboardClassSurface::key_led_set(std::uint8_t, std::uint8_t, DrumHsv) {
  co_return std::unexpected(unsupported_operation("device.led.set"));
}
AsyncOp<void> KeyboardClassSurface::key_led_set_all(DrumHsv) {
  co_return std::unexpected(unsupported_operation("device.led.setAll"));
}
EventStream<KeyswitchEvent> KeyboardClassSurface::subscribe_keyswitch() { return closed_stream<KeyswitchEvent>(); }
EventStream<AuxButtonEvent> KeyboardClassSurface::subscribe_aux_button() { return closed_stream<AuxButtonEvent>(); }

OpResult<std::shared_ptr<KeyboardClassSurface>> keyboard_class(DeviceSession& session) {
  if (auto surface = session.as_keyboard_class()) return surface;
  return std::unexpected(missing_surface(kKeyboardClass));
}
OpResult<std::shared_ptr<DraftingClassSurface>> drafting_class(DeviceSession& session) {
  if (auto surface = session.as_drafting_class()) return surface;
  return std::unexpected(missing_surface(kDraftingClass));
}
OpResult<std::shared_ptr<FamilySurface>> family_surface(DeviceSession& session) {
  if (auto surface = session.as_family_surface()) return surface;
  return std::unexpected(missing_surface(kFamily));
}

}  // namespace scrivanta::device_driver
