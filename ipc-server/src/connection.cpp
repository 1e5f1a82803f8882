/*
 * Offers a notification to a client's outbound queue without waiting, wakes the waker once it is
 * queued, and logs the method of one refused because the queue was full.
 */
#include "scrivanta/ipc_server/connection.hpp"

#include "scrivanta/platform/log_event.hpp"

namespace scrivanta::ipc_server::dispatcher {

TrySendOutcome NotificationSink::try_send(Notification notification) const {
  auto result = sender_.try_send(std::move(notification));
  if (result.outcome == TrySendOutcome::Sent && waker_) waker_->wake();
  if (result.outcome == TrySendOutcome::Full) {
    // `rejected` may be empty; the line then carries an empty method name.
    platform::log_event(platform::LogLevel::Warn, "scrivanta_ipc_server::dispatcher",
                        "notification dropped (slow client)",
                        {{"method", result.rejected ? result.rejected->method : std::string()}});
  }
  return result.outcome;
}

boost::asio::awaitable<void> NotificationSink::closed() const { co_await sender_.closed(); }

}  // namespace scrivanta::ipc_server::dispatcher
