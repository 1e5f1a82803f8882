#pragma once
// The drafts lane: a drafting device is given one drafts request at a time, and the lane decides
// who goes next. Every drafting session owns one lane; every drafts operation takes it before it
// sends anything and gives it back when its work ends. Waiting callers queue in two first-in
// first-out queues: every foreground caller is served before any background caller, and a
// background caller that holds the lane steps aside at its next safe point when a foreground
// caller waits, then gets the lane back before the other background callers.
//
//   auto lane = DraftsLane::create(clock);
//   auto result = co_await run_drafts_operation<Listing>(lane, session_bits, operation, send,
//       [](LaneCall call) -> asio::awaitable<OpResult<Listing>> {
//         SCRIVANTA_CO_TRY_VOID(co_await yield_to_foreground(call.call));   // before each request
//         auto answer = co_await lane_request(call, 84, body);
//         call.call->mark_activity();                                      // after each answer
//         ...
//       });
//
// The request body runs as a task of its own. A caller that gives up does not stop it: the
// exchange in flight finishes, and the body ends at its next checkpoint, which then reports that
// the caller stopped waiting. The lane is given back when the body and the operation are both
// done with it.
//
// Time comes from the lane's clock, so tests drive every limit with a ManualClock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "scrivanta/device_driver/operation_error.hpp"
#include "scrivanta/device_driver/session.hpp"
#include "scrivanta/drafting_driver/drafts_errors.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/oneshot.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::drafting_driver {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The time limits and counts of a session's drafts operations. Each operation copies the whole
// record when it starts and uses only its copy.
struct DraftsTimings {
  runtime::Clock::duration chunk_answer_timeout = 4s;    // a put chunk that is not the last
  runtime::Clock::duration commit_answer_timeout = 20s;  // the final put chunk (the commit)
  runtime::Clock::duration busy_pause = 150ms;           // before resending a chunk answered busy
  runtime::Clock::duration put_limit = 120s;             // the put's lane wait and its overall limit
  std::uint32_t busy_retries = 20;                       // resends of one chunk after busy answers
  runtime::Clock::duration lane_wait = 185s;             // list, head, get and the mutations
  runtime::Clock::duration idle_limit = 30s;             // the same operations, nothing received
  runtime::Clock::duration call_limit = 180s;            // the same operations, overall
  friend bool operator==(const DraftsTimings&, const DraftsTimings&) = default;
};

// A session's drafts timings behind the session's lock. The lock is held only to copy.
class SessionDraftsTimings {
 public:
  explicit SessionDraftsTimings(DraftsTimings timings = {}) : timings_(timings) {}
  DraftsTimings copy() const {
    std::lock_guard lock(mutex_);
    return timings_;
  }

 private:
  mutable std::mutex mutex_;
  DraftsTimings timings_;
};

// The capability bits the drafts operations need.
inline constexpr std::uint64_t kDraftsCapabilityBit = std::uint64_t{1} << 34;        // "drafts"
inline constexpr std::uint64_t kDraftsMutateCapabilityBit = std::uint64_t{1} << 35;  // "drafts-mutate"
inline constexpr std::uint64_t kDraftsOpenCapabilityBit = std::uint64_t{1} << 40;    // "drafts-open"

namespace drafts_lane {

using runtime::Clock;
template <typename T>
using OpResult = device_driver::OpResult<T>;

enum class LaneQueue : std::uint8_t { Foreground, Background };

class LaneGrant;
class DraftsCall;

// One lane per drafting session, shared by all of the session's drafts operations.
class DraftsLane : public std::enable_shared_from_this<DraftsLane> {
 public:
  static std::shared_ptr<DraftsLane> create(Clock& clock = runtime::steady_clock());
  DraftsLane(const DraftsLane&) = delete;
  DraftsLane& operator=(const DraftsLane&) = delete;

  Clock& clock() const { return clock_; }

  // The lane's state as it is now, for logs and tests.
  struct View {
    bool held = false;
    std::uint64_t holder = 0;  // meaningful while held
    std::vector<std::uint64_t> foreground;
    std::vector<std::uint64_t> background;
    std::uint64_t last_ticket = 0;
    friend bool operator==(const View&, const View&) = default;
  };
  View view() const;

 private:
  using Signal = runtime::OneshotSender<std::monostate>;
  struct Waiting {
    std::uint64_t ticket;
    Signal signal;
  };

  explicit DraftsLane(Clock& clock) : clock_(clock) {}

  // With mutex_ held: gives the lane from `ticket` to the first foreground waiter, else the first
  // background waiter, else frees it. Does nothing unless `ticket` holds the lane.
  void hand_on_locked(std::uint64_t ticket);
  void hand_on(std::uint64_t ticket);
  // A waiter that stopped waiting without its signal: its entries leave the queues, or, when it
  // had already been handed the lane, the lane goes on to the next.
  void clean_up_waiter(std::uint64_t ticket);

  friend class LaneGrant;
  friend class WaiterGuard;
  friend asio::awaitable<OpResult<std::shared_ptr<LaneGrant>>> acquire_lane(std::shared_ptr<DraftsLane>, std::string,
                                                                            LaneQueue, Clock::duration);
  friend asio::awaitable<OpResult<bool>> yield_to_foreground(std::shared_ptr<const DraftsCall>);
  friend bool should_yield(const DraftsCall&);

  Clock& clock_;
  mutable std::mutex mutex_;
  bool held_ = false;
  std::uint64_t holder_ = 0;
  std::deque<Waiting> foreground_;
  std::deque<Waiting> background_;
  std::uint64_t last_ticket_ = 0;
};

// The claim of the caller that holds the lane, shared by its call record and everything that
// runs under it; the lane is given back when the last of them lets go.
class LaneGrant {
 public:
  LaneGrant(std::shared_ptr<DraftsLane> lane, std::uint64_t ticket, LaneQueue queue)
      : lane_(std::move(lane)), background_(queue == LaneQueue::Background), ticket_(ticket) {}
  ~LaneGrant();
  LaneGrant(const LaneGrant&) = delete;
  LaneGrant& operator=(const LaneGrant&) = delete;

  bool background() const { return background_; }
  const std::shared_ptr<DraftsLane>& lane() const { return lane_; }

  struct View {
    bool held = false;
    std::uint64_t ticket = 0;
    std::optional<Clock::time_point> next_step_aside;
    std::uint32_t step_asides = 0;
  };
  View view() const;

 private:
  friend asio::awaitable<OpResult<bool>> yield_to_foreground(std::shared_ptr<const DraftsCall>);
  friend bool should_yield(const DraftsCall&);

  const std::shared_ptr<DraftsLane> lane_;
  const bool background_;
  mutable std::mutex mutex_;
  bool held_ = true;
  std::uint64_t ticket_;
  std::optional<Clock::time_point> next_step_aside_;
  std::uint32_t step_asides_ = 0;
};

// Takes the lane, at once when it is free, else after the waiters ahead of this caller. Fails with
// "{label}: the device was still busy with other drafts requests after {wait} s; nothing was sent
// to it" ({wait} with one decimal) when the lane does not come within `wait`. A caller dropped
// while it waits leaves no trace in the lane.
asio::awaitable<OpResult<std::shared_ptr<LaneGrant>>> acquire_lane(std::shared_ptr<DraftsLane> lane, std::string label,
                                                                   LaneQueue queue, Clock::duration wait);

// The call record of one drafts request, shared read-only by the operation and its body.
class DraftsCall {
 public:
  DraftsCall(Clock& clock, std::string label, Clock::time_point start, Clock::duration call_limit,
             std::optional<Clock::duration> idle_limit, std::shared_ptr<LaneGrant> grant)
      : clock_(clock),
        label_(std::move(label)),
        idle_limit_(idle_limit),
        grant_(std::move(grant)),
        start_(start),
        call_limit_(call_limit),
        last_activity_(start) {}

  Clock& clock() const { return clock_; }
  const std::string& label() const { return label_; }
  std::optional<Clock::duration> idle_limit() const { return idle_limit_; }
  const std::shared_ptr<LaneGrant>& grant() const { return grant_; }
  Clock::time_point start() const { return start_; }
  Clock::duration call_limit() const { return call_limit_; }

  // Something was received for this request now.
  void mark_activity() const {
    std::lock_guard lock(activity_mutex_);
    last_activity_ = clock_.now();
  }
  Clock::time_point last_activity() const {
    std::lock_guard lock(activity_mutex_);
    return last_activity_;
  }
  // The operation stopped waiting for its body; never cleared.
  void set_caller_gone() const { caller_gone_.store(true, std::memory_order_release); }
  bool caller_gone() const { return caller_gone_.load(std::memory_order_acquire); }

 private:
  Clock& clock_;
  const std::string label_;
  const std::optional<Clock::duration> idle_limit_;
  const std::shared_ptr<LaneGrant> grant_;  // null: the request never steps aside
  const Clock::time_point start_;
  const Clock::duration call_limit_;
  mutable std::mutex activity_mutex_;
  mutable Clock::time_point last_activity_;
  mutable std::atomic<bool> caller_gone_{false};
};

std::shared_ptr<const DraftsCall> new_call_record(Clock& clock, std::string label, Clock::time_point start,
                                                  Clock::duration call_limit, std::optional<Clock::duration> idle_limit,
                                                  std::shared_ptr<LaneGrant> grant);

// Called by a request body before every request it sends. Fails when the caller stopped waiting,
// when the call limit has passed since the start, or when the idle limit has passed since the last
// activity; equal times pass.
OpResult<void> checkpoint(const DraftsCall& call);

// A background call steps aside when a foreground caller waits (and its pause since the last
// step-aside is over), and waits, for at most its remaining time, to get the lane back. Always
// ends with a checkpoint. True when the call stepped aside.
asio::awaitable<OpResult<bool>> yield_to_foreground(std::shared_ptr<const DraftsCall> call);

// Whether yield_to_foreground would step aside now.
bool should_yield(const DraftsCall& call);

enum class BindingLimit : std::uint8_t { Call, Idle };
struct RemainingTime {
  Clock::duration time{};
  BindingLimit binding = BindingLimit::Call;
  friend bool operator==(const RemainingTime&, const RemainingTime&) = default;
};
// The smaller of what is left of the call limit and of the idle limit (each at least zero); the
// idle limit binds only when its remainder is strictly smaller.
RemainingTime remaining_time(const DraftsCall& call);
// "{label}: stopped after {call_limit} s, not finished; nothing more was sent", or for the idle
// limit "{label}: stopped after {idle_limit} s with nothing received, not finished; nothing more
// was sent" (whole seconds).
device_driver::OperationError limit_error(const DraftsCall& call, BindingLimit binding);

// The answer body of one proc request, shared read-only.
using ProcAnswer = std::shared_ptr<const std::vector<std::uint8_t>>;
// One proc request on the session's host actor, as the session's request exchange sends it: the
// request body, the answer's deadline, the checked answer body (or the mapped error) back.
using ProcSender = std::function<asio::awaitable<OpResult<ProcAnswer>>(
    std::uint16_t proc, std::vector<std::uint8_t> body, Clock::duration answer_deadline)>;

// What a request body receives: its call record and the way to the device.
struct LaneCall {
  std::shared_ptr<const DraftsCall> call;
  ProcSender send;
};

inline constexpr Clock::duration kShortAnswerDeadline = 2s;

// One proc request with the given answer deadline; no retry, no check of its own.
asio::awaitable<OpResult<ProcAnswer>> lane_request(LaneCall call, std::uint16_t proc, std::vector<std::uint8_t> body,
                                                   Clock::duration answer_deadline);
// The same with the answer deadline of 2 seconds.
asio::awaitable<OpResult<ProcAnswer>> lane_request(LaneCall call, std::uint16_t proc, std::vector<std::uint8_t> body);

// The values one drafts operation runs with.
struct DraftsOperation {
  std::string_view capability;       // its name, for the error when the firmware lacks it
  std::uint64_t capability_bit = 0;  // its single-bit mask
  std::string label;                 // "drafts list", "draft get", ...
  LaneQueue queue = LaneQueue::Foreground;
  Clock::duration lane_wait{};
  Clock::duration call_limit{};
  std::optional<Clock::duration> idle_limit;
};

// List, page, head, get, archive, shred and open: the lane wait, call limit and idle limit of the
// session's timings.
DraftsOperation standard_operation(const DraftsTimings& timings, std::string_view capability,
                                   std::uint64_t capability_bit, std::string label, LaneQueue queue);
// The put: foreground, "draft put", its own limit as lane wait and call limit, no idle limit.
DraftsOperation put_operation(const DraftsTimings& timings);

namespace detail {

// Keeps the body (and whatever it captured) alive for as long as its coroutine runs.
template <typename T, typename Body>
asio::awaitable<OpResult<T>> run_body(Body body, LaneCall call) {
  co_return co_await body(std::move(call));
}

// Marks the caller gone when the operation ends or is dropped while it waits for its body.
struct CallerGone {
  std::shared_ptr<const DraftsCall> call;
  ~CallerGone() {
    if (call) call->set_caller_gone();
  }
};

}  // namespace detail

// The frame every drafts operation runs in: the capability check (nothing is sent and the lane
// is untouched without it), the lane, the call record counted from the moment the lane came, and
// the body as a task of its own in the caller's task-local scope. The body's result is the
// operation's; an exception escaping the body is raised again here.
template <typename T, typename Body>
asio::awaitable<OpResult<T>> run_drafts_operation(std::shared_ptr<DraftsLane> lane, std::uint64_t capability_bits,
                                                  DraftsOperation operation, ProcSender send, Body body) {
  if ((capability_bits & operation.capability_bit) == 0) {
    co_return std::unexpected(firmware_lacks(operation.capability));
  }
  SCRIVANTA_CO_TRY(auto grant, co_await acquire_lane(lane, operation.label, operation.queue, operation.lane_wait));
  Clock& clock = lane->clock();
  detail::CallerGone gone{new_call_record(clock, std::move(operation.label), clock.now(), operation.call_limit,
                                          operation.idle_limit, std::move(grant))};
  auto executor = co_await asio::this_coro::executor;
  auto task = runtime::spawn(executor, detail::run_body<T>(std::move(body), LaneCall{gone.call, std::move(send)}),
                             runtime::TaskLocals::Inherited);
  auto outcome = co_await task.join();
  if (!outcome) outcome.error().rethrow();
  co_return std::move(*outcome);
}

}  // namespace drafts_lane

}  // namespace scrivanta::drafting_driver
