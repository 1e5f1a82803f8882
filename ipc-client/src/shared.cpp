/*
 * Keeps the calls that await a reply and the closed state of one connection, under one mutex. A
 * call registers its id and waits on the receiver; whoever then takes the sender out of the table,
 * under the lock, settles how that wait ends. Senders are used or dropped only after the lock is
 * released.
 */
#include "scrivanta/ipc_client/shared.hpp"

#include <vector>

namespace scrivanta::ipc_client {

std::expected<runtime::OneshotReceiver<Reply>, ClientError> Shared::register_pending(std::int64_t id) {
  runtime::OneshotSender<Reply> replaced;  // dropped outside the lock
  std::lock_guard lock(mutex_);
  // Checked under the lock that close() takes, so no call can slip in after the table was emptied
  // and wait for nothing.
  if (close_reason_) return std::unexpected(ClientError::unexpected(*close_reason_));
  auto [tx, rx] = runtime::make_oneshot<Reply>();
  auto [it, inserted] = pending_.try_emplace(id, std::move(tx));
  // try_emplace() leaves tx untouched when the id is already present, so it can still be moved in.
  if (!inserted) {
    replaced = std::move(it->second);
    it->second = std::move(tx);
  }
  return std::move(rx);
}

void Shared::forget_pending(std::int64_t id) {
  // Declared before the lock, so it is destroyed after the unlock.
  runtime::OneshotSender<Reply> dropped;
  std::lock_guard lock(mutex_);
  if (auto it = pending_.find(id); it != pending_.end()) {
    dropped = std::move(it->second);
    pending_.erase(it);
  }
}

bool Shared::complete_pending(std::int64_t id, protocol::JsonRpcResponse response) {
  runtime::OneshotSender<Reply> slot;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  return slot.send(Reply(std::in_place_index<0>, std::move(response))).has_value();
}

void Shared::close(const std::string& reason) {
  std::unordered_map<std::int64_t, runtime::OneshotSender<Reply>> taken;
  {
    std::lock_guard lock(mutex_);
    // The first reason stays. A later close() finds no slots, as register_pending() refuses from
    // then on.
    if (!close_reason_) close_reason_ = reason;
    taken.swap(pending_);
  }
  for (auto& [id, slot] : taken) {
    (void)slot.send(Reply(std::in_place_index<1>, ClientError::unexpected(reason)));
  }
  // Set last: a call whose send is cut short by this event then finds its slot already answered.
  closed_.set();
}

std::optional<std::string> Shared::close_reason() const {
  std::lock_guard lock(mutex_);
  return close_reason_;
}

boost::asio::awaitable<void> Shared::wait_closed() const { co_await closed_.wait(); }

}  // namespace scrivanta::ipc_client
