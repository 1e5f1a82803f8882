#pragma once
// The service's identity as system.handshake and system.version report it.

#include <cstdint>
#include <optional>
#include <string>

#include "scrivanta/protocol/enums.hpp"

namespace scrivanta::ipc_server::dispatcher {

struct HandshakeSettings {
  std::string daemon_version;
  std::string min_client_version;
  std::string max_client_version;
  std::optional<std::string> build_id;  // the build's short source-revision id
  std::uint32_t protocol_version = 1;
  protocol::UpdateChannel channel = protocol::UpdateChannel::release;

  // This release: version 1.0.1, accepting clients of exactly 1.0.1, protocol 1, channel release.
  static HandshakeSettings current_release(std::optional<std::string> build_id);
};

}  // namespace scrivanta::ipc_server::dispatcher
