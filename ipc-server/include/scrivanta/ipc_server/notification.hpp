#pragma once
// One outbound notification of a connection, and its rendering as a JSON-RPC notification frame.

#include <optional>
#include <string>

#include "scrivanta/protocol/jsonrpc.hpp"

namespace scrivanta::ipc_server {

// method (`<topic>.event`), the optional subscription id and the params, already encoded.
using Notification = protocol::JsonRpcNotification;

}  // namespace scrivanta::ipc_server

namespace scrivanta::ipc_server::permission {

// {"jsonrpc":"2.0","method":..,"params":..[,"subscription":..]}, compact. None when the params
// cannot be written (a JSON value always can, so this never fails today).
std::optional<std::string> notification_frame(const Notification& notification);

}  // namespace scrivanta::ipc_server::permission
