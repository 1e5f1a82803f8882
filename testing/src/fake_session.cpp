/*
 * Stands in for a device session, with answers that a test scripts in advance. Operations that
 * change something or carry arguments mostly record the call under mutex_ and then return the next
 * step of their script, so a test can check afterwards what was asked. Event streams run the other
 * way: subscribing stores a sender, and the test pushes events to the stored senders. The config
 * decides which class surfaces the session offers. Answers don't alter the session's state, apart
 * from a successful write_keymap().
 */
#include "scrivanta/testing/fake_session.hpp"

#include <fmt/format.h>

namespace scrivanta::testing {

namespace {

// A step that fails with the operation's name in the message, so a test that reaches an operation
// it did not prepare gets an error that says which one.
template <typename T>
ScriptStep<T> unscripted(const char* op) {
  return steps::error<T>(dd::device_error(std::string("the fake session has no answer scripted for ") + op));
}

// Fills in the serial only; the other fields keep the defaults of DeviceInfo.
dd::DeviceInfo reporting_serial(std::optional<std::string> serial) {
  dd::DeviceInfo info;
  info.serial = std::move(serial);
  return info;
}

}  // namespace

// Turns on the keyboard and family surfaces, so as_keyboard_class() and as_family_surface() give a
// pointer. The drafting flag and bond_status keep their defaults.
FakeSessionConfig FakeSessionConfig::keyboard(std::string wire_id, std::optional<std::string> serial,
                                              dd::Transport transport) {
  FakeSessionConfig c;
  c.wire_id = std::move(wire_id);
  c.serial = std::move(serial);
  c.transport = transport;
  c.family = dd::DeviceFamily::korrin;
  c.display_name = "Korrin";
  c.keyboard_class = true;
  c.family_surface = true;
  return c;
}

// Starts as NotPaired and stays so until set_bond_status() is called; scripted pairing answers
// don't change it.
FakeSessionConfig FakeSessionConfig::drafting(dd::DeviceFamily family, std::string wire_id,
                                              std::optional<std::string> serial) {
  FakeSessionConfig c;
  c.wire_id = std::move(wire_id);
  c.serial = std::move(serial);
  c.family = family;
  c.display_name = "Drafting device";
  c.bond_status = dd::PairingState::NotPaired;
  c.drafting_class = true;
  return c;
}

// Sessions must be held by a shared_ptr, because the as_ methods call shared_from_this(), which
// throws on an object that no shared_ptr owns.
std::shared_ptr<FakeSession> FakeSession::create(FakeSessionConfig config) {
  return std::make_shared<FakeSession>(std::move(config));
}

// The default steps come in three kinds: success for simple writes and the snapshot, a device
// error for operations a test must script, and an unsupported-operation error for the USB drive
// and offline updates. The document hash step reads the current state when it runs, not when it is
// built. config.serial is read before config is moved into config_; members are initialised in
// declaration order, so config_ must stay declared after snapshot_script.
FakeSession::FakeSession(FakeSessionConfig config)
    : snapshot_script(steps::value(reporting_serial(config.serial))),
      read_keymap_script(unscripted<dd::Keymap>("read_keymap")),
      write_keymap_script(steps::ok()),
      motor_health_script(unscripted<dd::MotorHealth>("motor_health")),
      timer_script(unscripted<dd::TimerState>("timer")),
      tallyglass_script(unscripted<dd::TallyglassState>("tallyglass")),
      timer_configure_script(unscripted<dd::KeyboardTimerState>("timer_configure")),
      ble_clear_bond_script(unscripted<bool>("ble_clear_bond")),
      pair_begin_script(unscripted<dd::PairingStatus>("pair_begin")),
      pair_poll_script(unscripted<dd::PairingStatus>("pair_poll")),
      pair_cancel_script(unscripted<dd::PairingStatus>("pair_cancel")),
      passthrough_script(unscripted<std::vector<std::uint8_t>>("debug_passthrough")),
      host_hello_script(unscripted<dd::HelloAnswer>("host_hello")),
      host_heartbeat_script(unscripted<void>("host_heartbeat")),
      layer_set_script(steps::ok()),
      doc_hash_script([this]() -> asio::awaitable<dd::OpResult<dd::DocumentHashState>> { co_return doc_hash_state(); }),
      os_profile_script(steps::ok()),
      ble_rssi_script(unscripted<std::array<std::int8_t, 3>>("ble_rssi")),
      ble_bond_status_script(unscripted<std::array<dd::BleBondSlot, 3>>("ble_bond_status")),
      ble_enter_pairing_script(unscripted<bool>("ble_enter_pairing")),
      activate_transport_script(unscripted<bool>("activate_transport")),
      usb_drive_script(steps::error<void>(dd::unsupported_operation("usb_drive_set"))),
      offline_status_script(steps::error<dd::OfflineStatus>(dd::unsupported_operation("offline_update_status"))),
      offline_begin_script(steps::error<dd::OfflineStatus>(dd::unsupported_operation("offline_update_begin"))),
      offline_cancel_script(steps::error<dd::OfflineStatus>(dd::unsupported_operation("offline_update_cancel"))),
      config_(std::move(config)) {}

// The record getters return copies made under the lock, so a test can look at them while the
// session is in use. Calls are recorded before their answer is known, so a keymap whose write then
// fails is in this list too.
std::vector<dd::Keymap> FakeSession::written_keymaps() const {
  std::lock_guard lock(mutex_);
  return written_;
}
std::vector<std::vector<std::uint8_t>> FakeSession::passthrough_frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}
std::vector<std::string> FakeSession::timer_configs() const {
  std::lock_guard lock(mutex_);
  return timer_configs_;
}
std::vector<std::string> FakeSession::tallyglass_calls() const {
  std::lock_guard lock(mutex_);
  return tallyglass_calls_;
}
std::vector<std::uint8_t> FakeSession::timer_commands() const {
  std::lock_guard lock(mutex_);
  return timer_commands_;
}
std::vector<bool> FakeSession::usb_drive_requests() const {
  std::lock_guard lock(mutex_);
  return usb_drive_requests_;
}
// Counts subscriptions ever made, including closed ones; open_key_press_streams() counts those
// still open.
std::size_t FakeSession::key_press_subscriptions() const {
  std::lock_guard lock(mutex_);
  return key_press_subscriptions_;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> FakeSession::hello_requests() const {
  std::lock_guard lock(mutex_);
  return hellos_;
}

// Changes only what is_alive() reports. Scripts keep answering and streams stay open after false,
// so a test of a lost device scripts the errors and calls end_streams() itself.
void FakeSession::set_alive(bool alive) { alive_.store(alive); }
bool FakeSession::is_alive() const { return alive_.load(); }

dd::AsyncOp<dd::HelloAnswer> FakeSession::host_hello(std::uint32_t os_profile, std::uint32_t capability_mask) {
  {
    // The braces release the lock before co_await. Held across the suspension, it would block the
    // other methods until the answer came, and the coroutine might resume on another thread than
    // the one that locked it.
    std::lock_guard lock(mutex_);
    hellos_.emplace_back(os_profile, capability_mask);
  }
  co_return co_await host_hello_script.next();
}

dd::AsyncOp<void> FakeSession::host_heartbeat() { co_return co_await host_heartbeat_script.next(); }

std::size_t FakeSession::open_key_press_streams() const {
  std::lock_guard lock(mutex_);
  std::size_t open = 0;
  // Senders whose receiver is gone stay in the list, so its size would be too high; only those not
  // closed are counted.
  for (const auto& sender : key_presses_) {
    if (!sender.is_closed()) ++open;
  }
  return open;
}

// Both values are replaced together, so leaving out ble_slot clears an earlier slot. Subscribers
// get no event about the change.
void FakeSession::set_transport(dd::Transport transport, std::optional<std::uint8_t> ble_slot) {
  std::lock_guard lock(mutex_);
  config_.transport = transport;
  config_.ble_slot = ble_slot;
}
void FakeSession::set_bond_status(dd::PairingState state) {
  std::lock_guard lock(mutex_);
  config_.bond_status = state;
}

// The caller must hold mutex_, as senders is one of the shared lists. try_send doesn't wait for a
// slow reader, so the lock is not held up; an event it refuses is lost for that subscriber and not
// counted. With three subscribers and one refusal the result is 2.
template <typename T>
std::size_t FakeSession::offer(std::vector<runtime::Sender<T>>& senders, const T& event) {
  std::size_t taken = 0;
  for (auto& sender : senders) {
    if (sender.try_send(event)) ++taken;
  }
  return taken;
}

// A result of 0 means that nobody took the event, either because there is no subscriber or because
// each one refused it.
std::size_t FakeSession::press_key(dd::KeyPressEvent event) {
  std::lock_guard lock(mutex_);
  return offer(key_presses_, event);
}
std::size_t FakeSession::switch_key(dd::KeyswitchEvent event) {
  std::lock_guard lock(mutex_);
  return offer(keyswitch_, event);
}
std::size_t FakeSession::send_keycode(dd::KeycodeEvent event) {
  std::lock_guard lock(mutex_);
  return offer(keycodes_, event);
}
void FakeSession::end_streams() {
  // These vectors are declared before the lock on purpose. Locals are destroyed in reverse order,
  // so the lock is released first and the senders die after it, without mutex_ held while their
  // receivers learn of the end. The session's lists are empty afterwards, and new subscriptions
  // can still be added.
  std::vector<runtime::Sender<dd::KeyPressEvent>> a;
  std::vector<runtime::Sender<dd::KeyswitchEvent>> b;
  std::vector<runtime::Sender<dd::KeycodeEvent>> c;
  std::lock_guard lock(mutex_);
  a.swap(key_presses_);
  b.swap(keyswitch_);
  c.swap(keycodes_);
}

// Config fields read without the lock, like this one, are not changed after construction.
// Transport, BLE slot and bond status have setters, so their getters lock; a new setter for
// another field needs the same.
std::string FakeSession::wire_id() const { return config_.wire_id; }
dd::DeviceFamily FakeSession::family() const { return config_.family; }
std::vector<std::uint8_t> FakeSession::capabilities() const { return config_.capabilities; }
std::vector<std::string> FakeSession::firmware_capabilities() const { return config_.firmware_capabilities; }
std::vector<std::string> FakeSession::capability_names() const { return config_.capability_names; }
dd::Transport FakeSession::transport() const {
  std::lock_guard lock(mutex_);
  return config_.transport;
}
std::optional<std::uint8_t> FakeSession::ble_slot() const {
  std::lock_guard lock(mutex_);
  return config_.ble_slot;
}
std::optional<std::uint8_t> FakeSession::hardware_generation() const { return config_.hardware_generation; }
std::optional<std::string> FakeSession::serial() const { return config_.serial; }
std::string FakeSession::display_name() const { return config_.display_name; }

dd::AsyncOp<dd::DeviceInfo> FakeSession::snapshot() { return snapshot_script.next(); }

dd::AsyncOp<std::vector<std::uint8_t>> FakeSession::debug_passthrough(std::vector<std::uint8_t> frame) {
  {
    std::lock_guard lock(mutex_);
    // Recorded before the script answers, so the frame is kept even when the answer is an error.
    frames_.push_back(std::move(frame));
  }
  return passthrough_script.next();
}

// The sender is dropped on return and the handle is a default one, so no notification is ever
// delivered through this session.
runtime::AbortHandle FakeSession::start_notifications(runtime::Sender<dd::DeviceNotification>) { return {}; }

dd::PairingState FakeSession::bond_status() const {
  std::lock_guard lock(mutex_);
  return config_.bond_status;
}

std::shared_ptr<dd::KeyboardClassSurface> FakeSession::as_keyboard_class() {
  if (!config_.keyboard_class) return nullptr;
  // The aliasing constructor points at the surface but shares ownership of the whole session, so a
  // caller may keep just the surface and the session stays alive. The other two surfaces work the
  // same way.
  return std::shared_ptr<dd::KeyboardClassSurface>(shared_from_this(), static_cast<dd::KeyboardClassSurface*>(this));
}
// Looks in a separate set from the one capability_names() returns, so a config that fills only one
// of them makes the two disagree.
bool FakeSession::named_capability(std::string_view name) const {
  return config_.named_capabilities.contains(std::string(name));
}
std::shared_ptr<dd::DraftingClassSurface> FakeSession::as_drafting_class() {
  if (!config_.drafting_class) return nullptr;
  return std::shared_ptr<dd::DraftingClassSurface>(shared_from_this(), static_cast<dd::DraftingClassSurface*>(this));
}
std::shared_ptr<dd::FamilySurface> FakeSession::as_family_surface() {
  if (!config_.family_surface) return nullptr;
  return std::shared_ptr<dd::FamilySurface>(shared_from_this(), static_cast<dd::FamilySurface*>(this));
}

dd::AsyncOp<dd::Keymap> FakeSession::read_keymap() { return read_keymap_script.next(); }

dd::AsyncOp<void> FakeSession::write_keymap(dd::Keymap keymap) {
  {
    std::lock_guard lock(mutex_);
    // Copied rather than moved, because the hash and the read default below still need the keymap.
    written_.push_back(keymap);
  }
  auto written = co_await write_keymap_script.next();
  // A failed write ends here, so the document hash and the keymap that reads return stay as they
  // were.
  if (!written) co_return written;
  {
    std::lock_guard lock(mutex_);
    // Without a hash function the old state stays, even after a good write. The function runs with
    // mutex_ held here, unlike in compiled_doc_hash(), so it must not call session methods that
    // take the lock.
    if (compiled_hash_) doc_hash_ = dd::DocumentHashState::present(compiled_hash_(keymap));
  }
  // Comes last because it moves the keymap away. With keeps_keymap set, the written keymap becomes
  // the default answer of read_keymap(), as on a device that stores it; otherwise reads stay fully
  // under the test's control.
  if (config_.keeps_keymap) read_keymap_script.set_default(steps::value(std::move(keymap)));
  co_return written;
}

dd::AsyncOp<dd::DocumentHashState> FakeSession::keymap_doc_hash_state() { return doc_hash_script.next(); }

// Replaces both functions, and an empty one switches its part off. The current hash state is not
// recomputed; it changes with the next successful write or set_doc_hash_state().
void FakeSession::set_doc_hashing(CompiledHash compiled, EarlierHashes earlier) {
  std::lock_guard lock(mutex_);
  compiled_hash_ = std::move(compiled);
  earlier_hashes_ = std::move(earlier);
}

// Lets a test set up a state that no write produced. A later successful write replaces it if a
// hash function is set.
void FakeSession::set_doc_hash_state(dd::DocumentHashState state) {
  std::lock_guard lock(mutex_);
  doc_hash_ = state;
}

dd::DocumentHashState FakeSession::doc_hash_state() const {
  std::lock_guard lock(mutex_);
  return doc_hash_;
}

std::optional<std::array<std::uint8_t, 32>> FakeSession::compiled_doc_hash(const dd::Keymap& keymap) const {
  // The function is copied under the lock and called outside it, so a slow one doesn't block other
  // methods and set_doc_hashing() may replace it meanwhile. No function gives nullopt;
  // earlier_rule_doc_hashes() follows the same pattern and gives an empty list.
  CompiledHash compiled;
  {
    std::lock_guard lock(mutex_);
    compiled = compiled_hash_;
  }
  if (!compiled) return std::nullopt;
  return compiled(keymap);
}

std::vector<std::array<std::uint8_t, 32>> FakeSession::earlier_rule_doc_hashes(const dd::Keymap& keymap) const {
  EarlierHashes earlier;
  {
    std::lock_guard lock(mutex_);
    earlier = earlier_hashes_;
  }
  if (!earlier) return {};
  return earlier(keymap);
}

dd::AsyncOp<void> FakeSession::keymap_layer_set(std::uint8_t layer) {
  {
    std::lock_guard lock(mutex_);
    layers_.push_back(layer);
  }
  return layer_set_script.next();
}

std::vector<std::uint8_t> FakeSession::layers_set() const {
  std::lock_guard lock(mutex_);
  return layers_;
}

dd::EventStream<dd::KeyswitchEvent> FakeSession::subscribe_keyswitch() {
  // Without the config flag the base class answers and no sender is stored here, so switch_key()
  // can't reach that subscriber.
  if (!config_.keyswitch_stream) return KeyboardClassSurface::subscribe_keyswitch();
  auto [sender, receiver] = runtime::make_queue<dd::KeyswitchEvent>(64);
  std::lock_guard lock(mutex_);
  keyswitch_.push_back(std::move(sender));
  // The explicit move is needed: a name from a structured binding is not moved implicitly on
  // return.
  return std::move(receiver);
}

dd::EventStream<dd::KeyPressEvent> FakeSession::subscribe_key_presses() {
  auto [sender, receiver] = runtime::make_queue<dd::KeyPressEvent>(64);
  // The count and the sender change under one lock, so a test that sees the new count can press a
  // key and reach this subscriber.
  std::lock_guard lock(mutex_);
  ++key_press_subscriptions_;
  key_presses_.push_back(std::move(sender));
  return std::move(receiver);
}

// Shares timer_script with timer_control(), so the two take their answers from one sequence in
// call order. Only timer_control() leaves a record.
dd::AsyncOp<dd::TimerState> FakeSession::timer_get_state() { return timer_script.next(); }
// The tallyglass operations share one script and one call list. Calling this, then
// set_enabled(false), then reset records get, disable, reset and uses three steps of
// tallyglass_script.
dd::AsyncOp<dd::TallyglassState> FakeSession::tallyglass_get() {
  {
    std::lock_guard lock(mutex_);
    tallyglass_calls_.emplace_back("get");
  }
  return tallyglass_script.next();
}
dd::AsyncOp<dd::TimerState> FakeSession::timer_control(std::uint8_t command) {
  {
    std::lock_guard lock(mutex_);
    timer_commands_.push_back(command);
  }
  return timer_script.next();
}
dd::AsyncOp<dd::TallyglassState> FakeSession::tallyglass_reset() {
  {
    std::lock_guard lock(mutex_);
    tallyglass_calls_.emplace_back("reset");
  }
  return tallyglass_script.next();
}
dd::AsyncOp<dd::TallyglassState> FakeSession::tallyglass_set_enabled(bool enabled) {
  {
    std::lock_guard lock(mutex_);
    tallyglass_calls_.emplace_back(enabled ? "enable" : "disable");
  }
  return tallyglass_script.next();
}
dd::AsyncOp<dd::KeyboardTimerState> FakeSession::timer_configure(protocol::TimerMode mode, std::uint16_t work_minutes,
                                                                 std::uint16_t break_minutes,
                                                                 std::uint16_t countdown_minutes) {
  {
    std::lock_guard lock(mutex_);
    // One string holds the whole call: work 25, break 5 and countdown 10 are stored as the mode's
    // name followed by 25 5 10. The values are not checked for range.
    timer_configs_.push_back(
        fmt::format("{} {} {} {}", protocol::name_of(mode), work_minutes, break_minutes, countdown_minutes));
  }
  return timer_configure_script.next();
}
dd::AsyncOp<dd::MotorHealth> FakeSession::motor_health() { return motor_health_script.next(); }
// Records the slot only. bond_status() keeps its value, so a test that expects it to change calls
// set_bond_status().
dd::AsyncOp<bool> FakeSession::ble_clear_bond(std::uint8_t slot) {
  {
    std::lock_guard lock(mutex_);
    bonds_cleared_.push_back(slot);
  }
  return ble_clear_bond_script.next();
}

dd::AsyncOp<void> FakeSession::os_profile_set(std::uint8_t slot_index, protocol::OsProfile os_profile) {
  {
    std::lock_guard lock(mutex_);
    os_profiles_.emplace_back(slot_index, os_profile);
  }
  return os_profile_script.next();
}

dd::AsyncOp<std::array<std::int8_t, 3>> FakeSession::ble_rssi() { return ble_rssi_script.next(); }
dd::AsyncOp<std::array<dd::BleBondSlot, 3>> FakeSession::ble_bond_status() { return ble_bond_status_script.next(); }

dd::AsyncOp<bool> FakeSession::ble_enter_pairing(std::uint8_t slot) {
  {
    std::lock_guard lock(mutex_);
    pairing_slots_.push_back(slot);
  }
  return ble_enter_pairing_script.next();
}

// transport() and ble_slot() don't follow the requested slot, even on success; set_transport()
// makes the switch visible.
dd::AsyncOp<bool> FakeSession::activate_transport(std::uint8_t slot) {
  {
    std::lock_guard lock(mutex_);
    activated_slots_.push_back(slot);
  }
  return activate_transport_script.next();
}

std::vector<std::pair<std::uint8_t, protocol::OsProfile>> FakeSession::os_profiles_set() const {
  std::lock_guard lock(mutex_);
  return os_profiles_;
}
std::vector<std::uint8_t> FakeSession::bonds_cleared() const {
  std::lock_guard lock(mutex_);
  return bonds_cleared_;
}
std::vector<std::uint8_t> FakeSession::pairing_slots() const {
  std::lock_guard lock(mutex_);
  return pairing_slots_;
}
std::vector<std::uint8_t> FakeSession::activated_slots() const {
  std::lock_guard lock(mutex_);
  return activated_slots_;
}

// These senders receive only what send_keycode() offers. They are not counted by
// key_press_subscriptions() or open_key_press_streams().
dd::EventStream<dd::KeycodeEvent> FakeSession::subscribe_keycodes() {
  auto [sender, receiver] = runtime::make_queue<dd::KeycodeEvent>(64);
  std::lock_guard lock(mutex_);
  keycodes_.push_back(std::move(sender));
  return std::move(receiver);
}
dd::AsyncOp<dd::PairingStatus> FakeSession::pair_begin() { return pair_begin_script.next(); }
dd::AsyncOp<dd::PairingStatus> FakeSession::pair_poll() { return pair_poll_script.next(); }
dd::AsyncOp<dd::PairingStatus> FakeSession::pair_cancel() { return pair_cancel_script.next(); }
// The request is recorded even with the default answer, which is an unsupported-operation error.
dd::AsyncOp<void> FakeSession::usb_drive_set(bool shown) {
  {
    std::lock_guard lock(mutex_);
    usb_drive_requests_.push_back(shown);
  }
  return usb_drive_script.next();
}

dd::AsyncOp<dd::OfflineStatus> FakeSession::offline_update_status() { return offline_status_script.next(); }
// The arguments are neither used nor recorded, so a test can script the answer but can't check
// from here what was sent. The same holds for the argument of offline_update_cancel().
dd::AsyncOp<dd::OfflineStatus> FakeSession::offline_update_begin(dd::TransferKind, dd::Sha256Bytes, std::uint64_t,
                                                                 std::string) {
  return offline_begin_script.next();
}
dd::AsyncOp<dd::OfflineStatus> FakeSession::offline_update_cancel(std::uint32_t) {
  return offline_cancel_script.next();
}

}  // namespace scrivanta::testing
