/*
 * Keeps a replica engine in step with its server, by WebSocket where possible and by repeated HTTP
 * polls where not. The entry point first probes the route, then loops: each pass runs one whole
 * WebSocket session or one poll exchange and then waits. Both ways feed decoded messages to the
 * shared engine and send what it hands out. The engine is touched only under its lock, which is
 * released before network waits and before the change callback. Being signed out or finding the
 * route missing ends the run, while other failures lead to another try.
 */
#include "scrivanta/replica_client/transport.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "scrivanta/platform/clock.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/runtime/select.hpp"

namespace scrivanta::replica_client::transport {

namespace asio = boost::asio;
namespace http = platform::http;
using namespace std::chrono_literals;
using platform::log_event;
using platform::LogLevel;

namespace {

constexpr std::string_view kTarget = "scrivanta_replica_client::transport";
constexpr std::string_view kUnreadable = "the stored credential couldn't be read";
// Only the status of a probe matters; a route that answers with a body gets it cut short.
constexpr std::uint64_t kProbeBodyLimit = 4096;
// How long an orderly close may wait for the server's answer (a dead peer never answers).
constexpr std::chrono::seconds kCloseLimit{5};

// Timers and backoff use this clock. HEAD ages use wall_ms instead, because the engine records
// receive times as wall time.
runtime::Clock& clock_of(const TransportConfig& config) {
  return config.clock ? *config.clock : runtime::steady_clock();
}

std::uint64_t wall_ms(const TransportConfig& config) {
  return config.wall_ms ? config.wall_ms() : platform::time::now_unix_ms();
}

// Once the cap is reached the backoff stays there, so repeated doubling can't overflow.
runtime::Clock::duration doubled(runtime::Clock::duration d) {
  return std::min<runtime::Clock::duration>(d * 2, kMaxBackoff);
}

// The URL is a plain concatenation, so the path has to bring its leading slash. Body and size
// limits are left to the caller.
http::Request replica_request(const TransportConfig& config, http::Method method, std::string_view path,
                              const std::string& token) {
  http::Request request;
  request.method = method;
  request.url = config.base_url + std::string(path);
  request.headers.push_back({"Authorization", "Bearer " + token});
  request.credentials = http::Credentials::Carried;
  request.connect_timeout = config.connect_timeout;
  request.total_timeout = config.answer_timeout;
  return request;
}

// An empty callback is allowed. The calls in these functions are made with the engine lock
// released, so a callback that takes that lock doesn't wait for its own caller.
void call(const ChangeCallback& on_change) {
  if (on_change) on_change();
}

// ---- A. Probe ----

asio::awaitable<ProbeOutcome> probe_once(const TransportConfig& config) {
  auto bearer = co_await config.credentials->bearer();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (bearer.kind == CredentialSource::BearerKind::NotStored) co_return ProbeOutcome{ProbeOutcome::Kind::SignedOut};
    if (bearer.kind == CredentialSource::BearerKind::Unreadable)
      co_return ProbeOutcome::failed(std::string(kUnreadable));
    http::Request request = replica_request(config, http::Method::Get, "/replica/ws", bearer.token);
    request.body_limit = kProbeBodyLimit;
    request.truncate_at_limit = true;
    auto answer = co_await config.http.fetch(std::move(request));
    if (!answer) co_return ProbeOutcome::failed("network: " + answer.error().text);
    const long status = answer->status;
    if (status == 426) co_return ProbeOutcome{ProbeOutcome::Kind::Live};
    if (status == 404) co_return ProbeOutcome{ProbeOutcome::Kind::RouteDark};
    if (status != 401) co_return ProbeOutcome::failed(fmt::format("HTTP {}", status));
    // A second 401 comes after a successful refresh, so no further refresh is tried and the
    // account counts as signed out.
    if (attempt == 1) break;
    const RefreshOutcome refreshed = co_await config.credentials->refresh();
    if (refreshed == RefreshOutcome::SignedOut) co_return ProbeOutcome{ProbeOutcome::Kind::SignedOut};
    // A refresh without a verdict says nothing about the account, so it is a failure, which the
    // caller retries, and not a sign-out, which would end the run.
    if (refreshed == RefreshOutcome::NoVerdict) co_return ProbeOutcome::failed("the refresh reached no verdict");
    // The refresh returns only a verdict, so the token has to be fetched again before the second
    // try.
    bearer = co_await config.credentials->bearer();
  }
  co_return ProbeOutcome{ProbeOutcome::Kind::SignedOut};
}

// ---- D. Poll ----

std::vector<codec::Message> sends_of(engine::Outputs outputs) {
  std::vector<codec::Message> messages;
  for (auto& output : outputs) {
    if (auto* send = std::get_if<engine::Send>(&output)) messages.push_back(std::move(send->message));
  }
  return messages;
}

// Steps 3 to 5: the answer's messages or the exchange's error.
asio::awaitable<std::expected<std::vector<codec::Message>, ReplicaTransportError>> poll_request(
    const TransportConfig& config, std::string body) {
  using Result = std::expected<std::vector<codec::Message>, ReplicaTransportError>;
  auto bearer = co_await config.credentials->bearer();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (bearer.kind == CredentialSource::BearerKind::NotStored) {
      Result failed = std::unexpected(ReplicaTransportError{ReplicaTransportError::Kind::NotSignedIn});
      co_return failed;
    }
    if (bearer.kind == CredentialSource::BearerKind::Unreadable) {
      Result failed = std::unexpected(ReplicaTransportError{ReplicaTransportError::Kind::Credential});
      co_return failed;
    }
    http::Request request = replica_request(config, http::Method::Post, "/replica/poll", bearer.token);
    request.headers.push_back({"Content-Type", "application/octet-stream"});
    // Copied, not moved, because a second try after a 401 sends the same body again.
    request.body = body;
    auto answer = co_await config.http.fetch(std::move(request));
    if (!answer) {
      Result failed = std::unexpected(ReplicaTransportError::network(answer.error().text));
      co_return failed;
    }
    const long status = answer->status;
    if (status == 200) {
      // The batch is taken whole or not at all: if decoding fails, no message of the answer
      // reaches the engine.
      auto messages = codec::decode_batch(answer->body);
      if (!messages) {
        Result failed = std::unexpected(ReplicaTransportError::frame(messages.error()));
        co_return failed;
      }
      Result decoded = std::move(*messages);
      co_return decoded;
    }
    if (status == 404) {
      Result failed = std::unexpected(ReplicaTransportError{ReplicaTransportError::Kind::RouteDark});
      co_return failed;
    }
    if (status != 401) {
      Result failed = std::unexpected(ReplicaTransportError::http(static_cast<std::uint16_t>(status)));
      co_return failed;
    }
    if (attempt == 1) break;
    const RefreshOutcome refreshed = co_await config.credentials->refresh();
    // Leaves the loop for the NotSignedIn result below.
    if (refreshed == RefreshOutcome::SignedOut) break;
    if (refreshed == RefreshOutcome::NoVerdict) {
      // Reported as a plain HTTP 401 and not as NotSignedIn, so the run goes on polling.
      Result failed = std::unexpected(ReplicaTransportError::http(401));
      co_return failed;
    }
    bearer = co_await config.credentials->bearer();
  }
  Result failed = std::unexpected(ReplicaTransportError{ReplicaTransportError::Kind::NotSignedIn});
  co_return failed;
}

// ---- The WebSocket session ----

ReplicaTransportError mapped(const WsConnectError& e) {
  switch (e.kind) {
    case WsConnectError::Kind::NotSignedIn:
    case WsConnectError::Kind::Refused: return {ReplicaTransportError::Kind::NotSignedIn};
    case WsConnectError::Kind::Credential: return {ReplicaTransportError::Kind::Credential};
    case WsConnectError::Kind::RouteMissing: return {ReplicaTransportError::Kind::RouteDark};
    case WsConnectError::Kind::Http: return ReplicaTransportError::http(e.status);
    case WsConnectError::Kind::Other: break;
  }
  return ReplicaTransportError::network(e.text);
}

// With the engine locked: no subscribed scope may have gone more than the window without a
// HEAD, once the session itself is older than the window.
bool is_stale(const engine::Engine& engine, std::uint64_t now, std::uint64_t connected_at_ms) {
  const auto& subscriptions = engine.subscriptions();
  const auto& heads = engine.heads();
  if (!subscriptions.empty()) {
    bool all_heard = true;
    std::uint64_t oldest = 0;
    for (const auto& scope : subscriptions) {
      auto head = heads.find(scope);
      if (head == heads.end()) {
        all_heard = false;
        break;
      }
      const std::uint64_t age = now > head->second.received_at_ms ? now - head->second.received_at_ms : 0;
      oldest = std::max(oldest, age);
    }
    // Otherwise the session's own age decides. The recorded HEADs may date from before this
    // connection, and a new session must get a full window to receive fresh ones. If the window
    // were 90 s, a HEAD 100 s old wouldn't end a session of 20 s, but would end one of 91 s.
    if (all_heard && oldest <= kStaleWindowMs) return false;
  }
  const std::uint64_t lived = now > connected_at_ms ? now - connected_at_ms : 0;
  return lived > kStaleWindowMs;
}

// Wraps queued messages so that send_outgoing can take them. As the list holds nothing but sends,
// it never triggers the callback there.
engine::Outputs as_sends(std::vector<codec::Message> messages) {
  engine::Outputs outputs;
  outputs.reserve(messages.size());
  for (auto& message : messages) outputs.emplace_back(engine::Send{std::move(message)});
  return outputs;
}

SessionEnd ended(SessionEnd::Kind kind) { return SessionEnd{kind, {}}; }
SessionEnd failed_with(ReplicaTransportError error) { return SessionEnd{SessionEnd::Kind::Failed, std::move(error)}; }

// Step 6 for Stopped, Closed and Stale.
asio::awaitable<void> end_orderly(persist::SharedEngine& shared, WebSocket& socket, const ChangeCallback& on_change) {
  auto closing = socket.close();
  (void)co_await runtime::timeout(runtime::steady_clock(), kCloseLimit, std::move(closing));
  {
    auto guard = co_await shared.lock.lock();
    (void)shared.engine.end_session();
  }
  call(on_change);
}

// The account or the route ended the run: nothing is under way any more.
ProbeOutcome ended_by(StatusSender& status, ProbeOutcome::Kind kind) {
  status.modify([kind](TransportStatus& s) {
    s.mode = TransportMode::none;
    s.probe = ProbeOutcome{kind};
  });
  return ProbeOutcome{kind};
}

}  // namespace

std::string_view mode_name(TransportMode mode) {
  switch (mode) {
    case TransportMode::none: return "none";
    case TransportMode::websocket: return "websocket";
    case TransportMode::poll: return "poll";
  }
  return "none";
}

std::string ReplicaTransportError::display() const {
  switch (kind) {
    case Kind::NotSignedIn: return "not signed in";
    case Kind::Credential: return std::string(kUnreadable);
    case Kind::Network: return "network: " + text;
    case Kind::Http: return fmt::format("HTTP {}", status);
    case Kind::RouteDark: return "replica route is dark (404)";
    case Kind::Frame: return "frame: " + text;
    case Kind::Apply: return "engine: " + text;
  }
  return text;
}

// Returns true when the run should end, and false when the time is up. A change of the signal that
// doesn't ask to stop also returns false, so the pause can be shorter than d.
asio::awaitable<bool> sleep_or_stop(runtime::Clock& clock, runtime::Clock::duration d, StopSignal& stop) {
  auto pause = runtime::sleep_for(clock, d);
  auto change = stop.changed();
  auto woke = co_await runtime::select(std::move(pause), std::move(change));
  if (woke.index() == 0) co_return false;
  if (!std::get<1>(woke)) co_return true;  // the sending side is gone
  co_return stop.borrow();
}

// Runs a complete engine session in one request: begin, send the opening messages and pending
// writes, apply the answer, end. The lock is taken twice and is free during the request, so the
// engine can change in between.
asio::awaitable<std::expected<void, ReplicaTransportError>> poll_exchange(const TransportConfig& config,
                                                                          persist::SharedEngine& shared,
                                                                          const ChangeCallback& on_change) {
  std::vector<codec::Message> outgoing;
  {
    auto guard = co_await shared.lock.lock();
    outgoing = sends_of(shared.engine.begin_session());
    for (auto& message : shared.engine.pending_sets()) outgoing.push_back(std::move(message));
  }
  std::string body = codec::encode_batch(outgoing);
  outgoing.clear();
  auto answer = co_await poll_request(config, std::move(body));
  std::expected<void, ReplicaTransportError> result;
  if (!answer) result = std::unexpected(std::move(answer.error()));
  {
    // Taken after a failed request too, because the session begun above has to be ended either
    // way.
    auto guard = co_await shared.lock.lock();
    if (answer) {
      // One receive time serves the whole batch.
      const std::uint64_t now = wall_ms(config);
      for (const auto& message : *answer) {
        auto applied = shared.engine.apply(message, now);
        // The first error stops the batch. Messages before it stay applied, and those after it
        // aren't looked at. The outputs of a successful apply aren't sent, since the one request
        // has already been answered.
        if (!applied) {
          result = std::unexpected(ReplicaTransportError::apply(applied.error()));
          break;
        }
      }
    }
    (void)shared.engine.end_session();
  }
  call(on_change);
  co_return result;
}

// Sends the frames in list order and stops at the first failure. Other outputs only mark a change,
// so the callback comes at most once, after the last frame.
asio::awaitable<std::expected<void, ReplicaTransportError>> send_outgoing(engine::Outputs list, WebSocket& stream,
                                                                          const ChangeCallback& on_change) {
  bool changed = false;
  for (auto& output : list) {
    auto* send = std::get_if<engine::Send>(&output);
    if (!send) {
      changed = true;
      continue;
    }
    std::string frame = codec::encode_message(send->message);
    auto sent = co_await stream.send_binary(std::move(frame));
    if (!sent) {
      std::expected<void, ReplicaTransportError> failed = std::unexpected(ReplicaTransportError::network(sent.error()));
      co_return failed;
    }
  }
  if (changed) call(on_change);
  co_return std::expected<void, ReplicaTransportError>();
}

// Runs one session from connect to end. Inside the loop, end stands for an orderly finish and
// failure for an error, and setting either stops the loop. An orderly finish closes the socket and
// ends the engine session, while a failure returns at once.
asio::awaitable<SessionEnd> run_session(const TransportConfig& config, persist::SharedEngine& shared,
                                        persist::PersistNotifier& wake, StopSignal& stop,
                                        const ChangeCallback& on_change) {
  runtime::Clock& clock = clock_of(config);
  std::string url = ws_url(config.base_url, "/replica/ws");
  auto connected = co_await connect_websocket(std::move(url), *config.credentials, config.websocket);
  // The engine hasn't begun a session at this point, so there is none to end.
  if (!connected) {
    SessionEnd failed = failed_with(mapped(connected.error()));
    co_return failed;
  }
  WebSocket socket = std::move(*connected);
  log_event(LogLevel::Info, kTarget, "replica: WebSocket connected");

  engine::Outputs opening;
  {
    auto guard = co_await shared.lock.lock();
    opening = shared.engine.begin_session();
  }
  auto opened = co_await send_outgoing(std::move(opening), socket, on_change);
  if (!opened) {
    SessionEnd failed = failed_with(std::move(opened.error()));
    co_return failed;
  }

  // Deadlines are kept as points in time because the waits are rebuilt on each pass. A relative
  // sleep would start over with every frame, and a busy connection would never ping or check.
  auto next_ping = clock.now() + kKeepAlive;
  auto next_check = clock.now() + kStaleCheck;
  // Wall time, as is_stale compares it with the wall time it is given.
  const std::uint64_t connected_at_ms = wall_ms(config);
  auto frames = socket.frames();
  std::optional<SessionEnd> end;
  std::optional<ReplicaTransportError> failure;

  while (!end && !failure) {
    auto frame_wait = frames.receive();
    auto wake_wait = wake.wait();
    auto ping_wait = runtime::sleep_until(clock, next_ping);
    auto check_wait = runtime::sleep_until(clock, next_check);
    auto stop_wait = stop.changed();
    // The argument order fixes the index used by the cases below, so a new wait has to be added in
    // both places.
    auto woke = co_await runtime::select(std::move(frame_wait), std::move(wake_wait), std::move(ping_wait),
                                         std::move(check_wait), std::move(stop_wait));
    switch (woke.index()) {
      case 0: {
        auto frame = std::move(std::get<0>(woke));
        // No frame means the channel has ended, which is treated like a close from the server.
        if (!frame || frame->kind == WsFrame::Kind::Closed) {
          end = ended(SessionEnd::Kind::Closed);
          break;
        }
        if (frame->kind == WsFrame::Kind::Failed) {
          log_event(LogLevel::Warn, kTarget, "replica: WebSocket error", {{"error", frame->data}});
          // A socket error counts as Closed, so the caller judges it by how long the session
          // lasted.
          end = ended(SessionEnd::Kind::Closed);
          break;
        }
        if (frame->kind == WsFrame::Kind::Text) {
          // The expected answer to the text ping sent in case 2.
          if (frame->data != "pong") {
            log_event(LogLevel::Debug, kTarget, "replica: ignoring text frame", {{"len", frame->data.size()}});
          }
          break;
        }
        // Pings are answered by the stream itself; pongs are signs of life only.
        if (frame->kind != WsFrame::Kind::Binary) break;
        auto message = codec::decode_message(frame->data);
        // One undecodable frame doesn't end the session, whereas an error from the engine below
        // does.
        if (!message) {
          log_event(LogLevel::Warn, kTarget, "replica: undecodable frame — dropped",
                    {{"error", message.error().text()}});
          break;
        }
        std::expected<engine::Outputs, engine::ReplicaError> applied;
        {
          // The lock covers the apply alone. Sending comes after it, so a slow connection doesn't
          // keep the engine locked.
          auto guard = co_await shared.lock.lock();
          applied = shared.engine.apply(*message, wall_ms(config));
        }
        if (!applied) {
          failure = ReplicaTransportError::apply(applied.error());
          break;
        }
        auto sent = co_await send_outgoing(std::move(*applied), socket, on_change);
        if (!sent) failure = std::move(sent.error());
        break;
      }
      case 1: {
        // The engine is woken for local work, so whatever it has queued is taken under the lock
        // and sent after it.
        std::vector<codec::Message> outgoing;
        {
          auto guard = co_await shared.lock.lock();
          outgoing = shared.engine.take_outgoing();
        }
        auto sent = co_await send_outgoing(as_sends(std::move(outgoing)), socket, on_change);
        if (!sent) failure = std::move(sent.error());
        break;
      }
      case 2: {
        // Counted from the last deadline and not from now, so a late pass doesn't shift the
        // schedule.
        next_ping += kKeepAlive;
        auto sent = co_await socket.send_text("ping");
        if (!sent) end = ended(SessionEnd::Kind::Closed);
        break;
      }
      case 3: {
        next_check += kStaleCheck;
        const std::uint64_t now = wall_ms(config);
        std::vector<codec::Message> outgoing;
        bool stale = false;
        {
          auto guard = co_await shared.lock.lock();
          // Check and take share one lock. A stale session leaves the queue alone, since messages
          // taken now would have no connection to go out on.
          stale = is_stale(shared.engine, now, connected_at_ms);
          if (stale) {
            log_event(LogLevel::Warn, kTarget, "replica: no HEAD within the stale window — reconnecting");
          } else {
            outgoing = shared.engine.take_outgoing();
          }
        }
        if (stale) {
          end = ended(SessionEnd::Kind::Stale);
          break;
        }
        auto sent = co_await send_outgoing(as_sends(std::move(outgoing)), socket, on_change);
        if (!sent) {
          failure = std::move(sent.error());
          break;
        }
        // Called even if nothing was sent, because the ages in a status snapshot grow without any
        // engine event.
        call(on_change);
        break;
      }
      case 4: {
        // False means the sending side is gone, which counts as a stop. A change that leaves the
        // signal unset lets the session go on.
        const bool changed = std::get<4>(woke);
        if (!changed || stop.borrow()) end = ended(SessionEnd::Kind::Stopped);
        break;
      }
    }
  }
  if (failure) {
    // Dropped without a close frame; the engine stays online until the next begin_session.
    SessionEnd failed = failed_with(std::move(*failure));
    co_return failed;
  }
  // Reached for Closed, Stale and Stopped alike.
  co_await end_orderly(shared, socket, on_change);
  co_return *end;
}

// Returns how the run ended: Live when stopped after a good probe, SignedOut or RouteDark when
// there is nothing to connect to, and Failed when stopped while the probe was still failing.
asio::awaitable<ProbeOutcome> run(TransportConfig config, persist::SharedEngine& shared, persist::PersistNotifier& wake,
                                  StopSignal stop, StatusSender& status, ChangeCallback on_change) {
  runtime::Clock& clock = clock_of(config);

  // A. Probe, until the route answers or the account or the stop signal ends the run.
  runtime::Clock::duration probe_backoff = kInitialBackoff;
  for (;;) {
    ProbeOutcome outcome = co_await probe_once(config);
    status.modify([&](TransportStatus& s) { s.probe = outcome; });
    if (outcome.kind == ProbeOutcome::Kind::Live) break;
    if (outcome.kind != ProbeOutcome::Kind::Failed) co_return outcome;
    log_event(LogLevel::Warn, kTarget, "replica: probe failed — retrying", {{"reason", outcome.reason}});
    // The wait comes before the doubling, so the first retry follows after kInitialBackoff.
    const bool stopped = co_await sleep_or_stop(clock, probe_backoff, stop);
    probe_backoff = doubled(probe_backoff);
    if (stopped) co_return outcome;
  }

  const ProbeOutcome live{ProbeOutcome::Kind::Live};
  std::uint32_t failures = 0;
  runtime::Clock::duration backoff = kInitialBackoff;
  // Holds a value while polling stands in for the WebSocket, and is the time that began.
  std::optional<runtime::Clock::time_point> fallback_since;
  // B. The WebSocket phase.
  for (;;) {
    // Sees a stop that is already set when a pass begins, before a new connection or request is
    // started.
    if (stop.sender_gone() || stop.borrow()) co_return live;
    bool websocket = true;
    if (fallback_since) {
      // After the fallback period one WebSocket attempt is made. The failure count is still at or
      // above the limit, so if that attempt fails too, the next pass returns to polling at once.
      websocket = clock.now() - *fallback_since >= kFallbackPeriod;
    } else if (failures >= kFallbackAfterFailures) {
      fallback_since = clock.now();
      log_event(LogLevel::Warn, kTarget, "replica: WebSocket failing — falling back to /replica/poll",
                {{"failures", failures}});
      websocket = false;
    }

    if (websocket) {
      // C. One WebSocket attempt.
      fallback_since.reset();
      status.modify([](TransportStatus& s) { s.mode = TransportMode::websocket; });
      const auto session_started = clock.now();
      SessionEnd end = co_await run_session(config, shared, wake, stop, on_change);
      if (end.kind == SessionEnd::Kind::Stopped) co_return live;
      if (end.kind == SessionEnd::Kind::Closed || end.kind == SessionEnd::Kind::Stale) {
        // Only a session that lasted counts as a recovery. A server that accepts and soon drops
        // connections still adds failures and so leads to polling.
        if (clock.now() - session_started >= kShortSession) {
          failures = 0;
          backoff = kInitialBackoff;
        } else {
          ++failures;
        }
      } else {
        if (end.error.kind == ReplicaTransportError::Kind::NotSignedIn)
          co_return ended_by(status, ProbeOutcome::Kind::SignedOut);
        if (end.error.kind == ReplicaTransportError::Kind::RouteDark)
          co_return ended_by(status, ProbeOutcome::Kind::RouteDark);
        // An error counts as a failure however long the session lasted, unlike a close.
        ++failures;
        const std::string text = end.error.display();
        log_event(LogLevel::Warn, kTarget, "replica: WebSocket session failed",
                  {{"error", text}, {"failures", failures}});
        status.modify([&](TransportStatus& s) { s.last_error = text; });
      }
      status.modify([&](TransportStatus& s) {
        s.failures = failures;
        s.mode = TransportMode::none;
      });
      call(on_change);
      // Waiting before doubling lets a reset take effect: after a long session the next attempt
      // comes after kInitialBackoff, and the one after that waits twice as long.
      const bool stopped = co_await sleep_or_stop(clock, backoff, stop);
      backoff = doubled(backoff);
      if (stopped) co_return live;
      continue;
    }

    // D. One poll exchange.
    status.modify([](TransportStatus& s) { s.mode = TransportMode::poll; });
    auto exchanged = co_await poll_exchange(config, shared, on_change);
    if (exchanged) {
      // The backoff starts over but the failure count stays, since a working poll says nothing
      // about the WebSocket.
      backoff = kInitialBackoff;
      status.modify([](TransportStatus& s) { s.last_error.reset(); });
    } else if (exchanged.error().kind == ReplicaTransportError::Kind::NotSignedIn) {
      co_return ended_by(status, ProbeOutcome::Kind::SignedOut);
    } else if (exchanged.error().kind == ReplicaTransportError::Kind::RouteDark) {
      co_return ended_by(status, ProbeOutcome::Kind::RouteDark);
    } else {
      const std::string text = exchanged.error().display();
      log_event(LogLevel::Warn, kTarget, "replica: poll failed", {{"error", text}});
      status.modify([&](TransportStatus& s) { s.last_error = text; });
    }
    // The backoff isn't doubled while polling, but one left over from failed sessions still
    // counts. With a poll pause of 10 s and a backoff of 40 s, exchanges are 40 s apart until one
    // succeeds.
    const auto pause = std::max<runtime::Clock::duration>(kPollPause, backoff);
    const bool stopped = co_await sleep_or_stop(clock, pause, stop);
    if (stopped) co_return live;
  }
}

}  // namespace scrivanta::replica_client::transport
