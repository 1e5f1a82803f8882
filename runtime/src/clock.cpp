#include "scrivanta/runtime/clock.hpp"

#include "scrivanta/runtime/detail/in_place_race.hpp"
#include "scrivanta/runtime/detail/select_core.hpp"
#include "scrivanta/runtime/detail/wait.hpp"

#if SCRIVANTA_IN_PLACE_RACE
#include "scrivanta/runtime/detail/coroutine_thread.hpp"
#endif

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/intrusive/set.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace scrivanta::runtime {

std::shared_ptr<detail::ArmedTimer> Clock::arm_timer(time_point, const asio::any_io_executor&, detail::TimerDone) {
  throw std::logic_error("this clock arms no timers");
}

Clock::time_point SteadyClock::now() const { return std::chrono::steady_clock::now(); }

namespace {

// The real clock's armed timers wait on a thread of their own rather than on an asio timer of
// the selecting task's loop. An asio timer brings the loop's reactor into every round of its
// handler queue (a poll of the reactor after each handler) and costs a timerfd update when it
// is armed and a handler run when it is cancelled; a deadline here costs an insertion, and a
// cancel an erasure, under one mutex, in a set whose links live in the timers themselves (no
// allocation beyond the timer's own). The thread is woken only when a deadline earlier than its
// own wake-up time is armed; it finds cancelled deadlines gone when it wakes.
class DeadlineThread {
 public:
  struct Timer final : detail::ArmedTimer, boost::intrusive::set_base_hook<> {
    // No work is counted on the loop for the wait: the task waiting for this timer is itself
    // a spawned coroutine, which keeps its loop running.
    Timer(DeadlineThread& owner, Clock::time_point deadline, const asio::any_io_executor& executor,
          detail::TimerDone done)
        : owner(owner), deadline(deadline), executor(executor), done(std::move(done)) {}
    ~Timer() override {
      // Mostly cancelled or fired already: then the deadline thread is done with it (it clears
      // `queued` last), and the mutex need not be taken a second time.
      if (queued.load(std::memory_order_acquire)) (void)cancel();
    }
    bool cancel() override {
      // Destroyed after the unlock: the completion may hold the last reference to a select.
      detail::TimerDone dropped;
      std::lock_guard lock(owner.mutex_);
      if (!queued.load(std::memory_order_relaxed)) return false;
      owner.queue_.erase(owner.queue_.iterator_to(*this));
      queued.store(false, std::memory_order_relaxed);
      dropped = std::move(done);
      return true;
    }
    // Equal deadlines keep the order they were armed in (an insertion goes after its equals).
    friend bool operator<(const Timer& a, const Timer& b) noexcept { return a.deadline < b.deadline; }

    DeadlineThread& owner;
    const Clock::time_point deadline;
    asio::any_io_executor executor;
    detail::TimerDone done;
    // Changed under the owner's mutex; read without it only by the destructor.
    std::atomic<bool> queued{false};
  };
  using Queue = boost::intrusive::multiset<Timer>;

  std::shared_ptr<Timer> arm(Clock::time_point deadline, const asio::any_io_executor& executor,
                             detail::TimerDone done) {
    auto timer = std::make_shared<Timer>(*this, deadline, executor, std::move(done));
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
      queue_.insert(*timer);
      timer->queued.store(true, std::memory_order_relaxed);
      if (deadline < wake_at_) {
        wake_at_ = deadline;
        wake = true;
      }
    }
    if (wake) wake_.notify_one();
    return timer;
  }

 private:
  [[noreturn]] void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      // Posted under the mutex: the select that owns a timer lets go of it (cancel(), which
      // takes the mutex) before its loop can go away, so the loop a completion is posted to is
      // still there. A post only queues, never runs the completion or destroys it here.
      while (!queue_.empty() && queue_.begin()->deadline <= now) {
        Timer& timer = *queue_.begin();
        queue_.erase(queue_.begin());
        asio::post(timer.executor, std::move(timer.done));
        // Last: once it reads false, the timer's owner may destroy it without the mutex.
        timer.queued.store(false, std::memory_order_release);
      }
      wake_at_ = queue_.empty() ? Clock::time_point::max() : queue_.begin()->deadline;
      if (wake_at_ == Clock::time_point::max()) {
        wake_.wait(lock);
      } else {
        wake_.wait_until(lock, wake_at_);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  Queue queue_;
  // When the thread wakes next at the latest (max: only when told to).
  Clock::time_point wake_at_ = Clock::time_point::max();
  bool started_ = false;
};

DeadlineThread& deadline_thread() {
  // Never destroyed: timers of tasks that outlive static objects (a runtime torn down at exit)
  // still cancel through it, and its thread waits to the end of the process.
  static DeadlineThread* thread = new DeadlineThread;
  return *thread;
}

}  // namespace

std::shared_ptr<detail::ArmedTimer> SteadyClock::arm_timer(time_point deadline, const asio::any_io_executor& executor,
                                                           detail::TimerDone done) {
  if (now() >= deadline) {
    done();
    return nullptr;
  }
  return deadline_thread().arm(deadline, executor, std::move(done));
}

asio::awaitable<void> SteadyClock::sleep_until(time_point deadline) {
  auto cancel = co_await asio::this_coro::cancellation_state;
  if (detail::out_of_budget()) co_await detail::yield_now();
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
  detail::complete_or_throw(cancel);
}

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

struct ManualClock::State : detail::WaitOwner {
  time_point now;
  std::size_t sleepers = 0;
  detail::WaitList sleeping;
  detail::WaitList watchers;  // wait_for_sleepers()
  void on_waiter_left(detail::WaitList& list) override {
    if (&list == &sleeping) --sleepers;
  }
};

// An armed timer of the manual clock: a sleeper whose wake-up runs its completion.
struct ManualClock::Timer final : detail::ArmedTimer {
  explicit Timer(std::shared_ptr<State> state) : state(std::move(state)) {}
  ~Timer() override {
    std::lock_guard lock(state->mutex);
    if (waiter.list) unlink();
  }
  bool cancel() override {
    detail::Handler dropped;  // destroyed after the unlock: it may hold the last reference to a select
    std::lock_guard lock(state->mutex);
    if (!waiter.list) return false;  // woken already: its completion is on its way
    unlink();
    dropped = std::move(waiter.handler);
    return true;
  }
  void unlink() {  // under the mutex
    waiter.list->remove(waiter);
    --state->sleepers;
  }

  std::shared_ptr<State> state;
  detail::Waiter waiter;
};

std::shared_ptr<detail::ArmedTimer> ManualClock::arm_timer(time_point deadline, const asio::any_io_executor& executor,
                                                           detail::TimerDone done) {
  std::unique_lock lock(state_->mutex);
  if (state_->now >= deadline) {
    lock.unlock();
    done();
    return nullptr;
  }
  auto timer = std::make_shared<Timer>(state_);
  timer->waiter.key = deadline.time_since_epoch().count();
  timer->waiter.executor = executor;
  timer->waiter.handler = detail::Handler([done = std::move(done)](boost::system::error_code) mutable { done(); });
  state_->sleeping.push_back(timer->waiter);
  ++state_->sleepers;
  detail::notify_all(state_->watchers);
  return timer;
}

ManualClock::ManualClock(time_point start) : state_(std::make_shared<State>()) { state_->now = start; }

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  auto state = state_;
  auto cancel = co_await asio::this_coro::cancellation_state;
  if (detail::out_of_budget()) co_await detail::yield_now();
  std::unique_lock lock(state->mutex);
  while (state->now < deadline) {
    detail::Waiter waiter;
    waiter.key = deadline.time_since_epoch().count();
    // A task aborted since its last wait throws at the park below before the waiter is linked:
    // it must not be counted as a sleeper.
    if (cancel.cancelled() != asio::cancellation_type::none) detail::throw_aborted();
    ++state->sleepers;
    detail::notify_all(state->watchers);
    co_await detail::park(std::move(lock), state, state->sleeping, waiter);
    lock = std::unique_lock(state->mutex);
  }
  detail::complete_or_throw(cancel);
}

void ManualClock::advance(duration by) {
  std::lock_guard lock(state_->mutex);
  state_->now += by;
  const auto now = state_->now.time_since_epoch().count();
  detail::Waiter* waiter = state_->sleeping.front();
  while (waiter) {
    detail::Waiter* next = waiter->next;
    if (waiter->key <= now) {
      --state_->sleepers;
      detail::notify(*waiter);
    }
    waiter = next;
  }
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers;
}

asio::awaitable<void> ManualClock::wait_for_sleepers(std::size_t count) const {
  auto state = state_;
  std::unique_lock lock(state->mutex);
  while (state->sleepers < count) {
    detail::Waiter waiter;
    co_await detail::park(std::move(lock), state, state->watchers, waiter);
    lock = std::unique_lock(state->mutex);
  }
}

#if SCRIVANTA_IN_PLACE_RACE
namespace detail {

namespace {
using Thread = CoroutineThread;
}  // namespace

InPlaceRace::InPlaceRace(const TaskExecutor& caller, Clock& clock, Clock::time_point deadline, WaitOrigin origin,
                         RaceLocal local)
    : core_(SelectCore::make<2>(caller)), clock_(clock), deadline_(deadline) {
  if (local.key) core_->bind_branch_local(0, local.key, std::move(local.value));
  // Kept for the timer's completion; the race's own commits use the same origin.
  timer_origin_ = std::move(origin);
}

InPlaceRace::~InPlaceRace() {
  // Only when the caller's frame goes while `op` is suspended (its loop went away): the thread
  // still gets its own state back, and nothing is left pointing at this race.
  if (entered_) restore();
}

void InPlaceRace::enter() {
  Entry& entry = *entry_;
  // The branch's context: the caller's values and claims, `local`, and the claim of branch 0.
  auto context = core_->branch_context(0);
  const TaskContext* installed = context.get();
  caller_executor_ =
      std::exchange(Thread::executor(entry), asio::any_io_executor(core_->parent().with_context(std::move(context))));
  // Parented on the branch's slot as a spawned branch's is: the timer's win and the caller's
  // abort both reach `op` through it.
  caller_parent_slot_ = std::exchange(Thread::parent_slot(entry), core_->branch_slot(0));
  caller_state_ = std::exchange(Thread::state(entry), asio::cancellation_state(core_->branch_slot(0)));
  caller_throw_if_cancelled_ = std::exchange(Thread::throw_if_cancelled(entry), true);
  auto caller_slot = caller_state_.slot();
  if (caller_slot.is_connected()) {
    // The caller aborted while `op` runs: as a select's parent abort, the race is closed and
    // its branches are cancelled.
    caller_slot.assign([core = core_.get()](asio::cancellation_type) { core->close(); });
    forwarding_ = true;
  }
  caller_context_ = replace_context(installed);
  core_->branch_started(0);
  entered_ = true;
  run_after_step(*this);
}

void InPlaceRace::run() {
  if (core_->winner() != SelectCore::kNone) return;
  core_->branch_started(1);
  // The completion runs on the caller's executor (its strand), in the timer branch's context.
  auto timer = clock_.arm_timer(deadline_, asio::any_io_executor(core_->parent()),
                                SelectCore::timer_done(core_, 1, timer_origin_));
  if (timer) core_->set_timer(1, std::move(timer));
}

void InPlaceRace::op_completed() noexcept { (void)try_commit(Thread::state(*entry_), timer_origin_); }

bool InPlaceRace::failure_counts() noexcept {
  const asio::cancellation_state state = Thread::state(*entry_);
  return core_->winner() == 0 ||
         (state.cancelled() == asio::cancellation_type::none && try_commit(state, timer_origin_));
}

void InPlaceRace::restore() noexcept {
  entered_ = false;
  drop_after_step(*this);
  Entry& entry = *entry_;
  Thread::state(entry) = caller_state_;
  Thread::parent_slot(entry) = caller_parent_slot_;
  Thread::throw_if_cancelled(entry) = caller_throw_if_cancelled_;
  // Released after the slots: the branch's executor holds the context that claims this race.
  asio::any_io_executor branch_executor = std::exchange(Thread::executor(entry), std::move(caller_executor_));
  if (forwarding_) caller_state_.slot().clear();
  forwarding_ = false;
  core_->branch_slot(0).clear();
  core_->branch_finished(0);
  core_->end_timer();
}

void InPlaceRace::leave() noexcept {
  replace_context(caller_context_);
  restore();
}

}  // namespace detail
#endif  // SCRIVANTA_IN_PLACE_RACE

asio::awaitable<void> sleep_for(Clock& clock, Clock::duration duration) {
  return clock.sleep_until(clock.now() + duration);
}

asio::awaitable<void> sleep_until(Clock& clock, Clock::time_point deadline) { return clock.sleep_until(deadline); }

}  // namespace scrivanta::runtime
