#pragma once
// The settings replica inside the service: one engine for the life of the process behind its
// lock, the three notifiers (wake the transport, the status publisher, the persist writer), the
// event channel and a small state (switched on, signed in, carrier, availability, last transport
// error, the running session). `start` runs when the account signs in (and once at start-up),
// `on_session_change` when it signs out; a session is one task that reads the account's device
// list, subscribes their scopes and runs the transport until it returns.
//
//   auto events = ReplicaEvents::create();
//   auto service = ReplicaService::create(parts, events);
//   co_await start(service);                // gate, stored session, a new session when both allow
//   co_await on_session_change(service);    // sign-out: stop, write once, wipe

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/api/cloud_records.hpp"
#include "scrivanta/api/sync_results.hpp"
#include "scrivanta/ipc_server/parcelon_replica/watched.hpp"
#include "scrivanta/parcelon_client/client.hpp"
#include "scrivanta/platform/http/client.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/replica_client/persist.hpp"
#include "scrivanta/replica_client/ws_connect.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server::parcelon_replica {

namespace asio = boost::asio;
namespace json = protocol::json;
using replica_client::persist::PersistNotifier;
using replica_client::persist::SharedEngine;

inline constexpr std::string_view kTarget = "scrivanta_ipc_server::parcelon_replica";
inline constexpr std::size_t kReplicaEventSlots = 32;
inline constexpr std::chrono::seconds kStopWait{5};

// ---- What the transport publishes and is given ----

enum class ProbeKind : std::uint8_t { Unknown, Live, RouteDark, SignedOut, Failed };
struct ProbeOutcome {
  ProbeKind kind = ProbeKind::Unknown;
  std::string reason;  // Failed only
  friend bool operator==(const ProbeOutcome&, const ProbeOutcome&) = default;
};

struct TransportStatus {
  std::optional<std::string> last_error;
  ProbeOutcome probe;
  std::uint32_t failures = 0;
  api::ReplicaTransport mode = api::ReplicaTransport::none;
  friend bool operator==(const TransportStatus&, const TransportStatus&) = default;
};

struct TransportConfig {
  std::string base_url;                                // the API base without trailing "/"
  std::shared_ptr<const platform::http::Client> http;  // may be null when none could be built
  std::chrono::milliseconds connect_limit{10'000};
  std::chrono::milliseconds request_limit{30'000};
  std::shared_ptr<replica_client::CredentialSource> credentials;
};

using ChangeCallback = std::function<void()>;

// Everything one run of the transport gets.
struct TransportRun {
  std::shared_ptr<const TransportConfig> config;
  std::shared_ptr<SharedEngine> engine;
  std::shared_ptr<PersistNotifier> wake;
  WatchedReceiver<bool> stop;
  std::shared_ptr<WatchedSender<TransportStatus>> status;
  ChangeCallback on_change;
};
using TransportRunner = std::function<asio::awaitable<ProbeOutcome>(TransportRun)>;

// The account's device list: (id, display name) pairs, or the error text.
struct ListedDevice {
  std::string id;
  std::string display_name;
};
using DeviceListFetch = std::function<asio::awaitable<std::expected<std::vector<ListedDevice>, std::string>>()>;

// ---- The service ----

struct ReplicaServiceState {
  std::optional<std::string> last_error;
  bool has_session = false;
  bool enabled = false;
  bool signed_in = false;
  api::ReplicaTransport transport = api::ReplicaTransport::none;
  api::ReplicaAvailability availability = api::ReplicaAvailability::disabled;
};

class ReplicaEvents {
 public:
  static std::shared_ptr<ReplicaEvents> create();
  runtime::BroadcastSender<json::Value>& sender() { return sender_; }

 private:
  ReplicaEvents() : sender_(kReplicaEventSlots) {}
  runtime::BroadcastSender<json::Value> sender_;
};

struct ReplicaParts {
  std::shared_ptr<parcelon_client::ParcelonClient> cloud;  // may be null in tests that never start
  platform::ServiceDirs dirs;
  std::string api_base;
  std::string version = "1.0.1";
  asio::any_io_executor executor;
  // Seams for tests; empty means the real ones.
  TransportRunner transport;                                      // empty: the replica transport
  DeviceListFetch device_list;                                    // empty: GET {api_base}/api/v1/devices
  runtime::Clock* clock = nullptr;                                // the stop deadline; null: steady
  runtime::Clock* persist_clock = nullptr;                        // the persist debounce; null: `clock`
  std::function<std::uint64_t()> wall_ms;                         // the engine's and the status's wall clock
  std::function<std::optional<std::string>(const char*)> getenv;  // the gate's environment
  // Whether an account session is stored: true, false, or the read's error text.
  std::function<asio::awaitable<std::expected<bool, std::string>>()> signed_in;
  std::function<void(const replica_client::engine::DirtyDocuments&)> writer;  // persist's write step
};

struct ReplicaSession;

class ReplicaService : public std::enable_shared_from_this<ReplicaService> {
 public:
  // Loads both files, creates the engine, spawns the status publisher and the persist writer.
  static std::shared_ptr<ReplicaService> create(ReplicaParts parts, std::shared_ptr<ReplicaEvents> events);
  ~ReplicaService();

  const ReplicaParts& parts() const { return parts_; }
  const std::shared_ptr<SharedEngine>& engine() const { return engine_; }
  PersistNotifier& wake() { return *wake_; }
  PersistNotifier& status_notifier() { return *status_notifier_; }
  PersistNotifier& persist_notifier() { return *persist_notifier_; }
  ReplicaEvents& events() { return *events_; }
  runtime::AsyncMutex& state_lock() { return state_lock_; }
  ReplicaServiceState& state() { return state_; }  // under state_lock()
  runtime::Clock& clock() const { return *clock_; }
  std::uint64_t wall_ms() const { return parts_.wall_ms(); }
  // The signals that follow a change the engine's readers may see.
  void signal_changed() {
    status_notifier_->notify();
    persist_notifier_->notify();
  }
  std::shared_ptr<ReplicaSession>& session() { return session_; }  // under state_lock()

 private:
  ReplicaService(ReplicaParts parts, std::shared_ptr<ReplicaEvents> events, std::shared_ptr<SharedEngine> engine);

  ReplicaParts parts_;
  std::shared_ptr<ReplicaEvents> events_;
  std::shared_ptr<SharedEngine> engine_;
  std::shared_ptr<PersistNotifier> wake_ = std::make_shared<PersistNotifier>();
  std::shared_ptr<PersistNotifier> status_notifier_ = std::make_shared<PersistNotifier>();
  std::shared_ptr<PersistNotifier> persist_notifier_ = std::make_shared<PersistNotifier>();
  runtime::AsyncMutex state_lock_;
  ReplicaServiceState state_;
  std::shared_ptr<ReplicaSession> session_;
  runtime::Clock* clock_;
  std::vector<runtime::AbortHandle> tasks_;
};
using ReplicaServiceHandle = std::shared_ptr<ReplicaService>;

// The gate: SCRIVANTA_REPLICA_SYNC exactly "true" or "1", else settings.json's replica_sync
// (false when it cannot be loaded).
bool replica_enabled(const platform::ServiceDirs& dirs,
                     const std::function<std::optional<std::string>(const char*)>& getenv = {});

// The clock node: the install id's first two bytes, little-endian; the process id's low 16 bits
// when the id cannot be read or created.
std::uint16_t hlc_node(const platform::ServiceDirs& dirs);

asio::awaitable<void> start(ReplicaServiceHandle service);
asio::awaitable<void> stop(ReplicaServiceHandle service, bool wipe);
asio::awaitable<void> on_session_change(ReplicaServiceHandle service);

// The status follower of one session: the transport's published status into the service state.
asio::awaitable<void> follow_transport_status(ReplicaServiceHandle service, WatchedReceiver<TransportStatus> status);

// Availability after a transport probe outcome (Unknown leaves it as it was).
api::ReplicaAvailability availability_after(ProbeKind probe, api::ReplicaAvailability current);

// ---- Session and device list ----

// "user", or "device:" followed by 1 to 64 ASCII letters, digits, "-", "." or "_".
bool is_valid_scope(std::string_view scope);

// The device list answer: an array of device summaries, or an object whose "devices" holds one.
std::expected<std::vector<ListedDevice>, std::string> devices_from_body(std::string_view body);

// Subscribes the listed devices whose scope is valid and refreshes their names; bumps the
// engine's version once. Under the engine lock.
asio::awaitable<void> adopt_device_list(SharedEngine& engine, std::vector<ListedDevice> devices);

// GET {api_base}/api/v1/devices with the stored bearer, one refresh on 401.
asio::awaitable<std::expected<std::vector<ListedDevice>, std::string>> fetch_device_list(
    std::shared_ptr<parcelon_client::ParcelonClient> cloud);

asio::awaitable<void> session_task(ReplicaServiceHandle service, WatchedReceiver<bool> stop,
                                   std::shared_ptr<WatchedSender<TransportStatus>> status,
                                   std::shared_ptr<const TransportConfig> config);

// ---- Status ----

struct StatusSnapshot {
  std::uint64_t version = 0;
  api::ReplicaStatus status;
};
api::ReplicaStatus build_status(const ReplicaServiceState& state,
                                const replica_client::engine::ReplicaSnapshot& snapshot, std::uint64_t now_ms);
asio::awaitable<StatusSnapshot> status_snapshot(ReplicaServiceHandle service);
json::Value status_fingerprint(const json::Value& status);
// The publisher's memory between cycles.
struct PublishedMark {
  std::uint64_t version = 0;
  json::Value fingerprint;
};
// One publisher cycle: sends the status unless it matches `last`; answers the new mark.
asio::awaitable<PublishedMark> publish_once(ReplicaServiceHandle service, std::optional<PublishedMark> last);
asio::awaitable<void> publish_status(std::weak_ptr<ReplicaService> service, std::shared_ptr<PersistNotifier> notifier);

// Registers' value_json and conflicts' local_json / remote_json left out (connections without
// the Account capability see where things stand, not the values).
json::Value without_values(json::Value status);

}  // namespace scrivanta::ipc_server::parcelon_replica
