#pragma once
// The service's one registry of attached devices.
//
// Sessions are grouped by device id (family slug, ':' and serial; the wire id when the serial is
// unknown) into RegisteredDevice entries that hold the sessions (USB first, then Bluetooth, then
// the rest, ties in attach order; the first is the preferred one), the device's snapshot and the
// state the manager keeps for it. Every change is announced as a DeviceEvent.
//
// Locks: the table is one asynchronous read-write lock, held only to look up and copy or to
// store, never while a device is asked anything or an event is sent. The pairing-ceremony map's
// lock comes before the table lock where both are needed. The set of claimed devices has a lock
// of its own that is never held with another. Background tasks (ceremonies, pairing-window
// expiries, hub pumps, forwarders) run on the manager's executor, hold no lock while they wait
// and are awaited by nobody.
//
// A device id that is not registered is never an error here: the operations answer none, no or
// nothing. Per-id state (hubs, ceremonies, pairing windows) is created only for registered
// devices. The manager never turns a device id into a file path.

#include "scrivanta/device_driver/device_events.hpp"
#include "scrivanta/device_driver/device_snapshot.hpp"
#include "scrivanta/device_driver/keymap.hpp"
#include "scrivanta/device_driver/operation_error.hpp"
#include "scrivanta/device_driver/session.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/rw_lock.hpp"
#include "scrivanta/runtime/task.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace scrivanta::device_driver {

namespace asio = boost::asio;

// ---- Events -----------------------------------------------------------------------------------

struct DeviceAttached {
  DeviceSnapshot snapshot;
};
struct DeviceDetached {
  std::string device_id;
};
struct DeviceUpdated {
  DeviceSnapshot snapshot;
};
using DeviceEvent = std::variant<DeviceAttached, DeviceDetached, DeviceUpdated>;

struct KeymapEvent {
  std::string device_id;
  Keymap keymap;
  std::optional<std::string> notice;

  bool operator==(const KeymapEvent&) const = default;
};

struct AuxEvent {
  std::string device_id;
  AuxButtonEvent event;
};

struct SlotNotice {
  std::string device_id;
  bool flag = false;
  std::uint8_t slot = 0;
};

// ---- Table entries ----------------------------------------------------------------------------

struct PairingWindow {
  runtime::Clock::time_point deadline;
  std::uint8_t slot = 0;  // host slot, counted from 0
  friend bool operator==(const PairingWindow&, const PairingWindow&) = default;
};

// The slot state a device's state pushes last reported.
struct ReportedSlotState {
  bool flag = false;
  std::uint8_t slot = 0;
  std::uint32_t value = 0;
  friend bool operator==(const ReportedSlotState&, const ReportedSlotState&) = default;
};

// RegisteredDevice invariant: ≥1 session (removed on last detach)
struct RegisteredDevice {
  std::vector<SessionHandle> sessions;
  DeviceSnapshot snapshot;
  std::optional<Keymap> cached_keymap;
  bool motor_moving = false;
  // Drum display runs in progress; the device counts as busy while one is.
  std::uint32_t drum_display_runs = 0;
  std::optional<PairingWindow> pairing_window;
  ReportedSlotState slot_state;

  // Sets the motor latch and recomputes the snapshot's motor_busy; true when motor_busy changed.
  bool set_motor_moving(bool moving);
  // Stores a push's slot state. A push newly reporting the flag for a nonzero slot closes the
  // keyboard's pairing window.
  void record_slot_state(ReportedSlotState state);

  // Identifies this entry among all entries the table ever held (a device that comes back is a
  // new entry).
  std::uint64_t entry_id = 0;
  // The newest snapshot refresh whose answer was stored; an older answer never replaces it.
  std::uint64_t stored_refresh = 0;
};

// ---- Answers ----------------------------------------------------------------------------------

struct KeymapWriteOutcome {
  enum class Kind {
    Written,           // `keymap` is the keymap as written
    VersionConflict,   // `keymap` is the device's current keymap; nothing written
    NotRegistered,     // no such device
    VersionExhausted,  // the current keymap is at the highest version; nothing written
  };
  Kind kind = Kind::NotRegistered;
  std::optional<Keymap> keymap;
};

class DeviceManager;

// Holds a device exclusively until dropped; dropping it releases the claim at once.
class ExclusiveClaim {
 public:
  struct Registry {
    std::mutex mutex;
    std::set<std::string> claimed;
  };

  ExclusiveClaim(std::string device_id, std::shared_ptr<Registry> registry)
      : device_id_(std::move(device_id)), registry_(std::move(registry)) {}
  ExclusiveClaim(ExclusiveClaim&&) noexcept = default;
  ExclusiveClaim& operator=(ExclusiveClaim&& other) noexcept;
  ExclusiveClaim(const ExclusiveClaim&) = delete;
  ExclusiveClaim& operator=(const ExclusiveClaim&) = delete;
  ~ExclusiveClaim() { release(); }

  const std::string& device_id() const { return device_id_; }

 private:
  void release() noexcept;
  std::string device_id_;
  std::shared_ptr<Registry> registry_;
};

struct ManagerOptions {
  std::size_t capacity = 64;                     // depth of every broadcast channel
  asio::any_io_executor executor;                // where the background tasks run (the runtime's executor)
  runtime::Clock* clock = nullptr;               // monotonic time; the real clock when null
  std::function<std::uint64_t()> wall_clock_ms;  // snapshot times; the system clock when empty
  // Finds the family surface that the timer, Tallyglass, bond-clearing and motor-health operations
  // use; when empty, the session's own (device_driver::family_surface).
  FamilySurfaceLookup family_surface{};
};

inline constexpr std::chrono::seconds kRefreshLimit{10};
inline constexpr std::chrono::seconds kCeremonyDeadline{75};
inline constexpr std::chrono::seconds kCeremonyPollInterval{1};
inline constexpr std::chrono::seconds kPairingWindow{60};
inline constexpr std::chrono::milliseconds kPumpCheckInterval{250};

// The identity check of a device that stated its registry family and class: family codes 1 to 3
// (drafting class 1) and 4 (keyboard class 0).
std::expected<void, OperationError> check_stated_identity(std::uint8_t stated_family, std::uint8_t stated_class,
                                                          std::uint8_t expected_family);

// The id of a device: the family slug, ':' and the serial when known and not empty, else the wire id.
std::string derive_device_id(DeviceFamily family, const std::optional<std::string>& serial, const std::string& wire_id);

// Composing a snapshot from a session and what the device reported (synchronous session
// operations only), and merging a fresh composition into a stored snapshot.
DeviceSnapshot compose_snapshot(DeviceSession& session, const DeviceInfo& info, std::uint64_t now_ms);
DeviceSnapshot merge_snapshot(const DeviceSnapshot& stored, DeviceSnapshot fresh);

class DeviceManager : public std::enable_shared_from_this<DeviceManager> {
 public:
  static std::shared_ptr<DeviceManager> create(ManagerOptions options);
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // ---- Channels ----
  runtime::BroadcastReceiver<DeviceEvent> subscribe() const { return events_.subscribe(); }
  runtime::BroadcastReceiver<KeymapEvent> subscribe_keymaps() const { return keymaps_.subscribe(); }
  runtime::BroadcastReceiver<AuxEvent> subscribe_aux_events() const { return aux_.subscribe(); }
  runtime::BroadcastReceiver<SlotNotice> subscribe_slot_notices() const { return slot_notices_.subscribe(); }
  // Senders for the service's own publishers (keymap code, device-event task, state pushes).
  void publish_keymap(KeymapEvent event) { (void)keymaps_.send(std::move(event)); }
  void publish_aux_event(AuxEvent event) { (void)aux_.send(std::move(event)); }
  void publish_slot_notice(SlotNotice notice) { (void)slot_notices_.send(std::move(notice)); }

  // ---- Device table ----
  asio::awaitable<DeviceSnapshot> register_session(SessionHandle session);
  asio::awaitable<bool> detach_session(std::string wire_id);
  asio::awaitable<std::optional<SessionHandle>> primary_session(std::string device_id);
  static SessionHandle first_session(const RegisteredDevice& device) { return device.sessions.front(); }
  asio::awaitable<std::vector<DeviceSnapshot>> list_devices();
  // One (device id, session) pair per session of every registered device: by device id in byte
  // order, a device's sessions in the table's order (preferred first). The lock is released
  // before the list is handed out, so the caller may talk to the sessions.
  asio::awaitable<std::vector<std::pair<std::string, SessionHandle>>> list_sessions();
  // Whether a registered device with this serial is attached over USB right now.
  asio::awaitable<bool> serial_held_over_usb(std::string serial);
  asio::awaitable<bool> is_registered(std::string device_id);
  // Runs `change` on the device's entry under the write lock (the service's state pushes). When
  // it answers true, the snapshot is copied and Updated is sent after the lock is released.
  // None when the device is not registered or nothing changed.
  asio::awaitable<std::optional<DeviceSnapshot>> modify_device(std::string device_id,
                                                               std::function<bool(RegisteredDevice&)> change);

  void set_activity_hook(std::function<void()> hook);
  void note_activity(bool key_down);

  // ---- Snapshot refresh and device state ----
  asio::awaitable<std::optional<DeviceSnapshot>> refresh_snapshot(std::string device_id);
  asio::awaitable<std::optional<DeviceSnapshot>> set_reachability(std::string device_id, Reachability value);
  asio::awaitable<bool> set_mount_path(std::string device_id, std::optional<std::string> path);
  asio::awaitable<void> set_account_matched(std::string device_id, AccountMatch verdict);
  // One drum display run begins (true) or ends (false). Runs overlap: the busy flag reads false
  // only when the last run has ended. An end without a begin (a device that came back meanwhile)
  // changes nothing.
  asio::awaitable<void> set_drum_display_busy(std::string device_id, bool busy);
  asio::awaitable<void> refresh_bond_status(std::string device_id);

  // ---- Host account ----
  // The account e-mail the user of this computer is signed in with (none: no account). Storing
  // answers false, and stores nothing, when the e-mail equals the stored one.
  asio::awaitable<bool> set_host_account_email(std::optional<std::string> email);
  asio::awaitable<std::optional<std::string>> host_account_email();
  // Asks a registered device that offers "account-match" whether its signed-in account is the
  // host's and stores the verdict in its snapshot; without a host account the verdict is
  // unknown and the device is not asked. A failed answer keeps the stored verdict.
  asio::awaitable<void> assert_account_match(std::string device_id);

  // ---- Pairing ceremonies, pairing windows, exclusive claims ----
  // The pairing-ceremony map, locked for as long as the view lives. Take it before the table
  // lock (modify_device), never while holding it.
  class CeremonyView {
   public:
    // Whether a pairing ceremony for the device is in progress.
    bool in_progress(const std::string& device_id) const;

   private:
    friend class DeviceManager;
    CeremonyView(runtime::MutexGuard guard, const DeviceManager& manager)
        : guard_(std::move(guard)), manager_(&manager) {}
    runtime::MutexGuard guard_;
    const DeviceManager* manager_;
  };
  asio::awaitable<CeremonyView> lock_pairing_ceremonies();
  asio::awaitable<OpResult<std::optional<PairingStatus>>> pair_begin(std::string device_id);
  asio::awaitable<OpResult<std::optional<PairingStatus>>> pair_poll(std::string device_id);
  asio::awaitable<OpResult<std::optional<PairingStatus>>> pair_cancel(std::string device_id);
  std::optional<ExclusiveClaim> try_claim_exclusive(std::string device_id);
  // Whether someone holds the device exclusively now; asks without claiming.
  bool is_claimed_exclusive(std::string_view device_id) const;
  asio::awaitable<void> open_pairing_window(std::string device_id, std::uint8_t slot);

  // ---- Auxiliary buttons ----
  asio::awaitable<std::optional<runtime::Receiver<AuxButtonEvent>>> watch_aux_buttons(std::string device_id);

  // ---- Device operations ----
  asio::awaitable<OpResult<std::optional<Keymap>>> keymap_cached(std::string device_id);
  // A copy of the cached keymap under the read lock, without asking the device; none when the
  // device is not registered or nothing is cached.
  asio::awaitable<std::optional<Keymap>> peek_cached_keymap(std::string device_id);
  asio::awaitable<OpResult<KeymapWriteOutcome>> write_keymap(std::string device_id, Keymap keymap,
                                                             std::optional<std::uint32_t> expected_version);
  asio::awaitable<OpResult<std::optional<TimerState>>> timer_state(std::string device_id);
  asio::awaitable<OpResult<std::optional<TimerState>>> timer_control(std::string device_id, std::uint8_t command);
  asio::awaitable<OpResult<std::optional<TallyglassState>>> tallyglass_get(std::string device_id);
  asio::awaitable<OpResult<std::optional<TallyglassState>>> tallyglass_reset(std::string device_id);
  asio::awaitable<OpResult<std::optional<TallyglassState>>> tallyglass_set_enabled(std::string device_id, bool enabled);
  asio::awaitable<OpResult<std::optional<bool>>> ble_clear_bond(std::string device_id, std::uint8_t slot);
  asio::awaitable<OpResult<std::optional<std::vector<std::uint8_t>>>> debug_passthrough(
      std::string device_id, std::vector<std::uint8_t> frame);
  asio::awaitable<bool> has_named_capability(std::string device_id, std::string name);
  asio::awaitable<std::optional<SessionHandle>> session_on_transport(std::string device_id, Transport transport);

  // ---- Event-stream hubs ----
  asio::awaitable<std::optional<runtime::Receiver<KeyPressEvent>>> watch_key_presses(std::string device_id);
  asio::awaitable<std::optional<runtime::Receiver<KeyswitchEvent>>> watch_keyswitch(std::string device_id);
  asio::awaitable<std::optional<runtime::Receiver<KeycodeEvent>>> watch_keycodes(std::string device_id);

  // The session's family surface by the lookup the manager was given, or the error naming the
  // family whose surface the session lacks.
  OpResult<std::shared_ptr<FamilySurface>> family_surface_of(DeviceSession& session) const {
    return family_surface_(session);
  }

  const asio::any_io_executor& executor() const { return executor_; }
  runtime::Clock& clock() const { return *clock_; }

  struct Hubs;  // the three hub maps (manager/streams.cpp)

 private:
  explicit DeviceManager(ManagerOptions options);

  struct CeremonyEntry {
    runtime::AbortHandle task;
    std::uint64_t token = 0;
  };

  std::uint64_t now_ms() const;
  DeviceSnapshot finish_registration(runtime::WriteGuard guard, SessionHandle session, OpResult<DeviceInfo> info,
                                     std::uint64_t ticket);
  bool finish_detach(runtime::WriteGuard guard, const std::string& wire_id);
  // What a refresh learns from the device: its report and whether a latched motor is idle.
  struct DeviceAnswer;
  asio::awaitable<std::unique_ptr<DeviceAnswer>> ask_device(SessionHandle session, bool motor_latched,
                                                            std::string device_id);
  std::optional<DeviceSnapshot> finish_refresh(runtime::WriteGuard guard, const std::string& device_id,
                                               std::uint64_t entry_id, std::uint64_t ticket, DeviceSnapshot fresh,
                                               bool clear_latch);
  // Under the write lock held by `guard`: applies `change`; when it changed something, copies
  // the snapshot, releases the lock and sends Updated with the copy.
  std::optional<DeviceSnapshot> store_if_changed(runtime::WriteGuard guard, const std::string& device_id,
                                                 const std::function<bool(RegisteredDevice&)>& change);
  asio::awaitable<void> run_pairing_ceremony(std::shared_ptr<DeviceManager> self, std::string device_id,
                                             std::uint64_t token);
  asio::awaitable<bool> disarm_ceremony(const std::string& device_id, std::uint64_t token);
  asio::awaitable<void> expire_pairing_window(std::shared_ptr<DeviceManager> self, std::string device_id,
                                              PairingWindow window);
  // The current keymap (cached, else read and cached) with the preferred session it came from.
  struct CurrentKeymap {
    SessionHandle session;
    Keymap keymap;
    std::uint64_t entry_id = 0;
  };
  asio::awaitable<OpResult<std::optional<CurrentKeymap>>> current_keymap(const std::string& device_id);
  template <typename T, typename Call>
  asio::awaitable<OpResult<std::optional<T>>> family_call(std::string device_id, Call call);

  friend struct Hubs;

  asio::any_io_executor executor_;
  runtime::Clock* clock_;
  std::function<std::uint64_t()> wall_clock_ms_;
  FamilySurfaceLookup family_surface_;

  runtime::BroadcastSender<DeviceEvent> events_;
  runtime::BroadcastSender<KeymapEvent> keymaps_;
  runtime::BroadcastSender<AuxEvent> aux_;
  runtime::BroadcastSender<SlotNotice> slot_notices_;

  runtime::AsyncRwLock table_lock_;
  std::map<std::string, RegisteredDevice> table_;  // under table_lock_
  std::atomic<std::uint64_t> entry_counter_{0};
  std::atomic<std::uint64_t> refresh_counter_{0};

  runtime::AsyncMutex ceremonies_lock_;
  std::map<std::string, CeremonyEntry> pairing_ceremonies_;  // under ceremonies_lock_
  std::atomic<std::uint64_t> ceremony_counter_{0};

  std::shared_ptr<ExclusiveClaim::Registry> claimed_devices_;

  runtime::AsyncRwLock account_lock_;
  std::optional<std::string> host_account_email_;  // under account_lock_

  std::unique_ptr<Hubs> hubs_;

  std::shared_mutex activity_lock_;
  std::function<void()> activity_hook_;
};

}  // namespace scrivanta::device_driver
