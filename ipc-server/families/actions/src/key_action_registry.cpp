#include "scrivanta/ipc_server/key_action_registry.hpp"

#include <atomic>
#include <utility>

namespace scrivanta::ipc_server::actions {

namespace {

namespace ka = input_router::key_actions;

// One counter for the whole process: a generation is never handed out twice, whichever registry
// takes it.
std::atomic<std::uint64_t> next_generation{1};

}  // namespace

KeyActionRegistration::KeyActionRegistration(std::shared_ptr<KeyActionRegistry> registry, std::string device_id,
                                             std::uint64_t generation)
    : registry_(std::move(registry)), device_id_(std::move(device_id)), generation_(generation) {}

KeyActionRegistration::KeyActionRegistration(KeyActionRegistration&& other) noexcept
    : registry_(std::move(other.registry_)),
      device_id_(std::move(other.device_id_)),
      generation_(std::exchange(other.generation_, 0)) {}

KeyActionRegistration& KeyActionRegistration::operator=(KeyActionRegistration&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::move(other.registry_);
    device_id_ = std::move(other.device_id_);
    generation_ = std::exchange(other.generation_, 0);
  }
  return *this;
}

KeyActionRegistration::~KeyActionRegistration() { release(); }

void KeyActionRegistration::release() {
  if (!registry_) return;
  registry_->remove_if_current(device_id_, generation_);
  registry_.reset();
}

std::shared_ptr<KeyActionRegistry> KeyActionRegistry::create() {
  return std::shared_ptr<KeyActionRegistry>(new KeyActionRegistry());
}

KeyActionRegistration KeyActionRegistry::register_queue(std::string device_id, ka::KeyActionSender sender,
                                                        ka::DndGuard gate) {
  const std::uint64_t generation = next_generation.fetch_add(1);
  std::optional<Entry> replaced;  // dropped after the lock: its sender may close a queue
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(device_id);
    Entry entry{std::move(sender), std::move(gate), generation};
    if (it == entries_.end()) {
      entries_.emplace(device_id, std::move(entry));
    } else {
      replaced.emplace(std::move(it->second));
      it->second = std::move(entry);
    }
  }
  return KeyActionRegistration(shared_from_this(), std::move(device_id), generation);
}

void KeyActionRegistry::remove_if_current(const std::string& device_id, std::uint64_t generation) {
  std::optional<Entry> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(device_id);
    if (it == entries_.end() || it->second.generation != generation) return;
    removed.emplace(std::move(it->second));
    entries_.erase(it);
  }
}

std::optional<KeyActionEntry> KeyActionRegistry::lookup(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_id);
  if (it == entries_.end()) return std::nullopt;
  return KeyActionEntry{it->second.sender, it->second.gate};
}

// GCC 12, when this file is compiled in one batch with its neighbours, reports the job variant
// inside `refused` as maybe used uninitialized at its destruction: it follows an optional that was
// never engaged into its payload's destructor. Only an engaged optional destroys its payload; the
// report is false.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
SubmitOutcome KeyActionRegistry::submit(std::string_view device_id, protocol::ActionChain chain,
                                        runtime::OneshotSender<bool> started) {
  std::optional<runtime::TrySendResult<ka::KeyActionJob>> refused;  // destroyed after the lock
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_id);
  if (it == entries_.end()) return SubmitOutcome::NotAttached;
  ka::DndGuard held;
  if (ka::chain_has_focus_toggle(chain)) {
    // Another do-not-disturb chain of this keyboard is queued or running.
    if (it->second.gate->exchange(true)) return SubmitOutcome::Busy;
    held = it->second.gate;
  }
  auto sent = it->second.sender.try_send(ka::ChainJob{std::move(chain), held, std::move(started)});
  if (sent) return SubmitOutcome::Queued;
  // The refused job carried the guard it took: the guard goes back to clear.
  if (held) held->store(false);
  const bool closed = sent.outcome == runtime::TrySendOutcome::Closed;
  refused.emplace(std::move(sent));
  return closed ? SubmitOutcome::NotAttached : SubmitOutcome::Busy;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::optional<std::uint64_t> KeyActionRegistry::generation_of(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(device_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.generation;
}

std::size_t KeyActionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace scrivanta::ipc_server::actions
