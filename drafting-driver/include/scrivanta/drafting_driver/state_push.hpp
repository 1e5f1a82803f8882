#pragma once

// The drafting device's pushed state: the task that subscribes the device to its state
// notifications and keeps one live-state record current from DEVICE_STATE, DRAFTS_CHANGE and
// DEVICE_NAME, republishing it when the session's bond status changes; and the watch its reader
// holds. Dropping the watch ends the task, which then disarms the device.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "scrivanta/device_driver/device_events.hpp"
#include "scrivanta/device_driver/device_snapshot.hpp"
#include "scrivanta/drafting_driver/payloads.hpp"
#include "scrivanta/runtime/queue.hpp"

namespace scrivanta::drafting_driver {

namespace dd = scrivanta::device_driver;
class DraftingSession;

struct DraftingLiveState {
  std::optional<std::uint32_t> drafts_generation;
  std::optional<std::uint32_t> config_generation;
  std::optional<dd::DraftingLive> drafting_live;
  std::optional<dd::BatteryReading> battery;
  bool name_changed = false;
  dd::PairingState pairing = dd::PairingState::NotApplicable;
  friend bool operator==(const DraftingLiveState&, const DraftingLiveState&) = default;
};

// The battery from fields 6 to 8 of a state record: the percent capped at 100 and absent when a
// known voltage of 0 says there is no reading, the voltage capped at 65535 and absent at 0.
dd::BatteryReading battery_from(const protocol::DraftingDeviceState& view);

class LiveStateWatch {
 public:
  struct Shared;
  LiveStateWatch(std::shared_ptr<Shared> shared, runtime::Receiver<bool> wake);
  LiveStateWatch(LiveStateWatch&&) noexcept;
  LiveStateWatch& operator=(LiveStateWatch&&) noexcept;
  ~LiveStateWatch();

  // The record last published, none before the first.
  std::optional<DraftingLiveState> current() const;
  // Waits for the next publication; none once the task has ended.
  boost::asio::awaitable<std::optional<DraftingLiveState>> changed();

 private:
  std::shared_ptr<Shared> shared_;
  runtime::Receiver<bool> wake_;
};

// Starts the push task on the runtime; nothing is sent before it runs.
LiveStateWatch start_state_push(const std::shared_ptr<DraftingSession>& session);

// The kind of the device manager's notification that carries the pushed state.
inline constexpr std::string_view kLiveStateNotification = "device_state";

// The record as that notification carries it: every member present, an absent value as null, the
// pairing as "not_paired", "pairing", "paired", "stale_bond" or null (not applicable).
protocol::json::Value live_state_value(const DraftingLiveState& state);

// Publishes every record the watch sees into `sink` as a notification, waiting for room, until
// the sink or the push task ends; dropping it (an abort) drops the watch, which ends the push.
boost::asio::awaitable<void> forward_live_state(LiveStateWatch watch, runtime::Sender<dd::DeviceNotification> sink);

}  // namespace scrivanta::drafting_driver
