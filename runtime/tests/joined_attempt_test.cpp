#include "scrivanta/runtime/joined_attempt.hpp"

#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/event.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <stdexcept>
#include <string>
#include <vector>

namespace scrivanta::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::until;

using JoinedOutcome = std::expected<int, std::string>;

// An attempt the test ends when it likes: counts how often it was started.
struct AskedServer {
  std::atomic<int> asked{0};
  Event answer;
  JoinedOutcome outcome;

  asio::awaitable<JoinedOutcome> ask() {
    asked.fetch_add(1);
    co_await answer.wait();
    co_return outcome;
  }
};

const auto outcome_failed = [](const JoinedOutcome& outcome) { return !outcome.has_value(); };

asio::awaitable<JoinedOutcome> throw_once_answered(Event answer, std::atomic<int>& asked) {
  asked.fetch_add(1);
  co_await answer.wait();
  throw std::runtime_error("broken");
}

// Callers while an attempt runs share it and its outcome, whichever it is; a failure answers
// the callers after it until its time is up, a success does not; and a caller that stops
// waiting leaves the attempt to the others.
TEST(JoinedAttempt, CallersShareTheRunningAttemptAndAFailureForAWhile) {
  struct Case {
    const char* name;
    JoinedOutcome outcome;
    int asked_right_after;  // attempts once one more caller came right after the first answer
  };
  const std::vector<Case> cases = {
      {"a failure", std::unexpected(std::string("no answer")), 1},
      {"a success", JoinedOutcome(7), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One worker runs the callers in the order they were spawned, each up to its wait, before
    // the attempt the first one started: once the server is asked, every caller has joined.
    Runtime runtime({.worker_threads = 1});
    ManualClock clock;
    JoinedAttempt<JoinedOutcome> attempt(clock, 5s);
    AskedServer server;
    server.outcome = c.outcome;
    const auto call = [&]() -> asio::awaitable<JoinedOutcome> {
      co_return co_await attempt.run([&] { return server.ask(); }, outcome_failed);
    };
    std::vector<Task<JoinedOutcome>> callers;
    for (int i = 0; i < 8; ++i) callers.push_back(spawn(runtime, call()));
    auto gone = spawn(runtime, call());
    run(runtime, until([&] { return server.asked.load() == 1; }));
    gone.abort();
    server.answer.set();
    for (auto& caller : callers) {
      auto answered = run(runtime, caller.join());
      ASSERT_TRUE(answered);
      EXPECT_EQ(*answered, c.outcome);
    }
    EXPECT_EQ(server.asked.load(), 1);

    EXPECT_EQ(run(runtime, call()), c.outcome);
    EXPECT_EQ(server.asked.load(), c.asked_right_after);
    // Once the failure's time is up, the next caller asks again.
    clock.advance(5s);
    EXPECT_EQ(run(runtime, call()), c.outcome);
    EXPECT_EQ(server.asked.load(), c.asked_right_after + 1);
  }
}

// The count of callers waiting for the running attempt: each caller that joins counts, one that
// is aborted or has its outcome no longer does, and none counts once the attempt has ended or
// while a remembered failure answers.
TEST(JoinedAttempt, CountsTheCallersWaitingForTheRunningAttempt) {
  Runtime runtime({.worker_threads = 1});  // every caller joined once the attempt runs, as above
  ManualClock clock;
  JoinedAttempt<JoinedOutcome> attempt(clock, 5s);
  AskedServer server;
  server.outcome = std::unexpected(std::string("no answer"));
  const auto call = [&]() -> asio::awaitable<JoinedOutcome> {
    co_return co_await attempt.run([&] { return server.ask(); }, outcome_failed);
  };
  EXPECT_EQ(attempt.callers(), 0u);
  std::vector<Task<JoinedOutcome>> callers;
  for (int i = 0; i < 3; ++i) callers.push_back(spawn(runtime, call()));
  run(runtime, until([&] { return server.asked.load() == 1; }));
  EXPECT_EQ(attempt.callers(), 3u);
  callers.back().abort();
  run(runtime, until([&] { return attempt.callers() == 2; }));
  callers.push_back(spawn(runtime, call()));
  run(runtime, until([&] { return attempt.callers() == 3; }));
  EXPECT_EQ(server.asked.load(), 1);
  server.answer.set();
  for (std::size_t i = 0; i < callers.size(); ++i) {
    if (i == 2) continue;  // the aborted one
    EXPECT_TRUE(run(runtime, callers[i].join())) << i;
  }
  EXPECT_EQ(attempt.callers(), 0u);
  // The failure is remembered: a caller answered by it joins no attempt.
  EXPECT_EQ(run(runtime, call()), server.outcome);
  EXPECT_EQ(attempt.callers(), 0u);
  EXPECT_EQ(server.asked.load(), 1);
}

// What the attempt throws reaches every caller that waited for it, and the next caller tries
// again.
TEST(JoinedAttempt, WhatTheAttemptThrowsReachesEveryWaiter) {
  Runtime runtime({.worker_threads = 1});  // both callers joined once the attempt runs, as above
  JoinedAttempt<JoinedOutcome> attempt(steady_clock(), 5s);
  std::atomic<int> asked{0};
  Event answer;
  const auto throwing = [&] { return throw_once_answered(answer, asked); };
  const auto call = [&]() -> asio::awaitable<std::string> {
    try {
      co_await attempt.run(throwing, outcome_failed);
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "answered";
  };
  auto first = spawn(runtime, call());
  auto second = spawn(runtime, call());
  run(runtime, until([&] { return asked.load() == 1; }));
  answer.set();
  for (auto* caller : {&first, &second}) {
    auto answered = run(runtime, caller->join());
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, "broken");
  }
  EXPECT_EQ(run(runtime, call()), "broken");
  EXPECT_EQ(asked.load(), 2);
}

}  // namespace
}  // namespace scrivanta::runtime
