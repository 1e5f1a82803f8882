#include "scrivanta/plexod/live_device_settings.hpp"

#include <optional>
#include <utility>

#include "scrivanta/ipc_server/keymap_transaction.hpp"
#include "scrivanta/platform/documents/versioned.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/plexod/rollback_keymap.hpp"

namespace scrivanta::plexod::rollback {

namespace {

namespace asio = boost::asio;
namespace km = ipc_server::keymap;
namespace sr = platform::slot_records;
using ipc_server::rollback::RestoreError;

constexpr std::string_view kKeyboardPrefix = "korrin:";

// The live keymap read's answer: the keymap, none (no such device), or why it could not be read.
using LiveRead = std::expected<std::optional<protocol::Keymap>, std::string>;

// The read as a keymap transaction of its own: the lock, the manager's cached keymap (read from
// the keyboard and then held when the manager has none), the lock released, then the answer.
asio::awaitable<void> live_keymap_read_body(km::KeymapContext context, std::string live_id,
                                            runtime::OneshotSender<LiveRead> reply) {
  auto guard = co_await km::lock_device_keymap(context, live_id);
  if (!guard) {
    // The keyboard left meanwhile (or the id names nothing the table may hold): no keymap.
    LiveRead answer = guard.error() == km::LockFailure::TimedOut ? LiveRead(std::unexpected(km::KeymapBusy{}.display()))
                                                                 : LiveRead(std::nullopt);
    (void)reply.send(std::move(answer));
    co_return;
  }
  auto cached = co_await context.manager->keymap_cached(live_id);
  guard->release();
  LiveRead answer = cached ? LiveRead(std::move(*cached)) : LiveRead(std::unexpected(cached.error().text));
  (void)reply.send(std::move(answer));
}

void warn_read_failed(std::string_view error, std::string_view live_id) {
  platform::log_event(platform::LogLevel::Warn, kLiveTarget, "live keymap read failed",
                      {{"error", error}, {"device_id", live_id}});
}

}  // namespace

std::string keyboard_form(std::string_view device_id) {
  if (device_id.starts_with(kKeyboardPrefix)) return std::string(device_id);
  return std::string(kKeyboardPrefix) + std::string(device_id);
}

std::string slot_profiles_text(const sr::StoredSlotProfiles& profiles) {
  return platform::persistence::render_versioned(sr::kSlotProfilesVersion, profiles);
}

std::shared_ptr<LiveDeviceSettings> LiveDeviceSettings::create(LiveDeviceSettingsParts parts) {
  return std::shared_ptr<LiveDeviceSettings>(new LiveDeviceSettings(std::move(parts)));
}

asio::awaitable<std::string> LiveDeviceSettings::live_id(const std::string& device_id) const {
  if (!parts_.manager) co_return std::string();
  std::string given = device_id;
  const bool given_registered = co_await parts_.manager->is_registered(given);
  if (given_registered) co_return given;
  std::string keyboard = std::string(kKeyboardPrefix) + device_id;
  const bool keyboard_registered = co_await parts_.manager->is_registered(keyboard);
  if (keyboard_registered) co_return keyboard;
  co_return std::string();
}

asio::awaitable<std::expected<platform::FullDeviceSettings, RestoreError>> LiveDeviceSettings::current(
    std::string device_id) {
  platform::FullDeviceSettings settings;
  settings.device_id = keyboard_form(device_id);

  const std::string live = co_await live_id(device_id);
  if (!live.empty()) {
    km::KeymapContext context{parts_.manager, parts_.storage};
    km::KeymapBody<LiveRead> body = [context, live](runtime::OneshotSender<LiveRead> reply) {
      return live_keymap_read_body(context, live, std::move(reply));
    };
    auto answered = co_await km::run_keymap_transaction<LiveRead>(parts_.executor, std::move(body));
    if (!answered) {
      warn_read_failed(km::TransactionLost::kText, live);
    } else if (!*answered) {
      warn_read_failed(answered->error(), live);
    } else {
      settings.keymap = std::move(**answered);
    }
  }

  // The slot profiles of the id as given, through the store's document worker, so the read is
  // ordered with every other read and write of that document.
  const auto deadline = parts_.slot_profiles->clock().now() + ipc_server::slots::kSlotStoreWait;
  auto stored = co_await parts_.slot_profiles->load_stored(device_id, deadline);
  if (!stored) {
    co_return std::unexpected(RestoreError{
        RestoreError::Kind::Other, "read slot-profiles.json for " + device_id + ": " + stored.error().display()});
  }
  settings.slot_profiles = slot_profiles_text(stored->value_or(sr::StoredSlotProfiles{}));
  co_return settings;
}

asio::awaitable<std::expected<void, RestoreError>> LiveDeviceSettings::apply(std::string device_id,
                                                                             platform::FullDeviceSettings snapshot) {
  // The keymap and the slot profiles go to the registered id; the rollback methods hand over only
  // registered ids, so that is the id they were given.
  std::string live = co_await live_id(device_id);
  if (live.empty()) live = device_id;
  km::KeymapSnapshot keymap_snapshot;
  keymap_snapshot.keymap = std::move(snapshot.keymap);
  keymap_snapshot.slot_profiles = std::move(snapshot.slot_profiles);
  km::KeymapContext context{parts_.manager, parts_.storage};
  co_return co_await apply_settings_snapshot(std::move(live), std::move(keymap_snapshot), std::move(context),
                                             parts_.executor);
}

}  // namespace scrivanta::plexod::rollback
