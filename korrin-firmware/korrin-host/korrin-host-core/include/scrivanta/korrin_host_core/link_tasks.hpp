#pragma once

// The two tasks that move frames between a link and its actor: the writer drops frames whose
// caller gave up, encodes the rest and puts them on the link; the reader collects complete
// frames into pool slots, decodes them and hands them to the actor.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "scrivanta/korrin_host_core/actor.hpp"
#include "scrivanta/korrin_wire/frame.hpp"

namespace korrin::host::actor {

struct OutboundFrame {
  struct Correlated {
    std::uint16_t endpoint = 0;
    std::uint32_t seq = 0;
  };

  // Header fields; the payload is `payload`.
  std::uint32_t dst = 0;
  std::uint32_t src = 0;
  std::uint16_t endpoint = 0;
  std::uint32_t seq = 0;
  wire::FrameKind kind = wire::FrameKind::Request;
  SharedBytes payload;
  Instant deadline{};
  TapContext tap_context;
  std::variant<ActorRequest::Confirm, Correlated> completion;
  SharedSendState send_state;

  wire::FrameHeader header() const { return {dst, src, endpoint, seq, kind, payload}; }
};

struct SendFailure {
  HostError error;
  std::uint32_t seq = 0;
  std::uint16_t endpoint = 0;
};

// Reader to actor: a decoded frame, or (only while a frame tap is installed) the raw bytes of a
// frame that did not decode, so the tap can record them.
struct InboundItem {
  static InboundItem decoded(InboundFrame frame, std::optional<TapStamp> stamp) {
    InboundItem item;
    item.frame = std::move(frame);
    item.stamp = stamp;
    return item;
  }
  static InboundItem undecodable(SharedBytes raw, std::optional<TapStamp> stamp) {
    InboundItem item;
    item.is_frame = false;
    item.raw = std::move(raw);
    item.stamp = stamp;
    return item;
  }

  bool is_frame = true;
  InboundFrame frame;  // when is_frame
  SharedBytes raw;     // when not
  std::optional<TapStamp> stamp;
};

// One entry of the actor's table of requests awaiting an answer.
struct PendingRequest {
  Instant response_deadline{};
  scrivanta::runtime::OneshotSender<AnswerResult> slot;
  TapContext tap_context;
  std::uint32_t dst = 0;
};

constexpr std::uint64_t pending_key(std::uint16_t endpoint, std::uint32_t seq) {
  return (static_cast<std::uint64_t>(endpoint) << 32) | seq;
}
using PendingTable = std::unordered_map<std::uint64_t, PendingRequest>;

// The next sequence number for `endpoint`: 0 is never used (0xFFFFFFFF is followed by 1) and a
// number still pending on the endpoint is skipped. Advances `counter`.
std::uint32_t next_free_sequence(std::uint32_t& counter, const PendingTable& pending, std::uint16_t endpoint);

// The write and read halves of a link.
class LinkWriteSide {
 public:
  virtual ~LinkWriteSide() = default;
  virtual asio::awaitable<std::expected<void, HostError>> send(const wire::FrameHeader& frame) = 0;
};
// Completes when the reader is to stop (the actor closed the inbound queue).
using StopSignal = std::function<asio::awaitable<void>()>;
using ReceiveResult = std::expected<PooledFrame, HostError>;

class LinkReadSide {
 public:
  virtual ~LinkReadSide() = default;
  // The next complete frame in a pool slot, or the error that ends the link (pool exhaustion on
  // USB carries CodecError::AllocationFailure and does not end it); none when `stop` completed
  // first. Every wait on the link is raced against `stop` on its own, so a frame that spans
  // several reads never keeps a reader alive whose actor is gone.
  virtual asio::awaitable<std::optional<ReceiveResult>> receive_until(StopSignal stop) = 0;
  // The same without a stop signal.
  asio::awaitable<ReceiveResult> receive() {
    auto got = co_await receive_until(StopSignal{});
    co_return std::move(*got);
  }
};

struct SplitLink {
  std::unique_ptr<LinkWriteSide> write;
  std::unique_ptr<LinkReadSide> read;
  std::optional<std::uint32_t> assigned_node;
};
SplitLink split_link(Link link);

// Both ring `bell` after each item they queue for the actor and once more when they end, after
// letting go of their queue.
asio::awaitable<void> writer_task(std::unique_ptr<LinkWriteSide> link,
                                  scrivanta::runtime::Receiver<OutboundFrame> queue,
                                  scrivanta::runtime::Sender<SendFailure> failures,
                                  std::shared_ptr<scrivanta::runtime::Clock> clock, ActorBell bell = {});

asio::awaitable<void> reader_task(std::unique_ptr<LinkReadSide> link, scrivanta::runtime::Sender<InboundItem> inbound,
                                  std::shared_ptr<scrivanta::runtime::Clock> clock, ActorBell bell = {});

// At the actor's end, with a tap installed: closes the inbound queue and reports what it holds.
void drain_inbound_to_tap(scrivanta::runtime::Receiver<InboundItem>& inbound, const PendingTable& pending);

// The tap report of one inbound item outside the actor loop.
void report_inbound_to_tap(const InboundItem& item, const PendingTable& pending);

// The USB read side over a byte stream, exposed so the framing can be driven directly.
std::unique_ptr<LinkReadSide> make_usb_read_side(std::shared_ptr<UsbBulkIo> io, std::size_t buffer_size);
std::unique_ptr<LinkWriteSide> make_usb_write_side(std::shared_ptr<UsbBulkIo> io, std::size_t buffer_size);

}  // namespace korrin::host::actor
