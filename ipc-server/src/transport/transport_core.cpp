/*
 * Tracks the open connections so that a server can stop them and wait for the last to leave, and
 * sorts the errors they end with. A connection joins the set with a stop function and leaves
 * through its Membership; once stopping, the leave that empties the set sets the event
 * close_connections waits for. Errors of the different layers become one ConnectionError, whose
 * kind and code decide how loudly log_connection_end reports it.
 */
#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "connection_loop.hpp"
#include "scrivanta/ipc_server/connection_phase.hpp"
#include "scrivanta/ipc_server/log_window.hpp"

namespace scrivanta::ipc_server::transport {

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::Serving: return "Serving";
    case Phase::Parked: return "Parked";
    case Phase::LoopWriting: return "LoopWriting";
    case Phase::ReaderWriting: return "ReaderWriting";
    case Phase::ReaderWritingLoopWanted: return "ReaderWritingLoopWanted";
    case Phase::Ended: return "Ended";
  }
  // Reached for a value outside the enumerators, so that illegal_transition can still print its
  // message.
  return "unknown";
}

void illegal_transition(Phase from, Phase to) {
  const std::string message =
      fmt::format("connection phase: illegal transition from {} to {}", phase_name(from), phase_name(to));
  platform::log_event(platform::LogLevel::Error, detail::kTarget, message);
  std::fprintf(stderr, "%s\n", message.c_str());
  // abort need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

ConnectionSet::Membership& ConnectionSet::Membership::operator=(Membership&& other) noexcept {
  if (this != &other) {
    // Leaves the old set before set_ and id_ are replaced, since leaving needs both.
    leave();
    set_ = std::move(other.set_);
    id_ = other.id_;
  }
  return *this;
}

void ConnectionSet::Membership::leave() {
  // Moving set_ out makes a second leave do nothing, and the local pointer keeps the set alive
  // through the call.
  if (auto set = std::move(set_)) set->leave(id_);
}

ConnectionSet::Membership ConnectionSet::join(std::function<void()> stop_member) {
  std::uint64_t id = 0;
  bool stop_now = false;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    // Read under the same lock that adds the member, so a member is either in the list stop()
    // copies or sees stopping_ here; none misses the stop.
    stop_now = stopping_;
    members_.emplace(id, stop_member);
  }
  // Runs before the caller has its Membership, so the stop function cannot count on having one to
  // leave by.
  if (stop_now) stop_member();
  return Membership(shared_from_this(), id);
}

void ConnectionSet::leave(std::uint64_t id) {
  bool emptied = false;
  {
    std::lock_guard lock(mutex_);
    members_.erase(id);
    // Before a stop an empty set is ordinary and sets nothing. With two members left in a stopping
    // set, the first leave sets nothing and the second sets the event.
    emptied = stopping_ && members_.empty();
  }
  if (emptied) emptied_.set();
}

void ConnectionSet::stop() {
  std::vector<std::function<void()>> stops;
  bool emptied = false;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Copied, as a member that leaves during its stop erases its entry in members_. A stop
    // function may therefore still be called after its member has left on another thread.
    for (const auto& [id, member_stop] : members_) stops.push_back(member_stop);
    // With no members there is no later leave to set the event, so stop() does it itself.
    emptied = members_.empty();
  }
  // Called outside the lock: a connection may leave the set from its own stop.
  for (const auto& member_stop : stops) member_stop();
  if (emptied) emptied_.set();
}

bool ConnectionSet::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

std::size_t ConnectionSet::size() const {
  std::lock_guard lock(mutex_);
  return members_.size();
}

asio::awaitable<void> ConnectionSet::emptied() const { co_await emptied_.wait(); }

// Returns when the set is empty or stop_timeout has passed, whichever is first. At the time limit
// the connections still open are logged, not closed by force.
asio::awaitable<void> close_connections(const ServerContext& server) {
  server.connections->stop();
  auto emptied = server.connections->emptied();
  auto limit = runtime::sleep_for(*server.limits.clock, server.limits.stop_timeout);
  auto ended = co_await runtime::select(std::move(emptied), std::move(limit));
  if (ended.index() == 1) {
    platform::log_event(platform::LogLevel::Debug, detail::kTarget, "connections still open at the stop time limit",
                        {platform::log_unsigned("open", server.connections->size())});
  }
}

ConnectionError ConnectionError::io(std::error_code code) { return {Kind::Io, code, code.message()}; }

ConnectionError ConnectionError::frame(const protocol::FrameError& error) {
  // Keeps the stream's own code, so a reset while reading a frame still counts as a disconnect.
  if (error.kind == protocol::FrameErrorKind::Stream) return io(error.stream_error);
  // The stream ending inside a frame is a peer that went away, not a framing fault.
  if (error.kind == protocol::FrameErrorKind::UnexpectedEof) {
    return {Kind::Io, make_error_code(boost::asio::error::misc_errors::eof), error.message};
  }
  // The code stays empty, as the fault lies in the bytes received and not in a system call.
  return {Kind::Frame, {}, error.message};
}

ConnectionError ConnectionError::websocket(std::error_code code) { return {Kind::WebSocket, code, code.message()}; }

ConnectionError ConnectionError::other(Kind kind, std::string text) { return {kind, {}, std::move(text)}; }

std::string ConnectionError::message() const { return text; }

namespace {
bool is_disconnect_code(const std::error_code& code) {
  namespace error = boost::asio::error;
  return code == make_error_code(error::connection_reset) || code == make_error_code(error::connection_aborted) ||
         code == make_error_code(error::not_connected) || code == make_error_code(error::broken_pipe) ||
         code == make_error_code(error::eof) || code == make_error_code(error::misc_errors::eof);
}
}  // namespace

// Decides between a quiet log line and a warning. Kinds without a case of their own, such as
// PeerRefused, are no disconnect.
bool ConnectionError::is_disconnect() const {
  switch (kind) {
    case Kind::Io: return is_disconnect_code(code);
    case Kind::Frame: return false;
    case Kind::WebSocket: {
      namespace ws = boost::beast::websocket;
      // A finished WebSocket close handshake is reported as error::closed and is a normal end, as
      // is a lost TCP connection underneath.
      return code == make_error_code(ws::error::closed) || is_disconnect_code(code);
    }
    default: return false;
  }
}

void log_connection_end(std::string_view transport, const ConnectionError& error) {
  // Tested first, because is_disconnect is false for this kind and it would otherwise end up as a
  // warning.
  if (error.kind == ConnectionError::Kind::UpgradeCrowdedOut) {
    // Expected under a flood of idle connections; a line for each would flood the log as well.
    platform::log_event(platform::LogLevel::Debug, detail::kTarget, fmt::format("{} connection error", transport),
                        {{"error", error.message()}});
  } else if (error.is_disconnect()) {
    platform::log_event(platform::LogLevel::Debug, detail::kTarget, fmt::format("{} peer disconnected", transport),
                        {{"error", error.message()}});
  } else {
    // Any local user can open connections that end so (the WebSocket port is open to all), so
    // the line is rate-limited like every line a connection causes.
    log_listener_line(platform::LogLevel::Warn, fmt::format("{} connection error", transport), "error",
                      error.message());
  }
}

}  // namespace scrivanta::ipc_server::transport
