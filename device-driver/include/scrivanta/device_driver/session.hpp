#pragma once
// A device session: one open link to one device, shared through reference-counted handles. Any
// number of tasks may call one session at once; every operation takes it by shared reference.
//
// A session may expose up to three further surfaces, each the same object seen through another
// interface: KeyboardClassSurface, DraftingClassSurface and its family's FamilySurface. Operations a
// driver does not provide keep the defaults below: the failing ones fail at once with
// Unsupported "this device does not implement <request>", the others answer a fixed value; no
// default touches the device or changes the session.

#include "scrivanta/device_driver/device_events.hpp"
#include "scrivanta/device_driver/device_family.hpp"
#include "scrivanta/device_driver/device_snapshot.hpp"
#include "scrivanta/device_driver/drafting_records.hpp"
#include "scrivanta/device_driver/drafts_records.hpp"
#include "scrivanta/device_driver/keyboard_records.hpp"
#include "scrivanta/device_driver/keymap.hpp"
#include "scrivanta/device_driver/offline_update_records.hpp"
#include "scrivanta/device_driver/operation_error.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivanta::device_driver {

namespace asio = boost::asio;

template <typename T>
using OpResult = std::expected<T, OperationError>;
template <typename T>
using AsyncOp = asio::awaitable<OpResult<T>>;

template <typename T>
using EventStream = runtime::Receiver<T>;

// A stream that has already ended (defined below).
template <typename T>
EventStream<T> closed_stream();

class KeyboardClassSurface;
class FamilySurface;

// What a keyboard says of the keymap document hash it stores: it keeps none at all (unsupported),
// none at present (absent: no host wrote it since it left the factory), or the 32-byte hash.
struct DocumentHashState {
  enum class Kind : std::uint8_t { Unsupported, Absent, Present };
  Kind kind = Kind::Unsupported;
  std::array<std::uint8_t, 32> hash{};  // when Present

  static DocumentHashState unsupported() { return {}; }
  static DocumentHashState absent() { return {Kind::Absent, {}}; }
  static DocumentHashState present(std::array<std::uint8_t, 32> hash) { return {Kind::Present, hash}; }
  bool operator==(const DocumentHashState&) const = default;
};
class DraftingClassSurface;

class DeviceSession : public std::enable_shared_from_this<DeviceSession> {
 public:
  virtual ~DeviceSession() = default;

  // The session's identity on its link; equal wire ids of one device are the same link.
  virtual std::string wire_id() const = 0;
  virtual DeviceFamily family() const = 0;
  // The capability codes the driver knows the device supports (see capability_names.hpp).
  virtual std::vector<std::uint8_t> capabilities() const = 0;
  // The capability names in the firmware's terms.
  virtual std::vector<std::string> firmware_capabilities() const = 0;
  // The canonical capability names.
  virtual std::vector<std::string> capability_names() const = 0;
  virtual Transport transport() const = 0;
  // The 0-based host slot on Bluetooth.
  virtual std::optional<std::uint8_t> ble_slot() const;
  virtual std::optional<std::uint8_t> hardware_generation() const;
  // The serial known without asking the device.
  virtual std::optional<std::string> serial() const;
  virtual bool is_alive() const;
  virtual std::string display_name() const = 0;
  // What the device reports about itself, read from the device.
  virtual AsyncOp<DeviceInfo> snapshot() = 0;
  virtual AsyncOp<HelloAnswer> host_hello(std::uint32_t host_param_a, std::uint32_t host_param_b);
  virtual AsyncOp<void> host_heartbeat();
  virtual AsyncOp<protocol::json::Value> diag();
  virtual AsyncOp<protocol::json::Value> build_info();
  virtual AsyncOp<std::vector<std::uint8_t>> debug_passthrough(std::vector<std::uint8_t> frame);
  virtual AsyncOp<void> firmware_chunk_write(std::uint32_t position, std::vector<std::uint8_t> chunk);
  virtual AsyncOp<void> firmware_finalize();
  virtual AsyncOp<void> factory_reset();
  virtual AsyncOp<void> primary_reset();
  // The device's version and time.
  virtual AsyncOp<protocol::json::Value> ping();
  // Starts the background reader of unsolicited messages; answers its handle.
  virtual runtime::AbortHandle start_notifications(runtime::Sender<DeviceNotification> sink) = 0;
  virtual PairingState bond_status() const;
  virtual std::shared_ptr<KeyboardClassSurface> as_keyboard_class();
  virtual bool named_capability(std::string_view name) const;
  virtual std::shared_ptr<DraftingClassSurface> as_drafting_class();
  // The family's own surface, when the driver offers one.
  virtual std::shared_ptr<FamilySurface> as_family_surface();
};

using SessionHandle = std::shared_ptr<DeviceSession>;

class KeyboardClassSurface : public virtual DeviceSession {
 public:
  virtual AsyncOp<Keymap> read_keymap() = 0;
  virtual AsyncOp<void> write_keymap(Keymap keymap) = 0;
  // Tells the keyboard the OS profile of the host behind one of its slots (0 USB, 1 to 3 its
  // Bluetooth slots 0 to 2).
  virtual AsyncOp<void> os_profile_set(std::uint8_t slot_index, protocol::OsProfile os_profile);
  virtual AsyncOp<void> keymap_layer_set(std::uint8_t layer);
  virtual AsyncOp<std::uint8_t> keymap_layer_get();
  // The hash of the keymap document stored on the device, if any.
  virtual AsyncOp<std::optional<std::string>> keymap_doc_hash_get();
  virtual AsyncOp<void> keymap_doc_hash_set(std::string hash);
  // The three answers apart; unsupported for a keyboard that keeps no document hash.
  virtual AsyncOp<DocumentHashState> keymap_doc_hash_state();
  // The keymap document hash the device would store after a write of `keymap`, computed without
  // device traffic; none from devices that store no such hash.
  virtual std::optional<std::array<std::uint8_t, 32>> compiled_doc_hash(const Keymap&) const { return std::nullopt; }
  // The hashes earlier releases stored for the same keymap, first found first, without the one
  // compiled_doc_hash gives; computed without device traffic.
  virtual std::vector<std::array<std::uint8_t, 32>> earlier_rule_doc_hashes(const Keymap&) const { return {}; }
  // Stored keymap -> device bindings, when it converts.
  virtual std::optional<protocol::json::Value> keymap_to_device(const Keymap& keymap) const;
  // Device bindings -> stored keymap entries.
  virtual std::vector<protocol::json::Value> keymap_from_device(const protocol::json::Value& bindings) const;
  // The device's keymap limits.
  virtual AsyncOp<protocol::json::Value> device_limits();
  virtual AsyncOp<void> led_set_all(LedColour colour);
  virtual AsyncOp<void> led_set(std::uint8_t led, LedColour colour);
  // The LED under the key at (row, col) of the switch matrix, and every key LED, in hue,
  // saturation and value exactly as given: the keyboard decides what it accepts.
  virtual AsyncOp<void> key_led_set(std::uint8_t row, std::uint8_t col, DrumHsv colour);
  virtual AsyncOp<void> key_led_set_all(DrumHsv colour);
  virtual EventStream<KeyswitchEvent> subscribe_keyswitch();
  virtual EventStream<AuxButtonEvent> subscribe_aux_button();
  virtual EventStream<KeyPressEvent> subscribe_key_presses() = 0;
};

// A device family's own surface: the operations beyond the device classes that the device manager
// forwards (the work timer, the Tallyglass word count, motor health, clearing a Bluetooth bond). A
// family driver derives its surface from this and adds the rest of its family's operations.
class FamilySurface : public virtual DeviceSession {
 public:
  virtual AsyncOp<TimerState> timer_get_state() = 0;
  virtual AsyncOp<TallyglassState> tallyglass_get() = 0;
  virtual AsyncOp<TimerState> timer_control(std::uint8_t command) = 0;
  virtual AsyncOp<TallyglassState> tallyglass_reset() = 0;
  virtual AsyncOp<TallyglassState> tallyglass_set_enabled(bool enabled) = 0;
  virtual AsyncOp<MotorHealth> motor_health() = 0;
  virtual AsyncOp<bool> ble_clear_bond(std::uint8_t slot) = 0;

  // The rest of the keyboard family's operations; the defaults fail with Unsupported "this device
  // does not implement <operation>".
  virtual AsyncOp<StorageStats> storage_stats() { co_return std::unexpected(unsupported_operation("storage_stats")); }
  virtual AsyncOp<KeyboardTimerState> timer_configure(protocol::TimerMode, std::uint16_t, std::uint16_t,
                                                      std::uint16_t) {
    co_return std::unexpected(unsupported_operation("timer_configure"));
  }
  virtual AsyncOp<PowerConfig> power_config_get() {
    co_return std::unexpected(unsupported_operation("power_config_get"));
  }
  virtual AsyncOp<PowerConfig> power_config_set(std::uint16_t, std::uint16_t) {
    co_return std::unexpected(unsupported_operation("power_config_set"));
  }
  virtual AsyncOp<DrumColors> drum_colors_get() { co_return std::unexpected(unsupported_operation("drum_colors_get")); }
  virtual AsyncOp<DrumColors> drum_colors_set(protocol::DrumColorSlot, DrumHsv) {
    co_return std::unexpected(unsupported_operation("drum_colors_set"));
  }
  virtual AsyncOp<MagneticEncoderReading> magnetic_encoder() {
    co_return std::unexpected(unsupported_operation("magnetic_encoder"));
  }
  virtual AsyncOp<DrumDisplayOutcome> motor_display(DrumDisplayCommand) {
    co_return std::unexpected(unsupported_operation("motor_display"));
  }
  virtual AsyncOp<DrumJogOutcome> motor_jog(protocol::Drum, std::int32_t) {
    co_return std::unexpected(unsupported_operation("motor_jog"));
  }
  virtual AsyncOp<void> motor_halt() { co_return std::unexpected(unsupported_operation("motor_halt")); }
  virtual AsyncOp<UsbPdStatus> usb_pd_status() { co_return std::unexpected(unsupported_operation("usb_pd_status")); }
  virtual AsyncOp<void> drum_led(protocol::Drum, DrumHsv) {
    co_return std::unexpected(unsupported_operation("drum_led"));
  }
  virtual AsyncOp<bool> activate_transport(std::uint8_t) {
    co_return std::unexpected(unsupported_operation("activate_transport"));
  }
  // Per host slot the RSSI in dBm, 0 for a slot without a value.
  virtual AsyncOp<std::array<std::int8_t, 3>> ble_rssi() {
    co_return std::unexpected(unsupported_operation("ble_rssi"));
  }
  virtual AsyncOp<std::array<BleBondSlot, 3>> ble_bond_status() {
    co_return std::unexpected(unsupported_operation("ble_bond_status"));
  }
  // None on firmware that does not report its radio.
  virtual AsyncOp<std::optional<RadioStatusReport>> ble_radio_status() {
    co_return std::unexpected(unsupported_operation("ble_radio_status"));
  }
  virtual AsyncOp<bool> ble_enter_pairing(std::uint8_t) {
    co_return std::unexpected(unsupported_operation("ble_enter_pairing"));
  }
  virtual AsyncOp<void> motor_dfu_chunk(std::uint64_t, std::vector<std::uint8_t>) {
    co_return std::unexpected(unsupported_operation("motor_dfu_chunk"));
  }
  virtual AsyncOp<void> motor_dfu_finalize() { co_return std::unexpected(unsupported_operation("motor_dfu_finalize")); }
  virtual AsyncOp<void> motor_reset() { co_return std::unexpected(unsupported_operation("motor_reset")); }
  virtual AsyncOp<std::string> motor_version() { co_return std::unexpected(unsupported_operation("motor_version")); }
  virtual EventStream<VendorSignalEvent> subscribe_vendor_signal() { return closed_stream<VendorSignalEvent>(); }
};

// The drafting devices' surface ("drafting-class"). The pairing ceremony and the keycode stream
// are what the device manager relies on; the drafting driver adds the rest.
class DraftingClassSurface : public virtual DeviceSession {
 public:
  virtual EventStream<KeycodeEvent> subscribe_keycodes() = 0;
  // The backlight, configuration, state, account, statistics and identity operations; the
  // defaults fail with Unsupported "this device does not implement <operation>".
  virtual AsyncOp<DeviceSettings> settings_get() { co_return std::unexpected(unsupported_operation("settings_get")); }
  virtual AsyncOp<DeviceSettings> settings_set(DeviceSettings) {
    co_return std::unexpected(unsupported_operation("settings_set"));
  }
  virtual AsyncOp<DeviceConfig> config_get() { co_return std::unexpected(unsupported_operation("config_get")); }
  virtual AsyncOp<DeviceConfig> config_set(DeviceConfigKey, std::string) {
    co_return std::unexpected(unsupported_operation("config_set"));
  }
  virtual AsyncOp<DraftingDeviceState> state_get() { co_return std::unexpected(unsupported_operation("state_get")); }
  virtual AsyncOp<DraftingAccountMatch> account_match(std::string) {
    co_return std::unexpected(unsupported_operation("account_match"));
  }
  virtual AsyncOp<DeviceStats> stats_get() { co_return std::unexpected(unsupported_operation("stats_get")); }
  // Shows (true) or hides the device's USB drive.
  virtual AsyncOp<void> usb_drive_set(bool) { co_return std::unexpected(unsupported_operation("usb_drive_set")); }
  virtual AsyncOp<PairingStatus> pair_begin() = 0;
  virtual AsyncOp<PairingStatus> pair_poll() = 0;
  virtual AsyncOp<PairingStatus> pair_cancel() = 0;
  virtual AsyncOp<void> bond_forget() { co_return std::unexpected(unsupported_operation("bond_forget")); }
  virtual AsyncOp<DeviceIdentity> identity_get() { co_return std::unexpected(unsupported_operation("identity_get")); }
  // Changes to a draft the device holds, named by its slug: opened in the device's editor,
  // archived, or shredded (destroyed).
  virtual AsyncOp<void> draft_open(std::string) { co_return std::unexpected(unsupported_operation("draft_open")); }
  virtual AsyncOp<void> draft_archive(std::string) {
    co_return std::unexpected(unsupported_operation("draft_archive"));
  }
  virtual AsyncOp<void> draft_shred(std::string) { co_return std::unexpected(unsupported_operation("draft_shred")); }

  // The offline update of the device's software over USB, step by step. Each step fails at once
  // unless the device advertises the offline update and the session is on USB.
  virtual AsyncOp<OfflineStatus> offline_update_status() {
    co_return std::unexpected(unsupported_operation("offline_update_status"));
  }
  // Begins a transfer of `size` bytes (1 to 1 GiB) whose SHA-256 is `digest`.
  virtual AsyncOp<OfflineStatus> offline_update_begin(TransferKind, Sha256Bytes, std::uint64_t, std::string) {
    co_return std::unexpected(unsupported_operation("offline_update_begin"));
  }
  virtual AsyncOp<OfflineStatus> offline_update_commit(std::uint32_t) {
    co_return std::unexpected(unsupported_operation("offline_update_commit"));
  }
  virtual AsyncOp<OfflineStatus> offline_update_cancel(std::uint32_t) {
    co_return std::unexpected(unsupported_operation("offline_update_cancel"));
  }
  virtual AsyncOp<std::vector<OfflinePlanRow>> offline_update_plan() {
    co_return std::unexpected(unsupported_operation("offline_update_plan"));
  }
  // Asks the device to sign a request for the release server: its method, URL path, the
  // SHA-256 of its body and the server's nonce.
  virtual AsyncOp<AttestationResult> offline_update_attest(std::string, std::string, Sha256Bytes, std::string) {
    co_return std::unexpected(unsupported_operation("offline_update_attest"));
  }
  virtual AsyncOp<NotesOutcome> offline_update_notes(std::uint32_t, std::string, std::string) {
    co_return std::unexpected(unsupported_operation("offline_update_notes"));
  }
  // Streams the update file of job `job` (`total` bytes) from `source`, resuming at the device's
  // checkpoint. None when the device acknowledged the whole file; else the status it ended with.
  virtual AsyncOp<std::optional<OfflineStatus>> offline_update_chunks(std::uint32_t, ImageSource&, std::uint64_t,
                                                                      std::uint64_t, ChunkProgress) {
    co_return std::unexpected(unsupported_operation("offline_update_chunks"));
  }
  // The drafts the device holds and the drafts it reads and stores. The list, head and read
  // operations wait in the drafts lane's foreground queue, or, in their background forms, behind
  // every foreground caller.
  virtual AsyncOp<std::vector<DraftsPageEntry>> drafts_list() {
    co_return std::unexpected(unsupported_operation("drafts_list"));
  }
  virtual AsyncOp<std::vector<DraftsPageEntry>> drafts_list_background() {
    co_return std::unexpected(unsupported_operation("drafts_list"));
  }
  // About two seconds' worth of the list from `offset`.
  virtual AsyncOp<DraftsPage> drafts_list_page(std::uint32_t /*offset*/, bool /*background*/) {
    co_return std::unexpected(unsupported_operation("drafts_list_page"));
  }
  virtual AsyncOp<DraftHead> draft_head(std::string) { co_return std::unexpected(unsupported_operation("draft_head")); }
  virtual AsyncOp<DraftHead> draft_head_background(std::string) {
    co_return std::unexpected(unsupported_operation("draft_head"));
  }
  // The whole draft (none: the device has no such draft); the foreground read reports each piece
  // to `progress` when one is given.
  virtual AsyncOp<std::optional<DraftContent>> draft_get(std::string, DraftProgressSink /*progress*/) {
    co_return std::unexpected(unsupported_operation("draft_get"));
  }
  virtual AsyncOp<std::optional<DraftContent>> draft_get_background(std::string) {
    co_return std::unexpected(unsupported_operation("draft_get"));
  }
  // `length` bytes of the draft's body from byte `offset`, read in the foreground.
  virtual AsyncOp<std::optional<DraftContent>> draft_get_range(std::string, std::uint64_t /*offset*/,
                                                               std::uint64_t /*length*/) {
    co_return std::unexpected(unsupported_operation("draft_get_range"));
  }
  // Stores the draft; the slug the device stored it under.
  virtual AsyncOp<std::string> draft_put(DraftPut) { co_return std::unexpected(unsupported_operation("draft_put")); }
};

// Surface lookups: the surface, or Unsupported "this device has no <surface> surface".
OpResult<std::shared_ptr<KeyboardClassSurface>> keyboard_class(DeviceSession& session);
OpResult<std::shared_ptr<DraftingClassSurface>> drafting_class(DeviceSession& session);
// The session's own family surface, or Unsupported "this device has no family surface".
OpResult<std::shared_ptr<FamilySurface>> family_surface(DeviceSession& session);

// How the device manager finds a session's family surface: the surface, or the error that tells
// why the device has none. The driver of the family that offers the family operations supplies
// one, so the error can name that family.
using FamilySurfaceLookup = std::function<OpResult<std::shared_ptr<FamilySurface>>(DeviceSession&)>;

// A stream that has already ended: what the defaults of the stream operations answer.
template <typename T>
EventStream<T> closed_stream() {
  auto [sender, receiver] = runtime::make_queue<T>(1);
  (void)sender;
  return std::move(receiver);
}

}  // namespace scrivanta::device_driver
