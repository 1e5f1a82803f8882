#pragma once
// The shared state of one connection: the close reason, the calls waiting for their answers and
// the connection-state watch. Held by the client, its reader task and, at the end, its goodbye.
//
// Every lock hold is one short step (look up, insert, remove, or the first step of the close);
// answers go into the reply slots and the watch changes after the lock is released. A call
// therefore registers either before the close (and receives its error) or after it (and is
// refused with the recorded reason): no call waits on a slot nobody will answer.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_client/client_error.hpp"
#include "scrivanta/protocol/jsonrpc.hpp"
#include "scrivanta/runtime/event.hpp"
#include "scrivanta/runtime/oneshot.hpp"

namespace scrivanta::ipc_client {

// What a reply slot carries: the service's answer, or the error that ended the wait.
using Reply = std::variant<protocol::JsonRpcResponse, ClientError>;

class Shared {
 public:
  // A new reply slot under the id (an earlier slot under the same id is abandoned), or, once
  // closed, Unexpected with the recorded reason.
  std::expected<runtime::OneshotReceiver<Reply>, ClientError> register_pending(std::int64_t id);
  // Drops the id's slot, if any; its waiter sees an abandoned slot.
  void forget_pending(std::int64_t id);
  // Hands the answer to the id's waiter; false when nobody was registered or the waiter left.
  bool complete_pending(std::int64_t id, protocol::JsonRpcResponse response);
  // Records the reason unless one is recorded, fails every waiting call with Unexpected and this
  // reason, and marks the connection closed. May run more than once.
  void close(const std::string& reason);

  std::optional<std::string> close_reason() const;
  bool is_closed() const { return closed_.is_set(); }
  // Completes once the connection is closed (at once when it already is).
  boost::asio::awaitable<void> wait_closed() const;

 private:
  runtime::Event closed_;  // the watch: false until the first close, then true for good
  mutable std::mutex mutex_;
  std::optional<std::string> close_reason_;
  std::unordered_map<std::int64_t, runtime::OneshotSender<Reply>> pending_;
};

}  // namespace scrivanta::ipc_client
