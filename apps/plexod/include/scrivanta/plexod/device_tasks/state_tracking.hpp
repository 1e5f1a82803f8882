#pragma once
// The state a device pushes as it changes (battery, timer, backlight, motor, drafting state,
// generations), folded into the device's snapshot in the device manager, and the word count kept
// current in the word-count hub: from the pushes when the device pushes, otherwise by reading it
// every 2 s until the first push arrives.
//
//   auto [tx, rx] = latest_state_push_channel();
//   spawn(executor, track_device_state(device_id, std::move(rx), manager, hub, &clock));
//   tx.send(push);                     // the device's notification reader

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/ipc_server/tallyglass_hub.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::plexod::device_tasks {

inline constexpr std::chrono::seconds kWordCountPollPeriod{2};

// One pushed state. Every group is optional; an absent group changes nothing.
struct DeviceStatePush {
  struct MotionReport {
    std::uint32_t value = 0;
    bool flag = false;
    std::uint8_t byte = 0;
    bool operator==(const MotionReport&) const = default;
  };
  struct WordCount {
    std::uint32_t word_count = 0;
    bool running = false;
    bool operator==(const WordCount&) const = default;
  };
  struct Timer {
    std::uint32_t base_seconds = 0;
    protocol::TimerMode mode = protocol::TimerMode::pomodoro_work;
    bool running = false;
    bool operator==(const Timer&) const = default;
  };
  struct Backlight {
    std::uint16_t hue = 0;
    std::uint8_t saturation = 0;
    std::uint8_t value = 0;
    bool operator==(const Backlight&) const = default;
  };

  std::optional<std::uint32_t> drafts_generation;
  std::optional<std::uint32_t> config_generation;
  // A drafting device's live state with its drive-mode byte, from which the snapshot's mode
  // follows.
  struct DraftingLive {
    device_driver::DraftingLive live;
    std::uint8_t drive_mode = 2;
    bool operator==(const DraftingLive&) const = default;
  };
  std::optional<DraftingLive> drafting_live;
  std::optional<MotionReport> motion;
  std::optional<WordCount> word_count;
  std::optional<Timer> timer;
  std::optional<Backlight> backlight;
  std::optional<device_driver::BatteryReading> battery;
  bool name_changed = false;
  std::optional<bool> motor_moving;
  bool bond_hint = false;
  bool operator==(const DeviceStatePush&) const = default;
};

// The latest-value channel of one device's pushes: a reader sees only the newest push.
using StatePushSender = runtime::BroadcastSender<DeviceStatePush>;
using StatePushReceiver = runtime::BroadcastReceiver<DeviceStatePush>;
std::pair<StatePushSender, StatePushReceiver> latest_state_push_channel();

// A pushed state in the notification's JSON form: the groups the object names ("battery" with
// "percent", "voltage_mv" and "charging"; "timer" with "base_seconds", "mode", "running";
// "backlight" with "hue", "saturation", "value"; "word_count" with "count" and "running";
// "motion" with "value", "flag", "byte"; "motor_moving"; "drafts_generation";
// "config_generation"; "name_changed"; "bond_hint"). Members of the wrong type
// leave their group out; none for a value that is not an object.
std::optional<DeviceStatePush> state_push_from_json(const protocol::json::Value& value);

// The drive-mode byte of a drafting live state as the snapshot's mode: 0 writing, 2 (not
// reported) unknown, anything else mass storage.
device_driver::DeviceMode mode_of_drive_mode(std::uint8_t drive_mode);

// Folds one push into the device's snapshot through the manager (one change under the table's
// write lock; Updated is sent with the new snapshot only when something changed). A new motion
// report is also sent on the manager's slot-notice broadcast; a report that newly flags a nonzero
// slot closes the keyboard's pairing window, a repeated one leaves it alone. A bond hint re-reads
// the session's bond status, shown as pairing while a pairing ceremony for the device is in
// progress (unless bonding does not apply); the ceremony map is locked first, then the table.
// Nothing for a device that is not registered. Logs debug "applied device-state push"
// {device_id, battery, timer_running, timer_base_seconds} when something changed.
boost::asio::awaitable<void> apply_device_state_push(std::shared_ptr<device_driver::DeviceManager> manager,
                                                     std::string device_id, DeviceStatePush push);

// The tracker of one device: applies every push (the newest when several came meanwhile) and
// publishes the word count to the hub when it changed; until the first push it reads the word
// count every 2 s instead (the first read at once; debug "tallyglass fallback read failed"
// {device_id, error} on a failed read). Ends when the push channel closes. `clock` paces the
// reads (the real clock when null).
boost::asio::awaitable<void> track_device_state(std::string device_id, StatePushReceiver pushes,
                                                std::shared_ptr<device_driver::DeviceManager> manager,
                                                std::shared_ptr<ipc_server::tallyglass::TallyglassHub> hub,
                                                runtime::Clock* clock = nullptr);

}  // namespace scrivanta::plexod::device_tasks
