#include "manager/hubs.hpp"
#include "manager/manager_log.hpp"
#include "scrivanta/device_driver/device_manager.hpp"
#include "scrivanta/platform/clock.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace scrivanta::device_driver {

using detail::kManagerTarget;
using platform::LogLevel;

namespace {

void sort_sessions(std::vector<SessionHandle>& sessions) {
  if (sessions.size() < 2) return;
  std::stable_sort(sessions.begin(), sessions.end(), [](const SessionHandle& a, const SessionHandle& b) {
    return static_cast<int>(a->transport()) < static_cast<int>(b->transport());
  });
}

void refresh_transports(RegisteredDevice& device) {
  device.snapshot.transports.clear();
  for (const SessionHandle& session : device.sessions) {
    device.snapshot.transports.push_back(TransportEntry{session->transport(), session->ble_slot()});
  }
  device.snapshot.transport = device.sessions.front()->transport();
  device.snapshot.ble_slot = device.sessions.front()->ble_slot();
}

}  // namespace

namespace detail {
void refresh_transports_of(RegisteredDevice& device) { refresh_transports(device); }
}  // namespace detail

ExclusiveClaim& ExclusiveClaim::operator=(ExclusiveClaim&& other) noexcept {
  if (this != &other) {
    release();
    device_id_ = std::move(other.device_id_);
    registry_ = std::move(other.registry_);
  }
  return *this;
}

void ExclusiveClaim::release() noexcept {
  if (!registry_) return;
  {
    std::lock_guard lock(registry_->mutex);
    registry_->claimed.erase(device_id_);
  }
  registry_.reset();
}

std::shared_ptr<DeviceManager> DeviceManager::create(ManagerOptions options) {
  return std::shared_ptr<DeviceManager>(new DeviceManager(std::move(options)));
}

DeviceManager::DeviceManager(ManagerOptions options)
    : executor_(std::move(options.executor)),
      clock_(options.clock ? options.clock : &runtime::steady_clock()),
      wall_clock_ms_(std::move(options.wall_clock_ms)),
      family_surface_(options.family_surface ? std::move(options.family_surface)
                                             : FamilySurfaceLookup(device_driver::family_surface)),
      events_(options.capacity),
      keymaps_(options.capacity),
      aux_(options.capacity),
      slot_notices_(options.capacity),
      claimed_devices_(std::make_shared<ExclusiveClaim::Registry>()),
      hubs_(std::make_unique<Hubs>()) {
  if (!executor_) throw std::invalid_argument("the device manager needs the runtime's executor");
}

DeviceManager::~DeviceManager() = default;

std::uint64_t DeviceManager::now_ms() const {
  return wall_clock_ms_ ? wall_clock_ms_() : platform::time::now_unix_ms();
}

asio::awaitable<DeviceSnapshot> DeviceManager::register_session(SessionHandle session) {
  // Large values stay off the coroutine frame.
  auto info = std::make_unique<OpResult<DeviceInfo>>(std::unexpected(OperationError{}));
  // The registration's answer is ordered with the refreshes: one asked earlier never replaces it.
  const std::uint64_t ticket = ++refresh_counter_;
  *info = co_await session->snapshot();
  auto guard = co_await table_lock_.write();
  co_return finish_registration(std::move(guard), std::move(session), std::move(*info), ticket);
}

DeviceSnapshot DeviceManager::finish_registration(runtime::WriteGuard guard, SessionHandle session,
                                                  OpResult<DeviceInfo> info, std::uint64_t ticket) {
  const std::string wire_id = session->wire_id();
  std::optional<std::string> serial;
  if (info) {
    serial = info->serial;
  } else {
    trace::log(LogLevel::Warn, kManagerTarget, "device snapshot failed at register; using minimal info",
               {{"device_id", wire_id}, {"error", info.error().display()}});
    serial = session->serial();
  }
  const std::string device_id = derive_device_id(session->family(), serial, wire_id);

  auto it = table_.find(device_id);
  if (it != table_.end()) {
    RegisteredDevice& device = it->second;
    std::erase_if(device.sessions, [&](const SessionHandle& s) { return s->wire_id() == wire_id; });
    device.sessions.push_back(session);
    sort_sessions(device.sessions);
    device.cached_keymap.reset();
    if (info && device.stored_refresh <= ticket) {
      DeviceSnapshot fresh = compose_snapshot(*device.sessions.front(), *info, now_ms());
      fresh.device_id = device_id;
      device.snapshot = merge_snapshot(device.snapshot, std::move(fresh));
      device.stored_refresh = ticket;
    }
    refresh_transports(device);
    DeviceSnapshot copy = device.snapshot;
    const std::size_t count = device.sessions.size();
    guard.unlock();
    (void)events_.send(DeviceUpdated{copy});
    trace::log(LogLevel::Debug, kManagerTarget, "session attached to known device",
               {{"device_id", device_id}, {"wire_id", wire_id}, {"sessions", count}});
    return copy;
  }

  DeviceInfo used = info ? *info : DeviceInfo{};
  if (!info) used.serial = serial;
  RegisteredDevice device;
  device.sessions.push_back(session);
  device.snapshot = compose_snapshot(*session, used, now_ms());
  device.snapshot.device_id = device_id;
  device.entry_id = ++entry_counter_;
  if (info) device.stored_refresh = ticket;
  refresh_transports(device);
  DeviceSnapshot copy = device.snapshot;
  table_.emplace(device_id, std::move(device));
  guard.unlock();
  (void)events_.send(DeviceAttached{copy});
  trace::log(LogLevel::Debug, kManagerTarget, "device registered", {{"device_id", device_id}, {"wire_id", wire_id}});
  return copy;
}

asio::awaitable<bool> DeviceManager::detach_session(std::string wire_id) {
  auto guard = co_await table_lock_.write();
  co_return finish_detach(std::move(guard), wire_id);
}

bool DeviceManager::finish_detach(runtime::WriteGuard guard, const std::string& wire_id) {
  auto it = std::find_if(table_.begin(), table_.end(), [&](const auto& entry) {
    return std::any_of(entry.second.sessions.begin(), entry.second.sessions.end(),
                       [&](const SessionHandle& s) { return s->wire_id() == wire_id; });
  });
  if (it == table_.end()) return false;
  const std::string device_id = it->first;
  RegisteredDevice& device = it->second;
  std::vector<SessionHandle> removed;  // released after the lock
  for (auto s = device.sessions.begin(); s != device.sessions.end();) {
    if ((*s)->wire_id() == wire_id) {
      removed.push_back(std::move(*s));
      s = device.sessions.erase(s);
    } else {
      ++s;
    }
  }
  if (!device.sessions.empty()) {
    sort_sessions(device.sessions);
    refresh_transports(device);
    DeviceSnapshot copy = device.snapshot;
    const std::size_t count = device.sessions.size();
    guard.unlock();
    trace::log(LogLevel::Debug, kManagerTarget, "session detached; device remains",
               {{"device_id", device_id}, {"wire_id", wire_id}, {"sessions", count}});
    (void)events_.send(DeviceUpdated{std::move(copy)});
    return true;
  }
  RegisteredDevice gone = std::move(device);
  table_.erase(it);
  guard.unlock();
  (void)events_.send(DeviceDetached{device_id});
  trace::log(LogLevel::Debug, kManagerTarget, "last session detached; device unregistered",
             {{"device_id", device_id}, {"wire_id", wire_id}});
  return true;
}

asio::awaitable<std::optional<SessionHandle>> DeviceManager::primary_session(std::string device_id) {
  auto guard = co_await table_lock_.read();
  auto it = table_.find(device_id);
  if (it == table_.end()) co_return std::nullopt;
  co_return first_session(it->second);
}

asio::awaitable<std::vector<DeviceSnapshot>> DeviceManager::list_devices() {
  auto guard = co_await table_lock_.read();
  std::vector<DeviceSnapshot> list;
  list.reserve(table_.size());
  // The map's order is the byte order of the ids.
  for (const auto& [id, device] : table_) list.push_back(device.snapshot);
  co_return list;
}

asio::awaitable<std::vector<std::pair<std::string, SessionHandle>>> DeviceManager::list_sessions() {
  std::vector<std::pair<std::string, SessionHandle>> list;
  {
    auto guard = co_await table_lock_.read();
    for (const auto& [id, device] : table_) {
      for (const SessionHandle& session : device.sessions) list.emplace_back(id, session);
    }
  }
  co_return list;
}

asio::awaitable<bool> DeviceManager::serial_held_over_usb(std::string serial) {
  auto guard = co_await table_lock_.read();
  for (const auto& [id, device] : table_) {
    if (device.snapshot.serial != serial) continue;
    for (const TransportEntry& entry : device.snapshot.transports) {
      if (entry.kind == Transport::Usb) co_return true;
    }
  }
  co_return false;
}

asio::awaitable<bool> DeviceManager::is_registered(std::string device_id) {
  auto guard = co_await table_lock_.read();
  co_return table_.contains(device_id);
}

asio::awaitable<std::optional<Keymap>> DeviceManager::peek_cached_keymap(std::string device_id) {
  auto guard = co_await table_lock_.read();
  auto it = table_.find(device_id);
  if (it == table_.end()) co_return std::nullopt;
  co_return it->second.cached_keymap;
}

asio::awaitable<std::optional<DeviceSnapshot>> DeviceManager::modify_device(
    std::string device_id, std::function<bool(RegisteredDevice&)> change) {
  auto guard = co_await table_lock_.write();
  co_return store_if_changed(std::move(guard), device_id, change);
}

std::optional<DeviceSnapshot> DeviceManager::store_if_changed(runtime::WriteGuard guard, const std::string& device_id,
                                                              const std::function<bool(RegisteredDevice&)>& change) {
  auto it = table_.find(device_id);
  if (it == table_.end() || !change(it->second)) return std::nullopt;
  std::optional<DeviceSnapshot> copy = it->second.snapshot;
  guard.unlock();
  (void)events_.send(DeviceUpdated{*copy});
  return copy;
}

void DeviceManager::set_activity_hook(std::function<void()> hook) {
  std::unique_lock lock(activity_lock_);
  activity_hook_ = std::move(hook);
}

void DeviceManager::note_activity(bool key_down) {
  if (!key_down) return;
  std::shared_lock lock(activity_lock_);
  if (activity_hook_) activity_hook_();
}

std::optional<ExclusiveClaim> DeviceManager::try_claim_exclusive(std::string device_id) {
  std::lock_guard lock(claimed_devices_->mutex);
  if (!claimed_devices_->claimed.insert(device_id).second) return std::nullopt;
  return ExclusiveClaim(std::move(device_id), claimed_devices_);
}

bool DeviceManager::is_claimed_exclusive(std::string_view device_id) const {
  std::lock_guard lock(claimed_devices_->mutex);
  return claimed_devices_->claimed.contains(std::string(device_id));
}

}  // namespace scrivanta::device_driver
