#pragma once
// A connection admitted with a client token learns which of the service's files failed, not
// where the user keeps them: the error the service answers it with has every path inside the
// user's folders shortened as platform::without_user_paths does. Results, the id and every text
// a user or client stored are sent as they are; the owner's Unix socket and the discovery token
// are sent the errors whole, and the log keeps them.

#include "scrivanta/protocol/jsonrpc.hpp"

namespace scrivanta::ipc_server::dispatcher {

// `error`'s message (already bounded) and every text in its data, without the user's folders.
void shorten_user_paths(protocol::JsonRpcError& error);

}  // namespace scrivanta::ipc_server::dispatcher
