#pragma once
// The one check of a device id a client sends, shared by every method and topic that keys a store
// or a device by it: an id with a path separator or a "." or ".." part is refused before anything
// reads or writes under it.

#include <expected>
#include <string_view>

#include "scrivanta/protocol/jsonrpc.hpp"

namespace scrivanta::ipc_server::dispatcher {

// -32602 "<method>: invalid device id: <reason>" unless `device_id` may key a store; the empty
// id passes only when `allow_empty`.
std::expected<void, protocol::JsonRpcError> check_client_device_id(std::string_view method, std::string_view device_id,
                                                                   bool allow_empty);

}  // namespace scrivanta::ipc_server::dispatcher
