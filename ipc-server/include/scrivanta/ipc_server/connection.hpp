#pragma once
// The per-connection record every request of a connection is dispatched with.
//
//   ConnectionInfo info = ...;            // cheap to copy: every copy shares queue and set
//   info.notifications.try_send(n);       // Sent, Full (dropped, logged) or Closed
//   co_await info.notifications.closed(); // once the connection has ended
//   info.capabilities->granted();         // none until system.handshake

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/access.hpp"
#include "scrivanta/ipc_server/log_window.hpp"
#include "scrivanta/ipc_server/notification.hpp"
#include "scrivanta/platform/http/client.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/runtime/clock.hpp"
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

// The warnings of one connection's dropped notifications: one window, and the method of the
// last drop held back, for the line that reports it.
struct DropLog {
  explicit DropLog(const runtime::Clock& clock) : window(clock) {}
  transport::LogWindow window;
  std::mutex mutex;
  std::string last_held_back;
};

// The sending side of a connection's outbound notification queue; copied freely (every relay
// keeps one, and all copies share one warning window). Never waits.
class NotificationSink {
 public:
  NotificationSink() = default;
  explicit NotificationSink(runtime::Sender<Notification> sender, const runtime::Clock& clock = runtime::steady_clock())
      : sender_(std::move(sender)), drops_(std::make_shared<DropLog>(clock)) {}
  NotificationSink(runtime::Sender<Notification> sender, std::shared_ptr<QueueWaker> waker,
                   const runtime::Clock& clock = runtime::steady_clock())
      : sender_(std::move(sender)), waker_(std::move(waker)), drops_(std::make_shared<DropLog>(clock)) {}

  // Closed once the connection has ended; Full (the notification dropped) while the queue holds
  // its limit of notifications, or when the notification's frame would take the bytes it holds
  // past its byte limit (an empty queue takes any one frame); otherwise Sent. Params of the
  // notification's own are encoded here, so that the queue holds text whose size it knows. A
  // client that stops reading makes every notification drop, so the warning "notification
  // dropped (slow client)" is written at most once per 5 s for one connection, with the count of
  // drops since the last line in `suppressed`.
  TrySendOutcome try_send(Notification notification) const;
  // Whether a frame of `bytes` would find room now (a hint for a sender that would otherwise
  // build a notification only to see it dropped).
  bool has_room_for(std::size_t bytes) const { return sender_.has_room_for(bytes); }
  // Writes a warning line now when drops happened since the last line, so that every drop is
  // reported. The connection calls it once it ends.
  void report_held_back_drops() const;
  // Completes once the connection has ended. Never fails.
  boost::asio::awaitable<void> closed() const;
  bool is_closed() const { return sender_.is_closed(); }

 private:
  mutable runtime::Sender<Notification> sender_;
  std::shared_ptr<QueueWaker> waker_;
  std::shared_ptr<DropLog> drops_;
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
  // How many subscriptions the connection holds, across every family; shared by its copies.
  std::shared_ptr<std::atomic<std::size_t>> subscriptions = std::make_shared<std::atomic<std::size_t>>(0);
  // On a connection admitted with a client token: how many subscriptions all of that token's
  // connections hold together, and the network transfers they may have in flight together (see
  // ClientTokenShares). Null on every other connection.
  std::shared_ptr<std::atomic<std::size_t>> token_subscriptions;
  std::shared_ptr<const platform::http::TransferShare> token_transfers;
  // The window of the log lines the connection's calls cause (a failed call's warning), shared
  // by every connection of its client token (see ClientLineWindows). Null: every line is written.
  std::shared_ptr<const platform::LogLineWindow> client_lines;
};

// A client can call as often as it likes, and every failed call is logged: the lines one client
// causes are rate-limited together, per client token (all of its connections, however many come
// and go, for as long as the service runs) or per connection where there is none (the Unix
// socket, the discovery token). A client token's calls write every line within its window, one
// per kind of line (transport::LinesByKind): the first line of each kind in 5 s is written, the
// repeats are counted in the next one of that kind, and the lines that record a change to what
// the user stored are held the same way among themselves, so that no other line hides the first
// change of a kind in a window. A failed call's kind names its method. A connection's own window holds only its
// failures, and admits a burst of them, so that the occasional failures are all written; the lines held back are
// counted in the next one written.
class ClientLineWindows {
 public:
  static constexpr std::uint64_t kLinesPerWindow = 20;

  explicit ClientLineWindows(const runtime::Clock& clock = runtime::steady_clock()) : clock_(clock) {}
  std::shared_ptr<const platform::LogLineWindow> of_token(const std::string& token_id);
  std::shared_ptr<const platform::LogLineWindow> of_connection() const;

 private:
  const runtime::Clock& clock_;
  std::mutex mutex_;
  // One per token a connection was admitted with: at most the tokens the owner issued.
  std::map<std::string, std::shared_ptr<const transport::LinesByKind>> tokens_;
};

// The network transfers the calls of one client token's connections may have in flight
// together; a transfer past them waits for one to end, inside its call's own time limit. Each
// may wait up to half a minute on a server that does not answer, so a few are enough for any
// client and leave the service's network threads to the owner.
inline constexpr std::size_t kMaxTransfersPerClientToken = 4;

// What the connections of one client token hold together.
struct ClientTokenShare {
  std::atomic<std::size_t> subscriptions{0};
  platform::http::TransferShare transfers{kMaxTransfersPerClientToken};
};

// One share per client token, held by the token's connections while it has any, so that a
// token's connections together hold no more than the token may.
class ClientTokenShares {
 public:
  std::shared_ptr<ClientTokenShare> share_of(const std::string& token_id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<ClientTokenShare>> shares_;
};

}  // namespace scrivanta::ipc_server::dispatcher
