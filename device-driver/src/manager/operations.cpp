#include "scrivanta/device_driver/device_manager.hpp"

#include <limits>

#include "scrivanta/runtime/try.hpp"

namespace scrivanta::device_driver {

template <typename T, typename Call>
asio::awaitable<OpResult<std::optional<T>>> DeviceManager::family_call(std::string device_id, Call call) {
  auto session = co_await primary_session(std::move(device_id));
  if (!session) co_return std::optional<T>();
  SCRIVANTA_CO_TRY(auto surface, family_surface_(**session));
  SCRIVANTA_CO_TRY(auto answer, co_await call(*surface));
  co_return std::optional<T>(std::move(answer));
}

asio::awaitable<OpResult<std::optional<TimerState>>> DeviceManager::timer_state(std::string device_id) {
  return family_call<TimerState>(std::move(device_id), [](FamilySurface& k) { return k.timer_get_state(); });
}

asio::awaitable<OpResult<std::optional<TimerState>>> DeviceManager::timer_control(std::string device_id,
                                                                                  std::uint8_t command) {
  return family_call<TimerState>(std::move(device_id),
                                 [command](FamilySurface& k) { return k.timer_control(command); });
}

asio::awaitable<OpResult<std::optional<TallyglassState>>> DeviceManager::tallyglass_get(std::string device_id) {
  return family_call<TallyglassState>(std::move(device_id), [](FamilySurface& k) { return k.tallyglass_get(); });
}

asio::awaitable<OpResult<std::optional<TallyglassState>>> DeviceManager::tallyglass_reset(std::string device_id) {
  return family_call<TallyglassState>(std::move(device_id), [](FamilySurface& k) { return k.tallyglass_reset(); });
}

asio::awaitable<OpResult<std::optional<TallyglassState>>> DeviceManager::tallyglass_set_enabled(std::string device_id,
                                                                                                bool enabled) {
  return family_call<TallyglassState>(std::move(device_id),
                                      [enabled](FamilySurface& k) { return k.tallyglass_set_enabled(enabled); });
}

asio::awaitable<OpResult<std::optional<bool>>> DeviceManager::ble_clear_bond(std::string device_id, std::uint8_t slot) {
  return family_call<bool>(std::move(device_id), [slot](FamilySurface& k) { return k.ble_clear_bond(slot); });
}

asio::awaitable<OpResult<std::optional<std::vector<std::uint8_t>>>> DeviceManager::debug_passthrough(
    std::string device_id, std::vector<std::uint8_t> frame) {
  SessionHandle session;
  {
    auto guard = co_await table_lock_.read();
    auto it = table_.find(device_id);
    if (it == table_.end()) co_return std::optional<std::vector<std::uint8_t>>();
    session = first_session(it->second);
  }
  SCRIVANTA_CO_TRY(auto reply, co_await session->debug_passthrough(std::move(frame)));
  co_return std::optional<std::vector<std::uint8_t>>(std::move(reply));
}

asio::awaitable<bool> DeviceManager::has_named_capability(std::string device_id, std::string name) {
  auto session = co_await primary_session(std::move(device_id));
  if (!session) co_return false;
  co_return (*session)->named_capability(name);
}

asio::awaitable<std::optional<SessionHandle>> DeviceManager::session_on_transport(std::string device_id,
                                                                                  Transport transport) {
  auto guard = co_await table_lock_.read();
  auto it = table_.find(device_id);
  if (it == table_.end()) co_return std::nullopt;
  for (const SessionHandle& session : it->second.sessions) {
    if (session->transport() == transport) co_return session;
  }
  co_return std::nullopt;
}

asio::awaitable<OpResult<std::optional<DeviceManager::CurrentKeymap>>> DeviceManager::current_keymap(
    const std::string& device_id) {
  CurrentKeymap current;
  std::optional<Keymap> cached;
  {
    auto guard = co_await table_lock_.read();
    auto it = table_.find(device_id);
    if (it == table_.end()) co_return std::optional<CurrentKeymap>();
    current.session = first_session(it->second);
    current.entry_id = it->second.entry_id;
    cached = it->second.cached_keymap;
  }
  if (cached) {
    current.keymap = std::move(*cached);
    co_return std::optional<CurrentKeymap>(std::move(current));
  }
  SCRIVANTA_CO_TRY(auto keyboard, keyboard_class(*current.session));
  SCRIVANTA_CO_TRY(auto read, co_await keyboard->read_keymap());
  read.device_id = device_id;
  {
    auto guard = co_await table_lock_.write();
    auto it = table_.find(device_id);
    // A device that left meanwhile (or came back as a new entry) gets nothing cached.
    if (it != table_.end() && it->second.entry_id == current.entry_id) it->second.cached_keymap = read;
  }
  current.keymap = std::move(read);
  co_return std::optional<CurrentKeymap>(std::move(current));
}

asio::awaitable<OpResult<std::optional<Keymap>>> DeviceManager::keymap_cached(std::string device_id) {
  SCRIVANTA_CO_TRY(auto current, co_await current_keymap(device_id));
  if (!current) co_return std::optional<Keymap>();
  co_return std::optional<Keymap>(std::move(current->keymap));
}

asio::awaitable<OpResult<KeymapWriteOutcome>> DeviceManager::write_keymap(
    std::string device_id, Keymap keymap, std::optional<std::uint32_t> expected_version) {
  using Kind = KeymapWriteOutcome::Kind;
  // A write checks only the current version, so a cached keymap is not copied for it: only a
  // refusal, which answers with the current keymap, takes a copy.
  const auto refused = [&](std::uint32_t version) {
    return (expected_version && *expected_version != version) || version == std::numeric_limits<std::uint32_t>::max();
  };
  CurrentKeymap current;
  bool cached = false;
  {
    auto guard = co_await table_lock_.read();
    auto it = table_.find(device_id);
    if (it == table_.end()) co_return KeymapWriteOutcome{Kind::NotRegistered, std::nullopt};
    if (it->second.cached_keymap) {
      cached = true;
      current.session = first_session(it->second);
      current.entry_id = it->second.entry_id;
      current.keymap.version = it->second.cached_keymap->version;
      if (refused(current.keymap.version)) current.keymap = *it->second.cached_keymap;
    }
  }
  if (!cached) {
    SCRIVANTA_CO_TRY(auto found, co_await current_keymap(device_id));
    if (!found) co_return KeymapWriteOutcome{Kind::NotRegistered, std::nullopt};
    current = std::move(*found);
  }
  if (expected_version && *expected_version != current.keymap.version) {
    co_return KeymapWriteOutcome{Kind::VersionConflict, std::move(current.keymap)};
  }
  // At the highest version a write could not be told apart from the one before it, and a later
  // write expecting that version would pass its check against a changed keymap: refuse it.
  if (current.keymap.version == std::numeric_limits<std::uint32_t>::max()) {
    co_return KeymapWriteOutcome{Kind::VersionExhausted, std::move(current.keymap)};
  }
  keymap.version = current.keymap.version + 1;
  keymap.device_id = device_id;

  SCRIVANTA_CO_TRY(auto keyboard, keyboard_class(*current.session));
  SCRIVANTA_CO_TRY_VOID(co_await keyboard->write_keymap(keymap));
  {
    auto guard = co_await table_lock_.write();
    auto it = table_.find(device_id);
    if (it != table_.end() && it->second.entry_id == current.entry_id) it->second.cached_keymap = keymap;
  }
  (void)keymaps_.send(KeymapEvent{device_id, keymap, std::nullopt});
  co_return KeymapWriteOutcome{Kind::Written, std::move(keymap)};
}

}  // namespace scrivanta::device_driver
