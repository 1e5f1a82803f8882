#pragma once
// Writing the replica's two documents: a long-lived writer task that wakes when the service
// signals a change, waits PERSIST_DEBOUNCE so a burst of changes becomes one write, takes the
// dirty documents from the engine under its lock and writes them atomically (owner-only) on the
// blocking pool, outside the engine lock.
//
// One writer at a time: every write step (a writer round, persist_now) and the sign-out wipe
// run under the persist lock, taken before the engine lock. A step therefore writes the bytes
// it took before anyone else can take or delete, so the newest snapshot is the one left on
// disk, and no snapshot taken before a wipe lands after it.
//
//   SharedEngine shared{std::move(engine)};
//   PersistNotifier notifier;
//   spawn(runtime, run_persist_writer(shared, notifier, runtime::steady_clock()));
//   notifier.notify();                       // after every change of the engine's documents
//   co_await persist_now(shared);            // at the stop of a session

#include <chrono>
#include <functional>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/replica_client/engine.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/runtime/queue.hpp"

namespace scrivanta::replica_client::persist {

inline constexpr std::chrono::milliseconds PERSIST_DEBOUNCE{200};

// The engine behind its lock, with the persist lock that orders writes and wipes.
struct SharedEngine {
  explicit SharedEngine(engine::Engine e) : engine(std::move(e)) {}
  runtime::AsyncMutex lock;          // held for one engine call at a time
  runtime::AsyncMutex persist_lock;  // held for one write step or wipe; taken before `lock`
  engine::Engine engine;
  // The blocking part of a write step; write_documents unless a test watches it.
  std::function<void(const engine::DirtyDocuments&)> writer;
};

// Keeps at most one pending wake-up: a signal while nobody waits is remembered once, further
// signals before the next wait are absorbed.
class PersistNotifier {
 public:
  PersistNotifier();
  void notify();
  // Completes at once when a signal is remembered.
  boost::asio::awaitable<void> wait();

 private:
  runtime::Sender<std::monostate> tx_;
  runtime::Receiver<std::monostate> rx_;
};

// Forever: wait for a signal, pause PERSIST_DEBOUNCE on `clock`, run one write step.
boost::asio::awaitable<void> run_persist_writer(SharedEngine& shared, PersistNotifier& notifier, runtime::Clock& clock);

// One write step: take the dirty documents under the engine lock, write them on the blocking
// pool. Never fails; problems are logged.
boost::asio::awaitable<void> persist_now(SharedEngine& shared);

// The sign-out wipe, ordered with the write steps.
boost::asio::awaitable<std::expected<void, engine::ReplicaError>> wipe(SharedEngine& shared);

// Blocking: replica-state.json, then replica-outbox.json, each when present; creates missing
// folders; a failure of one does not keep the other from being written.
void write_documents(const engine::DirtyDocuments& documents);

}  // namespace scrivanta::replica_client::persist
