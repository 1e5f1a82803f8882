/*
 * Queues notifications for a client, limits the log lines about those dropped on a full queue, and
 * hands out the state that connections of one token share. `try_send` either logs a drop or leaves
 * it counted in the window, and `report_held_back_drops` later writes one line for what is still
 * held back.
 */
#include "scrivanta/ipc_server/connection.hpp"

#include "scrivanta/platform/log/log_event.hpp"

namespace scrivanta::ipc_server::dispatcher {

namespace {
constexpr std::string_view kTarget = "scrivanta_ipc_server::dispatcher";
constexpr std::string_view kDropped = "notification dropped (slow client)";
}  // namespace

TrySendOutcome NotificationSink::try_send(Notification notification) const {
  notification.params.share(notification.method);
  auto result = sender_.try_send(std::move(notification));
  if (result.outcome == TrySendOutcome::Sent && waker_) waker_->wake();
  if (result.outcome == TrySendOutcome::Full) {
    std::string method = result.rejected ? result.rejected->method : std::string();
    // Starts at 0 so that a sink without `drops_` logs every drop; an empty value from `admit`
    // means this line is held back.
    std::optional<std::uint64_t> held_back = 0;
    if (drops_) {
      held_back = drops_->window.admit();
      if (!held_back) {
        std::lock_guard lock(drops_->mutex);
        drops_->last_held_back = std::move(method);
      }
    }
    if (held_back) {
      platform::log_event(platform::LogLevel::Warn, kTarget, kDropped,
                          {{"method", std::move(method)}, {"suppressed", *held_back}});
    }
  }
  return result.outcome;
}

void NotificationSink::report_held_back_drops() const {
  if (!drops_) return;
  // Taking the count also clears the way for the next report: 5 drops held back give one line with
  // `suppressed` 4.
  const std::uint64_t held_back = drops_->window.take_held_back();
  if (held_back == 0) return;
  std::string method;
  {
    std::lock_guard lock(drops_->mutex);
    method = std::move(drops_->last_held_back);
  }
  // The last drop held back, named, and the others since the last line.
  platform::log_event(platform::LogLevel::Warn, kTarget, kDropped,
                      {{"method", std::move(method)}, {"suppressed", held_back - 1}});
}

boost::asio::awaitable<void> NotificationSink::closed() const { co_await sender_.closed(); }

std::shared_ptr<ClientTokenShare> ClientTokenShares::share_of(const std::string& token_id) {
  std::lock_guard lock(mutex_);
  // Looking up a new token inserts an empty entry, which the sweep below removes along with the
  // expired ones before the new share is stored.
  if (auto held = shares_[token_id].lock()) return held;
  // A token whose connections have all ended counts from nothing again; its place is reused.
  std::erase_if(shares_, [](const auto& entry) { return entry.second.expired(); });
  auto made = std::make_shared<ClientTokenShare>();
  shares_[token_id] = made;
  return made;
}

std::shared_ptr<const platform::LogLineWindow> ClientLineWindows::of_token(const std::string& token_id) {
  std::lock_guard lock(mutex_);
  auto& window = tokens_[token_id];
  // Held by the map itself, unlike the shares above, so a token that reconnects continues in its
  // old window.
  if (!window) window = std::make_shared<const transport::LinesByKind>(clock_);
  return window;
}

std::shared_ptr<const platform::LogLineWindow> ClientLineWindows::of_connection() const {
  return std::make_shared<transport::LogWindow>(clock_, transport::LogWindow::kDefaultWindow, kLinesPerWindow);
}

}  // namespace scrivanta::ipc_server::dispatcher
