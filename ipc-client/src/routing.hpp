#pragma once
// What the reader task does with one inbound message text.

#include <expected>
#include <string_view>

#include "scrivanta/ipc_client/client.hpp"
#include "scrivanta/protocol/json/error.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/runtime/queue.hpp"

namespace scrivanta::ipc_client::detail {

// A response as the client reads it: `jsonrpc` (any text), `id`, and exactly one of `result` and
// `error`, a null member counting as absent; other members are ignored.
std::expected<protocol::JsonRpcResponse, protocol::json::Error> read_response(const protocol::json::Value& frame);

// Responses go to their waiting calls, notifications into the channel; anything else is logged
// and dropped. Never fails.
void route_inbound(std::string_view text, Shared& shared, runtime::Sender<Notification>& notifications);

}  // namespace scrivanta::ipc_client::detail
