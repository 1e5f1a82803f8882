/*
 * Runs the life of the replica service: create loads the engine and spawns the status publisher
 * and the persist writer, start opens a transport session, and stop ends it and saves the engine.
 * start runs stop first, and a session change runs stop with a wipe. The session pointer and the
 * state fields are changed under the state lock, which is not held while waiting for tasks or
 * saving. Transport status flows from the session task through a watched channel to
 * follow_transport_status, which folds it into the state and signals a change.
 */
#include "scrivanta/ipc_server/parcelon_replica/replica_service.hpp"

#include <unistd.h>

#include <cstdlib>

#include "scrivanta/ipc_server/parcelon_notifications.hpp"
#include "scrivanta/parcelon_client/token_store.hpp"
#include "scrivanta/platform/clock.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/stores/install_id.hpp"
#include "scrivanta/platform/stores/settings.hpp"
#include "scrivanta/replica_client/outbox.hpp"
#include "scrivanta/replica_client/store.hpp"

namespace scrivanta::ipc_server::parcelon_replica {

// The running session: its stop signal and its two tasks.
struct ReplicaSession {
  WatchedSender<bool> stop;
  runtime::Task<void> task;
  runtime::Task<void> follower;
};

namespace {

using api::ReplicaAvailability;
using platform::log_event;
using platform::LogLevel;

std::optional<std::string> process_getenv(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Whether an account session is stored, through the cloud client's token store.
asio::awaitable<std::expected<bool, std::string>> stored_session(
    std::shared_ptr<parcelon_client::ParcelonClient> cloud) {
  // Without a client the answer is a plain false, not an error. A token store that can't be read
  // gives an error, which start handles differently from "signed out".
  if (!cloud) co_return false;
  auto bearer = co_await parcelon_client::token_store::load_bearer(cloud->token_store(), cloud->clock());
  if (!bearer) co_return std::unexpected(bearer.error().display());
  co_return bearer->has_value();
}

// parts.wall_ms must be set before this runs, because the engine's clock is built on it; create
// fills in the default first.
std::shared_ptr<SharedEngine> load_engine(const ReplicaParts& parts) {
  const std::uint16_t node = hlc_node(parts.dirs);
  auto state = replica_client::store::load_state(parts.dirs.config);
  auto outbox = replica_client::outbox::load_outbox(parts.dirs.config);
  replica_client::hlc::Clock clock(node, parts.wall_ms);
  auto shared = std::make_shared<SharedEngine>(
      replica_client::engine::Engine(std::move(state), std::move(outbox), std::move(clock), parts.version));
  // A writer supplied in the parts replaces the one SharedEngine was built with; otherwise that
  // one stays.
  if (parts.writer) shared->writer = parts.writer;
  return shared;
}

// The shared pointers are parameters so that they live in the coroutine frame while the writer
// runs, since the call below gets references into them. The clock is a raw pointer and must
// outlive the task.
asio::awaitable<void> run_writer(std::shared_ptr<SharedEngine> shared, std::shared_ptr<PersistNotifier> notifier,
                                 runtime::Clock* clock) {
  co_await replica_client::persist::run_persist_writer(*shared, *notifier, *clock);
}

// Trailing slashes are cut from the base, so "host/api//" becomes "host/api". The HTTP client is
// set only if it could be created, and the credentials only with a cloud client, so a user of the
// config must allow for either being unset.
std::shared_ptr<const TransportConfig> transport_config(const ReplicaService& service) {
  auto config = std::make_shared<TransportConfig>();
  std::string base = service.parts().api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  config->base_url = std::move(base);
  auto http = platform::http::Client::create();
  if (http) config->http = std::make_shared<const platform::http::Client>(std::move(*http));
  if (service.parts().cloud) config->credentials = parcelon::make_cloud_credentials(service.parts().cloud);
  return config;
}

}  // namespace

std::shared_ptr<ReplicaEvents> ReplicaEvents::create() { return std::shared_ptr<ReplicaEvents>(new ReplicaEvents()); }

// clock_ reads the member parts_, not the parameter, which has been moved from by then. parts_
// must therefore stay declared before clock_.
ReplicaService::ReplicaService(ReplicaParts parts, std::shared_ptr<ReplicaEvents> events,
                               std::shared_ptr<SharedEngine> engine)
    : parts_(std::move(parts)),
      events_(std::move(events)),
      engine_(std::move(engine)),
      clock_(parts_.clock ? parts_.clock : &runtime::steady_clock()) {}

// The tasks were detached, so these abort handles are the only hold left on them. The writer in
// particular shares no pointer to the service that would tell it the service is gone.
ReplicaService::~ReplicaService() {
  for (const auto& task : tasks_) task.abort();
}

std::shared_ptr<ReplicaService> ReplicaService::create(ReplicaParts parts, std::shared_ptr<ReplicaEvents> events) {
  if (!parts.wall_ms) parts.wall_ms = [] { return platform::time::now_unix_ms(); };
  if (!parts.getenv) parts.getenv = process_getenv;
  // The cloud handle is copied into the default hooks because parts itself is moved into the
  // service further down.
  if (!parts.signed_in) parts.signed_in = [cloud = parts.cloud] { return stored_session(cloud); };
  if (!parts.device_list) parts.device_list = [cloud = parts.cloud] { return fetch_device_list(cloud); };
  auto engine = load_engine(parts);
  std::shared_ptr<ReplicaService> service(new ReplicaService(std::move(parts), std::move(events), std::move(engine)));
  // The publisher gets a weak pointer: a strong one held by its endless loop would keep the
  // service alive, and the destructor that aborts the loop would not run.
  auto publisher = runtime::spawn(service->parts_.executor,
                                  publish_status(std::weak_ptr<ReplicaService>(service), service->status_notifier_));
  // The abort handle must be taken first, because detach gives up the task object.
  service->tasks_.push_back(publisher.abort_handle());
  std::move(publisher).detach();
  // The writer holds the engine and its notifier, not the service.
  auto writer =
      runtime::spawn(service->parts_.executor,
                     run_writer(service->engine_, service->persist_notifier_,
                                service->parts_.persist_clock ? service->parts_.persist_clock : service->clock_));
  service->tasks_.push_back(writer.abort_handle());
  std::move(writer).detach();
  return service;
}

bool replica_enabled(const platform::ServiceDirs& dirs,
                     const std::function<std::optional<std::string>(const char*)>& getenv) {
  // The variable can switch the feature on but not off: "true" or "1" wins, while "0", "TRUE" or
  // anything else falls through to the settings. Settings that can't be loaded count as off.
  const auto value = getenv ? getenv("SCRIVANTA_REPLICA_SYNC") : process_getenv("SCRIVANTA_REPLICA_SYNC");
  if (value && (*value == "true" || *value == "1")) return true;
  auto settings = platform::settings::load_or_create(dirs);
  if (!settings) return false;
  return settings->replica_sync;
}

std::uint16_t hlc_node(const platform::ServiceDirs& dirs) {
  auto id = platform::install_id::load_or_create(dirs);
  // Without an install id the low 16 bits of the process id serve instead, so 70000 gives 4464,
  // and the node may differ from one run to the next.
  if (!id) return static_cast<std::uint16_t>(static_cast<std::uint32_t>(::getpid()) & 0xFFFFu);
  // Low byte first: bytes 0x34 and 0x12 give 0x1234.
  return static_cast<std::uint16_t>(id->bytes[0] | (id->bytes[1] << 8));
}

api::ReplicaAvailability availability_after(ProbeKind probe, api::ReplicaAvailability current) {
  switch (probe) {
    case ProbeKind::Live: return ReplicaAvailability::active;
    case ProbeKind::RouteDark: return ReplicaAvailability::dark;
    case ProbeKind::Failed: return ReplicaAvailability::unavailable;
    case ProbeKind::SignedOut: return ReplicaAvailability::signed_out;
    // A status that carries no probe result keeps the current availability, so a mere change of
    // transport mode leaves active as active.
    case ProbeKind::Unknown: break;
  }
  return current;
}

asio::awaitable<void> stop(ReplicaServiceHandle service, bool wipe) {
  std::shared_ptr<ReplicaSession> session;
  {
    auto guard = co_await service->state_lock().lock();
    // Taking the pointer out under the lock means that only one caller ends a given session; a
    // second stop finds null and goes on to the save. The wait comes after the lock is released,
    // as the follower needs that lock for its updates.
    session = std::exchange(service->session(), nullptr);
    service->state().has_session = false;
  }
  if (session) {
    if (session->stop.receiver_count() > 0) session->stop.send(true);
    auto ended = co_await runtime::timeout(service->clock(), kStopWait, session->task.join());
    if (!ended) {
      log_event(LogLevel::Warn, kTarget, "parcelon.replica: session did not stop in time — aborting", {});
      session->task.abort();
      // A second join answers at once once the aborted task has ended.
      (void)co_await session->task.join();
    }
    // Ended by abort because the stop signal goes to the session task alone.
    session->follower.abort();
    session.reset();
  }
  // Saves after the session task has ended, so that changes it made on its way out are included.
  // This also runs when there was no session.
  co_await replica_client::persist::persist_now(*service->engine());
  {
    auto guard = co_await service->state_lock().lock();
    auto& state = service->state();
    state.transport = api::ReplicaTransport::none;
    if (!wipe) co_return;
    // Set before the wipe is tried, so the state reads as signed out even if the wipe fails.
    state.signed_in = false;
    state.availability = state.enabled ? ReplicaAvailability::signed_out : ReplicaAvailability::disabled;
  }
  auto wiped = co_await replica_client::persist::wipe(*service->engine());
  if (!wiped) {
    log_event(LogLevel::Warn, kTarget, "parcelon.replica: could not wipe replica on sign-out",
              {{"error", wiped.error().text()}});
    co_return;
  }
  service->signal_changed();
}

// Stops and wipes but does not open a new session; that takes a call to start.
asio::awaitable<void> on_session_change(ReplicaServiceHandle service) { co_await stop(std::move(service), true); }

asio::awaitable<void> start(ReplicaServiceHandle service) {
  // Ends and saves an earlier session without wiping it, so start also serves as a restart.
  co_await stop(service, false);
  const bool enabled = replica_enabled(service->parts().dirs, service->parts().getenv);
  // Stays true when the credential can't be read, so a read error does not keep the session from
  // starting.
  bool signed_in = true;
  auto stored = co_await service->parts().signed_in();
  if (stored) {
    signed_in = *stored;
  } else {
    log_event(LogLevel::Warn, kTarget, "parcelon.replica: the stored credential couldn't be read — starting anyway",
              {{"error", stored.error()}});
  }
  {
    // Written before the session is spawned, so that this reset can't overwrite the session's
    // first probe result.
    auto guard = co_await service->state_lock().lock();
    auto& state = service->state();
    state.enabled = enabled;
    state.signed_in = signed_in;
    state.last_error.reset();
    state.transport = api::ReplicaTransport::none;
    state.availability = !enabled     ? ReplicaAvailability::disabled
                         : !signed_in ? ReplicaAvailability::signed_out
                                      : ReplicaAvailability::probing;
  }
  if (enabled && signed_in) {
    // The two channels run in opposite directions: stop goes from the service to the session task,
    // and status comes back from that task to the follower.
    auto [stop_tx, stop_rx] = make_watched<bool>(false);
    auto [status_tx, status_rx] = make_watched<TransportStatus>(TransportStatus{});
    auto status = std::make_shared<WatchedSender<TransportStatus>>(std::move(status_tx));
    auto config = transport_config(*service);
    auto session = std::make_shared<ReplicaSession>();
    session->stop = std::move(stop_tx);
    session->task =
        runtime::spawn(service->parts().executor, session_task(service, std::move(stop_rx), status, config));
    session->follower =
        runtime::spawn(service->parts().executor, follow_transport_status(service, std::move(status_rx)));
    std::shared_ptr<ReplicaSession> dropped;
    {
      auto guard = co_await service->state_lock().lock();
      // Between the stop above and this line another start may have stored its session, so the old
      // pointer is swapped out under the lock and dealt with after it.
      dropped = std::exchange(service->session(), session);
      service->state().has_session = true;
    }
    if (dropped) {
      std::move(dropped->task).detach();
      std::move(dropped->follower).detach();
    }
    log_event(LogLevel::Info, kTarget, "parcelon.replica: session starting", {});
  } else {
    log_event(LogLevel::Debug, kTarget, "parcelon.replica: inert",
              {platform::log_bool("enabled", enabled), platform::log_bool("signed_in", signed_in)});
  }
  service->signal_changed();
}

asio::awaitable<void> follow_transport_status(ReplicaServiceHandle service, WatchedReceiver<TransportStatus> status) {
  for (;;) {
    const bool changed = co_await status.changed();
    if (!changed) co_return;
    // Copied, so that nothing borrowed from the channel is held across the wait for the lock.
    TransportStatus now = status.borrow();
    {
      auto guard = co_await service->state_lock().lock();
      auto& state = service->state();
      state.transport = now.mode;
      // The order matters: the transport's error is taken over even when empty, which clears an
      // old one, and a failed probe's reason then replaces it.
      state.last_error = now.last_error;
      state.availability = availability_after(now.probe.kind, state.availability);
      if (now.probe.kind == ProbeKind::Failed) state.last_error = now.probe.reason;
    }
    service->signal_changed();
  }
}

}  // namespace scrivanta::ipc_server::parcelon_replica
