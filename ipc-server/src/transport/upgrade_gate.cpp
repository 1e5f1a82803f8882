#include "scrivanta/ipc_server/upgrade_gate.hpp"

#include <array>
#include <string>

#include <boost/url/parse.hpp>

#include "dispatch/constant_time.hpp"
#include "scrivanta/protocol/url_policy.hpp"

namespace scrivanta::ipc_server::transport {

namespace {

constexpr std::string_view kInvalidToken = "missing or invalid token";

// The value of the first query piece starting with "token=", taken as received.
std::optional<std::string_view> token_candidate(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  for (;;) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.starts_with("token=")) return piece.substr(6);
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

bool digits_only(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<UpgradeDecision> token_admission(std::string_view target,
                                               const std::optional<std::string>& discovery_token,
                                               const std::shared_ptr<client_tokens::ClientTokenStore>& store) {
  const auto candidate = token_candidate(target);
  if (!candidate) return std::nullopt;
  if (discovery_token && discovery_token->size() == candidate->size() &&
      detail::constant_time_equal(*discovery_token, *candidate)) {
    return UpgradeDecision::admit(ClientKind::plexo_ui);
  }
  if (store) {
    if (auto match = store->verify_token(*candidate)) {
      return UpgradeDecision::admit(match->kind, std::move(match->token_id), match->revocations);
    }
  }
  return std::nullopt;
}

bool is_printable_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

UpgradeDecision check_ws_upgrade(std::string_view target, std::optional<std::string_view> host,
                                 const std::optional<std::string>& discovery_token,
                                 const std::shared_ptr<client_tokens::ClientTokenStore>& store, bool peer_is_loopback,
                                 std::uint16_t listener_port) {
  return check_ws_upgrade(token_admission(target, discovery_token, store), host, discovery_token || store,
                          peer_is_loopback, listener_port);
}

UpgradeDecision check_ws_upgrade(std::optional<UpgradeDecision> admission, std::optional<std::string_view> host,
                                 bool credential_source, bool peer_is_loopback, std::uint16_t listener_port) {
  if (!host || !is_printable_header_value(*host)) return UpgradeDecision::refuse(400, "missing Host");
  // The Host value taken apart as an authority, so that "127.0.0.1:80@evil.example" names the
  // host evil.example: a loopback host without user information, at the port this listener has
  // when a port is given. The port is compared as text: its number is cut to 16 bits, so
  // 114688 would read as 49152. The name localhost is taken only in lower case.
  const auto authority = boost::urls::parse_authority(*host);
  if (!authority || authority->has_userinfo() || !protocol::has_loopback_host(*authority) ||
      (authority->host_type() == boost::urls::host_type::name && authority->encoded_host() != "localhost") ||
      (authority->has_port() && (listener_port == 0 || authority->port() != std::to_string(listener_port)))) {
    return UpgradeDecision::refuse(403, "non-loopback Host");
  }
  if (authority->host_type() == boost::urls::host_type::name && !peer_is_loopback) {
    return UpgradeDecision::refuse(403, "non-loopback localhost Host");
  }
  // Without a discovery token and a token store nothing could prove who the client is; an
  // upgrade is never admitted without a credential.
  if (!credential_source || !admission) return UpgradeDecision::refuse(401, kInvalidToken);
  return std::move(*admission);
}

bool classify_origin(std::string_view origin) {
  // The web view serves the front-end from its custom scheme and from its reserved host.
  static constexpr std::array<std::string_view, 3> kAppOrigins{"plexo://localhost", "http://plexo.localhost",
                                                               "https://plexo.localhost"};
  for (auto o : kAppOrigins) {
    if (origin == o) return true;
  }
  for (std::string_view prefix : {std::string_view("http://localhost:"), std::string_view("http://127.0.0.1:")}) {
    if (origin.starts_with(prefix) && digits_only(origin.substr(prefix.size()))) return true;
  }
  return false;
}

void log_rejected_upgrade(std::string_view reason) {
  log_listener_line(platform::LogLevel::Warn, "ws: rejected upgrade", "reason", reason);
}

std::optional<std::string_view> request_line_target(std::string_view request_line) {
  // method SP request-target SP HTTP-version
  const auto first = request_line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = request_line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return request_line.substr(first + 1, second - first - 1);
}

bool request_line_carries_credential(std::string_view request_line, const std::optional<std::string>& discovery_token,
                                     const std::shared_ptr<client_tokens::ClientTokenStore>& store) {
  const auto target = request_line_target(request_line);
  return target && token_admission(*target, discovery_token, store).has_value();
}

}  // namespace scrivanta::ipc_server::transport
