#include "scrivanta/plexod/device_tasks/attach_sync.hpp"

#include <algorithm>
#include <utility>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::plexod::device_tasks {

namespace asio = boost::asio;
namespace km = ipc_server::keymap;
using platform::LogLevel;

namespace {
constexpr std::string_view kTarget = "scrivanta_plexod";
}  // namespace

bool AttachSyncSet::insert(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  return ids_.insert(device_id).second;
}

void AttachSyncSet::remove(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  ids_.erase(device_id);
}

bool AttachSyncSet::contains(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  return ids_.contains(device_id);
}

void AttachSyncSet::retain(const std::vector<std::string>& listed) {
  std::lock_guard lock(mutex_);
  std::erase_if(ids_,
                [&](const std::string& id) { return std::find(listed.begin(), listed.end(), id) == listed.end(); });
}

std::vector<std::string> AttachSyncSet::ids() const {
  std::lock_guard lock(mutex_);
  return {ids_.begin(), ids_.end()};
}

asio::awaitable<void> sync_keymap_at_attach_with(std::string device_id, AttachSyncParts parts,
                                                 km::KeymapBody<km::AttachSyncAnswer> body) {
  auto answered = co_await km::run_keymap_transaction<km::AttachSyncAnswer>(parts.executor, std::move(body));
  if (!answered) {
    // The body ended before answering: nothing is known of the keyboard, and trying again at
    // once would most likely end the same way, so the id stays until the device goes.
    platform::log_event(LogLevel::Error, kTarget, answered.error().display(), {{"device_id", device_id}});
    co_return;
  }
  km::AttachSyncOutcome outcome = km::AttachSyncOutcome::unknown();
  if (*answered) {
    outcome = std::move(**answered);
  } else {
    platform::log_event(LogLevel::Warn, km::kKeymapTarget, "keymap: stored-document sync skipped",
                        {{"device_id", device_id}, {"error", km::KeymapBusy{}.display()}});
  }
  platform::log_event(LogLevel::Debug, kTarget, "keymap: sync at attach",
                      {{"device_id", device_id}, {"outcome", std::string(outcome.label())}});
  if (outcome.kind != km::AttachSyncOutcome::Kind::Unknown) co_return;
  runtime::Clock& clock = parts.clock ? *parts.clock : runtime::steady_clock();
  co_await runtime::sleep_for(clock, kAttachSyncRetry);
  // Whoever put the id there: after a detach and re-attach during the wait this lets one more
  // sync start, which is harmless.
  parts.synced->remove(device_id);
}

asio::awaitable<void> sync_keymap_at_attach(std::string device_id, AttachSyncParts parts) {
  // Named, not a temporary of the awaited call: the compiler mishandles those across a suspension.
  km::KeymapBody<km::AttachSyncAnswer> body = [context = parts.keymap,
                                               device_id](runtime::OneshotSender<km::AttachSyncAnswer> reply) {
    return km::attach_sync_transaction(context, device_id, std::move(reply));
  };
  co_await sync_keymap_at_attach_with(std::move(device_id), std::move(parts), std::move(body));
}

asio::awaitable<std::size_t> attach_sync_pass(std::vector<std::string> listed, AttachSyncParts parts) {
  parts.synced->retain(listed);
  std::size_t started = 0;
  for (const std::string& id : listed) {
    if (parts.synced->contains(id)) continue;
    std::string capability(kDocHashCapability);
    const bool names_hash = co_await parts.keymap.manager->has_named_capability(id, std::move(capability));
    if (!names_hash || !parts.synced->insert(id)) continue;
    runtime::spawn(parts.executor, sync_keymap_at_attach(id, parts)).detach();
    ++started;
  }
  co_return started;
}

}  // namespace scrivanta::plexod::device_tasks
