/*
 * Tells subscribers which application has the focus. A backend sends through a FocusSender into a
 * queue; the pump coroutine takes the items in order, updates the current application and
 * publishes real changes to a ring that the receivers share. Each receiver keeps its own place as
 * a sequence number and is told how many changes it missed if it falls behind. The notify channels
 * carry only wake-ups, so a waiter looks at the data again after each one. The queue closes when
 * the last sender is gone, which ends the pump.
 */
#include "scrivanta/platform/os/focused_app.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::platform::focused_app {

namespace asio = boost::asio;
using Notify = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

namespace {
constexpr const char* kTarget = "scrivanta_platform::focused_app::linux";

// The channel has one slot, and try_send fails when it is taken. That loses nothing: one pending
// wake-up makes the waiter look again, and it then finds everything added so far. Null means that
// nobody has waited yet.
void poke(const std::shared_ptr<Notify>& n) {
  if (n) n->try_send(boost::system::error_code{});
}
}  // namespace

namespace detail {

struct Queue {
  std::mutex mutex;
  std::deque<FocusedApp> items;
  bool closed = false;
  std::shared_ptr<Notify> notify;
};

struct Channel {
  std::mutex mutex;
  std::deque<FocusedApp> ring;  // the last kChangeSlots changes
  std::uint64_t next_seq = 0;   // sequence number of the next change sent
  bool closed = false;
  std::vector<std::weak_ptr<FocusReceiver::State>> receivers;
};

}  // namespace detail

struct FocusReceiver::State {
  std::shared_ptr<detail::Channel> channel;
  std::uint64_t next = 0;
  std::shared_ptr<Notify> notify;  // made by the first wait, on the waiter's executor
};

// Copies of a sender share one token, so this destructor runs when the last of them goes. The pump
// then ends once it has drained the queue.
struct FocusSender::Token {
  std::shared_ptr<detail::Queue> queue;
  ~Token() {
    std::lock_guard l(queue->mutex);
    queue->closed = true;
    poke(queue->notify);
  }
};

void FocusSender::send(FocusedApp app) const {
  if (!token_) return;
  std::lock_guard l(token_->queue->mutex);
  token_->queue->items.push_back(std::move(app));
  poke(token_->queue->notify);
}

std::string FocusWatcherError::display() const {
  switch (kind) {
    case Kind::InitFailed: return fmt::format("focused-app watcher init failed: {}", text);
    case Kind::AlreadyStarted: return "focused-app watcher already started";
    case Kind::Unavailable: break;
  }
  return fmt::format("focused-app watcher unavailable: {}", text);
}

std::expected<void, FocusWatcherError> X11Watcher::start(FocusSender sender) {
  std::lock_guard l(mutex_);
  if (poisoned_) return std::unexpected(FocusWatcherError{FocusWatcherError::Kind::InitFailed, "x11 watcher poisoned"});
  if (started_) return std::unexpected(FocusWatcherError{FocusWatcherError::Kind::AlreadyStarted, {}});
  started_ = true;
  log_event(LogLevel::Warn, kTarget,
            "Linux X11 focused-app observer not yet wired; focus changes will not stream until an active-window "
            "observer over the X11 connection feeds the watcher");
  (void)sender;  // let go without sending: the pump ends at once
  return {};
}

std::expected<void, FocusWatcherError> WaylandWatcher::start(FocusSender sender) {
  {
    std::lock_guard l(mutex_);
    if (poisoned_)
      return std::unexpected(FocusWatcherError{FocusWatcherError::Kind::InitFailed, "wayland watcher poisoned"});
    if (started_) return std::unexpected(FocusWatcherError{FocusWatcherError::Kind::AlreadyStarted, {}});
    started_ = true;
  }
  log_event(LogLevel::Warn, kTarget,
            "Linux Wayland focused-app detection is not supported (no portable compositor API). Plexo will run in "
            "'unknown app' mode for focus-aware features (Writer Actions, per-app layer auto-switch). Please use an "
            "X11 session if you need these features.");
  // No copy of the sender is kept, so the pump handles this one item and then ends.
  sender.send(FocusedApp::unknown());
  return {};
}

std::expected<std::unique_ptr<FocusBackend>, FocusWatcherError> pick_backend() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  // Wayland is tried first, because such a session often sets DISPLAY as well, for XWayland. A
  // variable that is set but empty counts as not set.
  if (set("WAYLAND_DISPLAY")) return std::make_unique<WaylandWatcher>();
  if (set("DISPLAY")) return std::make_unique<X11Watcher>();
  return std::unexpected(FocusWatcherError{FocusWatcherError::Kind::Unavailable,
                                           "no $DISPLAY or $WAYLAND_DISPLAY set; running in 'unknown app' mode"});
}

std::optional<FocusReceiver::Received> FocusReceiver::try_recv() {
  auto& ch = *state_->channel;
  std::lock_guard l(ch.mutex);
  // The ring and next_seq grow together, so this is the number of ring[0]. With next_seq 10 and
  // four changes kept, oldest is 6: a receiver at 3 gets Lagged{3} and moves to 6, and its next
  // call returns ring[0].
  std::uint64_t oldest = ch.next_seq - ch.ring.size();
  if (state_->next < oldest) {
    std::uint64_t missed = oldest - state_->next;
    state_->next = oldest;
    return Received{Lagged{missed}};
  }
  if (state_->next < ch.next_seq) return Received{ch.ring[state_->next++ - oldest]};
  // Closed is reported only after the changes still kept have been read.
  if (ch.closed) return Received{Closed{}};
  return std::nullopt;
}

asio::awaitable<FocusReceiver::Received> FocusReceiver::recv() {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (auto r = try_recv()) co_return *r;
    {
      // Made under the channel's lock, so a change sent after the look above always wakes us.
      std::lock_guard l(state_->channel->mutex);
      if (!state_->notify) state_->notify = std::make_shared<Notify>(ex, 1);
      // Leaving this block, by continue as well, releases the mutex; it must not be held across
      // the co_await below.
      if (state_->next < state_->channel->next_seq || state_->channel->closed) continue;
    }
    boost::system::error_code ec;
    co_await state_->notify->async_receive(asio::redirect_error(asio::use_awaitable, ec));
  }
}

FocusedAppWatcher::FocusedAppWatcher() : changes_(std::make_shared<detail::Channel>()) {}

std::shared_ptr<FocusedAppWatcher> FocusedAppWatcher::create() {
  // start() calls shared_from_this(), which needs the watcher to be owned by a shared_ptr.
  return std::shared_ptr<FocusedAppWatcher>(new FocusedAppWatcher());
}

FocusedAppWatcher::~FocusedAppWatcher() {
  std::lock_guard l(changes_->mutex);
  changes_->closed = true;
  for (auto& w : changes_->receivers)
    if (auto r = w.lock()) poke(r->notify);
}

FocusedApp FocusedAppWatcher::current() const {
  std::shared_lock l(current_mutex_);
  return current_;
}

FocusReceiver FocusedAppWatcher::subscribe() {
  FocusReceiver r;
  r.state_ = std::make_shared<FocusReceiver::State>();
  r.state_->channel = changes_;
  std::lock_guard l(changes_->mutex);
  r.state_->next = changes_->next_seq;
  std::erase_if(changes_->receivers, [](const auto& w) { return w.expired(); });
  changes_->receivers.push_back(r.state_);
  return r;
}

void FocusedAppWatcher::publish(const FocusedApp& app) {
  std::lock_guard l(changes_->mutex);
  std::erase_if(changes_->receivers, [](const auto& w) { return w.expired(); });
  if (changes_->receivers.empty()) return;  // nobody listens: the change is discarded
  changes_->ring.push_back(app);
  if (changes_->ring.size() > kChangeSlots) changes_->ring.pop_front();
  ++changes_->next_seq;
  for (auto& w : changes_->receivers)
    if (auto r = w.lock()) poke(r->notify);
}

std::expected<void, FocusWatcherError> FocusedAppWatcher::start(FocusBackend& backend, asio::any_io_executor executor) {
  {
    std::lock_guard l(started_mutex_);
    if (started_) return std::unexpected(FocusWatcherError{FocusWatcherError::Kind::AlreadyStarted, {}});
    started_ = true;
  }
  auto queue = std::make_shared<detail::Queue>();
  // Set before the sender is handed out, since a backend may send from within start(). Such items
  // wait in the queue for the pump.
  queue->notify = std::make_shared<Notify>(executor, 1);
  FocusSender sender;
  sender.token_ = std::make_shared<FocusSender::Token>();
  sender.token_->queue = queue;
  // The sender is moved in and no copy stays here, so the backend decides how long the queue
  // remains open.
  SCRIVANTA_TRY(backend.start(std::move(sender)));
  // The pump holds a reference to the watcher, which therefore lives at least until the pump ends.
  asio::co_spawn(executor, pump(queue, shared_from_this()), asio::detached);
  return {};
}

asio::awaitable<void> FocusedAppWatcher::pump(std::shared_ptr<detail::Queue> queue,
                                              std::shared_ptr<FocusedAppWatcher> self) {
  for (;;) {
    std::optional<FocusedApp> next;
    {
      std::lock_guard l(queue->mutex);
      // Items are taken before closed is looked at, so what was sent before the last sender went
      // still gets through.
      if (!queue->items.empty()) {
        next = std::move(queue->items.front());
        queue->items.pop_front();
      } else if (queue->closed) {
        co_return;
      }
    }
    if (!next) {
      boost::system::error_code ec;
      // A send between the unlock and this wait is not missed: its wake-up stays in the slot, and
      // the wait returns at once.
      co_await queue->notify->async_receive(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    FocusedApp app = self->normalize_ ? self->normalize_(std::move(*next)) : std::move(*next);
    {
      std::unique_lock l(self->current_mutex_);
      if (app == self->current_) continue;  // an unchanged application is never published
      // Set before publish(), so a receiver that gets this change finds it, or a newer one, in
      // current().
      self->current_ = app;
    }
    self->publish(app);
  }
}

}  // namespace scrivanta::platform::focused_app
