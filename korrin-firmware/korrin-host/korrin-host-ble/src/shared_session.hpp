#pragma once

// A remote session that several users of the process share, keyed by a BlueZ object path: the
// discovery of one adapter, the notifications of one characteristic. The first user starts it,
// further users join without a call, and when the last one leaves a background task stops it;
// a user that arrives while a stop is pending waits for the stop to complete and starts anew.
// Users of one key that arrive while its start is in flight wait for that start and then join
// (or, when it failed, start anew). No start or stop holds up the users of another key, however
// long BlueZ takes to answer it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "scrivanta/platform/os/dbus_error.hpp"
#include "scrivanta/runtime/event.hpp"

namespace korrin::host::ble::detail {

namespace asio = boost::asio;

// What starts and stops the remote session. Held by a shared pointer made before any co_await,
// so no temporary lives across a suspension.
class SessionOps {
 public:
  virtual ~SessionOps() = default;
  virtual asio::awaitable<std::expected<void, scrivanta::platform::DbusError>> start() = 0;
  virtual asio::awaitable<void> stop() = 0;
};
using SharedOps = std::shared_ptr<SessionOps>;

struct SessionTable {
  struct Entry {
    std::size_t holders = 0;
    // The start or the stop in flight; set once it has completed.
    std::optional<scrivanta::runtime::Event> busy;
  };
  // Held for bookkeeping only, never across a suspension.
  std::mutex lock;
  // An entry exists while the session has holders or a start or stop is in flight.
  std::map<std::string, Entry> entries;
};

// One user's share; leaving happens when it is destroyed.
class SessionHold {
 public:
  SessionHold(std::shared_ptr<SessionTable> table, std::string key, SharedOps ops, asio::any_io_executor executor)
      : table_(std::move(table)), key_(std::move(key)), ops_(std::move(ops)), executor_(std::move(executor)) {}
  SessionHold(const SessionHold&) = delete;
  SessionHold& operator=(const SessionHold&) = delete;
  ~SessionHold();

 private:
  std::shared_ptr<SessionTable> table_;
  std::string key_;
  SharedOps ops_;
  asio::any_io_executor executor_;
};

asio::awaitable<std::expected<std::unique_ptr<SessionHold>, scrivanta::platform::DbusError>> join_session(
    std::shared_ptr<SessionTable> table, std::string key, SharedOps ops);

}  // namespace korrin::host::ble::detail
