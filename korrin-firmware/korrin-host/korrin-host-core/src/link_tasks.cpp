#include "scrivanta/korrin_host_core/link_tasks.hpp"

#include <array>
#include <string>

#include "scrivanta/korrin_host_core/host_log.hpp"
#include "scrivanta/runtime/select.hpp"

namespace korrin::host::actor {
namespace {

// One writer-queue item: skipped when its caller gave up or its deadline passed, else written.
asio::awaitable<void> write_one(OutboundFrame item, LinkWriteSide& link,
                                scrivanta::runtime::Sender<SendFailure>& failures, scrivanta::runtime::Clock& clock,
                                const ActorBell& bell) {
  bool discard = false;
  if (clock.now() >= item.deadline) {
    if (item.send_state) (void)item.send_state->try_abandon();
    discard = true;
  } else if (item.send_state && !item.send_state->try_claim()) {
    discard = true;
  }

  std::expected<void, HostError> outcome;
  if (discard) {
    log::debug(log::kActor, "discarding queued frame: caller deadline passed before transmission",
               {{"endpoint", item.endpoint}});
    outcome = std::unexpected(HostError(ExpiredUnsent{}));
  } else {
    const wire::FrameHeader header = item.header();
    if (tap_installed()) {
      const TapStamp stamp = take_stamp();
      std::array<std::uint8_t, wire::kMaxLinkFrameSize> scratch{};
      if (auto encoded = header.encode(scratch)) emit(FrameDirection::Outbound, *encoded, item.tap_context, stamp);
    }
    outcome = co_await link.send(header);
  }

  if (auto* confirm = std::get_if<ActorRequest::Confirm>(&item.completion)) {
    (void)confirm->slot.send(std::move(outcome));
    co_return;
  }
  if (outcome) co_return;
  const auto& correlated = std::get<OutboundFrame::Correlated>(item.completion);
  log::debug(log::kActor, "transport send failed",
             {log::field("error", outcome.error().full_display()), {"endpoint", correlated.endpoint}});
  // Waits for room; a closed queue (the actor is gone) drops the failure.
  // (A named value: a braced temporary inside co_await is destroyed twice by this compiler.)
  SendFailure failure{std::move(outcome.error()), correlated.seq, correlated.endpoint};
  if (co_await failures.send(std::move(failure))) bell.ring();
}

// A link task's queue to the actor: let go of first, then the bell rung, however the task ends.
template <class T>
struct ActorQueueEnd {
  scrivanta::runtime::Sender<T> queue;
  ActorBell bell;
  ~ActorQueueEnd() {
    queue = scrivanta::runtime::Sender<T>();
    bell.ring();
  }
};

}  // namespace

asio::awaitable<void> writer_task(std::unique_ptr<LinkWriteSide> link,
                                  scrivanta::runtime::Receiver<OutboundFrame> queue,
                                  scrivanta::runtime::Sender<SendFailure> failures,
                                  std::shared_ptr<scrivanta::runtime::Clock> clock, ActorBell bell) {
  ActorQueueEnd<SendFailure> out{std::move(failures), std::move(bell)};
  // Strictly in queue order: the next item is taken once the previous send has ended.
  for (;;) {
    auto next = co_await queue.receive();
    if (!next) co_return;
    co_await write_one(std::move(*next), *link, out.queue, *clock, out.bell);
  }
}

namespace {

// Frames from the link to the actor until the link ends.
asio::awaitable<void> read_frames(LinkReadSide& link, ActorQueueEnd<InboundItem>& out,
                                  scrivanta::runtime::Clock& clock) {
  for (;;) {
    auto received = co_await link.receive();
    if (!received) {
      const auto* codec = received.error().find<CodecError>();
      if (codec && codec->kind == CodecError::Kind::AllocationFailure) {
        log::warn(log::kActor, "frame pool exhausted; dropping one inbound frame");
        continue;
      }
      log::debug(log::kActor, "transport receive failed; actor shutting down",
                 {log::field("error", received.error().full_display())});
      co_return;
    }
    PooledFrame slot = std::move(*received);
    std::optional<TapStamp> stamp;
    if (tap_installed()) stamp = take_stamp();
    auto frame = inbound_frame_from_slot(slot, clock.now());
    if (!frame && !stamp) continue;  // undecodable, and nobody records the bytes: `slot` goes back
    InboundItem item = frame ? InboundItem::decoded(std::move(*frame), stamp)
                             : InboundItem::undecodable(SharedBytes::copy_of(slot.bytes()), stamp);
    slot.reset();
    // A gone actor drops the item; the race in reader_task ends the loop.
    if (co_await out.queue.send(std::move(item))) out.bell.ring();
  }
}

}  // namespace

asio::awaitable<void> reader_task(std::unique_ptr<LinkReadSide> link,
                                  scrivanta::runtime::Sender<InboundItem> inbound_queue,
                                  std::shared_ptr<scrivanta::runtime::Clock> clock, ActorBell bell) {
  ActorQueueEnd<InboundItem> out{std::move(inbound_queue), std::move(bell)};
  // One race against the actor's end for the reader's whole life rather than one per frame: when
  // the actor goes first, the loop is aborted at whatever wait it is in, so a link read (also one
  // in the middle of a frame) takes nothing, and a frame on its way to the gone actor is dropped
  // as its send would have dropped it.
  auto ended = co_await scrivanta::runtime::select(out.queue.closed(), read_frames(*link, out, *clock));
  if (ended.index() == 0) log::debug(log::kActor, "actor gone; releasing transport receiver");
}

void report_inbound_to_tap(const InboundItem& item, const PendingTable& pending) {
  if (!tap_installed()) return;
  if (!item.is_frame) {
    emit(FrameDirection::Inbound, item.raw, nullptr, item.stamp ? *item.stamp : take_stamp());
    return;
  }
  const InboundItem& frame = item;
  TapContext context;
  if (auto it = pending.find(pending_key(frame.frame.endpoint, frame.frame.seq));
      it != pending.end() && it->second.dst == frame.frame.src) {
    context = it->second.tap_context;
  }
  emit(FrameDirection::Inbound, frame.frame.raw, context, frame.stamp ? *frame.stamp : take_stamp());
}

void drain_inbound_to_tap(scrivanta::runtime::Receiver<InboundItem>& inbound, const PendingTable& pending) {
  if (!tap_installed()) return;
  inbound.close();
  for (;;) {
    auto item = inbound.try_receive();
    if (!item) return;
    report_inbound_to_tap(*item, pending);
  }
}

}  // namespace korrin::host::actor
