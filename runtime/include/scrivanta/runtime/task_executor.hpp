#pragma once
// The executor every task of the runtime runs on: a strand of the runtime's io_context that
// installs the task's context (its task-local values and, inside a select, the branch it
// belongs to) in the running thread for the duration of each handler it runs. The context thus
// travels with the coroutine, whichever pool thread resumes it, and is gone from the thread as
// soon as the handler returns.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace scrivanta::runtime {

namespace asio = boost::asio;

namespace detail {

struct LocalNode;
struct ClaimNode;

// Immutable; a new context is made for every scope or select branch.
struct TaskContext {
  std::shared_ptr<const LocalNode> locals;  // task-local values, innermost first
  std::shared_ptr<const ClaimNode> claims;  // select branches this code runs in, innermost first
};

// The context of the handler running on this thread, or null outside every task. Inside a
// DeferredContextScope its values may not be made yet: read them through find_local.
const TaskContext* current_context() noexcept;

// Installs a context in this thread's storage until the end of the scope (nests).
class ContextScope {
 public:
  explicit ContextScope(const TaskContext* context) noexcept;
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  const TaskContext* saved_;
};

// Task-local values that are made only when the running code first reads one: code served in
// place (inside a step of another task) for which a context costs more than the work itself.
class DeferredLocals {
 public:
  // Called at most once per DeferredContextScope, on the thread that installed it.
  virtual std::shared_ptr<const LocalNode> make() const = 0;

 protected:
  ~DeferredLocals() = default;
};

// Installs a context with `deferred`'s values (no select claims) in this thread until the end of
// the scope, as ContextScope does, but makes the values only if a task-local value is read or a
// task inheriting them is spawned meanwhile; code that reads none makes nothing. Nests with
// ContextScope both ways.
class DeferredContextScope {
 public:
  explicit DeferredContextScope(const DeferredLocals& deferred) noexcept;
  ~DeferredContextScope();
  DeferredContextScope(const DeferredContextScope&) = delete;
  DeferredContextScope& operator=(const DeferredContextScope&) = delete;

  // The installed context, its values made if they were not yet.
  const TaskContext* made() const;

 private:
  const DeferredLocals& deferred_;
  mutable TaskContext context_;
  mutable bool made_ = false;
  const TaskContext* saved_;
  const DeferredContextScope* saved_deferred_;
};

// Puts `context` in this thread's storage in place of the one there, for the rest of the handler
// running now (the handler's own ContextScope puts back what was there before it); returns the
// one it replaced.
const TaskContext* replace_context(const TaskContext* context) noexcept;

// Work that must wait until the handler running now on this thread has returned: a coroutine
// that starts an operation in its own frame learns this way that the operation has reached its
// first suspension (the handler that ran it returns right after). Every handler a TaskExecutor
// runs is a step; work queued outside every step runs at once.
class AfterStep {
 public:
  virtual void run() = 0;

 protected:
  ~AfterStep() = default;

 private:
  friend class StepScope;
  friend void run_after_step(AfterStep& work);
  friend void drop_after_step(AfterStep& work) noexcept;
  AfterStep* next_ = nullptr;
  unsigned step_ = 0;  // the depth of the step it waits for; 0 when not queued
};

// Queues `work` to run once the current step has returned (at once outside every step).
void run_after_step(AfterStep& work);
// Takes queued work back unrun (nothing when it has run or was never queued).
void drop_after_step(AfterStep& work) noexcept;

// One handler a TaskExecutor runs: installs its context as ContextScope does, and runs the work
// queued inside it when finish() is called at its end. A step left by an exception drops its work
// unrun.
class StepScope {
 public:
  explicit StepScope(const TaskContext* context) noexcept;
  ~StepScope();
  StepScope(const StepScope&) = delete;
  StepScope& operator=(const StepScope&) = delete;
  void finish();

 private:
  // Unlinks the next work queued for this step; nullptr once none is left.
  static AfterStep* next_work() noexcept;
  const TaskContext* saved_context_;
};

// Counts the executor states alive in the process, so tests can show that finished tasks and
// selects let go of everything they made.
struct LiveExecutorMark {
  LiveExecutorMark() noexcept;
  LiveExecutorMark(const LiveExecutorMark&) noexcept;
  LiveExecutorMark& operator=(const LiveExecutorMark&) noexcept { return *this; }
  ~LiveExecutorMark();
};

// The number of TaskExecutor states (one per strand and context) alive right now.
std::size_t live_task_executors() noexcept;

// The executor under a task's strand: the runtime's loop executor, type-erased. The strand asks
// it for its blocking property on every handler it runs, and a type-erased executor answers a
// query of that (class-typed) property with a fresh heap object each time; the answer never
// changes for one executor, so it is asked once and kept. Every other property is passed on.
class LoopExecutor {
 public:
  // Only from the type-erased executor itself: a constructor that converted its argument would
  // ask whether this class is an executor while answering that very question.
  template <typename Inner>
  requires std::is_same_v<std::decay_t<Inner>, asio::any_io_executor>
  explicit LoopExecutor(Inner&& inner) noexcept : inner_(std::forward<Inner>(inner)) {}

  const asio::any_io_executor& inner() const noexcept { return inner_; }

  template <typename Function>
  void execute(Function&& function) const {
    inner_.execute(std::forward<Function>(function));
  }

  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    // Threads that race here all store the same answer.
    switch (blocking_.load()) {
      case kPossibly: return asio::execution::blocking.possibly;
      case kAlways: return asio::execution::blocking.always;
      case kNever: return asio::execution::blocking.never;
      default: break;
    }
    const asio::execution::blocking_t answer = asio::query(inner_, asio::execution::blocking);
    const int code = answer == asio::execution::blocking.never    ? kNever
                     : answer == asio::execution::blocking.always ? kAlways
                                                                  : kPossibly;
    blocking_.store(code);
    return answer;
  }

  template <typename Property>
  auto query(const Property& property) const
      -> std::enable_if_t<asio::can_query<const asio::any_io_executor&, Property>::value &&
                              !std::is_same_v<Property, asio::execution::blocking_t>,
                          typename asio::query_result<const asio::any_io_executor&, Property>::type> {
    return asio::query(inner_, property);
  }

  template <typename Property>
  auto require(const Property& property) const
      -> std::enable_if_t<asio::can_require<const asio::any_io_executor&, Property>::value, LoopExecutor> {
    return LoopExecutor(asio::require(inner_, property));
  }

  template <typename Property>
  auto prefer(const Property& property) const
      -> std::enable_if_t<asio::can_prefer<const asio::any_io_executor&, Property>::value, LoopExecutor> {
    return LoopExecutor(asio::prefer(inner_, property));
  }

  friend bool operator==(const LoopExecutor& a, const LoopExecutor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const LoopExecutor& a, const LoopExecutor& b) noexcept { return !(a == b); }

 private:
  static constexpr int kUnknown = 0;
  static constexpr int kPossibly = 1;
  static constexpr int kAlways = 2;
  static constexpr int kNever = 3;

  // The kept answer: an atomic that copies and assigns its value, so that copies of this
  // executor start with what it learnt.
  struct KeptAnswer {
    std::atomic<int> code{kUnknown};
    KeptAnswer() = default;
    KeptAnswer(const KeptAnswer& other) noexcept : code(other.load()) {}
    KeptAnswer& operator=(const KeptAnswer& other) noexcept {
      store(other.load());
      return *this;
    }
    int load() const noexcept { return code.load(std::memory_order_relaxed); }
    void store(int value) noexcept { code.store(value, std::memory_order_relaxed); }
  };

  asio::any_io_executor inner_;
  mutable KeptAnswer blocking_;
};

}  // namespace detail

class TaskExecutor {
 public:
  using Strand = asio::strand<detail::LoopExecutor>;

  TaskExecutor(Strand strand, std::shared_ptr<const detail::TaskContext> context);

  // The same strand (and property variants) with another context: the executor of an operation
  // that runs inside this task's own coroutine with values or claims of its own.
  TaskExecutor with_context(std::shared_ptr<const detail::TaskContext> context) const;

  const Strand& strand() const noexcept { return *variant_->strand; }
  const std::shared_ptr<const detail::TaskContext>& context() const noexcept { return variant_->shared->context; }
  bool running_in_this_thread() const noexcept { return variant_->strand->running_in_this_thread(); }

  template <typename Function>
  void execute(Function&& function) const {
    variant_->strand->execute(
        Installing<std::decay_t<Function>>{variant_->shared->context, std::forward<Function>(function)});
  }

  // What require(blocking.never).execute(function) does, without making that executor: the
  // strand's never-blocking variant with this one's tracking, and this executor's context.
  template <typename Function>
  void execute_never_blocking(Function&& function) const {
    const Variant& never = variant_->shared->variants[static_cast<std::size_t>(kNever | tracked())];
    never.strand->execute(
        Installing<std::decay_t<Function>>{variant_->shared->context, std::forward<Function>(function)});
  }

  template <typename Property>
  auto query(const Property& property) const noexcept(asio::is_nothrow_query<const Strand&, Property>::value)
      -> std::enable_if_t<asio::can_query<const Strand&, Property>::value,
                          typename asio::query_result<const Strand&, Property>::type> {
    return asio::query(*variant_->strand, property);
  }

  TaskExecutor require(asio::execution::blocking_t::never_t) const noexcept { return with(kNever, tracked()); }
  TaskExecutor require(asio::execution::blocking_t::possibly_t) const noexcept { return with(0, tracked()); }
  TaskExecutor prefer(asio::execution::blocking_t::never_t) const noexcept { return with(kNever, tracked()); }
  TaskExecutor prefer(asio::execution::blocking_t::possibly_t) const noexcept { return with(0, tracked()); }
  TaskExecutor prefer(asio::execution::outstanding_work_t::tracked_t) const noexcept {
    return with(blocking(), kTracked);
  }
  TaskExecutor prefer(asio::execution::outstanding_work_t::untracked_t) const noexcept { return with(blocking(), 0); }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept { return a.variant_ == b.variant_; }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

 private:
  // The executor is a single shared pointer, so that any_io_executor keeps it inline instead
  // of in a separately counted block. Its four property variants are all made with it (see
  // the constructor), so that asking for one later is a plain read: no lock, once-flag or
  // system call on a new task's path, and nothing for two threads to race on.
  static constexpr int kNever = 1;
  static constexpr int kTracked = 2;
  struct Shared;
  struct Variant {
    const Strand* strand;
    const Shared* shared;
    int index;
  };
  // One context over four strands. The strands are made once, by the executor that starts a
  // strand (Owner), and never changed: every other context of that strand reads the same four
  // and holds on to their owner, so a new context copies none of them.
  struct Shared {
    detail::LiveExecutorMark mark;
    std::shared_ptr<const detail::TaskContext> context;
    std::shared_ptr<const Shared> owner;  // the holder of the strands; null in the holder itself
    std::array<Variant, 4> variants{};    // indexed by the kNever and kTracked bits
  };
  struct Owner : Shared {
    std::array<std::optional<Strand>, 4> strands;
  };

  explicit TaskExecutor(std::shared_ptr<const Variant> variant) noexcept : variant_(std::move(variant)) {}
  int blocking() const noexcept { return variant_->index & kNever; }
  int tracked() const noexcept { return variant_->index & kTracked; }
  TaskExecutor with(int blocking, int tracked) const noexcept;

  template <typename Function>
  struct Installing {
    std::shared_ptr<const detail::TaskContext> context;
    Function function;
    void operator()() {
      detail::StepScope step(context.get());
      std::move(function)();
      step.finish();
    }
  };

  std::shared_ptr<const Variant> variant_;
};

// The executor underneath: the io_context's own executor, unwrapped from a TaskExecutor (any
// other executor is answered as it is). For objects that must not carry a task's context, such
// as a socket's own strand, which outlives the task that made it.
asio::any_io_executor base_executor(const asio::any_io_executor& executor);

namespace detail {

using runtime::base_executor;

// A TaskExecutor on a fresh strand with the given context.
TaskExecutor fresh_task_executor(const asio::any_io_executor& executor, std::shared_ptr<const TaskContext> context);

}  // namespace detail
}  // namespace scrivanta::runtime
