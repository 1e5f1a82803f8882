#pragma once
// What the client reads from the answer of `system.handshake`. The client compares no versions
// itself; the service refuses an unsupported one (code -32001).

#include <optional>
#include <string>

#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::ipc_client {

namespace json = protocol::json;

struct VersionRange {
  std::string min;
  std::string max;
  friend bool operator==(const VersionRange&, const VersionRange&) = default;
};
const json::Type& json_type(json::TypeTag<VersionRange>);

using UpdateChannel = protocol::UpdateChannel;  // "alpha", "beta" or "release"

struct HandshakeResponse {
  std::string daemon_version;
  VersionRange supported_client_range;
  std::string session_token;             // required, never used
  std::optional<std::string> build_id;   // absent or null: none
  std::optional<UpdateChannel> channel;  // absent or null: none
  friend bool operator==(const HandshakeResponse&, const HandshakeResponse&) = default;
};
const json::Type& json_type(json::TypeTag<HandshakeResponse>);

// The error code with which the service refuses a client version outside its range.
inline constexpr int kIncompatibleClientCode = -32001;

}  // namespace scrivanta::ipc_client
