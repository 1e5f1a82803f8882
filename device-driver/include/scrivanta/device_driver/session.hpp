#pragma once
// A device session: one open link to one device, shared through reference-counted handles. Any
// number of tasks may call one session at once; every operation takes it by shared reference.
//
// The base interface has 28 operations (wire_id .. as_korrin_family, declared in that order).
// A session may expose up to three further surfaces, each the same object seen through another
// interface: KeyboardClassSurface, KorrinFamilySurface and DraftingClassSurface. Operations a
// driver does not provide keep the defaults below: the failing ones fail at once with
// Unsupported "this device does not implement <request>", the others answer a fixed value; no
// default touches the device or changes the session.

#include "scrivanta/device_driver/device_events.hpp"
#include "scrivanta/device_driver/device_family.hpp"
#include "scrivanta/device_driver/device_snapshot.hpp"
#include "scrivanta/device_driver/keymap.hpp"
#include "scrivanta/device_driver/operation_error.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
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

class KeyboardClassSurface;
class KorrinFamilySurface;
class DraftingClassSurface;

class DeviceSession : public std::enable_shared_from_this<DeviceSession> {
 public:
  virtual ~DeviceSession() = default;

  // 0: the session's identity on its link; equal wire ids of one device are the same link.
  virtual std::string wire_id() const = 0;
  // 1
  virtual DeviceFamily family() const = 0;
  // 2: the capability codes the driver knows the device supports (see capability_names.hpp).
  virtual std::vector<std::uint8_t> capabilities() const = 0;
  // 3: the capability names in the firmware's terms.
  virtual std::vector<std::string> firmware_capabilities() const = 0;
  // 4: the canonical capability names.
  virtual std::vector<std::string> capability_names() const = 0;
  // 5
  virtual Transport transport() const = 0;
  // 6: the 0-based host slot on Bluetooth.
  virtual std::optional<std::uint8_t> ble_slot() const;
  // 7
  virtual std::optional<std::uint8_t> hardware_generation() const;
  // 8: the serial known without asking the device.
  virtual std::optional<std::string> serial() const;
  // 9
  virtual bool is_alive() const;
  // 10
  virtual std::string display_name() const = 0;
  // 11: what the device reports about itself, read from the device.
  virtual AsyncOp<DeviceInfo> snapshot() = 0;
  // 12
  virtual AsyncOp<HelloAnswer> host_hello(std::uint32_t host_param_a, std::uint32_t host_param_b);
  // 13
  virtual AsyncOp<void> host_heartbeat();
  // 14
  virtual AsyncOp<protocol::json::Value> diag();
  // 15
  virtual AsyncOp<protocol::json::Value> build_info();
  // 16
  virtual AsyncOp<std::vector<std::uint8_t>> debug_passthrough(std::vector<std::uint8_t> frame);
  // 17
  virtual AsyncOp<void> firmware_chunk_write(std::uint32_t position, std::vector<std::uint8_t> chunk);
  // 18
  virtual AsyncOp<void> firmware_finalize();
  // 19
  virtual AsyncOp<void> factory_reset();
  // 20
  virtual AsyncOp<void> primary_reset();
  // 21: the device's version and time.
  virtual AsyncOp<protocol::json::Value> ping();
  // 22: starts the background reader of unsolicited messages; answers its handle.
  virtual runtime::AbortHandle start_notifications(runtime::Sender<DeviceNotification> sink) = 0;
  // 23
  virtual PairingState bond_status() const;
  // 24
  virtual std::shared_ptr<KeyboardClassSurface> as_keyboard_class();
  // 25
  virtual bool named_capability(std::string_view name) const;
  // 26
  virtual std::shared_ptr<DraftingClassSurface> as_drafting_class();
  // 27
  virtual std::shared_ptr<KorrinFamilySurface> as_korrin_family();
};

using SessionHandle = std::shared_ptr<DeviceSession>;

class KeyboardClassSurface : public virtual DeviceSession {
 public:
  // 28
  virtual AsyncOp<Keymap> read_keymap() = 0;
  // 29
  virtual AsyncOp<void> write_keymap(Keymap keymap) = 0;
  // 30
  virtual AsyncOp<void> os_profile_set(protocol::OsProfile os_profile);
  // 31
  virtual AsyncOp<void> keymap_layer_set(std::uint8_t layer);
  // 32
  virtual AsyncOp<std::uint8_t> keymap_layer_get();
  // 33: the hash of the keymap document stored on the device, if any.
  virtual AsyncOp<std::optional<std::string>> keymap_doc_hash_get();
  // 34
  virtual AsyncOp<void> keymap_doc_hash_set(std::string hash);
  // 35: stored keymap -> device bindings, when it converts.
  virtual std::optional<protocol::json::Value> keymap_to_device(const Keymap& keymap) const;
  // 36: device bindings -> stored keymap entries.
  virtual std::vector<protocol::json::Value> keymap_from_device(const protocol::json::Value& bindings) const;
  // 37: the device's keymap limits.
  virtual AsyncOp<protocol::json::Value> device_limits();
  // 38
  virtual AsyncOp<void> led_set_all(LedColour colour);
  // 39
  virtual AsyncOp<void> led_set(std::uint8_t led, LedColour colour);
  // 40
  virtual EventStream<KeyswitchEvent> subscribe_keyswitch();
  // 41
  virtual EventStream<AuxButtonEvent> subscribe_aux_button();
  // 42
  virtual EventStream<KeyPressEvent> subscribe_key_presses() = 0;
};

// The keyboard driver's own surface. The operations the device manager calls are declared here;
// the driver adds the rest of its family's operations after them.
class KorrinFamilySurface : public virtual DeviceSession {
 public:
  virtual AsyncOp<TimerState> timer_get_state() = 0;
  virtual AsyncOp<TallyglassState> tallyglass_get() = 0;
  virtual AsyncOp<TimerState> timer_control(std::uint8_t command) = 0;
  virtual AsyncOp<TallyglassState> tallyglass_reset() = 0;
  virtual AsyncOp<TallyglassState> tallyglass_set_enabled(bool enabled) = 0;
  virtual AsyncOp<MotorHealth> motor_health() = 0;
  virtual AsyncOp<bool> ble_clear_bond(std::uint8_t slot) = 0;
};

// The drafting devices' surface ("drafting-class"). The pairing ceremony and the keycode stream
// are what the device manager relies on; the drafting driver adds the rest.
class DraftingClassSurface : public virtual DeviceSession {
 public:
  virtual EventStream<KeycodeEvent> subscribe_keycodes() = 0;
  virtual AsyncOp<PairingStatus> pair_begin() = 0;
  virtual AsyncOp<PairingStatus> pair_poll() = 0;
  virtual AsyncOp<PairingStatus> pair_cancel() = 0;
};

// Surface lookups: the surface, or Unsupported "this device has no <surface> surface".
OpResult<std::shared_ptr<KeyboardClassSurface>> keyboard_class(DeviceSession& session);
OpResult<std::shared_ptr<DraftingClassSurface>> drafting_class(DeviceSession& session);
OpResult<std::shared_ptr<KorrinFamilySurface>> korrin_family(DeviceSession& session);

// A stream that has already ended: what the defaults of the stream operations answer.
template <typename T>
EventStream<T> closed_stream() {
  auto [sender, receiver] = runtime::make_queue<T>(1);
  (void)sender;
  return std::move(receiver);
}

}  // namespace scrivanta::device_driver
