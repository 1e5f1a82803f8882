#pragma once
// Select: waits for the first of several awaitables; the others are cancelled.
//
//   auto r = co_await select(rx.receive(), sink.closed(), sleep_for(clock, 200ms));
//   switch (r.index()) { case 0: std::get<0>(r) ...; case 1: ...; case 2: ...; }
//
// The result is a std::variant with one alternative per branch, by position (a void branch
// gives std::monostate). select() starts the branches in a rotating order from a random
// branch each time, so a branch that is always ready cannot starve the others; select_biased()
// starts them in argument order, so the first branch ready at the call wins.
//
// Exactly one branch takes effect. A branch that is one waiting operation of this library
// takes effect only when it wins: a losing receive leaves its item queued, a losing lock or
// acquire holds nothing, a losing sleep or closed() changes nothing. Branches run one at a time
// on the caller's strand.
//
// A branch that is a composite operation (a coroutine of several steps, such as lock, receive,
// send) wins when it completes, not at its first inner wait: the waits inside it are plain
// steps, taking effect while the branch has not lost yet and claiming nothing, so the other
// branches (a timer) stay in the race until it is done. When another branch wins first, the
// composite operation is aborted at its current step and its own abort rule applies.
// A waiting operation is the branch itself when it was made outside the branch (an argument of
// select, or passed on unchanged by a wrapper such as timeout() or TaskLocal::scope()), and a
// step when the branch's coroutine made it. So make the waits of a composite operation inside
// it: a ready-made wait awaited in the middle of a composite operation would still claim.
// A composite branch that completes after another branch won has its result dropped (what its
// steps did stands), so after its last step with an effect it should not suspend again; a
// coroutine that receives and then only computes is safe. To put a deadline on a composite
// operation use timeout(), which never drops its operation's result.
//
// A branch that fails before any branch won makes select() rethrow that failure. An operation from elsewhere (a socket
// read) that completes after another branch won has its effect lost, so race such operations only against branches
// where that is harmless, or feed them through a queue.
//
// Abort: aborting the selecting task cancels every branch, waits until they have all ended
// (they may use the caller's objects) and then fails with operation_aborted, unless a branch
// had already taken effect: then its result is returned and the abort takes effect at the
// next suspension point.
#include "scrivanta/runtime/detail/run_on.hpp"
#include "scrivanta/runtime/detail/select_core.hpp"
#include "scrivanta/runtime/detail/wait.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace scrivanta::runtime {

template <typename T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename... Ts>
using SelectResult = std::variant<SelectValue<Ts>...>;

namespace detail {

// How a select treats its first branch. Winner: the branch that takes effect first wins.
// KeepFirst (timeout()): the first branch's result is never dropped: when it completes after
// another branch won (or while the select is being aborted), its result is the outcome.
enum class SelectFirst { Winner, KeepFirst };

template <std::size_t I, bool Keep, typename Variant, typename T>
asio::awaitable<void> select_branch(asio::awaitable<T> op, std::optional<Variant>* out, std::exception_ptr* error,
                                    std::shared_ptr<SelectCore> core, WaitOrigin origin) {
  auto cancel = co_await asio::this_coro::cancellation_state;
  std::exception_ptr failure;
  try {
    // Completing claims the branch (and the selects this select was handed to as a branch).
    // A single waiting operation of this library has already claimed it when it took effect;
    // a composite one is claimed only now, so its inner waits never decide the race.
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      if (try_commit(cancel, origin) || Keep) out->emplace(std::in_place_index<I>);
    } else {
      T value = co_await std::move(op);
      if (try_commit(cancel, origin) || Keep) out->emplace(std::in_place_index<I>, std::move(value));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // The failure is the select's outcome when this branch had won, or when it failed on its
  // own before anybody won; a loser's cancellation is not.
  if (core->winner() == I || (cancel.cancelled() == asio::cancellation_type::none && try_commit(cancel, origin))) {
    *error = failure;
  }
}

// Starts `op` as branch I of the race kept by `core`: on the selecting task's strand, in a
// context of its own that names the branch, cancelled through the branch's slot when it loses.
template <std::size_t I, bool Keep, typename Variant, typename T>
void spawn_branch(const std::shared_ptr<SelectCore>& core, asio::awaitable<T> op, std::optional<Variant>* out,
                  std::exception_ptr* error, const WaitOrigin& origin) {
  core->branch_started(I);
  asio::co_spawn(
      asio::any_io_executor(core->branch_executor(I)),
      select_branch<I, Keep, Variant>(std::move(op), out, error, core, origin),
      asio::bind_cancellation_slot(core->branch_slot(I), [core](std::exception_ptr) { core->branch_finished(I); }));
}

// No branch index: the race has no timer branch.
inline constexpr std::size_t kNoTimer = SIZE_MAX;

// Waits until every started branch has ended, even while the selecting task is being aborted
// (the branches point into the caller's frame), and gives the race's outcome: the result a
// branch left in `out`, then the timer branch `Timer` when it won, then the failure of the
// branch that won, and otherwise operation_aborted. Await it right after starting the branches,
// with no suspension in between: the co_await that enters it still honours throw_if_cancelled.
template <typename Variant, std::size_t Timer = kNoTimer>
asio::awaitable<Variant> finish_race(std::shared_ptr<SelectCore> core, std::optional<Variant>& out,
                                     const std::exception_ptr& error) {
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await core->all_finished();
  // Only now: the branches' coroutines are gone, so nothing reaches into their slots.
  core->release_branches();
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  if (out) co_return std::move(*out);
  if constexpr (Timer != kNoTimer) {
    if (core->timer_won()) co_return Variant(std::in_place_index<Timer>);
  }
  if (error) std::rethrow_exception(error);
  throw_aborted();
}

template <bool Fair, SelectFirst First, typename... Ts>
asio::awaitable<SelectResult<Ts...>> select_impl(WaitOrigin origin, asio::awaitable<Ts>... ops) {
  using Variant = SelectResult<Ts...>;
  constexpr std::size_t kBranches = sizeof...(Ts);
  auto executor = co_await asio::this_coro::executor;
  const auto* task = executor.template target<TaskExecutor>();
  if (!task) {
    // Not inside a task: give the select a strand of its own so its branches never overlap.
    co_return co_await run_on(fresh_task_executor(executor, nullptr),
                              select_impl<Fair, First, Ts...>(std::move(origin), std::move(ops)...));
  }
  auto core = SelectCore::make<kBranches>(*task);
  std::optional<Variant> out;
  std::exception_ptr error;
  std::tuple<asio::awaitable<Ts>...> branches(std::move(ops)...);
  std::array<std::move_only_function<void()>, kBranches> starters;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((starters[I] =
          [&core, &out, &error, &branches, &origin] {
            constexpr bool kKeep = I == 0 && First == SelectFirst::KeepFirst;
            spawn_branch<I, kKeep, Variant>(core, std::move(std::get<I>(branches)), &out, &error, origin);
          }),
     ...);
  }
  (std::index_sequence_for<Ts...>{});

  const std::size_t first = Fair ? random_index(kBranches) : 0;
  for (std::size_t k = 0; k < kBranches && core->winner() == SelectCore::kNone; ++k) {
    starters[(first + k) % kBranches]();
  }
  co_return co_await finish_race<Variant>(std::move(core), out, error);
}

}  // namespace detail

template <typename... Ts>
asio::awaitable<SelectResult<Ts...>> select(asio::awaitable<Ts>... branches) {
  static_assert(sizeof...(Ts) >= 1, "select needs at least one branch");
  return detail::select_impl<true, detail::SelectFirst::Winner, Ts...>(detail::wait_origin(), std::move(branches)...);
}

template <typename... Ts>
asio::awaitable<SelectResult<Ts...>> select_biased(asio::awaitable<Ts>... branches) {
  static_assert(sizeof...(Ts) >= 1, "select needs at least one branch");
  return detail::select_impl<false, detail::SelectFirst::Winner, Ts...>(detail::wait_origin(), std::move(branches)...);
}

// Never completes; ends only by abort. Stands in for a branch that is disabled this time.
asio::awaitable<void> never();

}  // namespace scrivanta::runtime
