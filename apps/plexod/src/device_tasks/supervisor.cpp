/*
 * Keeps one set of running tasks for each device the manager lists. On each pass it compares that
 * list with its own records, tears down the devices that are gone, passes the current arm flag to
 * those it already has, and sets up the new ones. A setup turns the session's notifications into
 * typed streams of signals, button events and state, and hands each to its own task. When an
 * essential task ends, the whole record is torn down, and the pass that follows builds it afresh
 * if the device is still listed. The counters are kept behind a mutex.
 */
#include "scrivanta/plexod/device_tasks/supervisor.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "scrivanta/korrin_driver/korrin_session.hpp"
#include "scrivanta/plexod/device_tasks/aux_buttons.hpp"
#include "scrivanta/plexod/device_tasks/host_chain.hpp"

namespace scrivanta::plexod::device_tasks {

namespace asio = boost::asio;
namespace dd = scrivanta::device_driver;
namespace json = scrivanta::protocol::json;

// ---- Accounting -------------------------------------------------------------------------------

std::vector<std::string> SupervisorAccounting::devices() const {
  std::lock_guard lock(mutex_);
  // Hands out a copy made under the lock, so the caller can read it while setups and teardowns go
  // on.
  return devices_;
}
std::size_t SupervisorAccounting::setups() const {
  std::lock_guard lock(mutex_);
  return setups_;
}
std::size_t SupervisorAccounting::teardowns() const {
  std::lock_guard lock(mutex_);
  return teardowns_;
}
std::size_t SupervisorAccounting::passes() const {
  std::lock_guard lock(mutex_);
  return passes_;
}
void SupervisorAccounting::note_setup(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  ++setups_;
  // Inserting at the lower bound keeps the list sorted: adding "b" to "a", "c" places it before
  // "c". The search relies on that order, so nothing may be appended out of place.
  devices_.insert(std::lower_bound(devices_.begin(), devices_.end(), device_id), device_id);
}
void SupervisorAccounting::note_teardown(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  ++teardowns_;
  std::erase(devices_, device_id);
}
std::size_t SupervisorAccounting::arm_flags_published() const {
  std::lock_guard lock(mutex_);
  return arm_flags_published_;
}
void SupervisorAccounting::note_pass() {
  std::lock_guard lock(mutex_);
  ++passes_;
}
void SupervisorAccounting::note_arm_flag_published() {
  std::lock_guard lock(mutex_);
  ++arm_flags_published_;
}

// ---- Notifications ----------------------------------------------------------------------------

namespace {

// The member `key` of an object value; none for a missing member or a value that is no object.
const json::Value* member_of(const json::Value& value, std::string_view key) {
  const auto* object = value.as_object();
  return object ? object->find(key) : nullptr;
}

// Accepts 0 to 255; 256, a negative number or a missing member gives none, so a value is never cut
// down to a byte.
template <typename T>
std::optional<T> byte_member(const json::Value& object, std::string_view key) {
  const json::Value* member = member_of(object, key);
  if (member == nullptr) return std::nullopt;
  auto number = member->as_u64();
  if (!number || *number > 0xff) return std::nullopt;
  return static_cast<T>(*number);
}

}  // namespace

// All three bytes are required; an event lacking one is refused as a whole, with no default filled
// in.
std::optional<dd::AuxButtonEvent> aux_event_from_json(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  auto button = byte_member<std::uint8_t>(value, "button");
  auto action = byte_member<std::uint8_t>(value, "action");
  auto extra = byte_member<std::uint8_t>(value, "extra");
  if (!button || !action || !extra) return std::nullopt;
  return dd::AuxButtonEvent{*button, *action, *extra};
}

// The type string decides which other members are required. An unknown type, or a known one with a
// required member missing or out of range, gives none.
std::optional<dd::VendorSignalEvent> vendor_signal_from_json(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const json::Value* type = member_of(value, "type");
  const std::string* kind = type ? type->as_string() : nullptr;
  if (kind == nullptr) return std::nullopt;
  if (*kind == "writer_action") {
    const json::Value* action = member_of(value, "action");
    const std::string* id = action ? action->as_string() : nullptr;
    if (id == nullptr) return std::nullopt;
    return dd::WriterAction{*id};
  }
  // Read before the kind is known because two kinds share them. Their absence is no failure yet:
  // each chain kind tests them itself, and an aux action does not need them.
  auto row = byte_member<std::uint8_t>(value, "row");
  auto col = byte_member<std::uint8_t>(value, "col");
  if (*kind == "plexo_chain") {
    if (!row || !col) return std::nullopt;
    return dd::PlexoChain{*row, *col};
  }
  if (*kind == "legacy_plexo_chain") {
    auto index = byte_member<std::uint8_t>(value, "index");
    if (!index || !row || !col) return std::nullopt;
    return dd::LegacyPlexoChain{*index, *row, *col};
  }
  if (*kind == "aux_action") {
    const json::Value* event = member_of(value, "event");
    auto aux = event ? aux_event_from_json(*event) : std::nullopt;
    auto extra = byte_member<std::uint8_t>(value, "extra");
    if (!aux || !extra) return std::nullopt;
    return dd::AuxAction{*aux, *extra};
  }
  return std::nullopt;
}

namespace {

// Splits a session's notifications into the typed streams until the session's reader ends or a
// stream's reader is gone.
asio::awaitable<void> split_notifications(runtime::Receiver<dd::DeviceNotification> notifications,
                                          runtime::Sender<dd::VendorSignalEvent> signals,
                                          runtime::Sender<dd::AuxButtonEvent> aux, StatePushSender state) {
  // Returning destroys the three senders together, so one stream whose reader has gone closes the
  // others too, and the supervisor then sees an essential task end.
  for (;;) {
    auto next = co_await notifications.receive();
    if (!next) co_return;
    if (next->kind == "vendor_signal") {
      auto signal = vendor_signal_from_json(next->payload);
      // A record that cannot be read is skipped and the stream goes on.
      if (!signal) continue;
      auto sent = co_await signals.send(std::move(*signal));
      if (!sent) co_return;
    } else if (next->kind == "aux_button") {
      auto event = aux_event_from_json(next->payload);
      if (!event) continue;
      auto sent = co_await aux.send(*event);
      if (!sent) co_return;
    } else if (next->kind == "device_state" || next->kind == "device-state") {
      auto push = state_push_from_json(next->payload);
      // The result is ignored on purpose of order here: a state tracker that has gone does not
      // stop signals and button events from flowing.
      if (push) (void)state.send(std::move(*push));
    }
  }
}

// Holds the state channel open while the keyboard's device-state records flow, so the tracker
// keeps reading the word count; the keyboard's records are not folded into the snapshot here.
asio::awaitable<void> hold_state_open(runtime::BroadcastReceiver<korrin::wire::DeviceStateNotification> records,
                                      [[maybe_unused]] StatePushSender state) {
  for (;;) {
    auto record = co_await records.receive();
    // An error other than Closed, such as having fallen behind, keeps the loop alive; only the end
    // of the records releases the state sender.
    if (!record && record.error().status == runtime::BroadcastStatus::Closed) co_return;
  }
}

// The abort handle is taken before detach consumes the task. After that the handle is the means of
// stopping the reader, so the caller has to keep it.
template <typename T>
runtime::AbortHandle spawn_reader(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  auto spawned = runtime::spawn(executor, std::move(task));
  auto handle = spawned.abort_handle();
  std::move(spawned).detach();
  return handle;
}

}  // namespace

// A Korrin session already delivers typed streams, so only its state records need a reader, and it
// alone is given the arm flag. Other sessions deliver one mixed queue, which a splitter task sorts
// into the same three streams. Either way the caller receives the stream ends plus the handles it
// must abort to stop the readers.
DeviceStreams start_device_notifications(dd::SessionHandle session, ArmFlag armed, asio::any_io_executor executor) {
  auto [state_tx, state_rx] = latest_state_push_channel();
  if (auto korrin = std::dynamic_pointer_cast<korrin_driver::KorrinSession>(session)) {
    auto streams = korrin->start_notification_streams(std::move(armed));
    DeviceStreams out{std::move(streams.vendor_signals), std::move(streams.aux_buttons), std::move(state_rx), {}};
    out.readers.push_back(
        spawn_reader(executor, hold_state_open(std::move(streams.device_state), std::move(state_tx))));
    return out;
  }
  auto [notify_tx, notify_rx] = runtime::make_queue<dd::DeviceNotification>(kNotificationDepth);
  auto [signal_tx, signal_rx] = runtime::make_queue<dd::VendorSignalEvent>(kNotificationDepth);
  auto [aux_tx, aux_rx] = runtime::make_queue<dd::AuxButtonEvent>(kNotificationDepth);
  DeviceStreams out{std::move(signal_rx), std::move(aux_rx), std::move(state_rx), {}};
  out.readers.push_back(session->start_notifications(std::move(notify_tx)));
  out.readers.push_back(spawn_reader(executor, split_notifications(std::move(notify_rx), std::move(signal_tx),
                                                                   std::move(aux_tx), std::move(state_tx))));
  return out;
}

// ---- The supervisor ---------------------------------------------------------------------------

namespace {

// The key presses of the device's shared stream, taken and discarded so the stream keeps flowing.
asio::awaitable<void> drain_key_presses(std::shared_ptr<dd::DeviceManager> manager, std::string device_id) {
  // Needs no restart when it ends: the drain is not among the essential tasks, so a failed watch
  // leaves the rest of the setup running.
  auto presses = co_await manager->watch_key_presses(device_id);
  if (!presses) co_return;
  for (;;) {
    auto press = co_await presses->receive();
    if (!press) co_return;
  }
}

// One device setup. Destroying it aborts every task it holds, then drops the registration (the
// registry entry goes if it is still this setup's) and the senders.
struct DeviceRecord {
  key_action_queue::KeyActionQueueSetup queue;
  // Empty until set_up fills it, since a record is default-constructed first. While it exists,
  // later passes can send a new value through it.
  std::optional<runtime::WatchSender<bool>> armed;
  runtime::Task<void> listener;
  runtime::Task<void> relay;
  runtime::Task<void> tracker;
  runtime::Task<void> drain;
  // These tasks are detached, so aborting through the handles is what stops them.
  std::vector<runtime::AbortHandle> readers;

  DeviceRecord() = default;
  // Declaring a destructor suppresses the implicit moves, so they are spelled out.
  DeviceRecord(DeviceRecord&&) = default;
  DeviceRecord& operator=(DeviceRecord&&) = default;
  ~DeviceRecord() { abort(); }

  // Runs twice on a record that is torn down, once from tear_down and once from the destructor, so
  // what is added here must tolerate being repeated.
  void abort() {
    listener.abort();
    queue.worker.abort();
    relay.abort();
    tracker.abort();
    drain.abort();
    for (const runtime::AbortHandle& reader : readers) reader.abort();
  }
  // The tracker and the drain are left out: the listener, queue worker and relay carry key
  // presses, and only their end calls for a rebuild.
  bool essential_task_ended() const {
    return listener.is_finished() || queue.worker.is_finished() || relay.is_finished();
  }
};

class Supervisor {
 public:
  // Fills in the missing parts once, so the methods below can use the notification starter, the
  // accounting and the synced set without testing them.
  explicit Supervisor(SupervisorParts parts) : parts_(std::move(parts)) {
    if (!parts_.start_notifications) parts_.start_notifications = start_device_notifications;
    if (!parts_.accounting) parts_.accounting = std::make_shared<SupervisorAccounting>();
    if (!parts_.attach_sync.synced) parts_.attach_sync.synced = std::make_shared<AttachSyncSet>();
  }

  asio::awaitable<void> run() {
    runtime::Clock& clock = parts_.clock ? *parts_.clock : runtime::steady_clock();
    for (;;) {
      co_await pass();
      parts_.accounting->note_pass();
      co_await runtime::sleep_for(clock, kSupervisorPassPeriod);
      // Ids are gathered first because tear_down erases from the map, which would invalidate the
      // iterator of the loop above it.
      std::vector<std::string> ended;
      for (const auto& [id, record] : records_) {
        if (record->essential_task_ended()) ended.push_back(id);
      }
      for (const std::string& id : ended) tear_down(id);
    }
  }

 private:
  asio::awaitable<void> pass() {
    // Without an accessibility source the devices are armed, and of the statuses only Denied
    // disarms. The value is read once, so a whole pass uses the same one.
    const bool armed = !parts_.accessibility ||
                       parts_.accessibility->status() != input_router::accessibility::AccessibilityStatus::Denied;
    auto snapshots = co_await parts_.manager->list_devices();
    std::vector<std::string> listed;
    listed.reserve(snapshots.size());
    for (const dd::DeviceSnapshot& snapshot : snapshots) listed.push_back(snapshot.device_id);

    std::vector<std::string> gone;
    for (const auto& [id, record] : records_) {
      if (std::find(listed.begin(), listed.end(), id) == listed.end()) gone.push_back(id);
    }
    for (const std::string& id : gone) tear_down(id);

    // Awaited after the teardowns and before the setups, so a newly listed device goes through
    // this step before its listener starts.
    co_await attach_sync_pass(listed, parts_.attach_sync);

    for (const std::string& id : listed) {
      auto found = records_.find(id);
      if (found != records_.end()) {
        DeviceRecord& record = *found->second;
        // The flag is sent and counted only while something still holds its receiver. A setup
        // whose session took no flag has none and is passed over.
        if (record.armed && record.armed->has_receivers()) {
          record.armed->send(armed);
          parts_.accounting->note_arm_flag_published();
        }
        continue;
      }
      co_await set_up(id, armed);
    }
  }

  asio::awaitable<void> set_up(std::string device_id, bool armed) {
    // The watch starts with this pass's value, so a new reader knows its state at once and need
    // not wait for the next pass.
    auto [flag, flag_receiver] = runtime::make_watch(armed);
    auto session = co_await parts_.manager->primary_session(device_id);
    if (!session || !*session) co_return;  // went away meanwhile: the next pass tries again
    DeviceStreams streams = parts_.start_notifications(*session, std::move(flag_receiver), parts_.executor);

    auto record = std::make_unique<DeviceRecord>();
    record->armed.emplace(std::move(flag));
    record->readers = std::move(streams.readers);
    record->queue = key_action_queue::set_up_key_action_queue(parts_.key_actions, device_id);

    // The members are given by position, so their order must match the struct. Sender and gate
    // come from the record's own queue, which ties the listener's focus toggles to the worker that
    // runs them.
    HostChainParts listener{device_id,
                            std::move(streams.signals),
                            record->queue.sender,
                            record->queue.gate,
                            parts_.attach_sync.keymap,
                            parts_.executor,
                            parts_.toasts,
                            parts_.activity};
    record->listener = runtime::spawn(parts_.executor, on_host_chain_signal(std::move(listener)));
    record->relay = runtime::spawn(
        parts_.executor, relay_aux_buttons(device_id, std::move(streams.aux), parts_.manager, parts_.activity));
    // The tracker's clock is poll_clock if given, else the supervisor's clock; if both are null
    // the tracker falls back to the steady clock.
    record->tracker = runtime::spawn(
        parts_.executor, track_device_state(device_id, std::move(streams.state), parts_.manager, parts_.word_counts,
                                            parts_.poll_clock ? parts_.poll_clock : parts_.clock));
    record->drain = runtime::spawn(parts_.executor, drain_key_presses(parts_.manager, device_id));
    // The listener holds its own sender; the record keeps only the registry's.
    records_.emplace(device_id, std::move(record));
    parts_.accounting->note_setup(device_id);
  }

  void tear_down(const std::string& device_id) {
    auto found = records_.find(device_id);
    // An unknown id changes nothing, so a teardown is counted only for a record that existed.
    if (found == records_.end()) return;
    found->second->abort();
    records_.erase(found);
    parts_.accounting->note_teardown(device_id);
  }

  SupervisorParts parts_;
  // Holds a record for each device that is set up; a listed device without one here is set up on
  // the next pass.
  std::map<std::string, std::unique_ptr<DeviceRecord>> records_;
};

}  // namespace

// The loop in run has no exit of its own. When this coroutine is destroyed the supervisor goes
// with it, and the destructor of each record aborts its tasks.
asio::awaitable<void> supervise_device_tasks(SupervisorParts parts) {
  auto supervisor = std::make_unique<Supervisor>(std::move(parts));
  co_await supervisor->run();
}

}  // namespace scrivanta::plexod::device_tasks
