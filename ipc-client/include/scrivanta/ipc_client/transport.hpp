#pragma once
// The two halves of a connected transport: the reader half goes to the reader task, the writer
// half into the client's writer. Unix-socket halves hold two descriptors of one socket; the
// WebSocket halves share one WebSocket whose every operation runs on its own strand.
//
// A frame is written whole even when its sender stops waiting: the write finishes (or fails) on
// its own and only then gives the writer lock back, so frames never interleave or break off.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_client/client_error.hpp"
#include "scrivanta/runtime/mutex.hpp"

namespace scrivanta::ipc_client {

// Reads inbound messages one at a time.
class ReaderHalf {
 public:
  virtual ~ReaderHalf() = default;
  // The next message text, or the close reason once the transport has ended or failed
  // ("daemon closed", "daemon connection failed: io: …", "daemon connection failed: unexpected: …").
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> next_message() = 0;
};

// The writing side. The caller holds the writer lock and hands its guard over; the guard is
// released when the write has really ended.
class Writer {
 public:
  virtual ~Writer() = default;
  // Unix socket: "Content-Length: <n>" CR LF CR LF, then the text (Io on failure). WebSocket: one
  // text message (Unexpected with the WebSocket client's text on failure). A WebSocket that has
  // already ended takes no frame and reports success: its end is the reader's to report, and
  // the close answers the waiting call with that reason.
  virtual boost::asio::awaitable<std::expected<void, ClientError>> send_frame(runtime::MutexGuard guard,
                                                                              std::string text) = 0;
  // WebSocket only: a Close frame with no status code and no reason, after anything being
  // written. Unix socket: nothing to do.
  virtual boost::asio::awaitable<std::expected<void, ClientError>> close(runtime::MutexGuard guard) = 0;
  virtual bool is_websocket() const = 0;
  // Closes the socket now, ending whatever is still in flight on it.
  virtual void shutdown() = 0;
};

struct TransportHalves {
  std::unique_ptr<ReaderHalf> reader;
  std::unique_ptr<Writer> writer;
};

// Takes ownership of a connected Unix stream socket (or one end of a socketpair) and splits it.
// Fails with Io when the descriptor cannot be duplicated.
std::expected<TransportHalves, ClientError> unix_transport(const boost::asio::any_io_executor& executor,
                                                           int connected_fd);

}  // namespace scrivanta::ipc_client
