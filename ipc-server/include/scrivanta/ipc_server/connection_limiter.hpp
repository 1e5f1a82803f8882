#pragma once
// The connection permits both transports share. The owner's connections (the Unix socket and
// WebSocket connections admitted with the discovery token) may take any of them. A connection
// admitted with a client token takes a place in that token's share as well, and one of the
// permits client tokens may use together, which leave a reserve for the owner: however many
// connections a token holder opens, the owner's calls, its revocation of that very token and the
// desktop application's own connections are still served.
//
// On the WebSocket a connection that finds no permit free waits for one before its upgrade is
// answered, and only a bounded number wait: a few per client token, a few more of all client
// tokens together, and a number of the owner's. Past that the upgrade is refused, so that however
// many connections arrive, what the listener holds open stays well below the descriptor limit,
// with room for the Unix socket and the owner's own connections.
//
//   auto limiter = make_connection_limiter();                     // 256 permits
//   ConnectionPermit owner = co_await limiter->acquire();         // the Unix socket: waits in turn
//   Admission admission = limiter->admit_client_token(token_id);  // the WebSocket: never waits
//   if (admission.waits()) permit = co_await admission.wait();    // joined the bounded wait

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/runtime/semaphore.hpp"

namespace scrivanta::ipc_server::transport {

inline constexpr std::size_t kMaxConnections = 256;
// WebSocket connections that may wait for a permit: of one client token, of all client tokens
// together, and of the owner's (admitted with the discovery token).
inline constexpr std::size_t kMaxWaitingPerClientToken = 16;
inline constexpr std::size_t kMaxWaitingForClientTokens = 32;
inline constexpr std::size_t kMaxWaitingForOwner = 64;

// A client token's places: those served (or on their way to be), and those waiting.
struct TokenShare {
  TokenShare(std::size_t places, std::size_t waiting) : served(places), waiting(waiting) {}
  runtime::Semaphore served;
  runtime::Semaphore waiting;
};

// A served connection's hold on the limiter, given back when this goes (or on release()).
class ConnectionPermit {
 public:
  ConnectionPermit() = default;
  explicit ConnectionPermit(runtime::SemaphorePermit any) : any_(std::move(any)) {}
  ConnectionPermit(std::shared_ptr<TokenShare> share, runtime::SemaphorePermit in_share,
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
  std::shared_ptr<TokenShare> share_;  // keeps the token's share while a place in it is held
  runtime::SemaphorePermit in_share_;
  runtime::SemaphorePermit client_tokens_;
  runtime::SemaphorePermit any_;
};

class ConnectionLimiter;

// What a WebSocket connection gets when it asks for a permit: the permit at once, a place among
// those waiting for one, or nothing (as many wait already as may).
class Admission {
 public:
  enum class Kind { Served, Waiting, Refused };

  Kind kind() const { return kind_; }
  bool waits() const { return kind_ == Kind::Waiting; }
  // Served: the permit.
  ConnectionPermit take_permit() { return std::move(permit_); }
  // Waiting: waits in turn for the permit; the place among those waiting is given up once it
  // comes. Abort: holds nothing of the limiter afterwards.
  boost::asio::awaitable<ConnectionPermit> wait();

 private:
  friend class ConnectionLimiter;
  Admission() = default;

  Kind kind_ = Kind::Refused;
  ConnectionLimiter* limiter_ = nullptr;
  ConnectionPermit permit_;
  // Waiting: what was taken at once, and the places among those waiting.
  std::shared_ptr<TokenShare> share_;
  std::optional<runtime::SemaphorePermit> in_share_, client_tokens_;
  runtime::SemaphorePermit waiting_own_, waiting_all_;
};

class ConnectionLimiter {
 public:
  // `permits` in all; one client token may hold a quarter of them, and client tokens together
  // all but a quarter.
  explicit ConnectionLimiter(std::size_t permits = kMaxConnections);

  // One of all the permits, waiting in turn while none is free.
  boost::asio::awaitable<ConnectionPermit> acquire();

  // Never wait. The owner's connection: one of all. A client token's: a place in the token's
  // share, one of the client tokens' permits, and one of all. When one of these is not free the
  // connection waits, if a place among those waiting is left: its token's, and the client
  // tokens' together (a connection that waits for its token's share logs "ws: client token at
  // its share of connections" with the token's id, at most once per window).
  Admission admit();
  Admission admit_client_token(std::string_view token_id);

  // Permits free of all.
  std::size_t available() const { return any_.available(); }

 private:
  friend class Admission;
  std::shared_ptr<TokenShare> share_of(std::string_view token_id);

  runtime::Semaphore any_;
  runtime::Semaphore client_tokens_;
  runtime::Semaphore waiting_for_client_tokens_{kMaxWaitingForClientTokens};
  runtime::Semaphore waiting_for_owner_{kMaxWaitingForOwner};
  const std::size_t share_size_;
  std::mutex mutex_;
  // The shares of the tokens whose connections are served or waiting; a share goes with its last
  // connection, and its entry is swept only when a new one is added.
  std::map<std::string, std::weak_ptr<TokenShare>, std::less<>> shares_;
};

std::shared_ptr<ConnectionLimiter> make_connection_limiter(std::size_t permits = kMaxConnections);

}  // namespace scrivanta::ipc_server::transport
