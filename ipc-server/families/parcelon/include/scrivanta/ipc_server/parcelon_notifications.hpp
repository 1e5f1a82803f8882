#pragma once
// The account notifications: one WebSocket to the cloud's notifications route while the account
// is signed in, its connection state and every event frame relayed to local clients through the
// notifications topic, and the follower that restarts or stops it as the sign-in state changes.
//
//   auto hub = new_notifications_hub();
//   auto wiring = spawn_notifications_service(client, hub, auth_events, executor);
//   register_cloud_topics(router, {.notifications = wiring.service});
//
// One socket task at a time: start() cancels and awaits the running one before it spawns the
// next, under the task lock; the task holds the service only weakly between attempts. Statuses
// are published under the status lock and only when they change, so a row of equal failures
// shows as one event.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/parcelon_auth.hpp"
#include "scrivanta/ipc_server/topics_cloud.hpp"
#include "scrivanta/replica_client/ws_connect.hpp"
#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server::parcelon {

// What follows the sign-in state: started once and on every signed_in, told of every
// signed_out. Both operations handle and log their own failures.
class SignInFollower {
 public:
  virtual ~SignInFollower() = default;
  virtual asio::awaitable<void> start() = 0;
  virtual asio::awaitable<void> on_session_change() = 0;
};

// Starts `follower`, then handles the sign-in events one after another (a running operation is
// never cancelled by a later event; lost events are skipped) until the channel closes.
asio::awaitable<void> follow_sign_in(std::shared_ptr<SignInFollower> follower,
                                     runtime::BroadcastReceiver<AuthEvent> events);

// The settings replica's follower task: `replica` (its start and its stop of the session, filled
// by the replica service) follows the sign-in events, subscribed before the task is spawned.
runtime::AbortHandle spawn_replica_follower(std::shared_ptr<SignInFollower> replica, AuthEventSender& auth_events,
                                            asio::any_io_executor executor);

// The bearer and refresh of the stored session, for the cloud WebSockets.
std::shared_ptr<replica_client::CredentialSource> make_cloud_credentials(std::shared_ptr<ParcelonClient> client);

}  // namespace scrivanta::ipc_server::parcelon

namespace scrivanta::ipc_server::parcelon_notifications {

namespace asio = boost::asio;
using parcelon_client::ParcelonClient;
using subscription::FeedEvent;
using subscription::FeedNotification;
using subscription::FeedState;
using subscription::FeedStatus;

inline constexpr std::string_view kTarget = "scrivanta_ipc_server::parcelon_notifications";
inline constexpr std::string_view kRoute = "/api/v2/notifications/ws";
inline constexpr std::string_view kCapability = "notifications.ws";
inline constexpr std::size_t kHubSlots = 64;
inline constexpr std::chrono::milliseconds kFirstBackoff{500};
inline constexpr std::chrono::seconds kMaxBackoff{60};
inline constexpr std::chrono::seconds kStableConnection{60};
inline constexpr std::chrono::seconds kUnavailableWait{1800};
inline constexpr std::chrono::seconds kPingPeriod{20};
inline constexpr std::chrono::seconds kSilenceLimit{65};

using NotificationsHub = runtime::BroadcastSender<FeedEvent>;
NotificationsHub new_notifications_hub();

bool same_status(const FeedStatus& a, const FeedStatus& b);
// A JSON object whose member "type" is a string.
bool is_event_frame(std::string_view text);

class NotificationsService final : public subscription::FeedSource,
                                   public std::enable_shared_from_this<NotificationsService> {
 public:
  struct Options {
    std::filesystem::path ca_file{};          // trust anchors for a wss:// stand-in (tests)
    runtime::Clock* clock = nullptr;          // null: the cloud client's clock
    runtime::Clock* connect_clock = nullptr;  // the connect's bound; null: as `clock`
  };
  static std::shared_ptr<NotificationsService> create(std::shared_ptr<ParcelonClient> client,
                                                      std::shared_ptr<replica_client::CredentialSource> credentials,
                                                      std::string ws_url, NotificationsHub hub,
                                                      asio::any_io_executor executor, Options options);
  ~NotificationsService() override;

  runtime::BroadcastReceiver<FeedEvent> subscribe() override { return hub_.subscribe(); }
  asio::awaitable<FeedStatus> status() override;

  const std::string& ws_url() const { return ws_url_; }
  ParcelonClient& client() const { return *client_; }
  const std::shared_ptr<ParcelonClient>& shared_client() const { return client_; }
  runtime::Clock& clock() const { return options_.clock ? *options_.clock : client_->clock(); }
  runtime::Clock& connect_clock() const { return options_.connect_clock ? *options_.connect_clock : clock(); }
  replica_client::CredentialSource& credentials() const { return *credentials_; }
  NotificationsHub& hub() { return hub_; }
  const Options& options() const { return options_; }

 private:
  NotificationsService(std::shared_ptr<ParcelonClient> client,
                       std::shared_ptr<replica_client::CredentialSource> credentials, std::string ws_url,
                       NotificationsHub hub, asio::any_io_executor executor, Options options);

  friend asio::awaitable<void> start(std::shared_ptr<NotificationsService> service);
  friend asio::awaitable<void> on_session_change(std::shared_ptr<NotificationsService> service);
  friend asio::awaitable<void> publish_state(NotificationsService& service, FeedStatus status);

  std::shared_ptr<ParcelonClient> client_;
  std::shared_ptr<replica_client::CredentialSource> credentials_;
  std::string ws_url_;
  NotificationsHub hub_;
  asio::any_io_executor executor_;
  Options options_;
  runtime::AsyncMutex status_lock_;
  FeedStatus status_;
  runtime::AsyncMutex task_lock_;
  std::optional<runtime::Task<void>> task_;
};

// Replaces the running socket task (cancelled and awaited first) with a new one.
asio::awaitable<void> start(std::shared_ptr<NotificationsService> service);
// Stops the socket task, then publishes signed_out.
asio::awaitable<void> on_session_change(std::shared_ptr<NotificationsService> service);
// Cancels the task and waits until it has ended, whatever its outcome.
asio::awaitable<void> stop_task(std::optional<runtime::Task<void>> task);
// Stores and sends the status when it differs from the stored one.
asio::awaitable<void> publish_state(NotificationsService& service, FeedStatus status);
asio::awaitable<void> socket_task(std::weak_ptr<NotificationsService> service);

struct NotificationsWiring {
  std::shared_ptr<NotificationsService> service;
  runtime::AbortHandle follower;
};

// The service on the worker base's notifications route, and its follower of the sign-in events.
NotificationsWiring spawn_notifications_service(std::shared_ptr<ParcelonClient> client, NotificationsHub hub,
                                                parcelon::AuthEventSender& auth_events, asio::any_io_executor executor,
                                                NotificationsService::Options options = {});

// parcelon.notifications.subscribe and .unsubscribe over `source`; null (the manifest run, which
// starts no cloud client) registers them over a source that stays signed_out.
void register_parcelon_notifications(dispatcher::MethodRouter& router, std::shared_ptr<subscription::FeedSource> source,
                                     subscription::RegistryHandle registry);

}  // namespace scrivanta::ipc_server::parcelon_notifications
