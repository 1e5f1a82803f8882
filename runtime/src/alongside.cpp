#include "scrivanta/runtime/alongside.hpp"

#include "scrivanta/runtime/detail/task_registry.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include <optional>
#include <utility>

namespace scrivanta::runtime {

namespace detail {

// Shared by the operation's completion handler and its handle. Everything here happens on the
// operation's strand, apart from the destruction of an operation its io_context dropped unrun,
// which happens after the loop's thread has stopped.
class AlongsideControl : public std::enable_shared_from_this<AlongsideControl> {
 public:
  explicit AlongsideControl(TaskExecutor executor) : executor_(std::move(executor)) {}

  asio::cancellation_slot slot() { return signal_.slot(); }
  bool is_finished() const noexcept { return finished_; }

  void abort() {
    if (finished_ || abort_posted_) return;
    abort_posted_ = true;
    // Emitted from a handler of its own, as a task's abort is: the operation may be in the
    // middle of installing the handler of its next wait when its starter decides.
    asio::post(executor_->strand(), [self = shared_from_this()] {
      if (!self->finished_) self->signal_.emit(asio::cancellation_type::terminal);
    });
  }

  // Lets go of the strand: a strand must not outlive its io_context, and a handle may outlive
  // the operation.
  void finished() noexcept {
    finished_ = true;
    executor_.reset();
  }

 private:
  std::optional<TaskExecutor> executor_;
  asio::cancellation_signal signal_;
  bool finished_ = false;
  bool abort_posted_ = false;
};

namespace {

// Names the operation's cancellation slot itself, as a task's finisher does, so that co_spawn
// forwards an abort without an executor of its own.
class AlongsideFinisher {
 public:
  using cancellation_slot_type = asio::cancellation_slot;

  AlongsideFinisher(std::shared_ptr<AlongsideControl> control, TaskRegistry* registry)
      : control_(std::move(control)), registry_(registry) {}
  AlongsideFinisher(AlongsideFinisher&&) noexcept = default;
  AlongsideFinisher& operator=(AlongsideFinisher&&) noexcept = default;
  ~AlongsideFinisher() { end(); }

  cancellation_slot_type get_cancellation_slot() const noexcept {
    return control_ ? control_->slot() : cancellation_slot_type();
  }

  // What escapes the operation has no reader: the operation reports its own outcome.
  void operator()(std::exception_ptr) { end(); }

 private:
  void end() noexcept {
    if (!control_) return;
    auto control = std::move(control_);
    control->finished();
    registry_->release_alongside();
  }

  std::shared_ptr<AlongsideControl> control_;
  TaskRegistry* registry_ = nullptr;
};

// The operation, ended as co_spawn ends a coroutine that has waited. co_spawn hands the result
// of a coroutine that never waited to its completion handler through one more post, so that the
// handler does not run inside the co_spawn call; the finisher above is safe to run there, and on
// a connection's loop that post was a second handler per request, and with it a second poll of
// the loop's reactor (an epoll_wait system call) for every call answered at once. Telling the
// entry point the coroutine has switched already lets the finisher run right away. (An operation
// that ends by an exception keeps the post; that is the rare path.)
asio::awaitable<void> ended_in_place(asio::awaitable<void> op) {
  co_await std::move(op);
  (co_await asio::detail::awaitable_thread_has_context_switched{}) = true;
}

}  // namespace
}  // namespace detail

void AlongsideHandle::abort() const {
  if (control_) control_->abort();
}

bool AlongsideHandle::is_finished() const noexcept { return !control_ || control_->is_finished(); }

AlongsideHandle spawn_alongside(const asio::any_io_executor& executor, asio::awaitable<void> op,
                                std::shared_ptr<const detail::TaskContext> context) {
  if (!context || context->claims) {
    // The operation belongs to no select, whatever its starter's context was part of.
    auto values = std::make_shared<detail::TaskContext>();
    if (context) values->locals = context->locals;
    context = std::move(values);
  }
  const auto* task = executor.target<TaskExecutor>();
  TaskExecutor op_executor = task ? TaskExecutor(task->strand(), std::move(context))
                                  : detail::fresh_task_executor(executor, std::move(context));
  auto control = std::make_shared<detail::AlongsideControl>(op_executor);
  auto& registry = asio::use_service<detail::TaskRegistry>(asio::query(op_executor, asio::execution::context));
  registry.hold_alongside();
  asio::co_spawn(asio::any_io_executor(std::move(op_executor)), detail::ended_in_place(std::move(op)),
                 detail::AlongsideFinisher(control, &registry));
  return AlongsideHandle(std::move(control));
}

}  // namespace scrivanta::runtime
