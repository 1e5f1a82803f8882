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

namespace scrivanta::replica_client::transport {

// ---- Watched values (the stop signal, the status channel) ----

namespace detail {
template <typename T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  mutable std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  runtime::BroadcastSender<std::uint64_t> ticks{1};
};
}  // namespace detail

// The reading side: a whole value at any time, and a wait for the next change.
template <typename T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    if (!state_->sender_gone) ticks_ = state_->ticks.subscribe();
  }
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.state_) {}
  WatchReceiver& operator=(const WatchReceiver& other) {
    if (this != &other) *this = WatchReceiver(other.state_);
    return *this;
  }
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex);
    return state_->version;
  }
  bool sender_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->sender_gone;
  }
  // True once the value changed since this receiver last looked (at once when it already has);
  // false when the sending side is gone. Abort: an aborted wait leaves the change unseen.
  boost::asio::awaitable<bool> changed() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (state_->sender_gone) co_return false;
      }
      auto tick = co_await ticks_.receive();
      if (!tick && tick.error().status == runtime::BroadcastStatus::Closed) {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        co_return false;
      }
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  runtime::BroadcastReceiver<std::uint64_t> ticks_;
  std::uint64_t seen_ = 0;
};

// The writing side; when it is gone, every wait answers false.
template <typename T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  void send(T value) {
    modify([&](T& v) { v = std::move(value); });
  }
  // Changes the value in place under the channel's lock; readers always see a whole value.
  template <typename F>
  void modify(F&& change) {
    std::uint64_t version = 0;
    {
      std::lock_guard lock(state_->mutex);
      change(state_->value);
      version = ++state_->version;
    }
    state_->ticks.send(version);
  }
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
    }
    state_->ticks.close();
    state_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchSender<T> tx(state);
  WatchReceiver<T> rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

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
