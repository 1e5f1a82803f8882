#include "scrivanta/ipc_server/read_budget.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/select.hpp"

namespace scrivanta::ipc_server::transport {

namespace {

// How long after a large message its memory is given back: the request it became has usually
// been answered by then, and a burst of large messages costs one trim.
constexpr auto kTrimDelay = std::chrono::milliseconds(250);

}  // namespace

boost::asio::awaitable<ReadHold> ReadShare::take(std::size_t bytes) {
  bytes = std::min(bytes, size_);
  ReadHold hold;
  hold.share_ = shared_from_this();
  // In one order for every share, so that whoever holds a later part holds the earlier ones.
  hold.in_share_ = co_await own_.acquire(bytes);
  if (client_token_) hold.client_tokens_ = co_await budget_->client_tokens_.acquire(bytes);
  hold.all_ = co_await budget_->all_.acquire(bytes);
  hold.bytes_ = bytes;
  hold.client_token_ = client_token_;
  co_return hold;
}

std::optional<ReadHold> ReadShare::try_take(std::size_t bytes) {
  bytes = std::min(bytes, size_);
  ReadHold hold;
  auto in_share = own_.try_acquire(bytes);
  if (!in_share) return std::nullopt;
  if (client_token_) {
    auto client_tokens = budget_->client_tokens_.try_acquire(bytes);
    if (!client_tokens) return std::nullopt;
    hold.client_tokens_ = std::move(*client_tokens);
  }
  auto all = budget_->all_.try_acquire(bytes);
  if (!all) return std::nullopt;
  hold.share_ = shared_from_this();
  hold.in_share_ = std::move(*in_share);
  hold.all_ = std::move(*all);
  hold.bytes_ = bytes;
  hold.client_token_ = client_token_;
  return hold;
}

std::size_t reading_turns_for(std::size_t cpus) {
  return std::clamp<std::size_t>(cpus, kFewestReadingTurns, kMostReadingTurns);
}

std::size_t reading_turns_of_this_machine() {
  // The cores the service may run on: under taskset or a cgroup's cpuset that is fewer than the
  // machine has, and more readings at once than those only hold more memory.
  return reading_turns_for(runtime::usable_cpus());
}

namespace {

std::size_t all_turns(std::size_t turns) { return std::max(turns, kFewestReadingTurns); }

std::size_t client_tokens_turns(std::size_t turns) { return std::min(kClientTokensReadingTurns, all_turns(turns) - 1); }

}  // namespace

ReadBudget::ReadBudget(std::size_t bytes, std::size_t turns)
    : bytes_(bytes),
      all_(bytes),
      client_tokens_(bytes - bytes / 4),
      owner_turns_(all_turns(turns) - client_tokens_turns(turns)),
      shared_turns_(client_tokens_turns(turns)) {}

std::optional<runtime::SemaphorePermit> ReadBudget::try_reading_turn(const ReadHold& hold) {
  if (hold.client_token()) return shared_turns_.try_acquire();
  if (auto turn = owner_turns_.try_acquire()) return turn;
  return shared_turns_.try_acquire();
}

boost::asio::awaitable<runtime::SemaphorePermit> ReadBudget::reading_turn(const ReadHold& hold) {
  if (hold.client_token()) co_return co_await shared_turns_.acquire();
  if (auto turn = try_reading_turn(hold)) co_return std::move(*turn);
  // Whichever comes first: the owner's own turns are held only by the owner's messages, so it
  // waits for no client token's.
  auto own = owner_turns_.acquire();
  auto shared = shared_turns_.acquire();
  auto raced = co_await runtime::select_biased(std::move(own), std::move(shared));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::move(std::get<1>(raced));
}

std::shared_ptr<ReadShare> ReadBudget::share_of(std::string key, std::size_t bytes, bool client_token) {
  std::lock_guard lock(mutex_);
  auto found = shares_.find(key);
  if (found != shares_.end()) {
    if (auto share = found->second.lock()) return share;
  }
  // The shares that ended go when a new one comes, so the map holds no more entries than there
  // are tokens and peers with connections, plus the ones ending.
  std::erase_if(shares_, [](const auto& entry) { return entry.second.expired(); });
  auto share = std::make_shared<ReadShare>(shared_from_this(), bytes, client_token);
  shares_.insert_or_assign(std::move(key), share);
  return share;
}

std::shared_ptr<ReadShare> ReadBudget::client_token(std::string_view token_id) {
  return share_of("token " + std::string(token_id), std::max<std::size_t>(1, bytes_ / 4), true);
}

std::shared_ptr<ReadShare> ReadBudget::owner(std::string_view peer) {
  return share_of("owner " + std::string(peer), std::max<std::size_t>(1, bytes_ / 2), false);
}

void ReadBudget::after_large_message(const boost::asio::any_io_executor& executor, runtime::Clock& clock,
                                     std::size_t text_bytes) {
  // After a smaller message, what was freed stays with the allocator for the next one: the trim
  // walks the whole heap and costs more than the little it gives back.
  if (text_bytes < kGiveBackAfterBytes) return;
  if (trim_pending_.exchange(true)) return;
  boost::asio::co_spawn(executor, trim_soon(shared_from_this(), clock), boost::asio::detached);
}

boost::asio::awaitable<void> ReadBudget::trim_soon(std::shared_ptr<ReadBudget> self, runtime::Clock& clock) {
  co_await runtime::sleep_for(clock, kTrimDelay);
  self->trim_pending_.store(false);
  // On the blocking pool where there is one: walking a large heap takes a while.
  const auto trim = [] { ::malloc_trim(0); };
  if (runtime::Runtime* runtime = runtime::Runtime::current()) {
    runtime->post_blocking(trim);
  } else {
    trim();
  }
}

std::shared_ptr<ReadBudget> make_read_budget(std::size_t bytes) { return std::make_shared<ReadBudget>(bytes); }

}  // namespace scrivanta::ipc_server::transport
