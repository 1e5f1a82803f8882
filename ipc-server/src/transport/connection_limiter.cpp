#include "scrivanta/ipc_server/connection_limiter.hpp"

#include <algorithm>

#include "scrivanta/ipc_server/log_window.hpp"

namespace scrivanta::ipc_server::transport {

ConnectionLimiter::ConnectionLimiter(std::size_t permits)
    : any_(permits), client_tokens_(permits - permits / 4), share_size_(std::max<std::size_t>(1, permits / 4)) {}

boost::asio::awaitable<ConnectionPermit> ConnectionLimiter::acquire() {
  co_return ConnectionPermit(co_await any_.acquire());
}

std::shared_ptr<TokenShare> ConnectionLimiter::share_of(std::string_view token_id) {
  std::lock_guard lock(mutex_);
  auto found = shares_.find(token_id);
  if (found != shares_.end()) {
    if (auto share = found->second.lock()) return share;
  }
  // The map grows (or an ended share comes back): the shares that ended since go now, so the
  // map holds no more entries than there are tokens with connections, plus the ones ending.
  std::erase_if(shares_, [](const auto& entry) { return entry.second.expired(); });
  auto share = std::make_shared<TokenShare>(share_size_, kMaxWaitingPerClientToken);
  shares_.insert_or_assign(std::string(token_id), share);
  return share;
}

Admission ConnectionLimiter::admit() {
  Admission admission;
  admission.limiter_ = this;
  if (auto any = any_.try_acquire()) {
    admission.kind_ = Admission::Kind::Served;
    admission.permit_ = ConnectionPermit(std::move(*any));
    return admission;
  }
  if (auto waiting = waiting_for_owner_.try_acquire()) {
    admission.kind_ = Admission::Kind::Waiting;
    admission.waiting_all_ = std::move(*waiting);
  }
  return admission;
}

Admission ConnectionLimiter::admit_client_token(std::string_view token_id) {
  Admission admission;
  admission.limiter_ = this;
  std::shared_ptr<TokenShare> share = share_of(token_id);
  // In the order the wait takes them, so that a connection that waits holds what it took at once.
  admission.in_share_ = share->served.try_acquire();
  if (admission.in_share_) admission.client_tokens_ = client_tokens_.try_acquire();
  if (admission.client_tokens_) {
    if (auto any = any_.try_acquire()) {
      admission.kind_ = Admission::Kind::Served;
      admission.permit_ = ConnectionPermit(std::move(share), std::move(*admission.in_share_),
                                           std::move(*admission.client_tokens_), std::move(*any));
      admission.in_share_.reset();
      admission.client_tokens_.reset();
      return admission;
    }
  }
  auto own = share->waiting.try_acquire();
  auto all = own ? waiting_for_client_tokens_.try_acquire() : std::nullopt;
  if (!all) {
    admission.in_share_.reset();
    admission.client_tokens_.reset();
    return admission;
  }
  if (!admission.in_share_) {
    // Said once per window, whichever token it is: a token holder that keeps opening connections
    // must not flood the owner's log either.
    log_listener_line(platform::LogLevel::Warn, "ws: client token at its share of connections", "token_id",
                      std::string(token_id));
  }
  admission.kind_ = Admission::Kind::Waiting;
  admission.share_ = std::move(share);
  admission.waiting_own_ = std::move(*own);
  admission.waiting_all_ = std::move(*all);
  return admission;
}

boost::asio::awaitable<ConnectionPermit> Admission::wait() {
  ConnectionLimiter& limiter = *limiter_;
  if (!share_) {
    runtime::SemaphorePermit any = co_await limiter.any_.acquire();
    waiting_all_.release();
    co_return ConnectionPermit(std::move(any));
  }
  if (!in_share_) in_share_.emplace(co_await share_->served.acquire());
  if (!client_tokens_) client_tokens_.emplace(co_await limiter.client_tokens_.acquire());
  runtime::SemaphorePermit any = co_await limiter.any_.acquire();
  waiting_own_.release();
  waiting_all_.release();
  ConnectionPermit permit(std::move(share_), std::move(*in_share_), std::move(*client_tokens_), std::move(any));
  in_share_.reset();
  client_tokens_.reset();
  co_return permit;
}

std::shared_ptr<ConnectionLimiter> make_connection_limiter(std::size_t permits) {
  return std::make_shared<ConnectionLimiter>(permits);
}

}  // namespace scrivanta::ipc_server::transport
