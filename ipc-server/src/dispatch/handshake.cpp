/*
 * Answers the handshake that opens a client's session, and a plain version query. The handshake
 * passes through a chain of checks: parameters, transport credential, version syntax, supported
 * range. A failed check returns an RPC error before the connection's capabilities are touched.
 * Once the checks pass, the client kind selects a capability set for the connection, and the reply
 * describes the daemon.
 */
#include "scrivanta/ipc_server/handshake.hpp"

#include <array>

#include <fmt/format.h>

#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/echo.hpp"
#include "scrivanta/protocol/semver.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::dispatcher {

// The enumerator's numeric value is the index, so the names must stay in the order of those
// values. A value of 4 or more gives "Unknown" instead of reading past the array.
std::string_view client_kind_log_name(ClientKind kind) {
  static constexpr std::array<std::string_view, 4> kNames{"PlexoUi", "Plexoctl", "Nordelle", "Plugin"};
  const auto index = static_cast<std::size_t>(kind);
  return index < kNames.size() ? kNames[index] : "Unknown";
}

// A kind that matches no case falls out of the switch and gets the empty set.
CapabilitySet capabilities_granted_to(ClientKind kind) {
  switch (kind) {
    case ClientKind::plexo_ui: return all_capabilities();
    // Built by subtraction, so a capability added to all_capabilities() reaches this kind too
    // unless it is erased here.
    case ClientKind::plexoctl: {
      CapabilitySet set = all_capabilities();
      set.erase(Capability::Pairing);
      return set;
    }
    case ClientKind::nordelle: return CapabilitySet{Capability::DeviceWrite, Capability::Documents};
    case ClientKind::plugin: return CapabilitySet{Capability::Documents};
  }
  return {};
}

const json::Type& json_type(json::TypeTag<HandshakeRequest>) {
  static const json::RecordType type = json::record<HandshakeRequest>("HandshakeRequest")
                                           .field("client_version", &HandshakeRequest::client_version)
                                           .field("client_kind", &HandshakeRequest::client_kind)
                                           .field("build_id", &HandshakeRequest::build_id, json::defaulted);
  return type;
}

boost::asio::awaitable<HandlerResult> handshake(const HandshakeSettings& settings, json::Value params,
                                                const ConnectionInfo& connection) {
  SCRIVANTA_CO_TRY(auto request, parse_params<HandshakeRequest>(params, "system.handshake"));
  // Compared only when the transport supplied a credential. This has to precede the grant below,
  // which is chosen by the declared kind.
  if (connection.credential && *connection.credential != request.client_kind) {
    co_return std::unexpected(
        rpc_error(kInvalidParams, "client_kind does not match the authenticated transport credential"));
  }
  // Logged ahead of the version checks, so a client refused for its version still leaves a record
  // of its kind, version and build.
  platform::log_event(platform::LogLevel::Debug, "scrivanta_ipc_server::dispatcher", "client handshake",
                      {{"client_kind", std::string(client_kind_log_name(request.client_kind))},
                       {"client_version", request.client_version},
                       {"client_build", request.build_id.value_or("unknown")}});
  auto version = protocol::parse_semver(request.client_version);
  if (!version) {
    co_return std::unexpected(
        rpc_error(kInvalidParams, fmt::format("client_version `{}` is not valid semver: {}",
                                              protocol::echoed(request.client_version), version.error())));
  }
  // Both ends are inclusive: a minimum of 1.2.0 and a maximum of 1.4.0 give ">=1.2.0, <=1.4.0",
  // which accepts 1.4.0 and refuses 1.5.0.
  const std::string requirement_text =
      fmt::format(">={}, <={}", settings.min_client_version, settings.max_client_version);
  auto requirement = protocol::parse_requirement(requirement_text);
  // The range comes from the server's own settings, so a failure here is an internal error and not
  // a fault in the client's parameters.
  if (!requirement) {
    co_return std::unexpected(rpc_error(
        kInternalError,
        fmt::format("supported_client_range `{}` is not valid semver: {}", requirement_text, requirement.error())));
  }
  if (!protocol::requirement_matches(*requirement, *version)) {
    co_return std::unexpected(rpc_error(
        kClientOutsideRange,
        fmt::format("client v{} ({}) outside supported range {}; restart Plexo to apply update",
                    protocol::echoed(version->text()), client_kind_log_name(request.client_kind), requirement_text)));
  }
  // Comes after the last check that can fail, so a refused handshake leaves the capabilities as
  // they were.
  connection.capabilities->grant_or_narrow(capabilities_granted_to(request.client_kind));
  // A missing build id is sent as an empty JSON value, so the key is present either way.
  co_return json::Value::object({
      {"build_id", settings.build_id ? json::Value(*settings.build_id) : json::Value()},
      {"channel", json::Value(protocol::name_of(settings.channel))},
      {"daemon_version", json::Value(settings.daemon_version)},
      {"session_token", json::Value(kHandshakeSessionToken)},
      {"supported_client_range", json::Value::object({{"max", json::Value(settings.max_client_version)},
                                                      {"min", json::Value(settings.min_client_version)}})},
  });
}

HandlerResult version(const HandshakeSettings& settings) {
  return json::Value::object({{"channel", json::Value(protocol::name_of(settings.channel))},
                              {"daemon_version", json::Value(settings.daemon_version)},
                              {"protocol_version", json::Value(settings.protocol_version)}});
}

}  // namespace scrivanta::ipc_server::dispatcher
