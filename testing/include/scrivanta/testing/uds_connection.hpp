#pragma once
// A raw client of the service's Unix socket, written against the wire format alone (a
// Content-Length header, a blank line, the body) so that it checks the server rather than
// sharing its framing code: framed messages out, framed answers and notifications in, in the
// order the server wrote them.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace scrivanta::testing {

class UdsConnection {
 public:
  // `receive_buffer` > 0 sets a small kernel buffer, so a client that stops reading fills up
  // sooner.
  explicit UdsConnection(const std::filesystem::path& socket_path, int receive_buffer = 0);
  ~UdsConnection();
  UdsConnection(const UdsConnection&) = delete;
  UdsConnection& operator=(const UdsConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // One framed message; false when the connection took less than all of it.
  bool send(std::string_view body);
  // Bytes as they are, for tests of what the server does with a broken frame.
  bool send_raw(std::string_view bytes);

  // The next message's body; none once the connection ends, a header is malformed, or nothing
  // comes within the limit (a guard against a hung server, not a measurement).
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // One framed message, then the next message's body ("<closed>" when none comes; see next()).
  std::string call(std::string_view body, std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Whether something to read is here or arrives within `limit`: bytes already buffered, the
  // end of the stream, or new bytes. False only when nothing happened by then.
  bool readable_within(std::chrono::milliseconds limit);

  // Ends the connection from this side.
  void close();

 private:
  int fd_ = -1;
  std::string in_;
};

// The text of one JSON-RPC request; `params` is JSON text as it is.
std::string rpc_request(long long id, std::string_view method, std::string_view params = "null");

// One framed request over a fresh connection; the answer's body, or none.
std::optional<std::string> uds_call(const std::filesystem::path& socket_path, std::string_view body);

}  // namespace scrivanta::testing
