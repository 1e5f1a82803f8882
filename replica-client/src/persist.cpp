/*
 * Writes changed engine documents to disk in the background, and shares a lock with wiping so the
 * two never overlap. A notification wakes the writer loop, which waits out a debounce, takes the
 * dirty documents under the engine lock and writes them on a blocking job. Write failures are
 * logged rather than returned. Code needing both locks takes persist_lock first, then the engine
 * lock.
 */
#include "scrivanta/replica_client/persist.hpp"

#include <filesystem>
#include <memory>
#include <system_error>

#include "scrivanta/platform/documents/atomic_write.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/runtime.hpp"

namespace scrivanta::replica_client::persist {

using platform::LogLevel;

namespace {

constexpr std::string_view kTarget = "scrivanta_replica_client::persist";

void warn_not_persisted(std::string_view file, const std::string& error) {
  platform::log_event(LogLevel::Warn, kTarget, "replica: could not persist", {{"error", error}, {"file", file}});
}

void write_one(const engine::Document& doc, std::string_view file) {
  // A bare file name has an empty parent, which leaves no folder to create.
  const auto parent = doc.path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      warn_not_persisted(file, platform::IoError::from_errno(ec.value()).text);
      return;
    }
  }
  if (auto w = platform::write_atomically(doc.path, doc.bytes, platform::FileVisibility::Private); !w)
    warn_not_persisted(file, w.error().text);
}

}  // namespace

PersistNotifier::PersistNotifier() {
  // One slot is enough: while a wake-up is waiting, further ones add nothing, so notify can drop
  // them without blocking.
  auto [tx, rx] = runtime::make_queue<std::monostate>(1);
  tx_ = std::move(tx);
  rx_ = std::move(rx);
}

void PersistNotifier::notify() { (void)tx_.try_send(std::monostate{}); }

boost::asio::awaitable<void> PersistNotifier::wait() { (void)co_await rx_.receive(); }

void write_documents(const engine::DirtyDocuments& documents) {
  if (documents.state) write_one(*documents.state, store::kStateFileName);
  if (documents.outbox) write_one(*documents.outbox, outbox::kOutboxFileName);
}

boost::asio::awaitable<void> persist_now(SharedEngine& shared) {
  // Held until the write ends, so snapshots reach disk in the order they were taken and a wipe
  // cannot slip in between taking and writing.
  auto persisting = co_await shared.persist_lock.lock();
  engine::DirtyDocuments documents;
  {
    // The inner scope releases the engine lock before any disk work, so other users of the engine
    // do not wait for the write.
    auto guard = co_await shared.lock.lock();
    documents = shared.engine.take_dirty_documents();
  }
  if (documents.empty()) co_return;
  // The blocking call owns what it writes: an aborted wait does not stop it.
  auto docs = std::make_shared<const engine::DirtyDocuments>(std::move(documents));
  std::function<void(const engine::DirtyDocuments&)> writer = shared.writer ? shared.writer : write_documents;
  // A named job, not a temporary in the awaited expression: GCC 12 destroys such a temporary
  // twice when the coroutine resumes inside a try block (a use after free under ASan).
  auto job = [docs, writer] { writer(*docs); };
  bool ended_abnormally = false;
  try {
    co_await runtime::spawn_blocking(job);
  } catch (...) {
    ended_abnormally = true;
  }
  if (ended_abnormally) platform::log_event(LogLevel::Warn, kTarget, "replica: persist write task panicked");
}

boost::asio::awaitable<void> run_persist_writer(SharedEngine& shared, PersistNotifier& notifier,
                                                runtime::Clock& clock) {
  for (;;) {
    co_await notifier.wait();
    // The wake-up is already consumed here, so a change made during the sleep or the write queues
    // another pass. If this pass picked it up, the next one finds nothing dirty and returns early.
    co_await runtime::sleep_for(clock, PERSIST_DEBOUNCE);
    co_await persist_now(shared);
  }
}

boost::asio::awaitable<std::expected<void, engine::ReplicaError>> wipe(SharedEngine& shared) {
  auto persisting = co_await shared.persist_lock.lock();
  auto guard = co_await shared.lock.lock();
  co_return shared.engine.wipe();
}

}  // namespace scrivanta::replica_client::persist
