#pragma once
// The replica transport: carries the engine's frames between this service and the cloud's
// replica route. A run probes the route once, then keeps a WebSocket session open (reconnecting
// with growing pauses), falls back to HTTP polling of /replica/poll for 300 s after three failed
// or short sessions in a row, and publishes what it is doing as a TransportStatus.
//
//   auto [stop_tx, stop_rx] = make_watch(false);
//   auto [status_tx, status_rx] = make_watch(TransportStatus{});
//   persist::PersistNotifier wake;                       // signalled after each local write
//   ProbeOutcome end = co_await run(config, shared, wake, stop_rx, status_tx, on_change);
//   stop_tx.send(true);                                  // from elsewhere: ends the run
//
// Every pause and timer runs on config.clock and every wall-clock reading comes from
// config.wall_ms, so tests drive the back-off series, the fallback and the stale window by hand.
// The engine lock is taken only around single engine calls, never across a network wait; the
// change callback is always called with it released.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/platform/http/client.hpp"
#include "scrivanta/replica_client/codec.hpp"
#include "scrivanta/replica_client/engine.hpp"
#include "scrivanta/replica_client/persist.hpp"
#include "scrivanta/replica_client/ws_connect.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/watch.hpp"

namespace scrivanta::replica_client::transport {

// ---- Watched values (the stop signal, the status channel) ----

using runtime::make_watch;
using runtime::WatchReceiver;
using runtime::WatchSender;

// ---- What the transport publishes ----

// What the transport knows of the route.
struct ProbeOutcome {
  enum class Kind : std::uint8_t {
    Unknown,    // no probe has answered yet
    Live,       // the probe was answered 426
    RouteDark,  // the route answered 404
    SignedOut,  // no account session, or the bearer was refused for good
    Failed,     // the last probe failed for a reason worth retrying (reason)
  };
  Kind kind = Kind::Unknown;
  std::string reason = {};

  static ProbeOutcome failed(std::string reason) { return {Kind::Failed, std::move(reason)}; }
  friend bool operator==(const ProbeOutcome&, const ProbeOutcome&) = default;
};

enum class TransportMode : std::uint8_t { none, websocket, poll };
// "none", "websocket", "poll".
std::string_view mode_name(TransportMode mode);

struct TransportStatus {
  std::optional<std::string> last_error;  // cleared only by a successful poll exchange
  ProbeOutcome probe;
  std::uint32_t failures = 0;  // consecutive failed or short WebSocket sessions
  TransportMode mode = TransportMode::none;
  friend bool operator==(const TransportStatus&, const TransportStatus&) = default;
};

// The error of a poll exchange or of a WebSocket session.
struct ReplicaTransportError {
  enum class Kind : std::uint8_t { NotSignedIn, Credential, Network, Http, RouteDark, Frame, Apply };
  Kind kind = Kind::Network;
  std::uint16_t status = 0;  // Http
  std::string text = {};     // Network: the client's text; Frame, Apply: the inner error's text

  static ReplicaTransportError network(std::string text) { return {Kind::Network, 0, std::move(text)}; }
  static ReplicaTransportError http(std::uint16_t status) { return {Kind::Http, status, {}}; }
  static ReplicaTransportError frame(const codec::WireError& e) { return {Kind::Frame, 0, e.text()}; }
  static ReplicaTransportError apply(const engine::ReplicaError& e) { return {Kind::Apply, 0, e.text()}; }
  // "not signed in", "the stored credential couldn't be read", "network: {}", "HTTP {}",
  // "replica route is dark (404)", "frame: {}", "engine: {}".
  std::string display() const;
  friend bool operator==(const ReplicaTransportError&, const ReplicaTransportError&) = default;
};

// How a WebSocket session ended.
struct SessionEnd {
  enum class Kind : std::uint8_t {
    Stopped,  // the stop signal turned true, or its sending side is gone
    Closed,   // the server closed, the stream ended, a read failed, or the keep-alive failed
    Stale,    // no HEAD within the stale window
    Failed,   // error
  };
  Kind kind = Kind::Closed;
  ReplicaTransportError error = {};
  friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
};

// ---- Inputs ----

inline constexpr std::chrono::milliseconds kInitialBackoff{500};
inline constexpr std::chrono::seconds kMaxBackoff{60};
inline constexpr std::chrono::seconds kFallbackPeriod{300};
inline constexpr std::chrono::seconds kPollPause{25};
inline constexpr std::chrono::seconds kShortSession{60};
inline constexpr std::uint32_t kFallbackAfterFailures = 3;
inline constexpr std::chrono::seconds kKeepAlive{20};
inline constexpr std::chrono::seconds kStaleCheck{5};
inline constexpr std::uint64_t kStaleWindowMs = 60'000;

struct TransportConfig {
  // The probe and poll URLs are this text followed directly by the route path.
  std::string base_url;
  // Probe and poll go through it, with these limits; the bearer only ever leaves over TLS or to
  // this machine (the client's credential route).
  platform::http::Client http;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds answer_timeout{std::chrono::seconds(30)};
  std::shared_ptr<CredentialSource> credentials;
  // The WebSocket's own settings (trust anchors, message limit, connect limit).
  ConnectOptions websocket = {};
  // Pauses and timers; null: the real monotonic clock.
  runtime::Clock* clock = nullptr;
  // Wall-clock milliseconds (receive times, the stale check); empty: now_unix_ms.
  std::function<std::uint64_t()> wall_ms = {};
};

using StopSignal = WatchReceiver<bool>;
using StatusSender = WatchSender<TransportStatus>;
// After the engine's visible state may have changed; called with the engine lock released.
using ChangeCallback = std::function<void()>;

// The whole run; never answers Unknown. RouteDark or SignedOut: the route or the account ended
// it; Live: the stop signal ended it after the route was found live; Failed: the stop signal
// ended it while the probe was still being retried.
boost::asio::awaitable<ProbeOutcome> run(TransportConfig config, persist::SharedEngine& engine,
                                         persist::PersistNotifier& wake, StopSignal stop, StatusSender& status,
                                         ChangeCallback on_change);

// Waits `d` or for a change of the stop signal, whichever comes first; true means stop.
boost::asio::awaitable<bool> sleep_or_stop(runtime::Clock& clock, runtime::Clock::duration d, StopSignal& stop);

// One poll exchange (begin_session, the pending writes, POST /replica/poll, apply the answer,
// end_session); the change callback is called before it returns.
boost::asio::awaitable<std::expected<void, ReplicaTransportError>> poll_exchange(const TransportConfig& config,
                                                                                 persist::SharedEngine& engine,
                                                                                 const ChangeCallback& on_change);

// One WebSocket session, from the connect to its end.
boost::asio::awaitable<SessionEnd> run_session(const TransportConfig& config, persist::SharedEngine& engine,
                                               persist::PersistNotifier& wake, StopSignal& stop,
                                               const ChangeCallback& on_change);

// Sends each Send output as one binary message, in order, each flushed before the next; calls
// the change callback once afterwards when a Changed was among them. A failed send drops the
// rest and calls nothing.
boost::asio::awaitable<std::expected<void, ReplicaTransportError>> send_outgoing(engine::Outputs list,
                                                                                 WebSocket& stream,
                                                                                 const ChangeCallback& on_change);

}  // namespace scrivanta::replica_client::transport
