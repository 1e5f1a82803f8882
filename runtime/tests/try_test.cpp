// Early returns through SCRIVANTA_TRY and SCRIVANTA_CO_TRY: a value passes on, a failure returns
// at once (no later step runs) and converts to the caller's error type.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::runtime {
namespace {

// Runs the same three-step chain twice, as the plain function sum and as the coroutine co_sum,
// against one table of cases. Each chain makes a pointer, checks a flag, makes a second pointer
// and adds the two values. A counter passed by reference shows how far it got, and shown turns the
// result into a form the table can compare.
struct Inner {
  std::string text;
};
// The caller's error, built from the callee's.
struct Outer {
  // Must stay implicit: returning a std::unexpected<Inner> as std::expected<int, Outer> without a
  // cast needs this conversion.
  Outer(Inner inner) : text("outer: " + inner.text) {}  // NOLINT: converting on purpose
  std::string text;
};

std::expected<std::unique_ptr<int>, Inner> make(bool ok, int v) {
  if (!ok) return std::unexpected(Inner{"no " + std::to_string(v)});
  return std::make_unique<int>(v);
}
std::expected<void, Inner> check(bool ok) {
  if (!ok) return std::unexpected(Inner{"check"});
  return {};
}

std::expected<int, Outer> sum(bool first, bool second, bool checked, int& steps) {
  std::unique_ptr<int> a = SCRIVANTA_TRY(make(first, 1));  // move-only values pass through
  ++steps;
  SCRIVANTA_TRY(check(checked));
  ++steps;
  auto b = SCRIVANTA_TRY(make(second, 2));
  ++steps;
  return *a + *b;
}

asio::awaitable<std::expected<std::unique_ptr<int>, Inner>> co_make(bool ok, int v) { co_return make(ok, v); }
asio::awaitable<std::expected<void, Inner>> co_check(bool ok) { co_return check(ok); }

// The coroutine keeps a reference to steps, so the caller's int must outlive it.
asio::awaitable<std::expected<int, Outer>> co_sum(bool first, bool second, bool checked, int& steps) {
  SCRIVANTA_CO_TRY(std::unique_ptr<int> a, co_await co_make(first, 1));
  ++steps;
  SCRIVANTA_CO_TRY_VOID(co_await co_check(checked));
  ++steps;
  int b = 0;
  SCRIVANTA_CO_TRY(auto b_ptr, co_await co_make(second, 2));
  b = *b_ptr;
  ++steps;
  co_return *a + b;
}

struct Case {
  bool first, second, checked;
  std::expected<int, std::string> expected;
  int steps;
};
// In the last row the first make and the check pass, so steps is 2 when make(false, 2) yields "no
// 2", which Outer prefixes.
const Case kCases[] = {
    {true, true, true, 3, 3},
    {false, true, true, std::unexpected("outer: no 1"), 0},
    {true, true, false, std::unexpected("outer: check"), 1},
    {true, false, true, std::unexpected("outer: no 2"), 2},
};

// Outer has no operator==, so the error is reduced to its text before comparing.
std::expected<int, std::string> shown(const std::expected<int, Outer>& r) {
  if (!r) return std::unexpected(r.error().text);
  return *r;
}

TEST(Try, ReturnsTheFailureAtTheFirstFailingStep) {
  for (const auto& c : kCases) {
    // The step count differs in each row, so it identifies the failing case.
    SCOPED_TRACE(c.steps);
    int steps = 0;
    EXPECT_EQ(shown(sum(c.first, c.second, c.checked, steps)), c.expected);
    EXPECT_EQ(steps, c.steps);
  }
}

TEST(Try, CoroutinesReturnTheFailureAtTheFirstFailingStep) {
  Runtime runtime({.worker_threads = 2});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.steps);
    int steps = 0;
    auto outcome = runtime.block_on(co_sum(c.first, c.second, c.checked, steps));
    // Stops the test before *outcome is read without a value; the chain's own result is nested
    // inside.
    ASSERT_TRUE(outcome);
    EXPECT_EQ(shown(*outcome), c.expected);
    EXPECT_EQ(steps, c.steps);
  }
}

}  // namespace
}  // namespace scrivanta::runtime
