#pragma once
// What a connection admitted with a client token is sent names no path of the user's: every text
// in an answer or a notification (an error's message and data, a result's fields, a status's last
// error) that holds a path inside the user's folders has it shortened as
// platform::without_user_paths does. The owner's Unix socket and the discovery token are sent the
// texts whole, and the log keeps them.

#include <string>

namespace scrivanta::ipc_server::dispatcher {

// `message` (one JSON-RPC message as text) with every string in it passed through
// platform::without_user_paths. A message that names none of the user's folders (nearly every
// one, found without reading it) is given back as it is.
std::string without_user_paths_in_message(std::string message);

}  // namespace scrivanta::ipc_server::dispatcher
