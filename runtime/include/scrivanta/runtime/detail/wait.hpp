#pragma once
// The waiting core shared by every primitive: a waiter parks its coroutine on a list owned by
// the primitive (under the primitive's mutex), a waker unlinks it and resumes it, and an abort
// of the waiting task unlinks it and resumes it with operation_aborted. Whichever of the two
// reaches the waiter first under the mutex decides; the other finds it unlinked and does
// nothing, so a wake-up is never lost and a cancelled waiter never receives anything.
//
// Effects of waiting operations (taking an item, a permit, a lag report) happen only in the
// waiter's own resumption, after commit_or_throw() said the operation may take effect. That is
// what makes every waiting operation safe to race inside select() and safe to abort.
//
// Which select a waiting operation commits is decided by where it was made (its WaitOrigin,
// taken when the operation is called, before it runs): a wait made outside a select branch and
// run inside it is that branch's whole operation (select(rx.receive(), ...)), so taking effect
// claims the branch. A wait made inside a branch is one step of a composite operation
// (select(lock_then_receive(), ...)): it takes effect only while its branches have not lost,
// claims nothing, and the branch is claimed when the composite operation completes.
#include "scrivanta/runtime/budget.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

namespace scrivanta::runtime {
namespace asio = boost::asio;
}

namespace scrivanta::runtime::detail {

class WaitList;
struct ClaimNode;

// The select branches the code calling a waiting operation ran in (innermost first), taken at
// the call. Every waiting operation with an effect takes one as its last parameter, defaulted
// to wait_origin(), so a library function returning such a wait directly passes its caller's.
struct WaitOrigin {
  std::shared_ptr<const ClaimNode> claims;
};
WaitOrigin wait_origin() noexcept;

// A parked coroutine's completion handler, type-erased. (asio's any_completion_handler would
// hook itself into the handler's cancellation slot, where the waits install their own.) A
// handler that fits (a coroutine's, which is its thread's pointer and executor) is kept inline,
// so that parking costs no allocation; a larger one is kept on the heap.
class Handler {
 public:
  Handler() noexcept = default;
  template <typename H>
  explicit Handler(H handler) {
    if constexpr (kInline<H>) {
      impl_ = new (storage_) Impl<H>(std::move(handler));
    } else {
      impl_ = new Impl<H>(std::move(handler));
    }
  }
  Handler(Handler&& other) noexcept { take(other); }
  Handler& operator=(Handler&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  ~Handler() { reset(); }
  explicit operator bool() const noexcept { return impl_ != nullptr; }
  void operator()(boost::system::error_code ec) && {
    // Emptied before the call, which may destroy whatever holds this handler.
    Handler called(std::move(*this));
    called.impl_->call(ec);
  }

 private:
  static constexpr std::size_t kStorage = 4 * sizeof(void*);

  struct Base {
    virtual ~Base() = default;
    virtual void call(boost::system::error_code ec) = 0;
    // Moves an inline handler into `storage` and destroys this one.
    virtual Base* relocate(void* storage) noexcept = 0;
  };
  template <typename H>
  struct Impl final : Base {
    explicit Impl(H h) : handler(std::move(h)) {}
    void call(boost::system::error_code ec) override { std::move(handler)(ec); }
    Base* relocate(void* storage) noexcept override {
      Base* moved = new (storage) Impl(std::move(handler));
      this->~Impl();
      return moved;
    }
    H handler;
  };
  template <typename H>
  static constexpr bool kInline =
      sizeof(Impl<H>) <= kStorage &&
      alignof(Impl<H>) <= alignof(std::max_align_t) && std::is_nothrow_move_constructible_v<H>;

  bool is_inline() const noexcept { return impl_ == static_cast<const void*>(storage_); }
  void take(Handler& other) noexcept {
    if (!other.impl_) return;
    impl_ = other.is_inline() ? other.impl_->relocate(storage_) : other.impl_;
    other.impl_ = nullptr;
  }
  void reset() noexcept {
    if (!impl_) return;
    if (is_inline()) {
      impl_->~Base();
    } else {
      delete impl_;
    }
    impl_ = nullptr;
  }

  alignas(std::max_align_t) unsigned char storage_[kStorage];
  Base* impl_ = nullptr;
};

struct Waiter {
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  WaitList* list = nullptr;  // non-null while parked
  std::size_t amount = 0;    // what the waiter asks for (permits); primitive-specific
  long long key = 0;         // primitive-specific (a deadline, ...)
  bool granted = false;      // a waker handed the waiter its resource (under the mutex)
  Handler handler;
  asio::any_io_executor executor;  // the handler's, kept to post it (never run it inline)
};

// Posts `handler` to `executor` with `ec`, never running it inline.
void complete(asio::any_io_executor executor, Handler handler, boost::system::error_code ec);

// Intrusive FIFO list; guarded by its owner's mutex.
class WaitList {
 public:
  void push_back(Waiter& waiter) noexcept;
  void remove(Waiter& waiter) noexcept;
  Waiter* front() const noexcept { return head_; }
  bool empty() const noexcept { return head_ == nullptr; }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

class WaitOwner {
 public:
  virtual ~WaitOwner() = default;
  std::mutex mutex;

  // Called with `mutex` held after an aborted waiter left `list`, so the owner can pass on
  // whatever that waiter was holding back (permits, places in a queue).
  virtual void on_waiter_left(WaitList& list) { (void)list; }
};

// Unlinks the waiter and resumes it normally. Call with the owner's mutex held.
void notify(Waiter& waiter) noexcept;
void notify_all(WaitList& list) noexcept;

// Parks the calling coroutine on `list`. `lock` holds `owner->mutex` and is released once the
// waiter is linked. Returns after notify(); throws system_error(operation_aborted) when the
// task is aborted first (the waiter is unlinked by then and on_waiter_left has run).
asio::awaitable<void> park(std::unique_lock<std::mutex> lock, std::shared_ptr<WaitOwner> owner, WaitList& list,
                           Waiter& waiter);

// The commit point of a waiting operation made at `origin`. False when the operation must not
// take effect: its task was aborted, or it runs in a select branch that another branch already
// won. True claims, for this branch, every select entered since `origin` (those the operation
// was handed to as a branch); selects the operation was made inside are left undecided.
bool try_commit(const asio::cancellation_state& state, const WaitOrigin& origin) noexcept;
void commit_or_throw(const asio::cancellation_state& state, const WaitOrigin& origin);

// The end of a waiting operation without an effect of its own (a sleep, closed(), an event):
// false (throws) under the same conditions as try_commit(), but claims nothing; the select
// branch it belongs to is claimed when the branch completes, on the same strand and with no
// suspension in between.
bool may_complete(const asio::cancellation_state& state) noexcept;
void complete_or_throw(const asio::cancellation_state& state);

[[noreturn]] void throw_aborted();

// The cooperative budget (see budget.hpp), which every waiting operation checks first.
using runtime::out_of_budget;
using runtime::yield_now;

}  // namespace scrivanta::runtime::detail
