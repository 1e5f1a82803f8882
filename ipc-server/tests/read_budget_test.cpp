#include "scrivanta/ipc_server/read_budget.hpp"

#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server::transport {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kBudget = kReadBudgetBytes;

// Who takes a part of the budget: a client token's connections or one of the owner's peers.
struct Taker {
  bool client_token;
  const char* name;
};
constexpr Taker kTokenA{true, "a"}, kTokenB{true, "b"}, kTokenC{true, "c"}, kTokenD{true, "d"};
constexpr Taker kDesktop{false, "desktop"}, kSocketPeer{false, "uds 42"};

struct Take {
  Taker who;
  std::size_t bytes;
  bool at_once;       // held at once, or waiting for another hold to go
  std::size_t holds;  // the bytes it holds once taken: at most its share
};

struct Case {
  const char* name;
  std::vector<Take> takes;  // in this order; then the first hold goes, and the first waiting take is held
};

asio::awaitable<bool> take_into(std::shared_ptr<ReadShare> share, std::size_t bytes, std::shared_ptr<ReadHold> into) {
  *into = co_await share->take(bytes);
  co_return true;
}

// Lets every handler that is ready on the test's one loop run.
asio::awaitable<void> let_the_loop_run() {
  const auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < 100; ++i) co_await asio::post(executor, asio::use_awaitable);
}

asio::awaitable<void> run_case(const Case& c) {
  const auto executor = co_await asio::this_coro::executor;
  auto budget = make_read_budget(kBudget);
  std::vector<std::shared_ptr<ReadShare>> shares;
  std::vector<std::shared_ptr<ReadHold>> holds;
  std::vector<runtime::Task<bool>> tasks;
  std::optional<std::size_t> first_waiting;
  for (const Take& take : c.takes) {
    const std::size_t at = tasks.size();
    const std::string where = std::string(c.name) + ": take " + std::to_string(at) + " of " + take.who.name;
    shares.push_back(take.who.client_token ? budget->client_token(take.who.name) : budget->owner(take.who.name));
    holds.push_back(std::make_shared<ReadHold>());
    tasks.push_back(runtime::spawn(executor, take_into(shares.back(), take.bytes, holds.back())));
    co_await let_the_loop_run();
    EXPECT_EQ(tasks.back().is_finished(), take.at_once) << where;
    if (take.at_once) {
      EXPECT_EQ(holds.back()->bytes(), take.holds) << where;
    }
    if (!take.at_once && !first_waiting) first_waiting = at;
  }
  if (first_waiting) {
    holds.front()->release();
    co_await let_the_loop_run();
    EXPECT_TRUE(tasks[*first_waiting].is_finished())
        << c.name << ": the first waiting take is not held once a hold went";
    EXPECT_EQ(holds[*first_waiting]->bytes(), c.takes[*first_waiting].holds) << c.name;
  }
  for (auto& task : tasks) task.abort();
  co_await let_the_loop_run();
}

// The read budget's shares: one client token's connections hold a quarter of it together, the
// client tokens all together three quarters (the last quarter stays for the owner), and each of
// the owner's peers half. A take past a share waits until a hold goes; a message larger than a
// share takes the whole share and no more.
TEST(ReadBudget, TheSharesOfATokenOfAllTokensAndOfAnOwnersPeer) {
  constexpr std::size_t kQuarter = kBudget / 4, kHalf = kBudget / 2;
  const std::vector<Case> cases = {
      {"one token holds a quarter, whatever its connections ask",
       {{kTokenA, kQuarter, true, kQuarter}, {kTokenA, 1, false, 1}, {kTokenB, kQuarter, true, kQuarter}}},
      {"a message larger than the token's share takes the share",
       {{kTokenA, kBudget, true, kQuarter}, {kTokenA, 64 << 10, false, 64 << 10}}},
      {"the tokens together hold three quarters; the owner still has its quarter",
       {{kTokenA, kQuarter, true, kQuarter},
        {kTokenB, kQuarter, true, kQuarter},
        {kTokenC, kQuarter, true, kQuarter},
        {kTokenD, 1, false, 1},
        {kDesktop, kQuarter, true, kQuarter}}},
      {"one of the owner's peers holds half, and the others the rest",
       {{kDesktop, kHalf, true, kHalf},
        {kDesktop, 1, false, 1},
        {kSocketPeer, kBudget, true, kHalf},
        {kTokenA, 1, false, 1}}},
      {"tokens and the owner's peers together hold the budget and no more",
       {{kTokenA, kQuarter, true, kQuarter},
        {kTokenB, kQuarter, true, kQuarter},
        {kDesktop, kHalf, true, kHalf},
        {kSocketPeer, 1, false, 1}}},
  };
  runtime::Runtime runtime({.worker_threads = 1});
  for (const Case& c : cases) EXPECT_TRUE(runtime.block_on(run_case(c))) << c.name;
}

// Who asks for a reading turn, and whether it has one at once.
struct TurnAsked {
  Taker who;
  bool at_once;
};

struct TurnCase {
  const char* name;
  std::vector<TurnAsked> asked;         // in this order
  std::vector<std::size_t> given_back;  // then these turns go, in this order
  std::vector<std::size_t> then_held;   // and these of the waiting ones have one
};

asio::awaitable<bool> turn_into(std::shared_ptr<ReadBudget> budget, std::shared_ptr<ReadHold> hold,
                                std::shared_ptr<runtime::SemaphorePermit> into) {
  *into = co_await budget->reading_turn(*hold);
  co_return true;
}

asio::awaitable<void> run_turn_case(const TurnCase& c, std::size_t turns) {
  const auto executor = co_await asio::this_coro::executor;
  auto budget = std::make_shared<ReadBudget>(kBudget, turns);
  std::vector<std::shared_ptr<ReadHold>> holds;
  std::vector<std::shared_ptr<runtime::SemaphorePermit>> permits;
  std::vector<runtime::Task<bool>> tasks;
  for (const TurnAsked& asked : c.asked) {
    const std::string where = std::string(c.name) + ": turn " + std::to_string(tasks.size()) + " of " + asked.who.name;
    auto share = asked.who.client_token ? budget->client_token(asked.who.name) : budget->owner(asked.who.name);
    holds.push_back(std::make_shared<ReadHold>(co_await share->take(1)));
    permits.push_back(std::make_shared<runtime::SemaphorePermit>());
    tasks.push_back(runtime::spawn(executor, turn_into(budget, holds.back(), permits.back())));
    co_await let_the_loop_run();
    EXPECT_EQ(tasks.back().is_finished(), asked.at_once) << where;
  }
  for (std::size_t k : c.given_back) {
    EXPECT_TRUE(tasks[k].is_finished()) << c.name << ": turn " << k << " was never held";
    permits[k]->release();
  }
  co_await let_the_loop_run();
  for (std::size_t k = 0; k < tasks.size(); ++k) {
    if (c.asked[k].at_once) continue;
    const bool expected = std::find(c.then_held.begin(), c.then_held.end(), k) != c.then_held.end();
    EXPECT_EQ(tasks[k].is_finished(), expected) << c.name << ": turn " << k << " once turns went back";
  }
  for (auto& task : tasks) task.abort();
  co_await let_the_loop_run();
}

// The turns in which large messages are read into their requests, four here: client tokens
// together take two, the other two are kept for the owner, whose messages take them or any other
// that is free, so that they never wait for a client token's; the owner's next message waits only
// for the owner's own to go.
TEST(ReadBudget, ClientTokensTakeAFewOfTheTurns) {
  const std::vector<TurnCase> cases = {
      {"the tokens take two turns together; the owner's are free",
       {{kTokenA, true}, {kTokenB, true}, {kTokenA, false}, {kDesktop, true}, {kSocketPeer, true}},
       {0},
       {2}},
      {"the owner takes every turn that is free",
       {{kDesktop, true}, {kSocketPeer, true}, {kDesktop, true}, {kSocketPeer, true}, {kTokenA, false}},
       {3},
       {4}},
      {"the owner's next message waits for the owner's turn, not behind the token waiting for one",
       {{kTokenA, true}, {kTokenB, true}, {kTokenC, false}, {kDesktop, true}, {kSocketPeer, true}, {kDesktop, false}},
       {3},
       {5}},
      {"a turn a token gives back goes to whoever waited first for one of the tokens' turns",
       {{kTokenA, true}, {kTokenB, true}, {kTokenC, false}, {kDesktop, true}, {kSocketPeer, true}, {kDesktop, false}},
       {0},
       {2}},
  };
  runtime::Runtime runtime({.worker_threads = 1});
  for (const TurnCase& c : cases) runtime.block_on(run_turn_case(c, 4));
}

// However many cores, client tokens together read no more than a few large messages at once;
// the owner has the rest of the turns.
TEST(ReadBudget, ClientTokensTakeNoMoreTurnsOnALargerMachine) {
  runtime::Runtime runtime({.worker_threads = 1});
  for (std::size_t turns : {std::size_t{3}, std::size_t{8}, std::size_t{16}}) {
    SCOPED_TRACE(turns);
    TurnCase c{"the tokens' turns", {}, {0}, {}};
    for (std::size_t k = 0; k < kClientTokensReadingTurns; ++k) c.asked.push_back({k % 2 ? kTokenB : kTokenA, true});
    c.asked.push_back({kTokenC, false});
    for (std::size_t k = kClientTokensReadingTurns; k < turns; ++k) c.asked.push_back({kDesktop, true});
    c.asked.push_back({kSocketPeer, false});
    c.then_held = {kClientTokensReadingTurns};  // the token waiting first takes the turn given back
    runtime.block_on(run_turn_case(c, turns));
  }
}

// The turns are counted from the cores the service may run on, not from the machine's.
TEST(ReadBudget, TurnsFollowTheCoresTheServiceMayRunOn) {
  const std::vector<std::pair<std::size_t, std::size_t>> cores_and_turns = {{0, 2},   {1, 2},   {2, 2},  {3, 3},
                                                                            {15, 15}, {16, 16}, {64, 16}};
  for (const auto& [cores, turns] : cores_and_turns) EXPECT_EQ(reading_turns_for(cores), turns) << cores;

  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(reading_turns_of_this_machine(), reading_turns_for(static_cast<std::size_t>(CPU_COUNT(&allowed))));
  // Run on three of them (where the machine has three), as under taskset.
  cpu_set_t three;
  CPU_ZERO(&three);
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&three) < 3; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &three);
  }
  if (CPU_COUNT(&three) < 3) GTEST_SKIP() << "fewer than three cores to run on";
  ASSERT_EQ(::sched_setaffinity(0, sizeof three, &three), 0);
  const std::size_t on_three = reading_turns_of_this_machine();
  ASSERT_EQ(::sched_setaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(on_three, 3u);
}

// However few cores the machine has, the owner keeps a turn and the tokens have one.
TEST(ReadBudget, TheOwnerKeepsATurnOnTheSmallestMachine) {
  const std::vector<TurnCase> cases = {
      {"two turns: one for the tokens, one for the owner",
       {{kTokenA, true}, {kTokenB, false}, {kDesktop, true}, {kSocketPeer, false}},
       {},
       {}},
  };
  runtime::Runtime runtime({.worker_threads = 1});
  for (std::size_t turns : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
    for (const TurnCase& c : cases) runtime.block_on(run_turn_case(c, turns));
  }
}

}  // namespace
}  // namespace scrivanta::ipc_server::transport
