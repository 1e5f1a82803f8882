#pragma once
// The one error of every client operation, with the texts users and logs see.
//
//   ClientError::unexpected("call timed out").display()   // "unexpected: call timed out"
//   ClientError::daemon({-32004, "x"}).display()            // "daemon returned error: -32004 x"
//
// Which failure becomes which kind: the operating system's socket failures are Io, JSON
// conversion failures Json, an error the service answered Daemon (untouched), a refused
// handshake version Incompatible, and everything the library decides itself (no transport,
// time-out, closed connection) or the WebSocket client reports Unexpected.

#include <string>
#include <system_error>

#include "scrivanta/protocol/json/error.hpp"
#include "scrivanta/protocol/jsonrpc.hpp"

namespace scrivanta::ipc_client {

class ClientError {
 public:
  enum class Kind { Io, Json, Daemon, Incompatible, Unexpected };

  // An operating-system error; the text is the error's own message.
  static ClientError io(std::error_code code);
  // An I/O failure the library's framing found (invalid data, an end of stream inside a frame).
  static ClientError io(std::error_code code, std::string text);
  static ClientError json(const protocol::json::Error& error);
  static ClientError json(std::string text);
  static ClientError daemon(protocol::JsonRpcError error);
  static ClientError incompatible(std::string client_version, std::string min, std::string max);
  static ClientError unexpected(std::string text);

  Kind kind() const { return kind_; }
  // Io, Json and Unexpected: the carried text. Incompatible: the client's version.
  const std::string& text() const { return text_; }
  std::error_code io_code() const { return code_; }
  // Daemon only (otherwise a zero code and an empty message).
  const protocol::JsonRpcError& daemon_error() const { return daemon_; }
  const std::string& supported_min() const { return min_; }
  const std::string& supported_max() const { return max_; }

  // "io: …", "json: …", "daemon returned error: <code> <message>", "client version <v> is
  // incompatible with daemon (supports <min>..=<max>); restart Plexo to apply update",
  // "unexpected: …".
  std::string display() const;

  friend bool operator==(const ClientError&, const ClientError&) = default;

 private:
  ClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_ = Kind::Unexpected;
  std::string text_;
  std::error_code code_;
  protocol::JsonRpcError daemon_;
  std::string min_;
  std::string max_;
};

}  // namespace scrivanta::ipc_client
