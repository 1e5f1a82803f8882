#include "duration_text.hpp"
#include "manager/hubs.hpp"
#include "manager/manager_log.hpp"
#include "scrivanta/device_driver/capability_names.hpp"
#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/runtime/clock.hpp"

#include <fmt/format.h>

#include <limits>

namespace scrivanta::device_driver {

using detail::kManagerTarget;
using platform::LogLevel;

struct DeviceManager::DeviceAnswer {
  OpResult<DeviceInfo> info = std::unexpected(OperationError{});
  bool clear_latch = false;
};

// Answers through the heap: the refresh keeps large values off its coroutine frame.
asio::awaitable<std::unique_ptr<DeviceManager::DeviceAnswer>> DeviceManager::ask_device(SessionHandle session,
                                                                                        bool motor_latched,
                                                                                        std::string device_id) {
  // (The answer is awaited into a variable of its own: GCC 12 mishandles co_await inside braces.)
  OpResult<DeviceInfo> info = co_await session->snapshot();
  auto answer = std::make_unique<DeviceAnswer>();
  answer->info = std::move(info);
  if (!answer->info || !motor_latched) co_return answer;
  // A latched motor is asked through the family surface, when the device's family has one.
  auto family = family_surface_(*session);
  if (!family) co_return answer;
  auto health = co_await (*family)->motor_health();
  if (health && health->is_idle()) {
    trace::log(LogLevel::Warn, kManagerTarget,
               "motor_moving was latched but the motor reports idle — clearing (a move-ended push was dropped)",
               {{"device_id", device_id}});
    answer->clear_latch = true;
  }
  co_return answer;
}

asio::awaitable<std::optional<DeviceSnapshot>> DeviceManager::refresh_snapshot(std::string device_id) {
  SessionHandle session;
  bool motor_latched = false;
  std::uint64_t entry_id = 0;
  std::uint64_t ticket = 0;
  {
    auto guard = co_await table_lock_.read();
    auto it = table_.find(device_id);
    if (it == table_.end()) co_return std::nullopt;
    session = first_session(it->second);
    motor_latched = it->second.motor_moving;
    entry_id = it->second.entry_id;
    // Tickets order the refreshes by when they asked; only a newer answer may replace a stored one.
    ticket = ++refresh_counter_;
  }

  auto answered = co_await runtime::timeout(*clock_, kRefreshLimit, ask_device(session, motor_latched, device_id));
  if (!answered) {
    trace::log(
        LogLevel::Warn, kManagerTarget,
        fmt::format("device refresh didn't answer within {}; keeping previous", detail::short_duration(kRefreshLimit)),
        {{"device_id", device_id}});
    co_return std::nullopt;
  }
  if (!(*answered)->info) {
    trace::log(LogLevel::Warn, kManagerTarget, "device snapshot failed at refresh; keeping previous",
               {{"device_id", device_id}, {"error", (*answered)->info.error().display()}});
    co_return std::nullopt;
  }
  auto fresh = std::make_unique<DeviceSnapshot>(compose_snapshot(*session, *(*answered)->info, now_ms()));
  fresh->device_id = device_id;
  auto guard = co_await table_lock_.write();
  co_return finish_refresh(std::move(guard), device_id, entry_id, ticket, std::move(*fresh), (*answered)->clear_latch);
}

std::optional<DeviceSnapshot> DeviceManager::finish_refresh(runtime::WriteGuard guard, const std::string& device_id,
                                                            std::uint64_t entry_id, std::uint64_t ticket,
                                                            DeviceSnapshot fresh, bool clear_latch) {
  auto it = table_.find(device_id);
  if (it == table_.end() || it->second.entry_id != entry_id) return std::nullopt;
  RegisteredDevice& device = it->second;
  if (device.stored_refresh > ticket) {
    // A refresh that asked later has already stored its answer; this older one must not undo it.
    return device.snapshot;
  }
  if (clear_latch) {
    device.motor_moving = false;
    device.snapshot.motor_busy = device.drum_display_runs > 0;
  }
  const DeviceSnapshot& stored = device.snapshot;
  if (list_contains(stored.capability_names, "state-push") && stored.reachability == Reachability::Connected &&
      stored.battery != fresh.battery) {
    trace::log(LogLevel::Warn, kManagerTarget,
               "integrity sweep: battery drifted from cache despite device-state push coverage — investigate the push "
               "pipeline",
               {{"device_id", device_id},
                {"cached", detail::battery_text(stored.battery)},
                {"live", detail::battery_text(fresh.battery)}});
  }
  device.snapshot = merge_snapshot(device.snapshot, std::move(fresh));
  detail::refresh_transports_of(device);
  device.stored_refresh = ticket;
  DeviceSnapshot copy = device.snapshot;
  guard.unlock();
  (void)events_.send(DeviceUpdated{copy});
  return copy;
}

asio::awaitable<std::optional<DeviceSnapshot>> DeviceManager::set_reachability(std::string device_id,
                                                                               Reachability value) {
  auto guard = co_await table_lock_.write();
  co_return store_if_changed(std::move(guard), device_id, [value](RegisteredDevice& device) {
    if (device.snapshot.reachability == value) return false;
    device.snapshot.reachability = value;
    return true;
  });
}

asio::awaitable<bool> DeviceManager::set_mount_path(std::string device_id, std::optional<std::string> path) {
  auto guard = co_await table_lock_.write();
  auto it = table_.find(device_id);
  if (it == table_.end()) co_return false;
  if (it->second.snapshot.mount_path == path) co_return true;
  it->second.snapshot.mount_path = std::move(path);
  DeviceSnapshot copy = it->second.snapshot;
  guard.unlock();
  (void)events_.send(DeviceUpdated{std::move(copy)});
  co_return true;
}

asio::awaitable<void> DeviceManager::set_account_matched(std::string device_id, AccountMatch verdict) {
  auto guard = co_await table_lock_.write();
  auto it = table_.find(device_id);
  if (it == table_.end() || it->second.snapshot.account_match == verdict) co_return;
  it->second.snapshot.account_match = verdict;
  DeviceSnapshot copy = it->second.snapshot;
  guard.unlock();
  (void)events_.send(DeviceUpdated{std::move(copy)});
}

asio::awaitable<void> DeviceManager::set_drum_display_busy(std::string device_id, bool busy) {
  auto guard = co_await table_lock_.write();
  auto it = table_.find(device_id);
  if (it == table_.end()) co_return;
  RegisteredDevice& device = it->second;
  if (busy) {
    if (device.drum_display_runs < std::numeric_limits<std::uint32_t>::max()) ++device.drum_display_runs;
  } else if (device.drum_display_runs > 0) {
    --device.drum_display_runs;
  }
  const bool motor_busy = device.motor_moving || device.drum_display_runs > 0;
  if (device.snapshot.motor_busy == motor_busy) co_return;
  device.snapshot.motor_busy = motor_busy;
  DeviceSnapshot copy = device.snapshot;
  guard.unlock();
  (void)events_.send(DeviceUpdated{std::move(copy)});
}

asio::awaitable<void> DeviceManager::refresh_bond_status(std::string device_id) {
  std::optional<DeviceSnapshot> changed;
  {
    auto ceremonies = co_await ceremonies_lock_.lock();
    auto table = co_await table_lock_.write();
    auto it = table_.find(device_id);
    if (it == table_.end()) co_return;  // the table lock goes first, then the map lock
    PairingState state = first_session(it->second)->bond_status();
    if (pairing_ceremonies_.contains(device_id) && state != PairingState::NotApplicable) {
      state = PairingState::Pairing;
    }
    if (state != it->second.snapshot.pairing) {
      it->second.snapshot.pairing = state;
      changed = it->second.snapshot;
    }
    table.unlock();
    ceremonies.unlock();
  }
  if (changed) (void)events_.send(DeviceUpdated{std::move(*changed)});
}

}  // namespace scrivanta::device_driver
