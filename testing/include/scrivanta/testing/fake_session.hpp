#pragma once
// A scriptable device session for tests of the device manager and the API above it: a keyboard,
// a drafting device or a bare session (whichever surfaces its config enables), whose asynchronous
// operations answer from scripts of steps (a value, a failure, a wait on a gate or on a clock, a
// hang) and whose event streams the test feeds by hand.
//
//   auto kb = FakeSession::create(FakeSessionConfig::keyboard("KB-1", "S1"));
//   kb->snapshot.push(steps::value(DeviceInfo{.serial = "S1"}));
//   kb->snapshot.push(steps::delayed<DeviceInfo>(clock, 20s, steps::value(info)));
//   kb->snapshot.set_default(steps::hang<DeviceInfo>());
//   kb->press_key({.down = true, .key = 4});
//
// Every script answers its queued steps in order, then its default step. By default `snapshot`
// reports the configured serial, a keymap write succeeds, and the other requests fail. Thread-safe: a fake may
// be called from any task while the test changes it.

#include "scrivanta/device_driver/session.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/event.hpp"
#include "scrivanta/runtime/select.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace scrivanta::testing {

namespace dd = scrivanta::device_driver;
namespace asio = boost::asio;

template <typename T>
using ScriptStep = std::function<asio::awaitable<dd::OpResult<T>>()>;

template <typename T>
class Script {
 public:
  explicit Script(ScriptStep<T> fallback) : default_(std::move(fallback)) {}

  void push(ScriptStep<T> step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  void set_default(ScriptStep<T> step) {
    std::lock_guard lock(mutex_);
    default_ = std::move(step);
  }
  std::size_t calls() const { return calls_.load(); }

  asio::awaitable<dd::OpResult<T>> next() {
    ScriptStep<T> step;
    {
      std::lock_guard lock(mutex_);
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      } else {
        step = default_;
      }
    }
    ++calls_;
    co_return co_await step();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<ScriptStep<T>> steps_;
  ScriptStep<T> default_;
  std::atomic<std::size_t> calls_{0};
};

namespace steps {

template <typename T>
ScriptStep<T> value(T answer) {
  return [answer = std::move(answer)]() -> asio::awaitable<dd::OpResult<T>> { co_return answer; };
}
inline ScriptStep<void> ok() {
  return []() -> asio::awaitable<dd::OpResult<void>> { co_return dd::OpResult<void>(); };
}
template <typename T>
ScriptStep<T> error(dd::OperationError failure) {
  return [failure = std::move(failure)]() -> asio::awaitable<dd::OpResult<T>> { co_return std::unexpected(failure); };
}
// Never answers; ends only when the caller gives up (abort, timeout).
template <typename T>
ScriptStep<T> hang() {
  return []() -> asio::awaitable<dd::OpResult<T>> {
    co_await runtime::never();
    co_return std::unexpected(dd::device_error("unreachable"));
  };
}
// Waits until the test sets `gate`, then takes `then`.
template <typename T>
ScriptStep<T> gated(runtime::Event gate, ScriptStep<T> then) {
  return [gate, then = std::move(then)]() -> asio::awaitable<dd::OpResult<T>> {
    co_await gate.wait();
    co_return co_await then();
  };
}
// Sleeps `delay` on `clock` (a manual clock in tests), then takes `then`.
template <typename T>
ScriptStep<T> delayed(runtime::Clock& clock, runtime::Clock::duration delay, ScriptStep<T> then) {
  return [&clock, delay, then = std::move(then)]() -> asio::awaitable<dd::OpResult<T>> {
    co_await runtime::sleep_for(clock, delay);
    co_return co_await then();
  };
}
// Sets `entered` when the call arrives, then takes `then` (lets a test wait for the call).
template <typename T>
ScriptStep<T> signalling(runtime::Event entered, ScriptStep<T> then) {
  return [entered, then = std::move(then)]() -> asio::awaitable<dd::OpResult<T>> {
    runtime::Event signal = entered;  // copies share the latch
    signal.set();
    co_return co_await then();
  };
}

}  // namespace steps

struct FakeSessionConfig {
  std::string wire_id = "FAKE-0001";
  dd::DeviceFamily family = dd::DeviceFamily::korrin;
  dd::Transport transport = dd::Transport::Usb;
  std::optional<std::uint8_t> ble_slot;
  std::optional<std::uint8_t> hardware_generation;
  std::optional<std::string> serial;  // what `serial` answers without asking the device
  std::string display_name = "Fake device";
  std::vector<std::uint8_t> capabilities;
  std::vector<std::string> capability_names;
  std::vector<std::string> firmware_capabilities;
  dd::PairingState bond_status = dd::PairingState::NotApplicable;
  std::set<std::string> named_capabilities;
  bool keyboard_class = false;
  bool family_surface = false;
  bool drafting_class = false;
  bool keyswitch_stream = true;  // false: the closed default stream
  // true: after a write that succeeded, read_keymap answers the written keymap (unless a step is
  // queued), as a keyboard that holds what it was given.
  bool keeps_keymap = false;

  // A Korrin keyboard: keyboard-class and family surfaces.
  static FakeSessionConfig keyboard(std::string wire_id, std::optional<std::string> serial = std::nullopt,
                                    dd::Transport transport = dd::Transport::Usb);
  // A drafting device of the given family: the drafting-class surface.
  static FakeSessionConfig drafting(dd::DeviceFamily family, std::string wire_id,
                                    std::optional<std::string> serial = std::nullopt);
};

class FakeSession final : public dd::KeyboardClassSurface, public dd::FamilySurface, public dd::DraftingClassSurface {
 public:
  static std::shared_ptr<FakeSession> create(FakeSessionConfig config);
  explicit FakeSession(FakeSessionConfig config);

  // ---- Scripts ----
  Script<dd::DeviceInfo> snapshot_script;
  Script<dd::Keymap> read_keymap_script;
  Script<void> write_keymap_script;
  Script<dd::MotorHealth> motor_health_script;
  Script<dd::TimerState> timer_script;
  Script<dd::TallyglassState> tallyglass_script;
  // Answers timer_configure; by default the keyboard refuses it.
  Script<dd::KeyboardTimerState> timer_configure_script;
  Script<bool> ble_clear_bond_script;
  Script<dd::PairingStatus> pair_begin_script;
  Script<dd::PairingStatus> pair_poll_script;
  Script<dd::PairingStatus> pair_cancel_script;
  Script<std::vector<std::uint8_t>> passthrough_script;
  // Answers host_hello; by default the hello fails.
  Script<dd::HelloAnswer> host_hello_script;
  // Answers host_heartbeat; by default the heartbeat fails.
  Script<void> host_heartbeat_script;
  // Answers keymap_layer_set; by default the keyboard takes the layer.
  Script<void> layer_set_script;
  // Answers keymap_doc_hash_state; by default the state set_doc_hash_state and the writes leave
  // (unsupported at the start).
  Script<dd::DocumentHashState> doc_hash_script;
  // The host-slot requests; by default os_profile_set succeeds and the others fail.
  Script<void> os_profile_script;
  Script<std::array<std::int8_t, 3>> ble_rssi_script;
  Script<std::array<dd::BleBondSlot, 3>> ble_bond_status_script;
  Script<bool> ble_enter_pairing_script;
  Script<bool> activate_transport_script;
  // Answers usb_drive_set; by default the device has no drive switch (unsupported).
  Script<void> usb_drive_script;
  // Answer the offline-update status, begin and cancel requests; by default unsupported.
  Script<dd::OfflineStatus> offline_status_script;
  Script<dd::OfflineStatus> offline_begin_script;
  Script<dd::OfflineStatus> offline_cancel_script;

  // ---- Document hashes ----
  using CompiledHash = std::function<std::array<std::uint8_t, 32>(const dd::Keymap&)>;
  using EarlierHashes = std::function<std::vector<std::array<std::uint8_t, 32>>(const dd::Keymap&)>;
  // Turns on document hashes: compiled_doc_hash and earlier_rule_doc_hashes answer these, and a
  // write that succeeds leaves the compiled hash of its keymap as the keyboard's state.
  void set_doc_hashing(CompiledHash compiled, EarlierHashes earlier = {});
  void set_doc_hash_state(dd::DocumentHashState state);
  dd::DocumentHashState doc_hash_state() const;

  // ---- What the fake was asked ----
  std::vector<dd::Keymap> written_keymaps() const;
  std::vector<std::vector<std::uint8_t>> passthrough_frames() const;
  std::vector<std::uint8_t> timer_commands() const;
  // Every timer_configure as "<mode> <work> <break> <countdown>", in call order.
  std::vector<std::string> timer_configs() const;
  // Every Tallyglass request as "get", "reset", "enable" or "disable", in call order.
  std::vector<std::string> tallyglass_calls() const;
  // The `shown` of every usb_drive_set, in call order.
  std::vector<bool> usb_drive_requests() const;
  std::size_t key_press_subscriptions() const;
  // The (OS profile, capability mask) pairs of every host_hello, in call order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> hello_requests() const;
  // The layer of every keymap_layer_set, in call order (refused ones too).
  std::vector<std::uint8_t> layers_set() const;
  // The (slot, profile) of every os_profile_set, and the slot of every ble_clear_bond,
  // ble_enter_pairing and activate_transport, in call order.
  std::vector<std::pair<std::uint8_t, protocol::OsProfile>> os_profiles_set() const;
  std::vector<std::uint8_t> bonds_cleared() const;
  std::vector<std::uint8_t> pairing_slots() const;
  std::vector<std::uint8_t> activated_slots() const;
  // Key-press streams whose reader is still there (a full stream still counts).
  std::size_t open_key_press_streams() const;

  // ---- Changing the link ----
  void set_transport(dd::Transport transport, std::optional<std::uint8_t> ble_slot = std::nullopt);
  void set_bond_status(dd::PairingState state);
  // What is_alive answers from now on (true at the start): false is a link that died.
  void set_alive(bool alive);

  // ---- Feeding the streams ----
  // Offers the event to every open stream of that kind; the number that took it.
  std::size_t press_key(dd::KeyPressEvent event);
  std::size_t switch_key(dd::KeyswitchEvent event);
  std::size_t send_keycode(dd::KeycodeEvent event);
  // Ends every stream (the device went away).
  void end_streams();

  // ---- DeviceSession ----
  std::string wire_id() const override;
  dd::DeviceFamily family() const override;
  std::vector<std::uint8_t> capabilities() const override;
  std::vector<std::string> firmware_capabilities() const override;
  std::vector<std::string> capability_names() const override;
  dd::Transport transport() const override;
  std::optional<std::uint8_t> ble_slot() const override;
  std::optional<std::uint8_t> hardware_generation() const override;
  std::optional<std::string> serial() const override;
  std::string display_name() const override;
  bool is_alive() const override;
  dd::AsyncOp<dd::DeviceInfo> snapshot() override;
  dd::AsyncOp<dd::HelloAnswer> host_hello(std::uint32_t os_profile, std::uint32_t capability_mask) override;
  dd::AsyncOp<void> host_heartbeat() override;
  dd::AsyncOp<std::vector<std::uint8_t>> debug_passthrough(std::vector<std::uint8_t> frame) override;
  runtime::AbortHandle start_notifications(runtime::Sender<dd::DeviceNotification> sink) override;
  dd::PairingState bond_status() const override;
  std::shared_ptr<dd::KeyboardClassSurface> as_keyboard_class() override;
  bool named_capability(std::string_view name) const override;
  std::shared_ptr<dd::DraftingClassSurface> as_drafting_class() override;
  std::shared_ptr<dd::FamilySurface> as_family_surface() override;

  // ---- KeyboardClassSurface ----
  dd::AsyncOp<dd::Keymap> read_keymap() override;
  dd::AsyncOp<void> write_keymap(dd::Keymap keymap) override;
  dd::AsyncOp<void> keymap_layer_set(std::uint8_t layer) override;
  dd::AsyncOp<void> os_profile_set(std::uint8_t slot_index, protocol::OsProfile os_profile) override;
  dd::AsyncOp<dd::DocumentHashState> keymap_doc_hash_state() override;
  std::optional<std::array<std::uint8_t, 32>> compiled_doc_hash(const dd::Keymap& keymap) const override;
  std::vector<std::array<std::uint8_t, 32>> earlier_rule_doc_hashes(const dd::Keymap& keymap) const override;
  dd::EventStream<dd::KeyswitchEvent> subscribe_keyswitch() override;
  dd::EventStream<dd::KeyPressEvent> subscribe_key_presses() override;

  // ---- FamilySurface ----
  dd::AsyncOp<dd::TimerState> timer_get_state() override;
  dd::AsyncOp<dd::TallyglassState> tallyglass_get() override;
  dd::AsyncOp<dd::TimerState> timer_control(std::uint8_t command) override;
  dd::AsyncOp<dd::TallyglassState> tallyglass_reset() override;
  dd::AsyncOp<dd::TallyglassState> tallyglass_set_enabled(bool enabled) override;
  dd::AsyncOp<dd::KeyboardTimerState> timer_configure(protocol::TimerMode mode, std::uint16_t work_minutes,
                                                      std::uint16_t break_minutes,
                                                      std::uint16_t countdown_minutes) override;
  dd::AsyncOp<dd::MotorHealth> motor_health() override;
  dd::AsyncOp<bool> ble_clear_bond(std::uint8_t slot) override;
  dd::AsyncOp<std::array<std::int8_t, 3>> ble_rssi() override;
  dd::AsyncOp<std::array<dd::BleBondSlot, 3>> ble_bond_status() override;
  dd::AsyncOp<bool> ble_enter_pairing(std::uint8_t slot) override;
  dd::AsyncOp<bool> activate_transport(std::uint8_t slot) override;

  // ---- DraftingClassSurface ----
  dd::EventStream<dd::KeycodeEvent> subscribe_keycodes() override;
  dd::AsyncOp<dd::PairingStatus> pair_begin() override;
  dd::AsyncOp<dd::PairingStatus> pair_poll() override;
  dd::AsyncOp<dd::PairingStatus> pair_cancel() override;
  dd::AsyncOp<void> usb_drive_set(bool shown) override;
  dd::AsyncOp<dd::OfflineStatus> offline_update_status() override;
  dd::AsyncOp<dd::OfflineStatus> offline_update_begin(dd::TransferKind kind, dd::Sha256Bytes digest, std::uint64_t size,
                                                      std::string label) override;
  dd::AsyncOp<dd::OfflineStatus> offline_update_cancel(std::uint32_t job) override;

 private:
  template <typename T>
  static std::size_t offer(std::vector<runtime::Sender<T>>& senders, const T& event);

  mutable std::mutex mutex_;
  FakeSessionConfig config_;  // transport, ble_slot and bond_status change under mutex_
  std::vector<dd::Keymap> written_;
  CompiledHash compiled_hash_;
  EarlierHashes earlier_hashes_;
  dd::DocumentHashState doc_hash_;
  std::vector<std::vector<std::uint8_t>> frames_;
  std::vector<std::uint8_t> timer_commands_;
  std::vector<std::string> timer_configs_;
  std::vector<std::string> tallyglass_calls_;
  std::vector<bool> usb_drive_requests_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> hellos_;
  std::vector<std::uint8_t> layers_;
  std::vector<std::pair<std::uint8_t, protocol::OsProfile>> os_profiles_;
  std::vector<std::uint8_t> bonds_cleared_;
  std::vector<std::uint8_t> pairing_slots_;
  std::vector<std::uint8_t> activated_slots_;
  std::atomic<bool> alive_{true};
  std::size_t key_press_subscriptions_ = 0;
  std::vector<runtime::Sender<dd::KeyPressEvent>> key_presses_;
  std::vector<runtime::Sender<dd::KeyswitchEvent>> keyswitch_;
  std::vector<runtime::Sender<dd::KeycodeEvent>> keycodes_;
};

}  // namespace scrivanta::testing
