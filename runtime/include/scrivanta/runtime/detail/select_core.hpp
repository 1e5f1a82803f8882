#pragma once
// Bookkeeping of one select(): which branch won, which branches still run, and the parent
// waiting for all of them. Every member is used on the strand of the selecting task only.
#include "scrivanta/runtime/detail/locals.hpp"
#include "scrivanta/runtime/detail/wait.hpp"
#include "scrivanta/runtime/task_executor.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace scrivanta::runtime::detail {

// A timer a select races as one of its branches without a coroutine of its own (see
// Clock::arm_timer): nothing to spawn for it, and a cancelled one ends at once, with no
// completion to run and no exception unwinding a branch.
class ArmedTimer {
 public:
  virtual ~ArmedTimer() = default;
  // Ends the wait early. True: the completion will never run (it is dropped). False: the
  // deadline came first and the completion is on its way.
  virtual bool cancel() = 0;
};

// A timer's completion; runs once the deadline has come, unless cancel() took it back.
using TimerDone = std::move_only_function<void()>;

class SelectCore;

// Which select branch some code runs in: the link of the chain a context keeps (innermost
// first). A branch's link lives in its core's own allocation, so that a branch costs no node of
// its own; whoever holds the link holds the core with it.
struct ClaimNode {
  SelectCore* core;
  std::size_t branch;
  std::shared_ptr<const ClaimNode> next;
};

class SelectCore : public std::enable_shared_from_this<SelectCore> {
 public:
  static constexpr std::size_t kNone = SIZE_MAX;
  static constexpr std::size_t kClosed = SIZE_MAX - 1;  // the selecting task was aborted first

  // One branch's records: its cancellation, its claim and whether it runs.
  struct Branch {
    asio::cancellation_signal signal;
    ClaimNode claim{};
    bool live = false;
  };

  // The core of a select of `N` branches, its branch records inline: one allocation for all of
  // its bookkeeping.
  template <std::size_t N>
  static std::shared_ptr<SelectCore> make(TaskExecutor parent);

  std::size_t winner() const noexcept { return winner_; }
  // Makes `branch` the winner if there is none yet and cancels the others.
  void claim(std::size_t branch);

  // Branch `index` runs with `key` bound to `value` on top of the parent's locals (one child
  // for a scope and a race, where a scope inside the branch would make a second). The value's
  // node lives in the core's allocation too.
  void bind_branch_local(std::size_t index, const void* key, std::shared_ptr<const void> value);
  // The executor branch `index` runs on: the parent's strand and locals, plus its claim.
  TaskExecutor branch_executor(std::size_t index);
  // The context of branch `index` alone (what its executor installs around each step).
  std::shared_ptr<const TaskContext> branch_context(std::size_t index);
  const TaskExecutor& parent() const noexcept { return parent_; }

  // Branch `index` is `timer` (started with branch_started, ended with branch_finished by the
  // timer's completion, or by a cancel that took the completion back); cancelling it as a loser
  // cancels the timer.
  void set_timer(std::size_t index, std::shared_ptr<ArmedTimer> timer);
  // The timer branch reached its deadline: it completes, and claims its branch (and the selects
  // since `origin`), exactly as a sleep raced in that branch would, in the branch's `context`.
  void timer_fired(const WaitOrigin& origin, const std::shared_ptr<const TaskContext>& context);
  // The completion of a timer armed for branch `index` of a race whose every branch's waits
  // were made at `origin` (see timeout_at): timer_fired() in that branch's context, made only
  // now, and the branch's end.
  static TimerDone timer_done(std::shared_ptr<SelectCore> core, std::size_t index, WaitOrigin origin);
  // Ends the timer branch early (as a loser's) and lets go of the timer: for a race whose other
  // branch has ended and that waits for nothing more.
  void end_timer() noexcept;
  // True once the timer branch took effect.
  bool timer_won() const noexcept { return timer_won_; }
  asio::cancellation_slot branch_slot(std::size_t index) { return branches_[index].signal.slot(); }
  void branch_started(std::size_t index);
  void branch_finished(std::size_t index);

  // Completes once every started branch has finished. An abort of the selecting task closes
  // the select (no branch can win any more) and cancels the branches; the wait still ends only
  // when they have, since they may use the caller's objects, so await it with the task's
  // throw_if_cancelled off (see finish_race()). Keep the core alive until it completes.
  asio::awaitable<void> all_finished();
  // The selecting task was aborted: no branch can win any more, and the branches are cancelled.
  void close();
  // Lets go of the branches' cancellation handlers and the timer once all_finished() completed.
  void release_branches();

 protected:
  SelectCore(std::span<Branch> branches, TaskExecutor parent);
  ~SelectCore() = default;

 private:
  template <std::size_t N>
  struct Of;

  void cancel_losers();
  void cancel_timer();

  std::size_t winner_ = kNone;
  std::size_t running_ = 0;
  std::span<Branch> branches_;
  TaskExecutor parent_;
  Handler waiting_;
  asio::any_io_executor waiting_executor_;
  std::shared_ptr<ArmedTimer> timer_;
  std::size_t timer_index_ = kNone;
  bool timer_won_ = false;
  WaitOrigin timer_origin_;
  std::size_t timer_branch_ = kNone;
  std::size_t local_index_ = kNone;
  LocalNode local_{};
};

// The records come first, so they are there when the core's constructor fills in the claims.
template <std::size_t N>
struct SelectCore::Of final : private std::array<Branch, N>, SelectCore {
  explicit Of(TaskExecutor parent)
      : SelectCore(std::span<Branch>(static_cast<std::array<Branch, N>&>(*this)), std::move(parent)) {}
};

template <std::size_t N>
std::shared_ptr<SelectCore> SelectCore::make(TaskExecutor parent) {
  return std::make_shared<Of<N>>(std::move(parent));
}

// Uniformly distributed in [0, bound), from a per-thread generator.
std::size_t random_index(std::size_t bound) noexcept;

}  // namespace scrivanta::runtime::detail
