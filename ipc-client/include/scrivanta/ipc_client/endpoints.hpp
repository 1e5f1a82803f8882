#pragma once
// Where the service listens, as the client is handed it, and how the WebSocket URL carries the
// discovery token.
//
//   auto endpoints = discover_endpoints();   // from the service's discovery file
//   auto client = co_await connect(*endpoints);
//
// The discovery token is a credential: it is read only from a discovery file that belongs to
// this user and that nobody else may write, and it is sent only to a loopback WebSocket host
// (127.0.0.1, [::1] or localhost, judged on the parsed URL by protocol::has_loopback_host).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/ipc_client/client_error.hpp"

namespace scrivanta::ipc_client {

struct ClientEndpoints {
  // A filesystem path, or an abstract socket name written as a NUL byte and the name.
  std::optional<std::string> uds_path;
  std::optional<std::string> pipe_name;  // carried, never used on this platform
  std::optional<std::string> ws_url;
  std::optional<std::string> token;  // the discovery token

  friend bool operator==(const ClientEndpoints&, const ClientEndpoints&) = default;
};

// The URL unchanged without a token; otherwise the URL, "&" when it already holds a "?" (else
// "?"), "token=" and the token percent-encoded byte by byte (A-Z a-z 0-9 - . _ ~ stay).
std::string websocket_url_with_token(std::string_view url, const std::optional<std::string>& token);

// Reads the endpoints from one discovery file. Refused (Unexpected, naming the path) when the
// file cannot be examined, is not a regular file, belongs to another user or may be written by
// group or others; a file that does not read as a discovery file is Unexpected too.
std::expected<ClientEndpoints, ClientError> endpoints_from_discovery_file(const std::filesystem::path& path);

// The discovery file at its current location, then at the legacy one when that is another file.
std::expected<ClientEndpoints, ClientError> discover_endpoints();

}  // namespace scrivanta::ipc_client
