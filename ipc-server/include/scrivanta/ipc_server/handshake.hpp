#pragma once
// system.handshake and system.version: the client's claimed kind checked against the transport's
// credential, its version against the supported range, and the capability grant of its kind.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/handshake_settings.hpp"
#include "scrivanta/ipc_server/method_router.hpp"

namespace scrivanta::ipc_server::dispatcher {

// "PlexoUi", "Plexoctl", "Nordelle", "Plugin": the form in log fields and in the range error.
std::string_view client_kind_log_name(ClientKind kind);

// plexo-ui all eleven, plexoctl all but Pairing, nordelle DeviceWrite and Documents, plugin
// Documents.
CapabilitySet capabilities_granted_to(ClientKind kind);

struct HandshakeRequest {
  std::string client_version;
  ClientKind client_kind = ClientKind::plexo_ui;
  std::optional<std::string> build_id;
};
const json::Type& json_type(json::TypeTag<HandshakeRequest>);

// The handler of system.handshake: sets the connection's capability set on success.
boost::asio::awaitable<HandlerResult> handshake(const HandshakeSettings& settings, json::Value params,
                                                const ConnectionInfo& connection);
// The answer of system.version: {channel, daemon_version, protocol_version}.
HandlerResult version(const HandshakeSettings& settings);

// The answer's fixed session text. It is informational only: nothing accepts it as a credential.
inline constexpr std::string_view kHandshakeSessionToken = "cvvsohgxdx-yqcwym";

}  // namespace scrivanta::ipc_server::dispatcher
