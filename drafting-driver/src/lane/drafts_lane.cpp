#include <algorithm>

#include <fmt/format.h>

#include "scrivanta/drafting_driver/lane.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::drafting_driver::drafts_lane {

namespace dd = scrivanta::device_driver;

namespace {

// The first pause after a step-aside; each later one doubles, up to 2^16 times the first.
constexpr Clock::duration kFirstStepAsidePause = 250ms;
constexpr std::uint32_t kMaxPauseDoublings = 16;

long long whole_seconds(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

}  // namespace

// Runs the clean-up of a waiter unless the wait ended with its signal; also when the waiting
// coroutine is dropped, so that a departed waiter never keeps the lane.
class WaiterGuard {
 public:
  WaiterGuard(std::shared_ptr<DraftsLane> lane, std::uint64_t ticket) : lane_(std::move(lane)), ticket_(ticket) {}
  WaiterGuard(const WaiterGuard&) = delete;
  WaiterGuard& operator=(const WaiterGuard&) = delete;
  ~WaiterGuard() { run(); }

  void disarm() { lane_.reset(); }
  void run() {
    if (auto lane = std::exchange(lane_, nullptr)) lane->clean_up_waiter(ticket_);
  }

 private:
  std::shared_ptr<DraftsLane> lane_;
  std::uint64_t ticket_;
};

std::shared_ptr<DraftsLane> DraftsLane::create(Clock& clock) {
  return std::shared_ptr<DraftsLane>(new DraftsLane(clock));
}

DraftsLane::View DraftsLane::view() const {
  std::lock_guard lock(mutex_);
  View view{held_, holder_, {}, {}, last_ticket_};
  for (const auto& waiting : foreground_) view.foreground.push_back(waiting.ticket);
  for (const auto& waiting : background_) view.background.push_back(waiting.ticket);
  return view;
}

void DraftsLane::hand_on_locked(std::uint64_t ticket) {
  if (!held_ || holder_ != ticket) return;
  auto& queue = !foreground_.empty() ? foreground_ : background_;
  if (queue.empty()) {
    held_ = false;
    return;
  }
  Waiting next = std::move(queue.front());
  queue.pop_front();
  holder_ = next.ticket;
  // A waiter that has already gone loses the signal; its clean-up hands the lane on.
  (void)next.signal.send(std::monostate{});
}

void DraftsLane::hand_on(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  hand_on_locked(ticket);
}

void DraftsLane::clean_up_waiter(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  std::size_t removed = 0;
  for (auto* queue : {&foreground_, &background_}) {
    removed += std::erase_if(*queue, [ticket](const Waiting& waiting) { return waiting.ticket == ticket; });
  }
  if (removed == 0) hand_on_locked(ticket);
}

LaneGrant::~LaneGrant() {
  bool was_held = false;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    was_held = std::exchange(held_, false);
    ticket = ticket_;
  }
  if (was_held) lane_->hand_on(ticket);
}

LaneGrant::View LaneGrant::view() const {
  std::lock_guard lock(mutex_);
  return View{held_, ticket_, next_step_aside_, step_asides_};
}

asio::awaitable<OpResult<std::shared_ptr<LaneGrant>>> acquire_lane(std::shared_ptr<DraftsLane> lane, std::string label,
                                                                   LaneQueue queue, Clock::duration wait) {
  std::uint64_t ticket = 0;
  runtime::OneshotReceiver<std::monostate> signal;
  {
    std::lock_guard lock(lane->mutex_);
    ticket = ++lane->last_ticket_;
    if (!lane->held_) {
      lane->held_ = true;
      lane->holder_ = ticket;
      co_return std::make_shared<LaneGrant>(lane, ticket, queue);
    }
    auto [sender, receiver] = runtime::make_oneshot<std::monostate>();
    auto& waiting = queue == LaneQueue::Background ? lane->background_ : lane->foreground_;
    waiting.push_back(DraftsLane::Waiting{ticket, std::move(sender)});
    signal = std::move(receiver);
  }
  WaiterGuard guard(lane, ticket);
  auto handed = co_await signal.receive_until(lane->clock(), lane->clock().now() + wait);
  if (handed && *handed) {
    guard.disarm();
    co_return std::make_shared<LaneGrant>(lane, ticket, queue);
  }
  guard.run();
  co_return std::unexpected(dd::message_error(
      fmt::format("{}: the device was still busy with other drafts requests after {:.1f} s; nothing was sent to it",
                  label, std::chrono::duration<double>(wait).count())));
}

std::shared_ptr<const DraftsCall> new_call_record(Clock& clock, std::string label, Clock::time_point start,
                                                  Clock::duration call_limit, std::optional<Clock::duration> idle_limit,
                                                  std::shared_ptr<LaneGrant> grant) {
  return std::make_shared<const DraftsCall>(clock, std::move(label), start, call_limit, idle_limit, std::move(grant));
}

OpResult<void> checkpoint(const DraftsCall& call) {
  if (call.caller_gone()) {
    return std::unexpected(
        dd::message_error(fmt::format("{}: the caller stopped waiting; nothing more was sent", call.label())));
  }
  const auto now = call.clock().now();
  if (now - call.start() > call.call_limit()) return std::unexpected(limit_error(call, BindingLimit::Call));
  if (call.idle_limit() && now - call.last_activity() > *call.idle_limit()) {
    return std::unexpected(limit_error(call, BindingLimit::Idle));
  }
  return {};
}

bool should_yield(const DraftsCall& call) {
  const auto& grant = call.grant();
  if (!grant || !grant->background()) return false;
  {
    std::lock_guard lock(grant->mutex_);
    if (grant->next_step_aside_ && call.clock().now() < *grant->next_step_aside_) return false;
  }
  std::lock_guard lock(grant->lane()->mutex_);
  return !grant->lane()->foreground_.empty();
}

asio::awaitable<OpResult<bool>> yield_to_foreground(std::shared_ptr<const DraftsCall> call) {
  bool stepped_aside = false;
  if (const auto& grant = call->grant(); grant && grant->background()) {
    const auto& lane = grant->lane();
    std::uint64_t comeback = 0;
    runtime::OneshotReceiver<std::monostate> signal;
    {
      std::lock_guard lane_lock(lane->mutex_);
      std::lock_guard grant_lock(grant->mutex_);
      const bool pausing = grant->next_step_aside_ && call->clock().now() < *grant->next_step_aside_;
      if (!pausing && !lane->foreground_.empty() && std::exchange(grant->held_, false)) {
        comeback = ++lane->last_ticket_;
        auto [sender, receiver] = runtime::make_oneshot<std::monostate>();
        // At the front: the call comes back before the other background waiters.
        lane->background_.push_front(DraftsLane::Waiting{comeback, std::move(sender)});
        signal = std::move(receiver);
        lane->hand_on_locked(grant->ticket_);
      }
    }
    if (comeback != 0) {
      WaiterGuard guard(lane, comeback);
      const auto remaining = remaining_time(*call);
      auto handed = co_await signal.receive_until(call->clock(), call->clock().now() + remaining.time);
      if (!handed || !*handed) {
        guard.run();
        co_return std::unexpected(limit_error(*call, remaining.binding));
      }
      guard.disarm();
      std::lock_guard grant_lock(grant->mutex_);
      grant->held_ = true;
      grant->ticket_ = comeback;
      const std::uint32_t before = grant->step_asides_++;
      grant->next_step_aside_ =
          call->clock().now() + kFirstStepAsidePause * (1LL << std::min(before, kMaxPauseDoublings));
      stepped_aside = true;
    }
  }
  SCRIVANTA_CO_TRY_VOID(checkpoint(*call));
  co_return stepped_aside;
}

RemainingTime remaining_time(const DraftsCall& call) {
  const auto now = call.clock().now();
  const auto left_of = [](Clock::duration limit, Clock::duration used) {
    return std::max(limit - used, Clock::duration::zero());
  };
  RemainingTime remaining{left_of(call.call_limit(), now - call.start()), BindingLimit::Call};
  if (call.idle_limit()) {
    const auto idle_left = left_of(*call.idle_limit(), now - call.last_activity());
    if (idle_left < remaining.time) remaining = {idle_left, BindingLimit::Idle};
  }
  return remaining;
}

dd::OperationError limit_error(const DraftsCall& call, BindingLimit binding) {
  if (binding == BindingLimit::Idle && call.idle_limit()) {
    return dd::message_error(
        fmt::format("{}: stopped after {} s with nothing received, not finished; nothing more was sent", call.label(),
                    whole_seconds(*call.idle_limit())));
  }
  return dd::message_error(fmt::format("{}: stopped after {} s, not finished; nothing more was sent", call.label(),
                                       whole_seconds(call.call_limit())));
}

asio::awaitable<OpResult<ProcAnswer>> lane_request(LaneCall call, std::uint16_t proc, std::vector<std::uint8_t> body,
                                                   Clock::duration answer_deadline) {
  co_return co_await call.send(proc, std::move(body), answer_deadline);
}

asio::awaitable<OpResult<ProcAnswer>> lane_request(LaneCall call, std::uint16_t proc, std::vector<std::uint8_t> body) {
  co_return co_await call.send(proc, std::move(body), kShortAnswerDeadline);
}

DraftsOperation standard_operation(const DraftsTimings& timings, std::string_view capability,
                                   std::uint64_t capability_bit, std::string label, LaneQueue queue) {
  return DraftsOperation{capability,        capability_bit,     std::move(label),  queue,
                         timings.lane_wait, timings.call_limit, timings.idle_limit};
}

DraftsOperation put_operation(const DraftsTimings& timings) {
  return DraftsOperation{"drafts",          kDraftsCapabilityBit, "draft put", LaneQueue::Foreground,
                         timings.put_limit, timings.put_limit,    std::nullopt};
}

}  // namespace scrivanta::drafting_driver::drafts_lane
