#pragma once
// The application in focus as the per-device work sees it: a cache of the focused-app watcher's
// current application, kept up to date by one task, and the task that starts the watcher itself
// once a Korrin keyboard is known on this computer (before that nothing needs it, and a computer
// without a keyboard never starts it).
//
//   auto cache = std::make_shared<FocusedAppCache>(watcher->current());
//   spawn(executor, run_focused_app_cache(watcher->subscribe(), watcher, cache));
//   spawn(executor, start_focused_app_watcher(watcher, known_flag, executor));
//   FocusedApp app = cache->snapshot();                     // any task, any time

#include <expected>
#include <functional>
#include <memory>
#include <shared_mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/accessibility.hpp"
#include "scrivanta/platform/os/focused_app.hpp"

namespace scrivanta::plexod::device_tasks {

// One FocusedApp behind a read-write lock: one writer (the cache task), any number of readers.
// Neither side holds the lock across a wait.
class FocusedAppCache {
 public:
  explicit FocusedAppCache(platform::focused_app::FocusedApp initial) : app_(std::move(initial)) {}

  // A copy of the cached application.
  platform::focused_app::FocusedApp snapshot() const {
    std::shared_lock lock(mutex_);
    return app_;
  }
  void store(platform::focused_app::FocusedApp app) {
    std::unique_lock lock(mutex_);
    app_ = std::move(app);
  }

 private:
  mutable std::shared_mutex mutex_;
  platform::focused_app::FocusedApp app_;
};

// Stores every change `changes` brings; after changes were lost, the watcher's current
// application instead. Ends when the watcher's broadcast closes (the watcher is gone: the task
// holds it only weakly); the cache keeps its last value.
boost::asio::awaitable<void> run_focused_app_cache(platform::focused_app::FocusReceiver changes,
                                                   std::shared_ptr<platform::focused_app::FocusedAppWatcher> watcher,
                                                   std::shared_ptr<FocusedAppCache> cache);

using PickFocusBackend = std::function<
    std::expected<std::unique_ptr<platform::focused_app::FocusBackend>, platform::focused_app::FocusWatcherError>()>;

// Waits until `known` is true, then starts the watcher with the backend `pick` chooses (the one
// for this desktop by default), once. No backend: warn "no focused-app watcher available on this
// platform" {error}; a backend that fails to start: warn "focused-app watcher failed to start"
// {error}. The task ends after that one attempt, or silently when the flag's writer goes while
// the flag is still false.
boost::asio::awaitable<void> start_focused_app_watcher(
    std::shared_ptr<platform::focused_app::FocusedAppWatcher> watcher, ipc_server::permission::KeyboardKnownFlag known,
    boost::asio::any_io_executor executor, PickFocusBackend pick = platform::focused_app::pick_backend);

}  // namespace scrivanta::plexod::device_tasks
