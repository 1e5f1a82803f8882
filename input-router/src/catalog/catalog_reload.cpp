// The catalog folder's watcher and the hot-reload thread.

#include "scrivanta/input_router/catalog_reload.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/platform/log/log_event.hpp"

namespace scrivanta::input_router::catalog {

namespace {

constexpr std::string_view kTarget = "scrivanta_input_router::catalog";
using platform::LogLevel;

}  // namespace

void ReloadChannel::send() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;  // the thread is gone: the event is dropped
    ++pending_;
  }
  changed_.notify_one();
}

void ReloadChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool ReloadChannel::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return pending_ > 0 || closed_; });
  if (pending_ == 0) return false;
  --pending_;
  return true;
}

ReloadEvents::Wait ReloadChannel::wait_for(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [this] { return pending_ > 0 || closed_; })) return Wait::TimedOut;
  if (pending_ == 0) return Wait::Closed;
  --pending_;
  return Wait::Event;
}

void run_hot_reload(ReloadEvents& events, const std::filesystem::path& dir, SharedCatalog& shared,
                    const ReloadNow& now) {
  using clock = std::chrono::steady_clock;
  std::optional<clock::time_point> last_start;
  auto closed = [] {
    platform::log_event(LogLevel::Debug, kTarget, "catalog watcher channel closed; ending hot-reload thread");
  };
  for (;;) {
    if (!events.wait()) return closed();
    // Settle: a burst of events (an editor's save is several) becomes one reload.
    for (;;) {
      const auto waited = events.wait_for(kReloadSettle);
      if (waited == ReloadEvents::Wait::Event) continue;
      if (waited == ReloadEvents::Wait::Closed) return closed();
      break;
    }
    // Rate limit: within the window of the previous reload, wait for the window's end (folding
    // in whatever else changes meanwhile) and reload then, so the last change is never lost.
    if (last_start) {
      const clock::time_point window_end = *last_start + kReloadRateLimit;
      clock::time_point t = now();
      if (t < window_end) {
        platform::log_event(LogLevel::Debug, kTarget, "catalog reload within rate-limit window; skipping");
        while (t < window_end) {
          if (events.wait_for(window_end - t) == ReloadEvents::Wait::Closed) return closed();
          t = now();
        }
      }
    }

    AppOs os = AppOs::linux;
    {
      auto guard = shared.read();
      if (!guard) {
        platform::log_event(LogLevel::Warn, kTarget, "catalog hot-reload failed; keeping old state",
                            {{"error", fmt::format("catalog poisoned: {}", guard.error())}});
        continue;
      }
      os = (*guard)->os();
    }
    last_start = now();
    auto loaded = load_catalog_dir(dir, std::nullopt, os);
    if (!loaded) {
      platform::log_event(LogLevel::Warn, kTarget, "catalog hot-reload failed; keeping old state",
                          {{"error", loaded.error().display()}});
      continue;
    }
    {
      auto guard = shared.write();
      if (!guard) {
        platform::log_event(LogLevel::Warn, kTarget, "catalog hot-reload failed; keeping old state",
                            {{"error", fmt::format("catalog poisoned: {}", guard.error())}});
        continue;
      }
      (*guard)->take_tables_from(std::move(*loaded));
    }
    platform::log_event(LogLevel::Info, kTarget, "catalog hot-reloaded", {{"dir", dir.string()}});
  }
}

std::expected<std::unique_ptr<FolderWatcher>, CatalogError> FolderWatcher::create(std::function<void()> on_event) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(CatalogError::watcher_failed(platform::IoError::from_errno(errno).text));
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(CatalogError::watcher_failed(platform::IoError::from_errno(err).text));
  }
  return std::unique_ptr<FolderWatcher>(new FolderWatcher(fd, wake, std::move(on_event)));
}

FolderWatcher::FolderWatcher(int inotify_fd, int wake_fd, std::function<void()> on_event)
    : inotify_fd_(inotify_fd), wake_fd_(wake_fd), on_event_(std::move(on_event)) {
  thread_ = std::thread([this] { run(); });
}

FolderWatcher::~FolderWatcher() {
  shutdown();
  ::close(inotify_fd_);
  ::close(wake_fd_);
}

std::expected<void, std::string> FolderWatcher::watch(const std::filesystem::path& dir) {
  constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                  IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
  if (::inotify_add_watch(inotify_fd_, dir.c_str(), kMask) < 0) return std::unexpected(platform::IoError::from_errno(errno).text);
  return {};
}

void FolderWatcher::shutdown() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  thread_.join();
}

void FolderWatcher::run() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      platform::log_event(LogLevel::Warn, kTarget, "catalog watcher error",
                          {{"error", platform::IoError::from_errno(errno).text}});
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      platform::log_event(LogLevel::Warn, kTarget, "catalog watcher error",
                          {{"error", platform::IoError::from_errno(errno).text}});
      continue;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & IN_Q_OVERFLOW)
        platform::log_event(LogLevel::Warn, kTarget, "catalog watcher error",
                            {{"error", "event queue overflowed; some changes were not reported"}});
      on_event_();
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

namespace {

// Stops the watch, then closes the channel, so the reload thread's wait ends.
class ReloadWatcher final : public HotReloadHandle::Watcher {
 public:
  ReloadWatcher(std::unique_ptr<FolderWatcher> folder, std::shared_ptr<ReloadChannel> channel)
      : folder_(std::move(folder)), channel_(std::move(channel)) {}
  void shutdown() override {
    folder_->shutdown();
    channel_->close();
  }

 private:
  std::unique_ptr<FolderWatcher> folder_;
  std::shared_ptr<ReloadChannel> channel_;
};

}  // namespace

std::optional<HotReloadHandle> start_hot_reload(const std::filesystem::path& dir, std::shared_ptr<SharedCatalog> shared,
                                                ReloadNow now) {
  if (!now) now = [] { return std::chrono::steady_clock::now(); };
  auto channel = std::make_shared<ReloadChannel>();
  auto watcher = FolderWatcher::create([channel] { channel->send(); });
  if (!watcher) {
    platform::log_event(LogLevel::Warn, kTarget, "catalog hot-reload watcher unavailable",
                        {{"error", watcher.error().display()}});
    return std::nullopt;
  }
  if (auto watched = (*watcher)->watch(dir); !watched) {
    platform::log_event(LogLevel::Warn, kTarget, "catalog watch on directory failed",
                        {{"error", watched.error()}, {"dir", dir.string()}});
    return std::nullopt;
  }
  auto failure = std::make_shared<std::optional<std::string>>();
  std::thread thread([channel, dir, shared = std::move(shared), now = std::move(now), failure] {
    try {
      run_hot_reload(*channel, dir, *shared, now);
    } catch (const std::exception& e) {
      *failure = e.what();
    } catch (...) {
      *failure = "unknown exception";
    }
  });
  return HotReloadHandle(std::make_unique<ReloadWatcher>(std::move(*watcher), std::move(channel)), std::move(thread),
                         std::move(failure));
}

}  // namespace scrivanta::input_router::catalog
