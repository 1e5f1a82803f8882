#pragma once

// The request actor of one link: it numbers each request, sends it as a frame and matches the
// answer by endpoint and sequence number under a deadline; frames that answer nothing go to the
// notification subscribers. Callers hold an ActorHandle; dropping the last one ends the actor and
// its reader and writer tasks.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "scrivanta/korrin_host_core/frame_tap.hpp"
#include "scrivanta/korrin_host_core/host_error.hpp"
#include "scrivanta/korrin_host_core/inbound_frame.hpp"
#include "scrivanta/korrin_host_core/link.hpp"
#include "scrivanta/korrin_host_core/send_state.hpp"
#include "scrivanta/korrin_host_core/shared_bytes.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/oneshot.hpp"
#include "scrivanta/runtime/queue.hpp"

namespace korrin::host {

using namespace std::chrono_literals;

inline constexpr std::size_t COMMAND_QUEUE_CAPACITY = 32;
inline constexpr std::size_t INBOUND_QUEUE_CAPACITY = 32;
inline constexpr std::size_t WRITER_QUEUE_CAPACITY = 64;
inline constexpr std::size_t SEND_FAILURE_QUEUE_CAPACITY = 64;
inline constexpr std::size_t NOTIFICATION_CHANNEL_CAPACITY = 256;
inline constexpr auto RESPONSE_GRACE = 100ms;
inline constexpr auto BUSY_RETRY_PAUSE = 50ms;
inline constexpr auto BUSY_RETRY_MARGIN = 100ms;
inline constexpr auto RETRY_SEND_MARGIN = 50ms;
inline constexpr auto CONFIRM_WINDOW = 5s;
inline constexpr std::size_t EXPIRED_CONTEXT_CAPACITY = 32;
inline constexpr auto EXPIRED_CONTEXT_TTL = 30s;

using Instant = scrivanta::runtime::Clock::time_point;
using Duration = scrivanta::runtime::Clock::duration;

using AnswerResult = std::expected<InboundFrame, HostError>;
using ConfirmResult = std::expected<void, HostError>;

// Where the actor puts the outcome of a command: the answering frame, or the writer's result.
struct AnswerRoute {
  scrivanta::runtime::OneshotSender<AnswerResult> slot;
  Instant response_deadline{};
};
struct ConfirmRoute {
  scrivanta::runtime::OneshotSender<ConfirmResult> slot;
};

// One command to the actor.
struct ActorRequest {
  using Answer = AnswerRoute;
  using Confirm = ConfirmRoute;

  SharedBytes payload;
  Instant send_deadline{};
  std::variant<Answer, Confirm> reply;
  TapContext tap_context;
  SharedSendState send_state;
  std::uint32_t dst = 0;
  std::uint16_t endpoint = 0;
};

struct ActorOptions {
  // The monotonic clock of deadlines and retries; the real one when null.
  std::shared_ptr<scrivanta::runtime::Clock> clock;
  // The first sequence number (never 0); lets a test reach the wrap-around without 2^32 requests.
  std::uint32_t first_sequence = 1;
};

namespace actor {

// Wakes the actor loop: whoever puts something on one of its queues (or lets go of one) rings
// it afterwards, so the loop waits on this one bell instead of on its three queues at once.
// Rings coalesce: one pending ring stands for any number. A default bell rings nobody.
class ActorBell {
 public:
  ActorBell() = default;
  explicit ActorBell(scrivanta::runtime::Sender<std::monostate> ring) : ring_(std::move(ring)) {}
  void ring() const { (void)ring_.try_send(std::monostate{}); }

 private:
  mutable scrivanta::runtime::Sender<std::monostate> ring_;
};

// The callers' way into the actor, shared by every copy of a handle and every request in
// flight: the command queue, the bell, the notification channel and the clock. Copying a handle
// only counts one more holder of this; it takes no lock. When the last holder lets go, the
// command queue ends and the bell rings once more so the loop sees the end.
struct CommandInlet {
  scrivanta::runtime::Sender<ActorRequest> commands;
  ActorBell bell;
  scrivanta::runtime::BroadcastSender<InboundFrame> notifications;
  std::shared_ptr<scrivanta::runtime::Clock> clock;
  CommandInlet(scrivanta::runtime::Sender<ActorRequest> commands, ActorBell bell,
               scrivanta::runtime::BroadcastSender<InboundFrame> notifications,
               std::shared_ptr<scrivanta::runtime::Clock> clock)
      : commands(std::move(commands)),
        bell(std::move(bell)),
        notifications(std::move(notifications)),
        clock(std::move(clock)) {}
  CommandInlet(const CommandInlet&) = delete;
  CommandInlet& operator=(const CommandInlet&) = delete;
  ~CommandInlet() {
    commands = scrivanta::runtime::Sender<ActorRequest>();
    bell.ring();
  }
};

}  // namespace actor

// What a request does with the device's Busy answer: send the frame again while time remains, or
// hand the answer to the caller at once (for devices whose callers decide on retries themselves).
enum class BusyAnswer : std::uint8_t { Resend, Return };

class ActorHandle {
 public:
  // One request frame and the frame that answers it, within `timeout`. `on_queued` is called
  // each time the frame has joined the actor's queue (frames leave in queue order), so a caller
  // that keeps several requests in flight can issue them strictly one after another. A resent
  // frame shares the payload's bytes with the first.
  asio::awaitable<AnswerResult> request(std::uint32_t dst, std::uint16_t endpoint, SharedBytes payload,
                                        Duration timeout, BusyAnswer busy = BusyAnswer::Resend,
                                        std::function<void()> on_queued = {}) const;
  // One frame that expects no answer; completes once the writer has written it.
  asio::awaitable<ConfirmResult> send_confirmed(std::uint32_t dst, std::uint16_t endpoint,
                                                std::vector<std::uint8_t> payload) const;
  // Every frame published from now on: notifications and frames that answer nothing.
  scrivanta::runtime::BroadcastReceiver<InboundFrame> subscribe() const { return inlet_->notifications.subscribe(); }

  std::uint32_t host_node() const { return host_node_; }
  // False once the actor has ended (its command queue is closed).
  bool is_open() const { return inlet_ && !inlet_->commands.is_closed(); }
  scrivanta::runtime::Clock& clock() const { return *inlet_->clock; }
  const std::shared_ptr<scrivanta::runtime::Clock>& shared_clock() const { return inlet_->clock; }

 private:
  friend ActorHandle start_actor(const asio::any_io_executor& executor, Link link, ActorOptions options);
  ActorHandle(std::shared_ptr<actor::CommandInlet> inlet, std::uint32_t host_node)
      : inlet_(std::move(inlet)), host_node_(host_node) {}

  std::shared_ptr<actor::CommandInlet> inlet_;
  std::uint32_t host_node_ = 3;
};

// Creates the queues, spawns the reader, the writer and the actor loop on `executor`, and
// returns at once.
ActorHandle start_actor(const asio::any_io_executor& executor, Link link, ActorOptions options = {});

}  // namespace korrin::host
