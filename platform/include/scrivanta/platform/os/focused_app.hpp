#pragma once
// The focused application: one watcher holds the current one and broadcasts its changes; a
// platform backend, chosen from the display environment, feeds it. On Linux neither backend
// streams focus changes, so the current application stays the unknown one.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace scrivanta::platform::focused_app {

struct FocusedApp {
  std::string name;
  std::optional<std::string> bundle_id;
  std::uint32_t pid = 0;

  static FocusedApp unknown() { return {"unknown", std::nullopt, 0}; }
  bool operator==(const FocusedApp&) const = default;
};

struct FocusWatcherError {
  enum class Kind { InitFailed, AlreadyStarted, Unavailable };
  Kind kind;
  std::string text;  // InitFailed and Unavailable
  std::string display() const;
  bool operator==(const FocusWatcherError&) const = default;
};

namespace detail {
struct Queue;
struct Channel;
}  // namespace detail

// The sending side of the unbounded queue a backend feeds. The queue closes once every copy is
// gone.
class FocusSender {
 public:
  struct Token;  // opaque: closes the queue when the last copy goes

  void send(FocusedApp app) const;

 private:
  friend class FocusedAppWatcher;
  std::shared_ptr<Token> token_;
};

class FocusBackend {
 public:
  virtual ~FocusBackend() = default;
  virtual std::expected<void, FocusWatcherError> start(FocusSender sender) = 0;
};

// Both Linux backends: a mutex over their own started flag, which counts as poisoned once a
// holder failed half-way.
class LinuxBackendBase : public FocusBackend {
 public:
  void mark_poisoned() {
    std::lock_guard l(mutex_);
    poisoned_ = true;
  }

 protected:
  std::mutex mutex_;
  bool poisoned_ = false;
  bool started_ = false;
};

class X11Watcher final : public LinuxBackendBase {
 public:
  std::expected<void, FocusWatcherError> start(FocusSender sender) override;
};

class WaylandWatcher final : public LinuxBackendBase {
 public:
  std::expected<void, FocusWatcherError> start(FocusSender sender) override;
};

// Wayland when WAYLAND_DISPLAY is non-empty, else X11 when DISPLAY is non-empty, else Unavailable.
std::expected<std::unique_ptr<FocusBackend>, FocusWatcherError> pick_backend();

// A receiver of focus changes. The channel keeps the last 64 changes; a receiver that fell
// further behind first learns how many it missed, then goes on with the oldest one kept.
class FocusReceiver {
 public:
  struct Lagged {
    std::uint64_t missed;
  };
  struct Closed {};
  using Received = std::variant<FocusedApp, Lagged, Closed>;

  struct State;  // opaque: the receiver's place in the change channel

  boost::asio::awaitable<Received> recv();
  // Without waiting: none when nothing new has arrived (and the channel is open).
  std::optional<Received> try_recv();

 private:
  friend class FocusedAppWatcher;
  std::shared_ptr<State> state_;
};

class FocusedAppWatcher : public std::enable_shared_from_this<FocusedAppWatcher> {
 public:
  static constexpr std::size_t kChangeSlots = 64;
  using Normalize = std::function<FocusedApp(FocusedApp)>;

  static std::shared_ptr<FocusedAppWatcher> create();
  ~FocusedAppWatcher();

  // Set before the watcher is shared: applied by the pump to every incoming snapshot.
  void set_normalize(Normalize n) { normalize_ = std::move(n); }

  FocusedApp current() const;
  FocusReceiver subscribe();
  // Starts once with `backend`; the pump runs on `executor`.
  std::expected<void, FocusWatcherError> start(FocusBackend& backend, boost::asio::any_io_executor executor);

 private:
  FocusedAppWatcher();
  static boost::asio::awaitable<void> pump(std::shared_ptr<detail::Queue> queue,
                                           std::shared_ptr<FocusedAppWatcher> self);
  void publish(const FocusedApp& app);

  mutable std::shared_mutex current_mutex_;
  FocusedApp current_ = FocusedApp::unknown();
  std::shared_ptr<detail::Channel> changes_;
  std::mutex started_mutex_;
  bool started_ = false;
  Normalize normalize_;
};

}  // namespace scrivanta::platform::focused_app
