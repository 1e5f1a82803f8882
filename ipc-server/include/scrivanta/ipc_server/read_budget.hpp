#pragma once
// The memory both transports may hold for messages still being read: what a client has sent of a
// message that is not complete yet, and a complete one until it has been read into its request.
// It is shared as the connection permits are (connection_limiter.hpp): a client token's
// connections together hold at most a share of it, client tokens together all but a reserve for
// the owner, and each of the owner's peers (a Unix-socket process, the desktop application's
// connections) at most half, so that however many connections send large messages and stop short
// of their end, the service holds a bounded amount for them, and the owner's messages are still
// read.
//
// A message that arrives within a connection's own allowance (kReadAllowanceBytes, nearly every
// message) takes nothing. A larger one takes what it may grow to (the length a Unix-socket frame
// announces, the message limit on the WebSocket) before more of it is read; while that is not
// free, the connection's socket is not read, so the client waits (the kernel's buffers fill and
// its writes stop). What is taken is given back once the request the message became has been
// answered (its tree lives as long as its handler runs), at once for one answered as it is read.
//
// A complete large message is read into its request in a turn, one of about as many as the
// service may run on cores at once, held only while it is read (not while its answer waits for
// the client, nor while its connection's calls run). The reading runs on the connection's loop,
// which the owner's connections share, and may cost several times its text: client tokens
// together take only a few of the turns (kClientTokensReadingTurns), so that however many large
// messages they send, they hold at most that many loops and trees at a time; the owner's
// messages take any turn that is free, so they never wait for a client token's. Once a hold of
// several MiB goes, whether its message was read or left unfinished, the memory it took is given
// back to the system shortly after (malloc_trim, at most a few times a second); after smaller
// ones the allocator keeps what was freed for the next message, and a trim would cost more than
// it gives back.
//
//   std::shared_ptr<ReadShare> share = budget->client_token(token_id);   // or budget->owner(peer)
//   ReadHold hold = co_await share->take(bytes);                          // waits in turn
//   ... read the message ...
//   auto turn = co_await budget->reading_turn(hold);                      // then parse it
//   turn.release();
//   hold.release();                                                       // or let it go
//   budget->after_large_message(executor, clock, text_bytes);

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/semaphore.hpp"

namespace scrivanta::ipc_server::transport {

// Held for unfinished and unread messages by all connections together.
inline constexpr std::size_t kReadBudgetBytes = std::size_t{256} << 20;
// What one connection's message may hold without taking any of the budget: every ordinary
// message, and at most 16 MiB with every connection at it.
inline constexpr std::size_t kReadAllowanceBytes = std::size_t{64} << 10;
// The turns in which large messages (those that took a part of the budget) are read into their
// requests: each reading may cost a few times its text (json/tree_budget.hpp), so only about as
// many as the service runs at once hold that memory at a time.
inline constexpr std::size_t kFewestReadingTurns = 2;
inline constexpr std::size_t kMostReadingTurns = 16;
// Of those, the most client tokens take together (always leaving the owner one).
inline constexpr std::size_t kClientTokensReadingTurns = 2;
// One turn per core the service may run on (its CPU affinity, not the machine's count), within
// those bounds.
std::size_t reading_turns_of_this_machine();
// The same for `cpus` cores.
std::size_t reading_turns_for(std::size_t cpus);
// A message at least this large has the memory it took given back to the system afterwards.
inline constexpr std::size_t kGiveBackAfterBytes = std::size_t{4} << 20;

class ReadBudget;

// What one message holds of the budget, given back when this goes (or on release()).
class ReadHold {
 public:
  ReadHold() = default;
  ReadHold(ReadHold&& other) noexcept
      : share_(std::move(other.share_)),
        in_share_(std::move(other.in_share_)),
        client_tokens_(std::move(other.client_tokens_)),
        all_(std::move(other.all_)),
        bytes_(std::exchange(other.bytes_, 0)),
        client_token_(other.client_token_) {}
  ReadHold& operator=(ReadHold&& other) noexcept {
    if (this != &other) {
      release();
      share_ = std::move(other.share_);
      in_share_ = std::move(other.in_share_);
      client_tokens_ = std::move(other.client_tokens_);
      all_ = std::move(other.all_);
      bytes_ = std::exchange(other.bytes_, 0);
      client_token_ = other.client_token_;
    }
    return *this;
  }
  ~ReadHold() { release(); }

  explicit operator bool() const { return bytes_ != 0; }
  std::size_t bytes() const { return bytes_; }
  // Taken by a client token's connection (not one of the owner's).
  bool client_token() const { return client_token_; }
  void release() noexcept {
    all_.release();
    client_tokens_.release();
    in_share_.release();
    share_.reset();
    bytes_ = 0;
  }

 private:
  friend class ReadShare;
  std::shared_ptr<const void> share_;  // keeps the share while a part of it is held
  runtime::SemaphorePermit in_share_, client_tokens_, all_;
  std::size_t bytes_ = 0;
  bool client_token_ = false;
};

// The part of the budget one client token's connections (or one of the owner's peers) hold
// together.
class ReadShare : public std::enable_shared_from_this<ReadShare> {
 public:
  ReadShare(std::shared_ptr<ReadBudget> budget, std::size_t bytes, bool client_token)
      : budget_(std::move(budget)), own_(bytes), size_(bytes), client_token_(client_token) {}

  // `bytes` of the budget (at most the share: a larger message takes the whole share), waiting
  // in turn while they are not free: the share's, then the client tokens' (for a client token),
  // then all connections'. Abort: holds nothing afterwards.
  boost::asio::awaitable<ReadHold> take(std::size_t bytes);
  // The same when all of it is free now, with no wait; none otherwise (then holds nothing).
  std::optional<ReadHold> try_take(std::size_t bytes);

 private:
  std::shared_ptr<ReadBudget> budget_;
  runtime::Semaphore own_;
  const std::size_t size_;
  bool client_token_;
};

class ReadBudget : public std::enable_shared_from_this<ReadBudget> {
 public:
  // `bytes` in all; one client token may hold a quarter, client tokens together three quarters,
  // one peer of the owner half. `turns` large messages are read at once (at least two), of them
  // at most kClientTokensReadingTurns (and at least one fewer than all) by client tokens.
  explicit ReadBudget(std::size_t bytes = kReadBudgetBytes, std::size_t turns = reading_turns_of_this_machine());

  std::shared_ptr<ReadShare> client_token(std::string_view token_id);
  // `peer` names one of the owner's peers: a process on the Unix socket, the desktop
  // application's connections.
  std::shared_ptr<ReadShare> owner(std::string_view peer);

  // The turn of the large message `hold` was taken for to be read into its request, waiting in
  // turn; held until it is. A client token's waits for one of the few turns client tokens may
  // take; the owner's for one kept for the owner or any other, whichever is free first.
  // Abort: holds nothing afterwards.
  boost::asio::awaitable<runtime::SemaphorePermit> reading_turn(const ReadHold& hold);
  // That turn when one is free now; none otherwise.
  std::optional<runtime::SemaphorePermit> try_reading_turn(const ReadHold& hold);

  std::size_t available() const { return all_.available(); }
  std::size_t bytes() const { return bytes_; }

  // A large message of `text_bytes` has been read into its request (or its request answered, or
  // it ended unfinished and `text_bytes` is what its hold was taken for): when it was of several
  // MiB, the memory it took goes back to the system soon (once for every burst of them), from
  // `executor`'s loop.
  void after_large_message(const boost::asio::any_io_executor& executor, runtime::Clock& clock, std::size_t text_bytes);

 private:
  friend class ReadShare;
  std::shared_ptr<ReadShare> share_of(std::string key, std::size_t bytes, bool client_token);
  static boost::asio::awaitable<void> trim_soon(std::shared_ptr<ReadBudget> self, runtime::Clock& clock);

  const std::size_t bytes_;
  runtime::Semaphore all_;
  runtime::Semaphore client_tokens_;
  // The owner's reserve of the turns, and the few that client tokens take (and the owner too
  // when they are free).
  runtime::Semaphore owner_turns_;
  runtime::Semaphore shared_turns_;
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<ReadShare>, std::less<>> shares_;
  std::atomic<bool> trim_pending_{false};
};

std::shared_ptr<ReadBudget> make_read_budget(std::size_t bytes = kReadBudgetBytes);

}  // namespace scrivanta::ipc_server::transport
