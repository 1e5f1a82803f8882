#pragma once
// The per-connection record every request of a connection is dispatched with.
//
//   ConnectionInfo info = ...;            // cheap to copy: every copy shares queue and set
//   info.notifications.try_send(n);       // Sent, Full (dropped, logged) or Closed
//   co_await info.notifications.closed(); // once the connection has ended
//   info.capabilities->granted();         // none until system.handshake

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/access.hpp"
#include "scrivanta/ipc_server/notification.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/runtime/queue.hpp"

namespace scrivanta::ipc_server::dispatcher {

using protocol::ClientKind;
using runtime::TrySendOutcome;

// Told each time a notification is queued, so that the connection's writer wakes up without
// having to wait on the queue itself. Called from any thread; must not block.
class QueueWaker {
 public:
  virtual ~QueueWaker() = default;
  virtual void wake() = 0;
};

// The sending side of a connection's outbound notification queue; copied freely (every relay
// keeps one). Never waits.
class NotificationSink {
 public:
  NotificationSink() = default;
  explicit NotificationSink(runtime::Sender<Notification> sender) : sender_(std::move(sender)) {}
  NotificationSink(runtime::Sender<Notification> sender, std::shared_ptr<QueueWaker> waker)
      : sender_(std::move(sender)), waker_(std::move(waker)) {}

  // Closed once the connection has ended; Full (the notification dropped and a warning logged)
  // while the queue holds its limit; otherwise Sent.
  TrySendOutcome try_send(Notification notification) const;
  // Completes once the connection has ended. Never fails.
  boost::asio::awaitable<void> closed() const;
  bool is_closed() const { return sender_.is_closed(); }

 private:
  mutable runtime::Sender<Notification> sender_;
  std::shared_ptr<QueueWaker> waker_;
};

// The connection's granted capabilities: absent until the first successful handshake, which is
// not the same as empty. Guarded by a read-write lock held only for one test or one update.
class CapabilityCell {
 public:
  std::optional<CapabilitySet> granted() const {
    std::shared_lock lock(mutex_);
    return set_;
  }
  // Stores `grant` when nothing is stored yet, otherwise keeps only what both hold, so a later
  // handshake can only narrow the set. Returns the stored set.
  CapabilitySet grant_or_narrow(CapabilitySet grant) {
    std::unique_lock lock(mutex_);
    set_ = set_ ? set_->intersected(grant) : grant;
    return *set_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<CapabilitySet> set_;
};

struct ConnectionInfo {
  NotificationSink notifications;
  std::shared_ptr<CapabilityCell> capabilities = std::make_shared<CapabilityCell>();
  std::uint64_t connection_id = 0;
  // The client kind the transport admitted: none on the Unix socket (its file mode is its
  // guard); on the WebSocket the kind of the discovery token or of the client token.
  std::optional<ClientKind> credential;
};

}  // namespace scrivanta::ipc_server::dispatcher
