#include "scrivanta/runtime/task_executor.hpp"

#include "scrivanta/runtime/detail/locals.hpp"

#include <atomic>
#include <utility>

namespace scrivanta::runtime {

// Every variant is made here, before the executor is shared with anybody: asking for one later
// is a read, with no once-flag to check (whose first use ends in a wake-up system call) and
// nothing for two threads to race on. Each variant is one property away from one made before
// it, so the four cost five property changes (every request run alongside its connection makes
// a new executor, so this is on the path of a call).
TaskExecutor::TaskExecutor(Strand strand, std::shared_ptr<const detail::TaskContext> context) {
  auto owner = std::make_shared<Owner>();
  owner->context = std::move(context);
  auto& strands = owner->strands;
  const Strand& first = strands[0].emplace(asio::prefer(asio::prefer(strand, asio::execution::blocking.possibly),
                                                        asio::execution::outstanding_work.untracked));
  const Strand& never = strands[kNever].emplace(asio::require(first, asio::execution::blocking.never));
  strands[kTracked].emplace(asio::prefer(first, asio::execution::outstanding_work.tracked));
  strands[kNever | kTracked].emplace(asio::prefer(never, asio::execution::outstanding_work.tracked));
  for (std::size_t i = 0; i < strands.size(); ++i) {
    owner->variants[i] = Variant{&*strands[i], owner.get(), static_cast<int>(i)};
  }
  const Variant* variant = &owner->variants[0];
  variant_ = std::shared_ptr<const Variant>(std::move(owner), variant);
}

TaskExecutor TaskExecutor::with_context(std::shared_ptr<const detail::TaskContext> context) const {
  const Shared& from = *variant_->shared;
  auto shared = std::make_shared<Shared>();
  shared->context = std::move(context);
  // The holder itself when this executor is the strand's first context: variant_ owns it.
  shared->owner = from.owner ? from.owner : std::shared_ptr<const Shared>(variant_, &from);
  for (std::size_t i = 0; i < from.variants.size(); ++i) {
    shared->variants[i] = Variant{from.variants[i].strand, shared.get(), static_cast<int>(i)};
  }
  const Variant* variant = &shared->variants[static_cast<std::size_t>(variant_->index)];
  return TaskExecutor(std::shared_ptr<const Variant>(std::move(shared), variant));
}

TaskExecutor TaskExecutor::with(int blocking, int tracked) const noexcept {
  const int index = blocking | tracked;
  if (index == variant_->index) return *this;
  return TaskExecutor(
      std::shared_ptr<const Variant>(variant_, &variant_->shared->variants[static_cast<std::size_t>(index)]));
}

}  // namespace scrivanta::runtime

namespace scrivanta::runtime::detail {

namespace {
// What this thread runs now: the context installed, the innermost deferred scope (its context is
// the one running while `context` points to it), the steps (handlers) it is inside of, and the
// work queued to follow them, innermost first. One object, so one thread-local address.
struct Running {
  const TaskContext* context = nullptr;
  const DeferredContextScope* deferred = nullptr;
  AfterStep* work = nullptr;
  unsigned steps = 0;
};
thread_local Running tl_running;
std::atomic<std::size_t> live_executors{0};
}  // namespace

const TaskContext* replace_context(const TaskContext* context) noexcept {
  return std::exchange(tl_running.context, context);
}

void run_after_step(AfterStep& work) {
  Running& running = tl_running;
  if (running.steps == 0) {
    work.run();
    return;
  }
  work.next_ = running.work;
  work.step_ = running.steps;
  running.work = &work;
}

void drop_after_step(AfterStep& work) noexcept {
  if (work.step_ == 0) return;
  for (AfterStep** link = &tl_running.work; *link; link = &(*link)->next_) {
    if (*link != &work) continue;
    *link = work.next_;
    break;
  }
  work.step_ = 0;
  work.next_ = nullptr;
}

StepScope::StepScope(const TaskContext* context) noexcept {
  Running& running = tl_running;
  saved_context_ = std::exchange(running.context, context);
  ++running.steps;
}

AfterStep* StepScope::next_work() noexcept {
  // Inner steps' work ran or was dropped at their ends, so this step's is in front.
  Running& running = tl_running;
  AfterStep* work = running.work;
  if (!work || work->step_ != running.steps) return nullptr;
  running.work = work->next_;
  work->next_ = nullptr;
  work->step_ = 0;
  return work;
}

void StepScope::finish() {
  while (AfterStep* work = next_work()) work->run();
}

StepScope::~StepScope() {
  // What finish() did not run (the step ended by an exception) is dropped.
  while (next_work()) {}
  Running& running = tl_running;
  running.context = saved_context_;
  --running.steps;
}

LiveExecutorMark::LiveExecutorMark() noexcept { live_executors.fetch_add(1, std::memory_order_relaxed); }
LiveExecutorMark::LiveExecutorMark(const LiveExecutorMark&) noexcept {
  live_executors.fetch_add(1, std::memory_order_relaxed);
}
LiveExecutorMark::~LiveExecutorMark() { live_executors.fetch_sub(1, std::memory_order_relaxed); }

std::size_t live_task_executors() noexcept { return live_executors.load(std::memory_order_relaxed); }

const TaskContext* current_context() noexcept { return tl_running.context; }

namespace {
// The running context with its values made.
const TaskContext* running_values() {
  const Running& running = tl_running;
  if (running.deferred) return running.deferred->made();
  return running.context;
}
}  // namespace

ContextScope::ContextScope(const TaskContext* context) noexcept : saved_(tl_running.context) {
  tl_running.context = context;
}

ContextScope::~ContextScope() { tl_running.context = saved_; }

DeferredContextScope::DeferredContextScope(const DeferredLocals& deferred) noexcept
    : deferred_(deferred), saved_(tl_running.context), saved_deferred_(tl_running.deferred) {
  Running& running = tl_running;
  running.context = &context_;
  running.deferred = this;
}

DeferredContextScope::~DeferredContextScope() {
  Running& running = tl_running;
  running.context = saved_;
  running.deferred = saved_deferred_;
}

const TaskContext* DeferredContextScope::made() const {
  // A ContextScope inside this one installed another context: that one runs.
  if (tl_running.context != &context_) return tl_running.context;
  if (!made_) {
    made_ = true;
    context_.locals = deferred_.make();
  }
  return &context_;
}

TaskExecutor fresh_task_executor(const asio::any_io_executor& executor, std::shared_ptr<const TaskContext> context) {
  if (!context) context = std::make_shared<const TaskContext>();
  return TaskExecutor(TaskExecutor::Strand(LoopExecutor(base_executor(executor))), std::move(context));
}

std::shared_ptr<const void> find_local(const void* key) noexcept {
  const TaskContext* context = running_values();
  if (!context) return nullptr;
  for (const LocalNode* node = context->locals.get(); node; node = node->next.get()) {
    if (node->key == key) return node->value;
  }
  return nullptr;
}

TaskExecutor executor_with_local(const asio::any_io_executor& current, const void* key,
                                 std::shared_ptr<const void> value) {
  std::shared_ptr<const TaskContext> base;
  TaskExecutor::Strand strand = [&] {
    if (const auto* task = current.target<TaskExecutor>()) {
      base = task->context();
      return task->strand();
    }
    return TaskExecutor::Strand(LoopExecutor(asio::any_io_executor(current)));
  }();
  auto context = std::make_shared<TaskContext>();
  if (base) *context = *base;
  context->locals = std::make_shared<const LocalNode>(LocalNode{key, std::move(value), context->locals});
  return TaskExecutor(std::move(strand), std::move(context));
}

std::shared_ptr<const TaskContext> inheritable_context() {
  auto context = std::make_shared<TaskContext>();
  if (const TaskContext* running = running_values()) context->locals = running->locals;
  return context;
}

}  // namespace scrivanta::runtime::detail

namespace scrivanta::runtime {

asio::any_io_executor base_executor(const asio::any_io_executor& executor) {
  if (const auto* task = executor.target<TaskExecutor>()) {
    return task->strand().get_inner_executor().inner();
  }
  return executor;
}

}  // namespace scrivanta::runtime
