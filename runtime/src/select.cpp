#include "scrivanta/runtime/select.hpp"

#include "scrivanta/runtime/detail/locals.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

namespace scrivanta::runtime {

namespace detail {

SelectCore::SelectCore(std::span<Branch> branches, TaskExecutor parent)
    : branches_(branches), parent_(std::move(parent)) {
  const auto& outer = parent_.context() ? parent_.context()->claims : nullptr;
  for (std::size_t i = 0; i < branches_.size(); ++i) branches_[i].claim = ClaimNode{this, i, outer};
}

void SelectCore::claim(std::size_t branch) {
  if (winner_ != kNone) return;
  winner_ = branch;
  // A losing timer is cancelled here and now: its cancel takes no primitive's mutex and runs
  // nothing. The other losers' cancellation waits for a handler of its own (cancel_losers).
  cancel_timer();
  for (std::size_t i = 0; i < branches_.size(); ++i) {
    if (i != winner_ && i != timer_index_ && branches_[i].live) {
      cancel_losers();
      return;
    }
  }
}

void SelectCore::cancel_timer() {
  if (timer_index_ == kNone || timer_index_ == winner_ || !branches_[timer_index_].live || !timer_) return;
  // False: it fired already, and its completion ends the branch.
  if (timer_->cancel()) branch_finished(timer_index_);
}

void SelectCore::cancel_losers() {
  // Posted: a claim happens inside a primitive's critical section, and a loser's cancellation
  // handler takes that primitive's mutex.
  asio::post(parent_.strand(), [self = shared_from_this()] {
    self->cancel_timer();
    for (std::size_t i = 0; i < self->branches_.size(); ++i) {
      Branch& branch = self->branches_[i];
      if (i == self->winner_ || i == self->timer_index_ || !branch.live) continue;
      branch.signal.emit(asio::cancellation_type::terminal);
    }
  });
}

void SelectCore::bind_branch_local(std::size_t index, const void* key, std::shared_ptr<const void> value) {
  local_index_ = index;
  local_ = LocalNode{key, std::move(value), parent_.context() ? parent_.context()->locals : nullptr};
}

std::shared_ptr<const TaskContext> SelectCore::branch_context(std::size_t index) {
  auto context = std::make_shared<TaskContext>();
  if (parent_.context()) *context = *parent_.context();
  // The value's node and the branch's claim are the core's own: the context holds the core.
  auto self = shared_from_this();
  if (index == local_index_) context->locals = std::shared_ptr<const LocalNode>(self, &local_);
  context->claims = std::shared_ptr<const ClaimNode>(std::move(self), &branches_[index].claim);
  return context;
}

TaskExecutor SelectCore::branch_executor(std::size_t index) {
  return TaskExecutor(parent_.strand(), branch_context(index));
}

void SelectCore::set_timer(std::size_t index, std::shared_ptr<ArmedTimer> timer) {
  timer_index_ = index;
  timer_ = std::move(timer);
}

void SelectCore::timer_fired(const WaitOrigin& origin, const std::shared_ptr<const TaskContext>& context) {
  // The checks a sleep makes when it wakes (complete_or_throw) and its branch makes when it
  // completes (try_commit): nothing cancelled it, so only the selects around it decide.
  ContextScope scope(context.get());
  const asio::cancellation_state none;
  if (may_complete(none) && try_commit(none, origin)) timer_won_ = true;
}

TimerDone SelectCore::timer_done(std::shared_ptr<SelectCore> core, std::size_t index, WaitOrigin origin) {
  core->timer_origin_ = std::move(origin);
  core->timer_branch_ = index;
  // The core alone, so that the completion needs no allocation of its own.
  return [core = std::move(core)] {
    core->timer_fired(core->timer_origin_, core->branch_context(core->timer_branch_));
    core->branch_finished(core->timer_branch_);
  };
}

void SelectCore::end_timer() noexcept {
  cancel_timer();
  // A completion on its way holds the core, not the timer.
  timer_.reset();
}

void SelectCore::close() {
  if (winner_ == kNone) winner_ = kClosed;
  cancel_losers();
}

void SelectCore::branch_started(std::size_t index) {
  branches_[index].live = true;
  ++running_;
}

void SelectCore::branch_finished(std::size_t index) {
  branches_[index].live = false;
  if (--running_ == 0 && waiting_) {
    complete(std::move(waiting_executor_), std::move(waiting_), {});
  }
}

// Not a coroutine: the caller (finish_race) awaits the initiation directly and holds the core
// for the whole wait, so the initiation owns nothing. (GCC 12 destroys the captures of a lambda
// written inside a co_await expression twice; one owning the core freed it while in use.)
asio::awaitable<void> SelectCore::all_finished() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [self = this](auto handler) {
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        if (self->running_ == 0) {
          complete(std::move(executor), Handler(std::move(handler)), {});
          return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([raw = self](asio::cancellation_type) { raw->close(); });
        }
        self->waiting_executor_ = std::move(executor);
        self->waiting_ = Handler(std::move(handler));
      },
      asio::use_awaitable);
}

void SelectCore::release_branches() {
  // co_spawn leaves a cancellation handler in each branch's slot, and that handler holds the
  // branch's executor, whose context holds this core through its claim: a cycle that would
  // keep the core, every branch executor and their strands alive for ever. Clear the slots
  // now. This runs in a handler posted after the last branch ended, so every branch's
  // coroutine thread (which reaches into its slot's handler) is gone by then.
  for (Branch& branch : branches_) branch.signal.slot().clear();
  // The timer's completion has run or was dropped, so it no longer holds this core either.
  timer_.reset();
}

std::size_t random_index(std::size_t bound) noexcept {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, bound - 1)(generator);
}

}  // namespace detail

asio::awaitable<void> never() {
  struct Forever : detail::WaitOwner {
    detail::WaitList list;
  };
  auto owner = std::make_shared<Forever>();
  detail::Waiter waiter;
  std::unique_lock lock(owner->mutex);
  co_await detail::park(std::move(lock), owner, owner->list, waiter);
}

}  // namespace scrivanta::runtime
