#pragma once
// What every method family's entry point may read of the start, and what the families leave
// running. A family's entry point takes these and whatever else it needs as parameters and
// answers what it offers later families:
//
//   auto hub = tallyglass::register_family(router, start, running, manager);
//
// The same calls run in manifest mode (against scratch folders): a family that must not start
// devices, files or network in that mode looks at start.manifest_mode.

#include <functional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/platform/paths.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server {

struct FamilyStart {
  platform::ServiceDirs dirs;
  bool manifest_mode = false;
  boost::asio::any_io_executor executor;
};

// Every family may add to it, so it is handed through the calls rather than answered by one of
// them.
struct FamilyTasks {
  boost::asio::any_io_executor executor;
  // Blocking work of the shutdown clean-up that families add (turning do-not-disturb off, ...),
  // run in order on the blocking pool before the service's files are removed.
  std::vector<std::function<void()>> shutdown_steps;
  // Started by the families; they run until the runtime ends.
  std::vector<runtime::AbortHandle> tasks;
  // Work that no client needs before its first call, started once the listeners are up so that
  // the start does not wait on it (the keyring reads and the D-Bus session behind them). A call
  // that needs such work waits for it there.
  std::vector<std::function<void()>> after_listeners;

  template <typename T>
  void spawn(boost::asio::awaitable<T> task) {
    auto handle = runtime::spawn(executor, std::move(task));
    tasks.push_back(handle.abort_handle());
    std::move(handle).detach();
  }
};

}  // namespace scrivanta::ipc_server
