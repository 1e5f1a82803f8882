/*
 * Counts the holders of each key, calling start only for the first and stop only after the last.
 * Whoever begins a start or stop puts an event in the key's entry under the lock; joiners that
 * find one wait outside the lock and then look at the entry afresh. BusyMark clears the event and
 * wakes them, and SessionHold's destructor spawns the stop.
 */
#include "shared_session.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "scrivanta/runtime/task.hpp"
#include "scrivanta/runtime/try.hpp"

namespace korrin::host::ble::detail {

namespace rt = scrivanta::runtime;

namespace {

// Ends the start or stop in flight for one key: whatever way the operation ended (completed,
// failed, aborted, or its task dropped unstarted), the users waiting for it look again.
class BusyMark {
 public:
  BusyMark(std::shared_ptr<SessionTable> table, std::string key, rt::Event event)
      : table_(std::move(table)), key_(std::move(key)), event_(std::move(event)) {}
  BusyMark(BusyMark&& other) noexcept
      : table_(std::move(other.table_)), key_(std::move(other.key_)), event_(std::move(other.event_)) {}
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;
  BusyMark& operator=(BusyMark&&) = delete;
  ~BusyMark() { finish(false); }

  // Ends the operation; `joined` adds the caller as a holder in the same step.
  void finish(bool joined) {
    // A mark that was moved from or has already finished holds no table, so the destructor does
    // nothing after an explicit finish.
    if (!table_) return;
    {
      std::lock_guard guard(table_->lock);
      auto it = table_->entries.find(key_);
      if (it != table_->entries.end()) {
        it->second.busy.reset();
        if (joined) ++it->second.holders;
        if (it->second.holders == 0) table_->entries.erase(it);
      }
    }
    table_.reset();
    // Set after busy is cleared and the lock released, so a waiter that wakes does not find this
    // same operation still in flight.
    event_.set();
  }

 private:
  std::shared_ptr<SessionTable> table_;
  std::string key_;
  rt::Event event_;
};

asio::awaitable<void> stop_session(SharedOps ops, BusyMark stopping) {
  co_await ops->stop();
  stopping.finish(false);
}

}  // namespace

SessionHold::~SessionHold() {
  if (!table_) return;
  std::optional<rt::Event> stopping;
  {
    std::lock_guard guard(table_->lock);
    auto& entry = table_->entries[key_];
    if (entry.holders > 0) --entry.holders;
    // The count and busy change under one lock, so no joiner can see zero holders without the
    // pending stop and start too early.
    if (entry.holders == 0) {
      stopping.emplace();
      entry.busy = *stopping;
    }
  }
  if (!stopping) return;
  BusyMark mark(table_, key_, *stopping);
  std::move(rt::spawn(executor_, stop_session(std::move(ops_), std::move(mark)))).detach();
}

asio::awaitable<std::expected<std::unique_ptr<SessionHold>, scrivanta::platform::DbusError>> join_session(
    std::shared_ptr<SessionTable> table, std::string key, SharedOps ops) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<rt::Event> in_flight;
    std::optional<rt::Event> starting;
    bool joined = false;
    {
      std::lock_guard guard(table->lock);
      auto& entry = table->entries[key];
      if (entry.busy) {
        in_flight = *entry.busy;
      } else if (entry.holders > 0) {
        ++entry.holders;
        joined = true;
      } else {
        starting.emplace();
        entry.busy = *starting;
      }
    }
    if (joined) co_return std::make_unique<SessionHold>(table, key, std::move(ops), executor);
    if (in_flight) {
      co_await in_flight->wait();
      continue;
    }
    BusyMark mark(table, key, *starting);
    // On an error this returns, and the mark's destructor clears busy and erases the entry, so a
    // waiter starts anew.
    SCRIVANTA_CO_TRY_VOID(co_await ops->start());
    // Takes holders from 0 to 1 before the waiters wake, so they join instead of starting again.
    mark.finish(true);
    co_return std::make_unique<SessionHold>(table, key, std::move(ops), executor);
  }
}

}  // namespace korrin::host::ble::detail
