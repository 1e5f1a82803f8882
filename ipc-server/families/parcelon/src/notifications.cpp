#include <fmt/format.h>

#include <variant>

#include "scrivanta/ipc_server/parcelon_notifications.hpp"
#include "scrivanta/ipc_server/parcelon_session.hpp"
#include "scrivanta/parcelon_client/requests.hpp"
#include "scrivanta/parcelon_client/wipe.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/runtime/select.hpp"

namespace scrivanta::ipc_server::parcelon {

namespace {

using replica_client::CredentialSource;

class CloudCredentials final : public CredentialSource {
 public:
  explicit CloudCredentials(std::shared_ptr<SessionTokenSource> source) : source_(std::move(source)) {}

  asio::awaitable<Bearer> bearer() override {
    auto read = co_await source_->bearer();
    Bearer answer;
    switch (read.status) {
      case SessionTokenSource::BearerStatus::Stored:
        answer.kind = BearerKind::Token;
        answer.token = std::move(read.token);
        break;
      case SessionTokenSource::BearerStatus::SignedOut: answer.kind = BearerKind::NotStored; break;
      case SessionTokenSource::BearerStatus::Unreadable: answer.kind = BearerKind::Unreadable; break;
    }
    co_return answer;
  }
  asio::awaitable<replica_client::RefreshOutcome> refresh() override {
    const RefreshOutcome outcome = co_await source_->refresh();
    switch (outcome) {
      case RefreshOutcome::rotated: co_return replica_client::RefreshOutcome::Refreshed;
      case RefreshOutcome::ended: co_return replica_client::RefreshOutcome::SignedOut;
      case RefreshOutcome::kept: break;
    }
    co_return replica_client::RefreshOutcome::NoVerdict;
  }

 private:
  std::shared_ptr<SessionTokenSource> source_;
};

}  // namespace

std::shared_ptr<CredentialSource> make_cloud_credentials(std::shared_ptr<ParcelonClient> client) {
  return std::make_shared<CloudCredentials>(make_session_token_source(std::move(client)));
}

asio::awaitable<void> follow_sign_in(std::shared_ptr<SignInFollower> follower,
                                     runtime::BroadcastReceiver<AuthEvent> events) {
  co_await follower->start();
  for (;;) {
    auto event = co_await events.receive();
    if (!event) {
      if (event.error().status == runtime::BroadcastStatus::Lagged) continue;
      co_return;
    }
    if (event->state == AuthEventState::signed_in) {
      co_await follower->start();
    } else if (event->state == AuthEventState::signed_out) {
      co_await follower->on_session_change();
    }
  }
}

runtime::AbortHandle spawn_replica_follower(std::shared_ptr<SignInFollower> replica, AuthEventSender& auth_events,
                                            asio::any_io_executor executor) {
  auto events = auth_events.subscribe();
  auto task = runtime::spawn(std::move(executor), follow_sign_in(std::move(replica), std::move(events)));
  auto handle = task.abort_handle();
  std::move(task).detach();
  return handle;
}

}  // namespace scrivanta::ipc_server::parcelon

namespace scrivanta::ipc_server::parcelon_notifications {

namespace {

using platform::log_event;
using platform::LogLevel;
using namespace std::chrono_literals;
using Duration = runtime::Clock::duration;
using ErrorKind = replica_client::WsConnectError::Kind;
using replica_client::WsFrame;

constexpr std::string_view kUnreadable = "the stored Parcelon credential couldn't be read";

// How one attempt ended.
struct Ended {};  // the session is gone: the task ends
struct Disconnected {
  Duration lasted;
};
struct Failure {
  std::string text;
};
struct Unavailable {
  std::string text;
};
using Outcome = std::variant<Ended, Disconnected, Failure, Unavailable>;

asio::awaitable<Outcome> live_phase(NotificationsService& service, replica_client::WebSocket socket) {
  runtime::Clock& clock = service.clock();
  const auto connected_at = clock.now();
  auto last_seen = connected_at;
  auto next_tick = connected_at;  // the first tick is immediate
  auto frames = socket.frames();
  for (;;) {
    auto woke = co_await runtime::select(frames.receive(), runtime::sleep_until(clock, next_tick));
    if (woke.index() == 1) {
      next_tick += kPingPeriod;
      if (clock.now() - last_seen > kSilenceLimit) {
        log_event(LogLevel::Warn, kTarget, "parcelon notifications: no pong — reconnecting");
        break;
      }
      auto sent = co_await socket.send_text("ping");
      if (!sent) break;
      continue;
    }
    auto frame = std::move(std::get<0>(woke));
    if (!frame) break;
    if (frame->kind == WsFrame::Kind::Closed) break;
    if (frame->kind == WsFrame::Kind::Failed) {
      log_event(LogLevel::Warn, kTarget, "parcelon notifications: WebSocket error", {{"error", frame->data}});
      break;
    }
    if (frame->kind == WsFrame::Kind::Binary) continue;  // no sign of life
    last_seen = clock.now();
    if (frame->kind != WsFrame::Kind::Text || frame->data == "pong") continue;
    if (is_event_frame(frame->data)) {
      service.hub().send(FeedNotification{std::move(frame->data)});
    } else {
      log_event(LogLevel::Debug, kTarget, "parcelon notifications: ignoring non-event frame",
                {{"len", std::to_string(frame->data.size())}});
    }
  }
  Outcome disconnected = Disconnected{clock.now() - connected_at};
  co_return disconnected;
}

// Named values, not braced temporaries, cross the co_await and co_return below: GCC 12 destroys
// a braced temporary inside such an expression twice.
Outcome failure(std::string text) { return Failure{std::move(text)}; }
Outcome unavailable(std::string text) { return Unavailable{std::move(text)}; }

asio::awaitable<void> publish(NotificationsService& service, FeedState state,
                              std::optional<std::string> error = std::nullopt) {
  FeedStatus status;
  status.state = state;
  status.last_error = std::move(error);
  co_await publish_state(service, std::move(status));
}

asio::awaitable<Outcome> attempt(NotificationsService& service, bool force_probe) {
  auto bearer = co_await service.credentials().bearer();
  parcelon_client::wipe(bearer.token);
  if (bearer.kind == replica_client::CredentialSource::BearerKind::NotStored) {
    co_await publish(service, FeedState::signed_out);
    co_return Outcome(Ended());
  }
  if (bearer.kind == replica_client::CredentialSource::BearerKind::Unreadable) {
    co_return failure(std::string(kUnreadable));
  }

  std::optional<parcelon_client::CapabilitySet> capabilities;
  if (!force_probe) capabilities = parcelon_client::capabilities::cached_capabilities(service.client());
  if (!capabilities) {
    auto fetched = co_await parcelon_client::capabilities::fetch_capabilities(service.client());
    if (!fetched) co_return failure("capability probe failed: " + fetched.error().display());
    capabilities = std::move(*fetched);
  }
  if (!capabilities->contains(std::string(kCapability))) {
    co_return unavailable(std::string(kCapability) + " is not advertised");
  }
  co_await publish(service, FeedState::connecting);

  replica_client::ConnectOptions options;
  options.clock = &service.connect_clock();
  options.ca_file = service.options().ca_file;
  auto socket = co_await replica_client::connect_websocket(service.ws_url(), service.credentials(), options);
  if (!socket) {
    const auto& error = socket.error();
    switch (error.kind) {
      case ErrorKind::NotSignedIn: co_await publish(service, FeedState::signed_out); co_return Outcome(Ended());
      case ErrorKind::Credential: co_return failure(std::string(kUnreadable));
      case ErrorKind::RouteMissing: co_return unavailable("notifications route answered 404");
      case ErrorKind::Refused: co_return unavailable("the notifications route refused this sign-in");
      case ErrorKind::Http: co_return failure(fmt::format("HTTP {}", error.status));
      case ErrorKind::Other: break;
    }
    co_return failure(error.text);
  }
  log_event(LogLevel::Info, kTarget, "parcelon notifications: WebSocket connected");
  co_await publish(service, FeedState::live);
  co_return co_await live_phase(service, std::move(*socket));
}

}  // namespace

NotificationsHub new_notifications_hub() { return NotificationsHub(kHubSlots); }

bool same_status(const FeedStatus& a, const FeedStatus& b) {
  return a.state == b.state && a.last_error == b.last_error;
}

bool is_event_frame(std::string_view text) {
  auto parsed = protocol::json::parse(text);
  if (!parsed || !parsed->is_object()) return false;
  return (*parsed)["type"].as_string() != nullptr;
}

std::shared_ptr<NotificationsService> NotificationsService::create(
    std::shared_ptr<ParcelonClient> client, std::shared_ptr<replica_client::CredentialSource> credentials,
    std::string ws_url, NotificationsHub hub, asio::any_io_executor executor, Options options) {
  return std::shared_ptr<NotificationsService>(new NotificationsService(std::move(client), std::move(credentials),
                                                                        std::move(ws_url), std::move(hub),
                                                                        std::move(executor), std::move(options)));
}

NotificationsService::NotificationsService(std::shared_ptr<ParcelonClient> client,
                                           std::shared_ptr<replica_client::CredentialSource> credentials,
                                           std::string ws_url, NotificationsHub hub, asio::any_io_executor executor,
                                           Options options)
    : client_(std::move(client)),
      credentials_(std::move(credentials)),
      ws_url_(std::move(ws_url)),
      hub_(std::move(hub)),
      executor_(std::move(executor)),
      options_(std::move(options)) {}

NotificationsService::~NotificationsService() {
  if (task_) task_->abort();
}

asio::awaitable<FeedStatus> NotificationsService::status() {
  auto guard = co_await status_lock_.lock();
  co_return status_;
}

asio::awaitable<void> publish_state(NotificationsService& service, FeedStatus status) {
  auto guard = co_await service.status_lock_.lock();
  if (same_status(service.status_, status)) co_return;
  service.status_ = status;
  service.hub_.send(std::move(status));
}

asio::awaitable<void> stop_task(std::optional<runtime::Task<void>> task) {
  if (!task) co_return;
  task->abort();
  (void)co_await task->join();
}

asio::awaitable<void> start(std::shared_ptr<NotificationsService> service) {
  auto guard = co_await service->task_lock_.lock();
  std::optional<runtime::Task<void>> running = std::move(service->task_);
  service->task_.reset();
  co_await stop_task(std::move(running));
  service->task_.emplace(runtime::spawn(service->executor_, socket_task(service)));
}

asio::awaitable<void> on_session_change(std::shared_ptr<NotificationsService> service) {
  {
    auto guard = co_await service->task_lock_.lock();
    std::optional<runtime::Task<void>> running = std::move(service->task_);
    service->task_.reset();
    co_await stop_task(std::move(running));
  }
  co_await publish(*service, FeedState::signed_out);
}

asio::awaitable<void> socket_task(std::weak_ptr<NotificationsService> weak) {
  Duration backoff = kFirstBackoff;
  bool force_probe = true;
  for (;;) {
    auto service = weak.lock();
    if (!service) co_return;
    // Kept for the waits, which hold the service only weakly.
    std::shared_ptr<ParcelonClient> client = service->shared_client();
    runtime::Clock* clock = &service->clock();
    Outcome outcome = co_await attempt(*service, force_probe);
    force_probe = false;
    if (std::holds_alternative<Ended>(outcome)) co_return;
    if (auto* gone = std::get_if<Disconnected>(&outcome)) {
      if (gone->lasted >= kStableConnection) backoff = kFirstBackoff;
      co_await publish(*service, FeedState::connecting);
    } else if (auto* failed = std::get_if<Failure>(&outcome)) {
      co_await publish(*service, FeedState::connecting, std::move(failed->text));
    } else {
      co_await publish(*service, FeedState::unavailable, std::move(std::get<Unavailable>(outcome).text));
      force_probe = true;
      service.reset();
      co_await runtime::sleep_for(*clock, kUnavailableWait);
      continue;
    }
    service.reset();
    co_await runtime::sleep_for(*clock, backoff);
    backoff = std::min<Duration>(backoff * 2, kMaxBackoff);
  }
}

namespace {

class NotificationsFollower final : public parcelon::SignInFollower {
 public:
  explicit NotificationsFollower(std::shared_ptr<NotificationsService> service) : service_(std::move(service)) {}
  asio::awaitable<void> start() override { co_await parcelon_notifications::start(service_); }
  asio::awaitable<void> on_session_change() override { co_await parcelon_notifications::on_session_change(service_); }

 private:
  std::shared_ptr<NotificationsService> service_;
};

}  // namespace

NotificationsWiring spawn_notifications_service(std::shared_ptr<ParcelonClient> client, NotificationsHub hub,
                                                parcelon::AuthEventSender& auth_events, asio::any_io_executor executor,
                                                NotificationsService::Options options) {
  std::string url = replica_client::ws_url(client->worker_base(), kRoute);
  auto credentials = parcelon::make_cloud_credentials(client);
  auto service = NotificationsService::create(std::move(client), std::move(credentials), std::move(url), std::move(hub),
                                              executor, std::move(options));
  // Subscribed before the follower starts, so no event of its first start is lost.
  auto events = auth_events.subscribe();
  auto follower = runtime::spawn(
      executor, parcelon::follow_sign_in(std::make_shared<NotificationsFollower>(service), std::move(events)));
  NotificationsWiring wiring{service, follower.abort_handle()};
  std::move(follower).detach();
  return wiring;
}

namespace {

class SignedOutFeed final : public subscription::FeedSource {
 public:
  runtime::BroadcastReceiver<FeedEvent> subscribe() override { return hub_.subscribe(); }
  asio::awaitable<FeedStatus> status() override {
    FeedStatus signed_out;
    co_return signed_out;
  }

 private:
  NotificationsHub hub_ = new_notifications_hub();
};

}  // namespace

void register_parcelon_notifications(dispatcher::MethodRouter& router, std::shared_ptr<subscription::FeedSource> source,
                                     subscription::RegistryHandle registry) {
  subscription::CloudTopics topics;
  topics.notifications = source ? std::move(source) : std::make_shared<SignedOutFeed>();
  if (registry) topics.notifications_registry = std::move(registry);
  subscription::register_cloud_topics(router, std::move(topics));
}

}  // namespace scrivanta::ipc_server::parcelon_notifications
