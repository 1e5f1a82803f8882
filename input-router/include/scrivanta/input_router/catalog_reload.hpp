#pragma once
// Keeping the shared catalog current while files in its folder change: a watcher of the folder
// (inotify) feeds an event channel; the hot-reload thread lets a burst of events settle (150 ms of
// quiet), keeps reloads at least 500 ms apart (a change inside that window leaves one trailing
// reload at its end, so the catalog never stays stale), reads the folder afresh and swaps the
// tables in, keeping the user's overrides. A reload that fails keeps the catalog as it was.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "scrivanta/input_router/catalog.hpp"

namespace scrivanta::input_router::catalog {

inline constexpr std::chrono::milliseconds kReloadSettle{150};
inline constexpr std::chrono::milliseconds kReloadRateLimit{500};

// What the hot-reload thread waits on. Every event, whatever it names, counts only as "something
// changed".
class ReloadEvents {
 public:
  enum class Wait { Event, TimedOut, Closed };
  virtual ~ReloadEvents() = default;
  // Waits without a time limit; false once the channel is closed and empty.
  virtual bool wait() = 0;
  virtual Wait wait_for(std::chrono::steady_clock::duration limit) = 0;
};

// The unbounded channel from the watcher's thread to the hot-reload thread.
class ReloadChannel final : public ReloadEvents {
 public:
  void send();
  void close();
  bool wait() override;
  Wait wait_for(std::chrono::steady_clock::duration limit) override;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t pending_ = 0;
  bool closed_ = false;
};

using ReloadNow = std::function<std::chrono::steady_clock::time_point()>;

// The hot-reload thread's body: runs until the channel closes.
void run_hot_reload(ReloadEvents& events, const std::filesystem::path& dir, SharedCatalog& shared,
                    const ReloadNow& now);

// A watch on one folder (not recursive) through inotify, read by a thread of its own that calls
// `on_event` for every event. Stopping it ends that thread.
class FolderWatcher final : public HotReloadHandle::Watcher {
 public:
  // "filesystem watcher could not be created: <reason>" when inotify cannot be set up.
  static std::expected<std::unique_ptr<FolderWatcher>, CatalogError> create(std::function<void()> on_event);
  ~FolderWatcher() override;
  // The system's reason when the folder cannot be watched.
  std::expected<void, std::string> watch(const std::filesystem::path& dir);
  void shutdown() override;

 private:
  FolderWatcher(int inotify_fd, int wake_fd, std::function<void()> on_event);
  void run();

  int inotify_fd_ = -1;
  int wake_fd_ = -1;
  std::function<void()> on_event_;
  std::thread thread_;
};

// Starts the hot reload of `dir` into `shared`: the watcher and the reload thread. None (after a
// warning) when the watcher cannot be created or the folder cannot be watched; the catalog is
// then served without hot reload.
std::optional<HotReloadHandle> start_hot_reload(const std::filesystem::path& dir, std::shared_ptr<SharedCatalog> shared,
                                                ReloadNow now = {});

}  // namespace scrivanta::input_router::catalog
