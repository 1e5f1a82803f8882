#pragma once
// The WebSocket upgrade gate: a loopback Host and a valid token in the query, or a refusal.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/ipc_server/client_tokens.hpp"
#include "scrivanta/ipc_server/log_window.hpp"

namespace scrivanta::ipc_server::transport {

using protocol::ClientKind;

struct UpgradeDecision {
  bool admitted = false;
  std::optional<ClientKind> credential;  // Admit
  std::optional<std::string> token_id;   // Admit with a client token: the token's id
  std::uint64_t revocations = 0;         // Admit with a client token: the store's, as it matched
  std::uint16_t status = 0;              // Refuse
  std::string_view reason;               // Refuse: fixed text

  static UpgradeDecision admit(std::optional<ClientKind> kind, std::optional<std::string> token_id = std::nullopt,
                               std::uint64_t revocations = 0) {
    return {true, kind, std::move(token_id), revocations, 0, {}};
  }
  static UpgradeDecision refuse(std::uint16_t status, std::string_view reason) {
    return {false, std::nullopt, std::nullopt, 0, status, reason};
  }
};

inline constexpr std::string_view kRejectedBody = "upgrade rejected";

// `host` is the first Host header's raw value, none when absent; `listener_port` the port the
// connection came in on, the only one a Host may name. Pure apart from the store lookup; logs
// nothing. Without any credential source configured every upgrade is refused.
UpgradeDecision check_ws_upgrade(std::string_view target, std::optional<std::string_view> host,
                                 const std::optional<std::string>& discovery_token,
                                 const std::shared_ptr<client_tokens::ClientTokenStore>& store, bool peer_is_loopback,
                                 std::uint16_t listener_port);

// The admission the query's token earns, the desktop application's for the discovery token or a
// client's for a token of the store, none without one: what check_ws_upgrade admits with once
// the Host passes.
std::optional<UpgradeDecision> token_admission(std::string_view target,
                                               const std::optional<std::string>& discovery_token,
                                               const std::shared_ptr<client_tokens::ClientTokenStore>& store);

// check_ws_upgrade with the token's admission looked up already (token_admission of the same
// target), so that a token is looked up once per upgrade. `credential_source`: a discovery token
// or a store is configured.
UpgradeDecision check_ws_upgrade(std::optional<UpgradeDecision> admission, std::optional<std::string_view> host,
                                 bool credential_source, bool peer_is_loopback, std::uint16_t listener_port);

// The request target of a request line ("GET <target> HTTP/1.1", without its line end), none
// without one.
std::optional<std::string_view> request_line_target(std::string_view request_line);

// True for the desktop application's three web-view origins and for http://localhost:<digits>
// and http://127.0.0.1:<digits>.
bool classify_origin(std::string_view origin);

// At most one warning "ws: rejected upgrade" per 5 s (a RateLimitedLine of the process), with
// the count of refusals not logged.
void log_rejected_upgrade(std::string_view reason);

// Whether the request line of an upgrade ("GET <target> HTTP/1.1", without its line end) names in
// its query a token the gate admits, the discovery token or a client token of the store; nothing
// else of the request is looked at.
bool request_line_carries_credential(std::string_view request_line, const std::optional<std::string>& discovery_token,
                                     const std::shared_ptr<client_tokens::ClientTokenStore>& store);

// Only tab and bytes 32..126.
bool is_printable_header_value(std::string_view value);

}  // namespace scrivanta::ipc_server::transport
