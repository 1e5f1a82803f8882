/*
 * Keeps one device's stored snapshot and its published word count in step with what the device
 * reports. A JSON record becomes a push of optional groups, travels through a channel one deep,
 * and is taken by the tracking loop, which folds it into the device table in a single change under
 * the table's lock. Word counts leave by a separate route to the hub, and until the first push
 * arrives the loop also polls for them. Both sources share one memory of the last count, so a
 * repeated value is not published twice.
 */
#include "scrivanta/plexod/device_tasks/state_tracking.hpp"

#include <atomic>
#include <chrono>
#include <limits>
#include <utility>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/select.hpp"

namespace scrivanta::plexod::device_tasks {

namespace asio = boost::asio;
namespace dd = scrivanta::device_driver;
namespace json = scrivanta::protocol::json;
namespace tg = scrivanta::ipc_server::tallyglass;
using platform::LogLevel;

namespace {

// The member `key` of an object value; none for a missing member or a value that is no object.
const json::Value* member_of(const json::Value& value, std::string_view key) {
  const auto* object = value.as_object();
  return object ? object->find(key) : nullptr;
}

constexpr std::string_view kTarget = "scrivanta_plexod";
constexpr std::string_view kManagerTarget = "scrivanta_device_driver::manager";

// Gives none for a missing member, a value that is no unsigned number, or one too large for T,
// instead of cutting it down: 300 read as an 8-bit value is none, not 44.
template <typename T>
std::optional<T> unsigned_member(const json::Value& object, std::string_view key) {
  const json::Value* member = member_of(object, key);
  if (member == nullptr) return std::nullopt;
  auto number = member->as_u64();
  if (!number || *number > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*number);
}

// Keeps "not said" apart from false: a missing member gives none, and callers decide whether that
// drops the group or is stored as unknown.
std::optional<bool> bool_member(const json::Value& object, std::string_view key) {
  const json::Value* member = member_of(object, key);
  return member ? member->as_bool() : std::nullopt;
}

const json::Value* object_member(const json::Value& object, std::string_view key) {
  const json::Value* member = member_of(object, key);
  return member && member->is_object() ? member : nullptr;
}

std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives 0; a negative count cast to unsigned would become a huge
  // time.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string battery_text(const std::optional<dd::BatteryReading>& battery) {
  if (!battery) return "none";
  auto part = [](const auto& value) { return value ? std::to_string(*value) : std::string("none"); };
  return "percent=" + part(battery->percent) + " voltage_mv=" + part(battery->voltage_mv) +
         " charging=" + (battery->charging ? (*battery->charging ? "true" : "false") : "none");
}

// A motion report differs when the flags differ, when both flags are set and the bytes differ, or
// when the values differ.
bool motion_differs(const dd::ReportedSlotState& stored, const DeviceStatePush::MotionReport& pushed) {
  if (stored.flag != pushed.flag) return true;
  // The flags are equal at this point. With both clear the bytes are ignored: bytes 3 and 5 with
  // equal values are the same report, but with both flags set they differ.
  if (stored.flag && pushed.flag && stored.slot != pushed.byte) return true;
  return stored.value != pushed.value;
}

}  // namespace

std::pair<StatePushSender, StatePushReceiver> latest_state_push_channel() {
  StatePushSender sender(1);  // one deep: a reader that fell behind sees only the newest push
  // Subscribing before the sender is handed out means no push can be sent ahead of the receiver.
  StatePushReceiver receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

// Takes the encoding that state_push_from_json writes: 0 for writing, 1 for showing the drive, 2
// for not said. Any number other than 0 and 2 counts as mass storage.
dd::DeviceMode mode_of_drive_mode(std::uint8_t drive_mode) {
  if (drive_mode == 0) return dd::DeviceMode::Writing;
  if (drive_mode == 2) return dd::DeviceMode::Unknown;
  return dd::DeviceMode::MassStorage;
}

// Reads each group on its own, so a malformed one is left out and the others still apply. Timer,
// backlight, word count and motion need all their members: a backlight with saturation 300 does
// not fit 8 bits and is dropped whole, while a battery reading in the same record is kept. Battery
// and drafting state accept gaps, with absent members left as none. Only a value that is no object
// fails the whole push.
std::optional<DeviceStatePush> state_push_from_json(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  DeviceStatePush push;
  if (const json::Value* battery = object_member(value, "battery")) {
    push.battery =
        dd::BatteryReading{unsigned_member<std::uint16_t>(*battery, "percent"),
                           unsigned_member<std::uint16_t>(*battery, "voltage_mv"), bool_member(*battery, "charging")};
  }
  if (const json::Value* timer = object_member(value, "timer")) {
    auto base = unsigned_member<std::uint32_t>(*timer, "base_seconds");
    auto mode = unsigned_member<std::uint8_t>(*timer, "mode");
    auto running = bool_member(*timer, "running");
    // The range test must come before the cast, so that a number above the last timer mode never
    // becomes an enum value.
    if (base && mode && *mode <= static_cast<std::uint8_t>(protocol::TimerMode::count_down) && running) {
      push.timer = DeviceStatePush::Timer{*base, static_cast<protocol::TimerMode>(*mode), *running};
    }
  }
  if (const json::Value* light = object_member(value, "backlight")) {
    auto hue = unsigned_member<std::uint16_t>(*light, "hue");
    auto saturation = unsigned_member<std::uint8_t>(*light, "saturation");
    auto level = unsigned_member<std::uint8_t>(*light, "value");
    if (hue && saturation && level) push.backlight = DeviceStatePush::Backlight{*hue, *saturation, *level};
  }
  if (const json::Value* words = object_member(value, "word_count")) {
    auto count = unsigned_member<std::uint32_t>(*words, "count");
    auto running = bool_member(*words, "running");
    if (count && running) push.word_count = DeviceStatePush::WordCount{*count, *running};
  }
  if (const json::Value* motion = object_member(value, "motion")) {
    auto reported = unsigned_member<std::uint32_t>(*motion, "value");
    auto flag = bool_member(*motion, "flag");
    auto byte = unsigned_member<std::uint8_t>(*motion, "byte");
    if (reported && flag && byte) push.motion = DeviceStatePush::MotionReport{*reported, *flag, *byte};
  }
  if (const json::Value* live = object_member(value, "drafting_live")) {
    DeviceStatePush::DraftingLive pushed;
    pushed.live.awake = bool_member(*live, "awake");
    pushed.live.locked = bool_member(*live, "locked");
    pushed.live.lockscreen_enabled = bool_member(*live, "lockscreen_enabled");
    pushed.live.signed_in = bool_member(*live, "signed_in");
    pushed.live.wire_unlocked = bool_member(*live, "wire_unlocked");
    pushed.live.session_seconds = unsigned_member<std::uint32_t>(*live, "session_seconds");
    pushed.live.word_count = unsigned_member<std::uint32_t>(*live, "word_count");
    pushed.live.drive_mode = bool_member(*live, "drive_mode");
    // Writing, showing the drive, or not said.
    pushed.drive_mode = pushed.live.drive_mode ? (*pushed.live.drive_mode ? 1 : 0) : 2;
    push.drafting_live = std::move(pushed);
  }
  push.motor_moving = bool_member(value, "motor_moving");
  push.drafts_generation = unsigned_member<std::uint32_t>(value, "drafts_generation");
  push.config_generation = unsigned_member<std::uint32_t>(value, "config_generation");
  push.name_changed = bool_member(value, "name_changed").value_or(false);
  // A drafting device's push carries its pairing state; any known state is a hint to re-read
  // the bond from the session.
  const json::Value* pairing = member_of(value, "pairing");
  push.bond_hint = bool_member(value, "bond_hint").value_or(false) || (pairing != nullptr && !pairing->is_null());
  return push;
}

// Applies one push to the device's table entry, then sends what lies outside the snapshot. The
// change runs inside modify_device and refers to this coroutine's push, ceremonies and device_id,
// which stay alive because the call is awaited here. A motion report is carried out of the change
// through new_motion and announced afterwards.
asio::awaitable<void> apply_device_state_push(std::shared_ptr<dd::DeviceManager> manager, std::string device_id,
                                              DeviceStatePush push) {
  auto new_motion = std::make_shared<std::optional<DeviceStatePush::MotionReport>>();
  const std::uint64_t now = wall_clock_ms();
  // A bond hint reads the pairing-ceremony map, locked before the table and held until the
  // announcements are out.
  std::optional<dd::DeviceManager::CeremonyView> ceremonies;
  if (push.bond_hint) ceremonies.emplace(co_await manager->lock_pairing_ceremonies());
  // The session's answers are read inside the change, under the table's write lock: both are
  // synchronous and never wait on the table.
  std::function<bool(dd::RegisteredDevice&)> change = [&push, &ceremonies, &device_id, new_motion,
                                                       now](dd::RegisteredDevice& entry) -> bool {
    dd::DeviceSnapshot& snap = entry.snapshot;
    const dd::SessionHandle& session = dd::DeviceManager::first_session(entry);
    // Motion is recorded in the entry and not in the snapshot, so it does not set changed: a push
    // with nothing but new motion makes the change return false, yet its slot notice is still
    // published below.
    if (push.motion && motion_differs(entry.slot_state, *push.motion)) {
      *new_motion = push.motion;
      entry.record_slot_state(dd::ReportedSlotState{push.motion->flag, push.motion->byte, push.motion->value});
    }
    bool changed = false;
    // A reading replaces the stored one as a whole. If the push gives only a percentage, voltage
    // and charging become none instead of keeping their old values.
    if (push.battery && snap.battery != push.battery) {
      snap.battery = push.battery;
      changed = true;
    }
    if (push.motor_moving && entry.set_motor_moving(*push.motor_moving)) changed = true;
    if (push.drafting_live) {
      if (snap.drafting_live != push.drafting_live->live) {
        snap.drafting_live = push.drafting_live->live;
        changed = true;
      }
      // Mode follows the drive flag of this push: when the flag is absent the number is 2 and the
      // snapshot's mode becomes Unknown.
      const dd::DeviceMode mode = mode_of_drive_mode(push.drafting_live->drive_mode);
      if (mode != snap.mode) {
        snap.mode = mode;
        // The mount path is cleared only on a change to Writing; a change to Unknown leaves it in
        // place.
        if (mode == dd::DeviceMode::Writing) snap.mount_path.reset();
        changed = true;
      }
    }
    if (push.drafts_generation && snap.drafts_generation != push.drafts_generation) {
      snap.drafts_generation = push.drafts_generation;
      changed = true;
    }
    if (push.config_generation && snap.config_generation != push.config_generation) {
      snap.config_generation = push.config_generation;
      changed = true;
    }
    if (push.bond_hint) {
      dd::PairingState pairing = session->bond_status();
      // During a ceremony the device shows as pairing, whatever its bond says so far.
      if (pairing != dd::PairingState::NotApplicable && ceremonies && ceremonies->in_progress(device_id)) {
        pairing = dd::PairingState::Pairing;
      }
      if (pairing != dd::PairingState::NotApplicable && pairing != snap.pairing) {
        snap.pairing = pairing;
        changed = true;
      }
    }
    if (push.name_changed) {
      std::string name = session->display_name();
      // An empty name from the session is ignored, so the snapshot keeps the last one it had.
      if (!name.empty() && name != snap.display_name) {
        snap.display_name = std::move(name);
        changed = true;
      }
    }
    // A timer is new when none has been captured yet or when one of its three values differs. A
    // device that repeats base 600, same mode, running, does not move timer_captured_ms, so the
    // base stays tied to the moment it was first seen.
    const bool timer_changed =
        push.timer && (!snap.timer_captured_ms || snap.timer_running != push.timer->running ||
                       snap.timer_mode != push.timer->mode || snap.timer_base_seconds != push.timer->base_seconds);
    const bool backlight_changed = push.backlight && snap.backlight != push.backlight->value;
    // Without a difference the timestamps stay as they are; with one, snapshot_ms moves, while the
    // backlight and timer capture times move only for their own group.
    if (!changed && !timer_changed && !backlight_changed) return false;
    snap.snapshot_ms = now;
    if (backlight_changed) {
      snap.backlight = push.backlight->value;
      snap.backlight_captured_ms = now;
    }
    if (timer_changed) {
      snap.timer_running = push.timer->running;
      snap.timer_mode = push.timer->mode;
      snap.timer_base_seconds = push.timer->base_seconds;
      snap.timer_captured_ms = now;
    }
    return true;
  };
  auto applied = co_await manager->modify_device(device_id, change);
  if (applied) {
    platform::log_event(LogLevel::Debug, kManagerTarget, "applied device-state push",
                        {{"device_id", device_id},
                         {"battery", battery_text(applied->battery)},
                         {"timer_running", applied->timer_running},
                         {"timer_base_seconds", applied->timer_base_seconds}});
  }
  // Sent after the change has finished, so the notice goes out when the new slot state is already
  // recorded.
  if (*new_motion) {
    manager->publish_slot_notice(dd::SlotNotice{device_id, (*new_motion)->flag, (*new_motion)->byte});
  }
}

namespace {

// The last word count passed on for one device, whether pushed or polled. It starts empty, so the
// first count always differs from it.
struct WordCountMemory {
  std::optional<DeviceStatePush::WordCount> last;
};

asio::awaitable<void> publish_word_count(tg::TallyglassHub* hub, WordCountMemory& memory, const std::string& device_id,
                                         DeviceStatePush::WordCount count) {
  if (memory.last == count) co_return;
  // Remembered before the hub is tested and before the publish is awaited; count and running state
  // are compared together, so stopping at an unchanged count is still published.
  memory.last = count;
  if (hub == nullptr) co_return;
  tg::TallyglassSnapshot snapshot{device_id, count.word_count, 0, count.running};
  co_await tg::publish_from_device(*hub, std::move(snapshot));
}

}  // namespace

// Serves one device until its push channel closes. Both optional pointers may be null: without a
// clock the steady clock is used, without a hub word counts are remembered but not published.
asio::awaitable<void> track_device_state(std::string device_id, StatePushReceiver pushes,
                                         std::shared_ptr<dd::DeviceManager> manager,
                                         std::shared_ptr<tg::TallyglassHub> hub, runtime::Clock* clock) {
  runtime::Clock& ticks = clock ? *clock : runtime::steady_clock();
  bool push_seen = false;
  WordCountMemory memory;
  auto next_tick = ticks.now();  // the first tick completes at once
  for (;;) {
    // The tick is an absolute time, so a push that wins the race does not postpone the next poll.
    auto ready = co_await runtime::select(pushes.receive(), runtime::sleep_until(ticks, next_tick));
    if (ready.index() == 0) {
      auto& received = std::get<0>(ready);
      if (!received) {
        if (received.error().status == runtime::BroadcastStatus::Closed) co_return;
        continue;  // fell behind: the next receive gives the newest push
      }
      DeviceStatePush push = std::move(*received);
      push_seen = true;
      // Copied out first because the push is moved into the call below.
      auto words = push.word_count;
      co_await apply_device_state_push(manager, device_id, std::move(push));
      if (words) co_await publish_word_count(hub.get(), memory, device_id, *words);
      continue;
    }
    next_tick += kWordCountPollPeriod;
    // After a long delay the missed ticks are dropped instead of being run one after another. If
    // the tick for 0 is followed by a read lasting three periods, the next round moves the due
    // time from 1 to 2 periods, sees it has passed, and sets it to now.
    if (ticks.now() > next_tick) next_tick = ticks.now();
    if (push_seen) continue;  // a device that pushes its state is never polled
    auto read = co_await manager->tallyglass_get(device_id);
    if (!read) {
      platform::log_event(LogLevel::Debug, kTarget, "tallyglass fallback read failed",
                          {{"device_id", device_id}, {"error", read.error().display()}});
      continue;
    }
    // A successful read without a value publishes nothing, and the last count stands.
    if (!*read) continue;
    const DeviceStatePush::WordCount polled{(*read)->word_count, (*read)->enabled};
    co_await publish_word_count(hub.get(), memory, device_id, polled);
  }
}

}  // namespace scrivanta::plexod::device_tasks
