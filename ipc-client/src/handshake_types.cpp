/*
 * Tells the JSON layer which object members the version range and the handshake answer are read
 * from, so that Client::handshake() can get its reply as a HandshakeResponse. The TypeTag argument
 * selects the description. Each one is a function-local static, built on the first call, so the
 * returned reference stays valid afterwards.
 */
#include "scrivanta/ipc_client/handshake_types.hpp"

namespace scrivanta::ipc_client {

const json::Type& json_type(json::TypeTag<VersionRange>) {
  static const json::RecordType type =
      json::record<VersionRange>("VersionRange").field("min", &VersionRange::min).field("max", &VersionRange::max);
  return type;
}

const json::Type& json_type(json::TypeTag<HandshakeResponse>) {
  static const json::RecordType type = json::record<HandshakeResponse>("HandshakeResponse")
                                           .field("daemon_version", &HandshakeResponse::daemon_version)
                                           .field("supported_client_range", &HandshakeResponse::supported_client_range)
                                           .field("session_token", &HandshakeResponse::session_token)
                                           .field("build_id", &HandshakeResponse::build_id)
                                           .field("channel", &HandshakeResponse::channel);
  return type;
}

}  // namespace scrivanta::ipc_client
