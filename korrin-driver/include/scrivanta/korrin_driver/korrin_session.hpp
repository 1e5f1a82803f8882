#pragma once

// One open link to a Korrin keyboard, over USB or Bluetooth LE, seen by the device manager as its
// device session, its keyboard-class surface and its family surface (all three are this object).
// Every operation clones the actor handle and the shared fields it needs, so an operation's
// future may outlive the call that made it; the actor serialises the frames.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "scrivanta/device_driver/capability_names.hpp"
#include "scrivanta/device_driver/keyboard_records.hpp"
#include "scrivanta/device_driver/session.hpp"
#include "scrivanta/korrin_driver/keyboard_session_base.hpp"
#include "scrivanta/korrin_driver/korrin_family_surface.hpp"
#include "scrivanta/korrin_driver/notification_streams.hpp"
#include "scrivanta/korrin_driver/run_op.hpp"
#include "scrivanta/korrin_host_core/actor.hpp"
#include "scrivanta/korrin_host_core/command.hpp"
#include "scrivanta/korrin_wire/motor_messages.hpp"
#include "scrivanta/korrin_wire/primary_messages.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/runtime/mutex.hpp"

namespace scrivanta::korrin_driver {

using namespace std::chrono_literals;

// Bits of the hello's capability mask the driver gates on.
namespace cap_bit {
inline constexpr unsigned kStatePush = 4;
inline constexpr unsigned kNamedCaps = 11;
inline constexpr unsigned kKeymapGetAll = 16;
inline constexpr unsigned kKeymapDocHash = 17;
inline constexpr unsigned kGetLimits = 18;
inline constexpr unsigned kMatrixSubscribe = 25;
inline constexpr unsigned kTransportInfo = 54;
inline constexpr unsigned kBleRadioStatus = 55;
inline constexpr unsigned kHardwareId = 56;
inline constexpr unsigned kBleMotorRouting = 57;
inline constexpr unsigned kBuildInfo = 58;
inline constexpr unsigned kKeymapDisabled = 60;
inline constexpr unsigned kAuxAction = 61;
}  // namespace cap_bit

inline constexpr bool has_bit(std::uint64_t bits, unsigned bit) { return (bits >> bit) & 1u; }

// The names the session answers `named_capability` for, with their bits.
struct NamedCapability {
  std::string_view name;
  unsigned bit;
};
std::span<const NamedCapability> named_capability_table();
bool named_capability_in(std::uint64_t bits, std::string_view name);

inline constexpr std::uint8_t kUnknownTransportIndex = 255;

// The last keymap known to be on the keyboard: filled by the first complete read, replaced by
// every complete write, never emptied. The lock is held only to look or store, never across a
// request.
struct KeymapState {
  std::mutex mutex;
  std::optional<protocol::Keymap> keymap;
};

// The keymap limits the keyboard reports.
struct DeviceLimits {
  std::uint8_t layer_count = 0;
  std::uint8_t macro_max_steps = 0;
  std::uint8_t keymap_overrides_per_layer = 0;
  std::uint8_t keymap_getall_page = 0;
  bool operator==(const DeviceLimits&) const = default;
};

// What the keyboard says of its stored keymap document hash.
struct StoredDocHash {
  enum class Kind : std::uint8_t { NotAdvertised, NoneStored, Stored };
  Kind kind = Kind::NotAdvertised;
  std::array<std::uint8_t, 32> hash{};  // when Stored
  bool operator==(const StoredDocHash&) const = default;
};

// The limit of a whole keymap read or write.
inline constexpr auto kKeymapOpLimit = std::chrono::seconds(30);
// The keymap's layers when the keyboard does not report its own count.
inline constexpr std::uint8_t kModeledLayerCount = 4;

// "the Korrin refused one of the key bindings, so the keymap was only partly saved"
extern const std::string_view kPartlySavedText;

// The fields operations share and keep alive while they run.
struct KorrinShared {
  std::atomic<std::uint64_t> capability_bits{0};
  std::atomic<std::uint8_t> transport_index{kUnknownTransportIndex};
  dd::CapabilityNamesCache names_cache;
  std::atomic<std::uint64_t> firmware_image{0};
  std::atomic<std::uint64_t> motor_image{0};
  // A chunk's check, send and raise run under its image's lock, so two chunks of one image
  // cannot both pass the rewind check.
  runtime::AsyncMutex firmware_image_lock;
  runtime::AsyncMutex motor_image_lock;
  KeymapState keymap;
  runtime::AsyncMutex matrix_test_lock;
  std::atomic<bool> matrix_tester_active{false};
  ArmHolds arms;
};

// "Korrin (" + the serial's last four characters + ")" for a serial of four characters or more,
// else "Korrin".
std::string korrin_display_name(const std::optional<std::string>& transport_serial);

// The serial in a USB locator: everything after its second ":"; none when nothing follows.
std::optional<std::string> serial_from_locator(std::string_view locator);

// "firmware update is only supported over USB or BLE; refusing DFU on this transport" on a
// transport that is neither; none otherwise.
std::optional<dd::OperationError> dfu_transport_refusal(dd::Transport transport);
// The Unsupported refusal of motor work over Bluetooth LE without ble-motor-routing; none
// otherwise.
std::optional<dd::OperationError> require_ble_motor_routing(std::uint64_t bits, dd::Transport transport);
// "device firmware does not advertise <what>"
dd::OperationError not_advertised(std::string_view what);

// The per-attempt time and attempts of primary commands.
inline constexpr auto kPrimaryAttemptTime = 500ms;
inline constexpr std::uint32_t kPrimaryAttempts = 5;

// A primary command as an exchange, its answer handed to `convert`: the command, its failure in
// the exchange's form and the conversion in one step of the operation. `h` is the operation's
// own copy of the handle, which outlives the exchange.
template <class Response, class Request, class Convert = std::identity>
Exchange<std::remove_cvref_t<std::invoke_result_t<Convert&, Response&&>>> primary(
    const korrin::host::ActorHandle& h, korrin::wire::PrimaryEndpoint endpoint, Request request, Convert convert = {}) {
  auto answer = co_await korrin::host::primary_command_at<Response>(
      h, korrin::wire::wire_id(endpoint), std::move(request), kPrimaryAttemptTime, kPrimaryAttempts);
  if (!answer) co_return std::unexpected(ExchangeError{std::move(answer.error())});
  co_return convert(std::move(*answer));
}
inline constexpr auto kOpLimit = 5s;
// The registry's family code and class the keyboard's USB product ids stand for.
inline constexpr std::uint8_t kKorrinFamilyCode = 4;
inline constexpr std::uint8_t kKorrinClass = 0;
// The per-page answer time of the capability-names refresh.
inline constexpr auto kNamesPageTime = 3s;

// The radio and bond records are the device-class ones.
using dd::AddressType;
using dd::BleBondSlot;
using dd::RadioSlotReport;
using dd::RadioStatusReport;

// The hardware id's two printed forms: the 64-bit device id as 16 upper-case hexadecimal digits
// (upper half first) and the Bluetooth address, last byte first, with the top two bits of the
// first printed byte set for a random static address.
std::string nrf_device_id_text(const korrin::wire::HardwareIdResponse& answer);
std::string ble_mac_text(const korrin::wire::HardwareIdResponse& answer);
// Six address bytes, last first, as upper-case hexadecimal pairs joined by ":".
std::string address_text(std::span<const std::uint8_t, 6> bytes, std::uint8_t first_printed_or = 0);

// The drum timer as the service shows it.
using KorrinTimerState = dd::KeyboardTimerState;
KorrinTimerState timer_state_from(const korrin::wire::TimerState& wire);

// The timer actions in the order of the API's timer methods.
enum class TimerControl : std::uint8_t { Start, Pause, Reset, CycleMode, Rehome };

using DrumColorsResult = dd::DrumColors;

class KorrinSession final : public KeyboardSessionBase, public dd::KeyboardClassSurface, public KorrinFamilySurface {
 public:
  // A session over USB for the keyboard at `locator` ("39b6:0041:<serial>").
  static std::shared_ptr<KorrinSession> usb(std::string locator, korrin::host::ActorHandle host);
  // A session over Bluetooth LE; `serial` is what the link read while connecting.
  static std::shared_ptr<KorrinSession> ble(std::string peripheral_id, std::optional<std::string> serial,
                                            korrin::host::ActorHandle host);
  KorrinSession(std::string device_id, dd::Transport transport, korrin::host::ActorHandle host,
                std::optional<std::string> transport_serial);

  // ---- answered from the session's own state ----
  const std::string& device_id() const { return device_id_; }
  std::string wire_id() const override { return device_id_; }
  dd::DeviceFamily family() const override { return dd::DeviceFamily::korrin; }
  std::vector<std::uint8_t> capabilities() const override;
  dd::CapabilitySet capability_set() const;
  std::vector<std::string> firmware_capabilities() const override;
  std::vector<std::string> capability_names() const override;
  dd::Transport transport() const override { return transport_; }
  std::optional<std::uint8_t> ble_slot() const override;
  std::optional<std::string> serial() const override { return transport_serial_; }
  bool is_alive() const override { return host_.is_open(); }
  std::string display_name() const override { return korrin_display_name(transport_serial_); }
  bool named_capability(std::string_view name) const override;
  std::shared_ptr<dd::KeyboardClassSurface> as_keyboard_class() override;

  std::uint64_t capability_bits() const { return shared_->capability_bits.load(); }
  std::uint8_t transport_index() const { return shared_->transport_index.load(); }
  const std::shared_ptr<KorrinShared>& shared() const { return shared_; }
  const korrin::host::ActorHandle& host() const { return host_; }

  // ---- device exchanges ----
  dd::AsyncOp<dd::DeviceInfo> snapshot() override;
  // `os` is the host's operating-system kind as its wire byte, `host_capabilities` the host's bits.
  dd::AsyncOp<dd::HelloAnswer> host_hello(std::uint32_t os, std::uint32_t host_capabilities) override;
  dd::AsyncOp<void> host_heartbeat() override;
  runtime::AbortHandle start_notifications(runtime::Sender<dd::DeviceNotification> sink) override;
  // The session's notification task: aux buttons always, vendor signals while `armed` is true,
  // device state where the keyboard pushes it. It runs until both queue receivers are gone or the
  // link closes. Must be called on the runtime.
  NotificationStreams start_notification_streams(ArmFlagReceiver armed);
  dd::AsyncOp<protocol::json::Value> ping() override;
  dd::AsyncOp<protocol::json::Value> diag() override;
  dd::AsyncOp<protocol::json::Value> build_info() override;
  // The decoded forms behind diag and build_info.
  dd::AsyncOp<korrin::wire::DiagResponse> diag_counters();
  dd::AsyncOp<korrin::wire::BuildInfoResponse> build_info_report();
  // None on firmware without ble-radio-status.
  dd::AsyncOp<std::optional<RadioStatusReport>> ble_radio_status() override;
  // Per slot the RSSI in dBm, 0 for a slot without a value.
  dd::AsyncOp<std::array<std::int8_t, 3>> ble_rssi() override;

  // ---- firmware, resets, passthrough ----
  dd::AsyncOp<void> firmware_chunk_write(std::uint32_t position, std::vector<std::uint8_t> chunk) override;
  dd::AsyncOp<void> firmware_chunk_write_at(std::uint64_t offset, std::vector<std::uint8_t> data);
  dd::AsyncOp<void> firmware_finalize() override;
  dd::AsyncOp<void> motor_dfu_chunk(std::uint64_t offset, std::vector<std::uint8_t> data) override;
  dd::AsyncOp<void> motor_dfu_finalize() override;
  dd::AsyncOp<void> primary_reset() override;
  // The keyboard's answer; false is not an error.
  dd::AsyncOp<bool> factory_reset_answer();
  dd::AsyncOp<void> factory_reset() override;
  dd::AsyncOp<std::vector<std::uint8_t>> debug_passthrough(std::vector<std::uint8_t> frame) override;
  dd::AsyncOp<bool> activate_transport(std::uint8_t slot) override;

  // ---- timer, word count, power, colours, storage, USB-PD, LEDs, OS profile ----
  dd::AsyncOp<dd::StorageStats> storage_stats() override;
  dd::AsyncOp<KorrinTimerState> timer_state();
  dd::AsyncOp<KorrinTimerState> timer_action(TimerControl action);
  dd::AsyncOp<KorrinTimerState> timer_configure(protocol::TimerMode mode, std::uint16_t work_minutes,
                                                std::uint16_t break_minutes, std::uint16_t countdown_minutes) override;
  dd::AsyncOp<korrin::wire::TallyglassGetResponse> tallyglass_state();
  dd::AsyncOp<korrin::wire::TallyglassGetResponse> tallyglass_reset_count();
  dd::AsyncOp<korrin::wire::TallyglassGetResponse> tallyglass_enable(bool enabled);
  dd::AsyncOp<dd::PowerConfig> power_config_get() override;
  dd::AsyncOp<dd::PowerConfig> power_config_set(std::uint16_t dim_secs, std::uint16_t sleep_secs) override;
  dd::AsyncOp<DrumColorsResult> drum_colors_get() override;
  dd::AsyncOp<DrumColorsResult> drum_colors_set(protocol::DrumColorSlot slot, dd::DrumHsv color) override;
  dd::AsyncOp<dd::UsbPdStatus> usb_pd_status() override;
  dd::AsyncOp<void> os_profile_set_for(std::uint8_t transport_index, protocol::OsProfile os);
  dd::AsyncOp<void> led_set_all_hsv(korrin::wire::HSV color);
  dd::AsyncOp<void> led_set_hsv(std::uint8_t row, std::uint8_t col, korrin::wire::HSV color);
  dd::AsyncOp<void> os_profile_set(std::uint8_t slot_index, protocol::OsProfile os_profile) override;
  dd::AsyncOp<void> led_set_all(dd::LedColour colour) override;
  dd::AsyncOp<void> led_set(std::uint8_t led, dd::LedColour colour) override;
  dd::AsyncOp<void> key_led_set(std::uint8_t row, std::uint8_t col, dd::DrumHsv colour) override;
  dd::AsyncOp<void> key_led_set_all(dd::DrumHsv colour) override;

  // ---- drum motor ----
  // The motor's counters as it sends them; motor_health gives the manager's form of the same.
  dd::AsyncOp<korrin::wire::motor::HealthResponse> motor_health_report();
  dd::AsyncOp<dd::MagneticEncoderReading> magnetic_encoder() override;
  // "major.minor.patch"
  dd::AsyncOp<std::string> motor_version() override;
  // Every LED of one drum in one colour.
  dd::AsyncOp<void> drum_led(protocol::Drum drum, dd::DrumHsv color) override;
  dd::AsyncOp<dd::DrumDisplayOutcome> motor_display(dd::DrumDisplayCommand command) override;
  dd::AsyncOp<dd::DrumJogOutcome> motor_jog(protocol::Drum drum, std::int32_t ticks) override;
  // Written to the motor without an answer; no operation run, so it is never queued behind one.
  dd::AsyncOp<void> motor_halt() override;
  dd::AsyncOp<void> motor_reset() override;

  // ---- Bluetooth bonds ----
  dd::AsyncOp<std::array<BleBondSlot, 3>> ble_bond_status() override;
  dd::AsyncOp<bool> ble_enter_pairing(std::uint8_t slot_index) override;

  // ---- keyboard-class ----
  dd::AsyncOp<dd::Keymap> read_keymap() override;
  dd::AsyncOp<void> write_keymap(dd::Keymap keymap) override;
  dd::AsyncOp<void> keymap_layer_set(std::uint8_t layer) override;
  dd::AsyncOp<std::uint8_t> keymap_layer_get() override;
  // The three answers apart: not advertised, no hash stored, the hash.
  dd::AsyncOp<StoredDocHash> keymap_doc_hash_read();
  // The hash the keyboard answers with after storing; none without keymap-doc-hash.
  dd::AsyncOp<std::optional<std::array<std::uint8_t, 32>>> keymap_doc_hash_store(std::array<std::uint8_t, 32> hash);
  // The manager's forms: the hash as 64 lower-case hexadecimal digits; none when none is stored
  // or the firmware keeps none.
  dd::AsyncOp<std::optional<std::string>> keymap_doc_hash_get() override;
  dd::AsyncOp<void> keymap_doc_hash_set(std::string hash) override;
  dd::AsyncOp<dd::DocumentHashState> keymap_doc_hash_state() override;
  std::optional<std::array<std::uint8_t, 32>> compiled_doc_hash(const dd::Keymap& keymap) const override;
  std::vector<std::array<std::uint8_t, 32>> earlier_rule_doc_hashes(const dd::Keymap& keymap) const override;
  // None without get-limits.
  dd::AsyncOp<std::optional<DeviceLimits>> keymap_limits();
  // The limits as an object of their four names, null without get-limits.
  dd::AsyncOp<protocol::json::Value> device_limits() override;
  // The streams below start a task on the runtime the caller runs in, and end when the consumer
  // drops the receiver or the link closes.
  // The matrix test: one at a time per keyboard; key presses stand aside while it runs.
  dd::EventStream<dd::KeyswitchEvent> subscribe_keyswitch() override;
  dd::EventStream<dd::AuxButtonEvent> subscribe_aux_button() override;
  dd::EventStream<dd::KeyPressEvent> subscribe_key_presses() override;
  dd::EventStream<dd::VendorSignalEvent> subscribe_vendor_signal() override;

  // ---- family ----
  dd::AsyncOp<dd::TimerState> timer_get_state() override;
  dd::AsyncOp<dd::TallyglassState> tallyglass_get() override;
  dd::AsyncOp<dd::TimerState> timer_control(std::uint8_t command) override;
  dd::AsyncOp<dd::TallyglassState> tallyglass_reset() override;
  dd::AsyncOp<dd::TallyglassState> tallyglass_set_enabled(bool enabled) override;
  dd::AsyncOp<dd::MotorHealth> motor_health() override;
  dd::AsyncOp<bool> ble_clear_bond(std::uint8_t slot) override;

 private:
  std::string device_id_;
  dd::Transport transport_;
  korrin::host::ActorHandle host_;
  std::optional<std::string> transport_serial_;
  std::shared_ptr<KorrinShared> shared_ = std::make_shared<KorrinShared>();
};

}  // namespace scrivanta::korrin_driver
