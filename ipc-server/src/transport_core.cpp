/*
 * Turns the ways a connection can end (system codes, framing errors, WebSocket codes and the
 * server's own reasons) into one ConnectionError, and logs the end by what it was. The factories
 * set a kind, a code and a text; is_disconnect() judges by kind and code alone, and
 * log_connection_end() then picks Debug for a peer that left and Warn for the rest.
 */
#include <boost/asio/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include "connection_loop.hpp"

namespace scrivanta::ipc_server::transport {

std::shared_ptr<runtime::Semaphore> make_connection_limiter(std::size_t permits) {
  return std::make_shared<runtime::Semaphore>(permits);
}

ConnectionError ConnectionError::io(std::error_code code) { return {Kind::Io, code, code.message()}; }

ConnectionError ConnectionError::frame(const protocol::FrameError& error) {
  // Keeps the stream's own code, so a connection reset in the middle of a read still counts as a
  // disconnect.
  if (error.kind == protocol::FrameErrorKind::Stream) return io(error.stream_error);
  // The stream ending inside a frame is a peer that went away, not a framing fault.
  if (error.kind == protocol::FrameErrorKind::UnexpectedEof) {
    return {Kind::Io, make_error_code(boost::asio::error::misc_errors::eof), error.message};
  }
  return {Kind::Frame, {}, error.message};
}

ConnectionError ConnectionError::websocket(std::error_code code) { return {Kind::WebSocket, code, code.message()}; }

// Stores no code, so is_disconnect() is false for whatever kind is passed, and the end is logged
// at Warn.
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

bool ConnectionError::is_disconnect() const {
  switch (kind) {
    case Kind::Io: return is_disconnect_code(code);
    case Kind::Frame: return false;
    case Kind::WebSocket: {
      namespace ws = boost::beast::websocket;
      // A WebSocket can end by its own closing handshake or by the socket below it failing, so
      // both sets of codes are tried.
      return code == make_error_code(ws::error::closed) || is_disconnect_code(code);
    }
    default: return false;
  }
}

void log_connection_end(std::string_view transport, const ConnectionError& error) {
  if (error.is_disconnect()) {
    platform::log_event(platform::LogLevel::Debug, detail::kTarget, fmt::format("{} peer disconnected", transport),
                        {{"error", error.message()}});
  } else {
    platform::log_event(platform::LogLevel::Warn, detail::kTarget, fmt::format("{} connection error", transport),
                        {{"error", error.message()}});
  }
}

}  // namespace scrivanta::ipc_server::transport
