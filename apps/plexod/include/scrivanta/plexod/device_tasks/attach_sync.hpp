#pragma once
// The keymap sync at attach: a keyboard that keeps a hash of its keymap document is reconciled
// with this computer's copy once per attach, as one keymap transaction under the keyboard's
// keymap lock. An inconclusive ("unknown") sync is tried again 30 s later.
//
// The attach-sync set records the devices whose sync of this attach has started. The per-device
// supervisor calls attach_sync_pass at every pass with the devices it lists: ids no longer listed
// leave the set (so a device that comes back is synced again), and every listed keyboard that is
// not in the set and names "keymap-doc-hash" enters it and gets a sync task of its own, which is
// never awaited and not stopped by a detach.
//
//   auto synced = std::make_shared<AttachSyncSet>();
//   AttachSyncParts parts{KeymapContext{manager, storage}, synced, executor};
//   co_await attach_sync_pass(listed_ids, parts);          // every supervisor pass

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/keymap_transaction.hpp"
#include "scrivanta/runtime/clock.hpp"

namespace scrivanta::plexod::device_tasks {

// The capability a keyboard names when it keeps a hash of its keymap document.
inline constexpr std::string_view kDocHashCapability = "keymap-doc-hash";
// How long an inconclusive sync waits before its id leaves the set for the next pass.
inline constexpr std::chrono::seconds kAttachSyncRetry{30};

// Device ids whose sync of this attach has started. A plain lock, held only for one lookup or
// change, never across a wait.
class AttachSyncSet {
 public:
  // True when the id was not there (it is now).
  bool insert(const std::string& device_id);
  void remove(const std::string& device_id);
  bool contains(const std::string& device_id) const;
  // Keeps only the ids in `listed`.
  void retain(const std::vector<std::string>& listed);
  std::vector<std::string> ids() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> ids_;
};

struct AttachSyncParts {
  ipc_server::keymap::KeymapContext keymap;  // the device manager and this computer's documents
  std::shared_ptr<AttachSyncSet> synced;
  boost::asio::any_io_executor executor;  // where the sync tasks and their transactions run
  runtime::Clock* clock = nullptr;        // the retry wait; the real clock when null
};

// One sync of one device: the reconciliation as a keymap transaction, its outcome logged (debug
// "keymap: sync at attach" {device_id, outcome}); a lock not obtained logs warn "keymap:
// stored-document sync skipped" and counts as unknown. After unknown the task sleeps 30 s and
// takes the id out of the set. A transaction that ends without an answer ends the task at once
// (error "keymap transaction ended without an answer" {device_id}); the id stays in the set until
// the device is no longer listed.
boost::asio::awaitable<void> sync_keymap_at_attach(std::string device_id, AttachSyncParts parts);

// The same with another transaction body (tests give one that never answers).
boost::asio::awaitable<void> sync_keymap_at_attach_with(
    std::string device_id, AttachSyncParts parts,
    ipc_server::keymap::KeymapBody<ipc_server::keymap::AttachSyncAnswer> body);

// A supervisor pass's share: prunes the set to `listed`, then, in list order, starts a sync task
// (detached) for every id not in the set whose device names the capability. Answers the number
// of tasks started.
boost::asio::awaitable<std::size_t> attach_sync_pass(std::vector<std::string> listed, AttachSyncParts parts);

}  // namespace scrivanta::plexod::device_tasks
