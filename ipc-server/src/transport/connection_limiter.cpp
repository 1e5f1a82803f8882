#include "scrivanta/ipc_server/connection_limiter.hpp"

#include <algorithm>
#include <optional>

#include "scrivanta/ipc_server/log_window.hpp"

namespace scrivanta::ipc_server::transport {

ConnectionLimiter::ConnectionLimiter(std::size_t permits)
    : any_(permits), client_tokens_(permits - permits / 4), share_size_(std::max<std::size_t>(1, permits / 4)) {}

boost::asio::awaitable<ConnectionPermit> ConnectionLimiter::acquire() {
  co_return ConnectionPermit(co_await any_.acquire());
}

std::shared_ptr<runtime::Semaphore> ConnectionLimiter::share_of(const std::string& token_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(shares_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = shares_[token_id];
  auto share = slot.lock();
  if (!share) {
    share = std::make_shared<runtime::Semaphore>(share_size_);
    slot = share;
  }
  return share;
}

boost::asio::awaitable<ConnectionPermit> ConnectionLimiter::acquire_for_client_token(std::string token_id) {
  std::shared_ptr<runtime::Semaphore> share = share_of(token_id);
  std::optional<runtime::SemaphorePermit> in_share = share->try_acquire();
  if (!in_share) {
    // Said once per window, whichever token it is: a token holder that keeps opening connections
    // must not flood the owner's log either.
    log_listener_line(platform::LogLevel::Warn, "ws: client token at its share of connections", "token_id", token_id);
    in_share.emplace(co_await share->acquire());
  }
  runtime::SemaphorePermit client_tokens = co_await client_tokens_.acquire();
  runtime::SemaphorePermit any = co_await any_.acquire();
  co_return ConnectionPermit(std::move(share), std::move(*in_share), std::move(client_tokens), std::move(any));
}

std::shared_ptr<ConnectionLimiter> make_connection_limiter(std::size_t permits) {
  return std::make_shared<ConnectionLimiter>(permits);
}

}  // namespace scrivanta::ipc_server::transport
