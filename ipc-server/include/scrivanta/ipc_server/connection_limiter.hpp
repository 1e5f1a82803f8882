#pragma once
// The connection permits both transports share. The owner's connections (the Unix socket and
// WebSocket connections admitted with the discovery token) may take any of them. A connection
// admitted with a client token takes a place in that token's share as well, and one of the
// permits client tokens may use together, which leave a reserve for the owner: however many
// connections a token holder opens, the owner's calls, its revocation of that very token and the
// desktop application's own connections are still served.
//
//   auto limiter = make_connection_limiter();                     // 256 permits
//   ConnectionPermit owner = co_await limiter->acquire();
//   ConnectionPermit client = co_await limiter->acquire_for_client_token(token_id);

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/runtime/semaphore.hpp"

namespace scrivanta::ipc_server::transport {

inline constexpr std::size_t kMaxConnections = 256;

// A served connection's hold on the limiter, given back when this goes (or on release()).
class ConnectionPermit {
 public:
  ConnectionPermit() = default;
  explicit ConnectionPermit(runtime::SemaphorePermit any) : any_(std::move(any)) {}
  ConnectionPermit(std::shared_ptr<runtime::Semaphore> share, runtime::SemaphorePermit in_share,
                   runtime::SemaphorePermit client_tokens, runtime::SemaphorePermit any)
      : share_(std::move(share)),
        in_share_(std::move(in_share)),
        client_tokens_(std::move(client_tokens)),
        any_(std::move(any)) {}
  ConnectionPermit(ConnectionPermit&&) noexcept = default;
  ConnectionPermit& operator=(ConnectionPermit&&) noexcept = default;

  void release() noexcept {
    any_.release();
    client_tokens_.release();
    in_share_.release();
    share_.reset();
  }

 private:
  std::shared_ptr<runtime::Semaphore> share_;  // keeps the token's share while a place in it is held
  runtime::SemaphorePermit in_share_;
  runtime::SemaphorePermit client_tokens_;
  runtime::SemaphorePermit any_;
};

class ConnectionLimiter {
 public:
  // `permits` in all; one client token may hold a quarter of them, and client tokens together
  // all but a quarter.
  explicit ConnectionLimiter(std::size_t permits = kMaxConnections);

  // One of all the permits, waiting in turn while none is free.
  boost::asio::awaitable<ConnectionPermit> acquire();
  // A place in the token's share (waiting while the token holds all of it; the first connection
  // that waits so in a window logs "ws: client token at its share of connections" with the
  // token's id), then one of the client tokens' permits, then one of all. Abort: holds nothing.
  boost::asio::awaitable<ConnectionPermit> acquire_for_client_token(std::string token_id);

  // Permits free of all; of the client tokens' together.
  std::size_t available() const { return any_.available(); }
  std::size_t available_to_client_tokens() const { return client_tokens_.available(); }
  std::size_t client_token_share() const { return share_size_; }

 private:
  std::shared_ptr<runtime::Semaphore> share_of(const std::string& token_id);

  runtime::Semaphore any_;
  runtime::Semaphore client_tokens_;
  const std::size_t share_size_;
  std::mutex mutex_;
  // The shares of the tokens whose connections are served or waiting; a share goes with its last
  // connection.
  std::map<std::string, std::weak_ptr<runtime::Semaphore>, std::less<>> shares_;
};

std::shared_ptr<ConnectionLimiter> make_connection_limiter(std::size_t permits = kMaxConnections);

}  // namespace scrivanta::ipc_server::transport
