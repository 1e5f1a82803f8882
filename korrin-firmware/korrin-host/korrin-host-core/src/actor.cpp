#include "scrivanta/korrin_host_core/actor.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <deque>

#include "scrivanta/korrin_host_core/link_tasks.hpp"
#include "scrivanta/korrin_wire/endpoints.hpp"
#include "scrivanta/runtime/budget.hpp"
#include "scrivanta/runtime/select.hpp"
#include "scrivanta/runtime/task.hpp"

namespace korrin::host {

namespace rt = scrivanta::runtime;
using actor::InboundItem;
using actor::OutboundFrame;
using actor::PendingRequest;
using actor::SendFailure;

namespace {

struct ExpiredContext {
  std::uint16_t endpoint = 0;
  std::uint32_t seq = 0;
  std::uint32_t dst = 0;
  Instant expired_at{};
  TapContext tap_context;
};

// The state the actor loop owns alone: the sequence counter, the pending table and the
// expired-context log need no lock.
struct ActorLoop {
  ActorLoop(rt::Receiver<ActorRequest> commands, rt::Receiver<InboundItem> inbound, rt::Receiver<SendFailure> failures,
            std::pair<rt::Sender<std::monostate>, rt::Receiver<std::monostate>> bell, rt::Sender<OutboundFrame> writer,
            rt::BroadcastSender<InboundFrame> notifications, std::uint32_t host_node, std::shared_ptr<rt::Clock> clock)
      : commands(std::move(commands)),
        inbound(std::move(inbound)),
        failures(std::move(failures)),
        bell(std::move(bell.second)),
        bell_keeper(std::move(bell.first)),
        writer(std::move(writer)),
        notifications(std::move(notifications)),
        host_node(host_node),
        clock(std::move(clock)) {}
  // The command queue closes before the pending entries go, so a caller woken by the end already
  // sees the actor gone.
  // Ending the actor ends every notification stream too, also while callers still hold handles.
  ~ActorLoop() {
    commands.close();
    notifications.close();
  }
  ActorLoop(const ActorLoop&) = delete;
  ActorLoop& operator=(const ActorLoop&) = delete;

  rt::Receiver<ActorRequest> commands;
  rt::Receiver<InboundItem> inbound;
  rt::Receiver<SendFailure> failures;
  rt::Receiver<std::monostate> bell;
  // Keeps the bell open for the loop's whole life, so a wait on it ends only by a ring (or an
  // abort); the loop ends when one of its three queues does.
  rt::Sender<std::monostate> bell_keeper;
  rt::Sender<OutboundFrame> writer;
  rt::BroadcastSender<InboundFrame> notifications;
  std::uint32_t host_node = wire::kHostNode;
  std::shared_ptr<rt::Clock> clock;

  std::uint32_t next_seq = 1;
  actor::PendingTable pending;
  // The node of the last answered entry, kept for the next request: one allocation fewer per
  // request and answer. Its value was moved out and holds nothing.
  actor::PendingTable::node_type spare;
  std::deque<ExpiredContext> expired;

  void prune() {
    // Most passes find nothing pending (the loop runs one for every item it takes): reading the
    // clock for an empty table would cost a clock read per pass for nothing.
    if (pending.empty()) return;
    const Instant now = clock->now();
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->second.response_deadline <= now) {
        if (tap_installed() && it->second.tap_context) {
          const auto endpoint = static_cast<std::uint16_t>(it->first >> 32);
          const auto seq = static_cast<std::uint32_t>(it->first);
          record_expired({endpoint, seq, it->second.dst, it->second.response_deadline, it->second.tap_context});
        }
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  }

  void forget_expired(std::uint16_t endpoint, std::uint32_t seq) {
    std::erase_if(expired, [&](const ExpiredContext& e) { return e.endpoint == endpoint && e.seq == seq; });
  }

  void record_expired(ExpiredContext entry) {
    forget_expired(entry.endpoint, entry.seq);
    if (expired.size() >= EXPIRED_CONTEXT_CAPACITY) expired.pop_front();
    expired.push_back(std::move(entry));
  }

  TapContext take_expired(std::uint16_t endpoint, std::uint32_t seq, std::uint32_t src) {
    for (auto it = expired.begin(); it != expired.end(); ++it) {
      if (it->endpoint == endpoint && it->seq == seq && it->dst == src) {
        ExpiredContext entry = std::move(*it);
        expired.erase(it);
        if (clock->now() - entry.expired_at < EXPIRED_CONTEXT_TTL) return entry.tap_context;
        return nullptr;
      }
    }
    return nullptr;
  }

  void handle_command(ActorRequest command) {
    const std::uint32_t seq = actor::next_free_sequence(next_seq, pending, command.endpoint);
    forget_expired(command.endpoint, seq);
    const auto key = actor::pending_key(command.endpoint, seq);

    OutboundFrame frame;
    frame.dst = command.dst;
    frame.src = host_node;
    frame.endpoint = command.endpoint;
    frame.seq = seq;
    frame.kind = wire::FrameKind::Request;
    frame.payload = std::move(command.payload);
    frame.deadline = command.send_deadline;
    frame.tap_context = command.tap_context;
    frame.send_state = command.send_state;
    const bool answered = std::holds_alternative<ActorRequest::Answer>(command.reply);
    if (auto* answer = std::get_if<ActorRequest::Answer>(&command.reply)) {
      PendingRequest entry{answer->response_deadline, std::move(answer->slot), command.tap_context, command.dst};
      if (spare) {
        spare.key() = key;
        spare.mapped() = std::move(entry);
        pending.insert(std::move(spare));
      } else {
        pending.emplace(key, std::move(entry));
      }
      frame.completion = OutboundFrame::Correlated{command.endpoint, seq};
    } else {
      frame.completion = std::move(std::get<ActorRequest::Confirm>(command.reply));
    }

    // The actor never waits on the writer: a full queue fails the request at once.
    auto offered = writer.try_send(std::move(frame));
    if (offered) return;
    HostError error(Message{offered.outcome == rt::TrySendOutcome::Closed
                                ? "transport send failed: writer task gone"
                                : "transport send failed: writer queue full"});
    if (command.send_state) (void)command.send_state->try_abandon();
    if (answered) {
      if (auto node = pending.extract(key)) (void)node.mapped().slot.send(std::unexpected(std::move(error)));
    } else if (offered.rejected) {
      auto& confirm = std::get<ActorRequest::Confirm>(offered.rejected->completion);
      (void)confirm.slot.send(std::unexpected(std::move(error)));
    }
  }

  void handle_failure(SendFailure failure) {
    auto node = pending.extract(actor::pending_key(failure.endpoint, failure.seq));
    if (node) (void)node.mapped().slot.send(std::unexpected(std::move(failure.error)));
  }

  void handle_inbound(InboundItem item) {
    if (!item.is_frame) {
      if (tap_installed()) emit(FrameDirection::Inbound, item.raw, nullptr, item.stamp ? *item.stamp : take_stamp());
      return;
    }
    InboundItem& received = item;
    InboundFrame& frame = item.frame;
    const auto key = actor::pending_key(frame.endpoint, frame.seq);
    auto it = pending.find(key);
    const bool same_node = it != pending.end() && it->second.dst == frame.src;
    if (same_node && clock->now() < it->second.response_deadline) {
      auto node = pending.extract(it);
      PendingRequest entry = std::move(node.mapped());
      spare = std::move(node);
      if (tap_installed())
        emit(FrameDirection::Inbound, frame.raw, entry.tap_context, received.stamp ? *received.stamp : take_stamp());
      if (frame.is_error) {
        (void)entry.slot.send(
            std::unexpected(HostError(RemoteError::from_error_frame(frame.src, frame.endpoint, frame.payload))));
      } else {
        (void)entry.slot.send(std::move(frame));
      }
      return;
    }
    if (tap_installed()) {
      TapContext context = same_node ? it->second.tap_context : take_expired(frame.endpoint, frame.seq, frame.src);
      emit(FrameDirection::Inbound, frame.raw, context, received.stamp ? *received.stamp : take_stamp());
    }
    if (frame.is_error) return;  // an Error frame that answers nothing concerns nobody
    (void)notifications.send(std::move(frame));
  }
};

enum class Step { Handled, Idle, Ended };

// The next item of `queue` to `handle`; `on_end` when the queue has ended; none when it is empty.
template <class T, class Handle, class End>
std::optional<Step> take_from(rt::Receiver<T>& queue, Handle&& handle, End&& on_end) {
  auto item = queue.try_receive();
  if (item) {
    handle(std::move(*item));
    return Step::Handled;
  }
  if (item.error() != rt::TryReceiveError::Closed) return std::nullopt;
  on_end();
  return Step::Ended;
}

// Takes one item from the first of the three queues, in rotating order from `first`, that has
// one (so none of them can starve the others), or ends the loop at a queue that has ended.
Step take_one(ActorLoop& loop, std::size_t first) {
  const auto drain = [&loop] { actor::drain_inbound_to_tap(loop.inbound, loop.pending); };
  for (std::size_t k = 0; k < 3; ++k) {
    std::optional<Step> step;
    switch ((first + k) % 3) {
      case 0:
        step = take_from(
            loop.commands, [&loop](ActorRequest command) { loop.handle_command(std::move(command)); }, drain);
        break;
      case 1:
        step = take_from(
            loop.failures, [&loop](SendFailure failure) { loop.handle_failure(std::move(failure)); }, drain);
        break;
      default:
        step = take_from(
            loop.inbound, [&loop](InboundItem item) { loop.handle_inbound(std::move(item)); }, [] {});
        break;
    }
    if (step) return *step;
  }
  return Step::Idle;
}

// Every producer rings the bell after it has queued, so a pass that finds the three queues
// empty can wait on the bell alone: a select over the three would cost a raced and cancelled
// wait on each idle queue every time the actor wakes.
asio::awaitable<void> run(std::unique_ptr<ActorLoop> loop) {
  auto cancel = co_await asio::this_coro::cancellation_state;
  std::size_t first = 0;
  for (;;) {
    // Taking what is queued never suspends: give way now and then, and let an abort end the
    // loop even while the queues never run dry, as the waits of the queues themselves would.
    if (rt::out_of_budget()) co_await rt::yield_now();
    if (cancel.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
    loop->prune();
    const Step step = take_one(*loop, first);
    first = (first + 1) % 3;
    if (step == Step::Ended) co_return;
    if (step == Step::Idle) (void)co_await loop->bell.receive();
  }
}

// Gives a frame up unless the writer has claimed it; runs however the attempt ends (answer,
// timer, or the caller abandoning the wait).
struct AbandonOnExit {
  SharedSendState state;
  ~AbandonOnExit() {
    if (state) (void)state->try_abandon();
  }
};

HostError actor_gone() { return HostError(Message{"transport closed (actor gone)"}); }
HostError timed_out() { return HostError(OsError::timed_out("timeout waiting for response")); }

bool is_busy(const AnswerResult& result) {
  if (result) return false;
  const auto* remote = result.error().find<RemoteError>();
  return remote && remote->is_retryable();
}

}  // namespace

std::uint32_t actor::next_free_sequence(std::uint32_t& counter, const PendingTable& pending, std::uint16_t endpoint) {
  for (;;) {
    const std::uint32_t seq = counter == 0 ? 1 : counter;
    counter = seq == 0xFFFFFFFFu ? 1 : seq + 1;
    if (!pending.contains(pending_key(endpoint, seq))) return seq;
  }
}

asio::awaitable<AnswerResult> ActorHandle::request(std::uint32_t dst, std::uint16_t endpoint, SharedBytes payload,
                                                   Duration timeout, BusyAnswer busy,
                                                   std::function<void()> on_queued) const {
  // Held for the whole request, also when the handle it came from goes away meanwhile.
  const std::shared_ptr<actor::CommandInlet> inlet = inlet_;
  if (!inlet) co_return std::unexpected(actor_gone());
  rt::Clock* const clock = inlet->clock.get();
  const TapContext tap_context = current_context();
  if (timeout < Duration::zero()) timeout = Duration::zero();
  Instant now = clock->now();
  // The pending entry outlives the deadline by the grace period; both must be representable.
  if (timeout > (Instant::max() - now) - RESPONSE_GRACE - 1s) {
    co_return std::unexpected(HostError(Message{"request timeout too large: its deadline cannot be represented"}));
  }
  const Instant deadline = now + timeout;
  std::optional<HostError> last_busy;
  bool first_attempt = true;
  for (;;) {
    // The first attempt starts with the reading the deadline was taken from.
    if (!first_attempt) now = clock->now();
    const Duration remaining = deadline > now ? deadline - now : Duration::zero();
    Instant send_deadline = deadline;
    if (!first_attempt && deadline.time_since_epoch() >= RETRY_SEND_MARGIN)
      send_deadline = deadline - RETRY_SEND_MARGIN;

    auto state = std::make_shared<SendState>();
    auto [slot_tx, slot_rx] = rt::make_oneshot<AnswerResult>();
    ActorRequest command;
    command.payload = payload;
    command.send_deadline = send_deadline;
    command.reply = ActorRequest::Answer{std::move(slot_tx), now + remaining + RESPONSE_GRACE};
    command.tap_context = tap_context;
    command.send_state = state;
    command.dst = dst;
    command.endpoint = endpoint;

    // One attempt, in this frame: the command goes on the queue, then the answer is awaited,
    // both before the attempt's deadline; the check between the two tells a late queueing from
    // the writer's own verdict.
    const Instant attempt_deadline = now + remaining;
    std::optional<AnswerResult> outcome;
    {
      // Gives the frame up unless the writer claimed it: on the timer, and when the caller
      // abandons the wait. Whatever the attempt holds goes before it.
      AbandonOnExit abandon{state};
      auto answer = std::move(slot_rx);
      // A free place takes the command at once, as the timed send below would; only a full queue
      // needs the wait and its timer.
      auto offered = inlet->commands.try_send(std::move(command));
      if (offered.outcome == rt::TrySendOutcome::Closed) {
        outcome = std::unexpected(actor_gone());
      } else if (offered.outcome == rt::TrySendOutcome::Full) {
        auto queued =
            co_await rt::timeout_at(*clock, attempt_deadline, inlet->commands.send(std::move(*offered.rejected)));
        if (!queued) {
          outcome = std::unexpected(timed_out());
        } else if (!*queued) {
          outcome = std::unexpected(actor_gone());
        }
      }
      if (!outcome) {
        inlet->bell.ring();
        if (on_queued) on_queued();
        // A deadline already gone when the command was queued is a timeout, whatever the writer
        // answers meanwhile about the frame it finds expired.
        if (clock->now() >= attempt_deadline) {
          outcome = std::unexpected(timed_out());
        } else {
          auto value = co_await answer.receive_until(*clock, attempt_deadline);
          if (!value) {
            outcome = std::unexpected(timed_out());
          } else if (!*value) {
            outcome = std::unexpected(HostError(Message{"transport closed while awaiting response"}));
          } else {
            outcome = std::move(**value);
          }
        }
      }
    }
    AnswerResult& result = *outcome;
    if (busy == BusyAnswer::Resend && is_busy(result) && clock->now() + BUSY_RETRY_MARGIN < deadline) {
      last_busy = std::move(result.error());
      co_await rt::sleep_for(*clock, BUSY_RETRY_PAUSE);
      first_attempt = false;
      continue;
    }
    if (!result && state->value() == SendStateValue::Abandoned && last_busy)
      co_return std::unexpected(std::move(*last_busy));
    co_return std::move(result);
  }
}

asio::awaitable<ConfirmResult> ActorHandle::send_confirmed(std::uint32_t dst, std::uint16_t endpoint,
                                                           std::vector<std::uint8_t> payload) const {
  const std::shared_ptr<actor::CommandInlet> inlet = inlet_;
  const TapContext tap_context = current_context();
  if (!inlet) co_return std::unexpected(actor_gone());
  rt::Clock* const clock = inlet->clock.get();
  auto [slot_tx, slot_rx] = rt::make_oneshot<ConfirmResult>();
  ActorRequest command;
  command.payload = std::move(payload);
  command.send_deadline = clock->now() + CONFIRM_WINDOW;
  command.reply = ActorRequest::Confirm{std::move(slot_tx)};
  command.tap_context = tap_context;
  command.dst = dst;
  command.endpoint = endpoint;
  auto queued = co_await inlet->commands.send(std::move(command));
  if (!queued) co_return std::unexpected(actor_gone());
  inlet->bell.ring();
  auto confirmed = co_await rt::timeout(*clock, CONFIRM_WINDOW, slot_rx.receive());
  if (!confirmed) {
    co_return std::unexpected(
        HostError(Message{"send confirmation timed out after 5s \u2014 the transport write stalled without erroring"}));
  }
  if (!*confirmed) co_return std::unexpected(HostError(Message{"transport closed before frame was sent"}));
  co_return std::move(**confirmed);
}

ActorHandle start_actor(const asio::any_io_executor& executor, Link link, ActorOptions options) {
  std::shared_ptr<rt::Clock> clock = options.clock;
  if (!clock) clock = std::shared_ptr<rt::Clock>(&rt::steady_clock(), [](rt::Clock*) {});

  auto [command_tx, command_rx] = rt::make_queue<ActorRequest>(COMMAND_QUEUE_CAPACITY);
  auto [inbound_tx, inbound_rx] = rt::make_queue<InboundItem>(INBOUND_QUEUE_CAPACITY);
  auto [writer_tx, writer_rx] = rt::make_queue<OutboundFrame>(WRITER_QUEUE_CAPACITY);
  auto [failure_tx, failure_rx] = rt::make_queue<SendFailure>(SEND_FAILURE_QUEUE_CAPACITY);
  auto bell_queue = rt::make_queue<std::monostate>(1);
  // No receiver yet: frames published before anyone subscribes are lost.
  rt::BroadcastSender<InboundFrame> notifications(NOTIFICATION_CHANNEL_CAPACITY);

  actor::SplitLink parts = actor::split_link(std::move(link));
  const std::uint32_t first_sequence = options.first_sequence == 0 ? 1 : options.first_sequence;
  const std::uint32_t host_node = parts.assigned_node.value_or(wire::kHostNode);

  const actor::ActorBell bell(bell_queue.first);
  rt::spawn(executor, actor::reader_task(std::move(parts.read), std::move(inbound_tx), clock, bell)).detach();
  rt::spawn(executor,
            actor::writer_task(std::move(parts.write), std::move(writer_rx), std::move(failure_tx), clock, bell))
      .detach();

  auto loop = std::make_unique<ActorLoop>(std::move(command_rx), std::move(inbound_rx), std::move(failure_rx),
                                          std::move(bell_queue), std::move(writer_tx), notifications, host_node, clock);
  loop->next_seq = first_sequence;
  rt::spawn(executor, run(std::move(loop))).detach();
  return ActorHandle(
      std::make_shared<actor::CommandInlet>(std::move(command_tx), bell, std::move(notifications), std::move(clock)),
      host_node);
}

}  // namespace korrin::host
