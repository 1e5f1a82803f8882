#include "shared_session.hpp"

#include <boost/asio/this_coro.hpp>

#include "scrivanta/runtime/task.hpp"

namespace korrin::host::ble::detail {

namespace rt = scrivanta::runtime;

namespace {

asio::awaitable<void> leave(std::shared_ptr<SessionTable> table, std::string key, SharedOps ops) {
  auto guard = co_await table->lock.lock();
  auto& entry = table->entries[key];
  if (entry.holders > 0) --entry.holders;
  if (entry.holders != 0) co_return;
  rt::Event stopped;
  entry.stop_pending = stopped;
  guard.unlock();
  co_await ops->stop();
  auto again = co_await table->lock.lock();
  table->entries[key].stop_pending.reset();
  stopped.set();
}

}  // namespace

SessionHold::~SessionHold() {
  if (!table_) return;
  std::move(rt::spawn(executor_, leave(std::move(table_), std::move(key_), std::move(ops_)))).detach();
}

asio::awaitable<std::expected<std::unique_ptr<SessionHold>, scrivanta::platform::DbusError>> join_session(
    std::shared_ptr<SessionTable> table, std::string key, SharedOps ops) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto guard = co_await table->lock.lock();
    auto& entry = table->entries[key];
    if (entry.stop_pending) {
      auto pending = *entry.stop_pending;
      guard.unlock();
      co_await pending.wait();
      continue;
    }
    if (entry.holders == 0) {
      // Starting holds the table lock, so concurrent first users wait and then join.
      auto started = co_await ops->start();
      if (!started) co_return std::unexpected(started.error());
    }
    ++table->entries[key].holders;
    auto hold = std::make_unique<SessionHold>(table, key, std::move(ops), executor);
    co_return hold;
  }
}

}  // namespace korrin::host::ble::detail
