/*
 * Works out where the service can be reached and puts the token into the WebSocket URL.
 * discover_endpoints() chooses a discovery file, endpoints_from_discovery_file() checks and reads
 * it, and connect() later passes the URL and token through websocket_url_with_token().
 */
#include "scrivanta/ipc_client/endpoints.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/stores/discovery.hpp"

namespace scrivanta::ipc_client {

namespace fs = std::filesystem;

std::string websocket_url_with_token(std::string_view url, const std::optional<std::string>& token) {
  if (!token) return std::string(url);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(url);
  // A URL that already has a query, say one ending in ?a=1, gets &token= after it; otherwise the
  // token starts the query.
  out += url.find('?') != std::string_view::npos ? '&' : '?';
  out += "token=";
  // The byte has to be unsigned: from 0x80 up a signed char may be negative, and c >> 4 would then
  // index outside kHex. A '/' is 0x2F, so it becomes %2F.
  for (const unsigned char c : *token) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::expected<ClientEndpoints, ClientError> endpoints_from_discovery_file(const fs::path& path) {
  const std::string shown = path.string();
  // The file hands out the service's credential and names the socket to trust: a file someone
  // else could have written is not believed.
  if (auto refused = platform::logs::discovery_file_refusal(path)) {
    return std::unexpected(ClientError::unexpected(std::move(*refused)));
  }
  auto doc = platform::logs::read_discovery_at(path);
  if (!doc) {
    return std::unexpected(ClientError::unexpected("discovery file " + shown + " does not read as a discovery file"));
  }
  ClientEndpoints endpoints;
  if (doc->uds_path) endpoints.uds_path = doc->uds_path->string();
  endpoints.pipe_name = doc->pipe_name;
  endpoints.ws_url = doc->ws_url;
  endpoints.token = doc->token;
  return endpoints;
}

std::expected<ClientEndpoints, ClientError> discover_endpoints() {
  auto current = platform::discovery_file_path();
  if (!current) return std::unexpected(ClientError::unexpected("no home folder to find the discovery file in"));
  std::error_code ec;
  // With an error code given, exists() answers false on failure instead of throwing. Once the
  // current file exists its outcome is final: if it is refused or unreadable, the legacy file is
  // not tried.
  if (fs::exists(*current, ec)) return endpoints_from_discovery_file(*current);
  auto legacy = platform::legacy_discovery_file_path();
  if (legacy && *legacy != *current && fs::exists(*legacy, ec)) return endpoints_from_discovery_file(*legacy);
  return std::unexpected(
      ClientError::unexpected("no discovery file at " + current->string() + "; the background service is not running"));
}

}  // namespace scrivanta::ipc_client
