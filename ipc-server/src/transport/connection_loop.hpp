#pragma once
// The connection core both transports share: take inbound messages (while fewer than the
// in-flight limit run), collect finished requests and write their answers, write queued
// notifications, and reap the connection when idle.
//
// Everything of one connection (its reader, its loop, its watchdogs, its requests) runs on the
// connection's strand; only the relays that queue notifications (and the work a handler moves
// elsewhere on purpose) run elsewhere. A request whose handler never waits (an AtOnceHandler) is
// served as a plain call inside the step that read it; any other is run alongside the
// connection's task rather than as a task of its own: it starts inside that step too, so a
// handler that completes without waiting has answered before the step ends, and one that waits
// goes on beside the loop. Requests that finish later reach the connection through one mailbox
// and one bell (one answered inside its step waits on the strand, unless the mailbox already
// holds an earlier answer). The loop sleeps on that bell instead of racing one branch per event
// source in every pass, and while it sleeps the reader handles a message itself: it starts the
// request and, when the request finishes at once (most do), writes its answer straight away, so a
// plain call costs one read and one write and no hand-over.
//
// Who drives the stream at any moment (the loop, the reader serving a message while the loop
// sleeps, either of them waiting for a slow client) is one ConnectionPhase, whose transitions are
// checked.
//
// The idle and write time limits are kept by watchdogs that sleep on the connection's Clock until
// the next deadline and then look at the time of the last activity, instead of arming a timer
// for every event.

#include <algorithm>
#include <atomic>
#include <concepts>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../dispatch/request_context.hpp"
#include "scrivanta/ipc_server/connection_phase.hpp"
#include "scrivanta/ipc_server/dispatcher.hpp"
#include "scrivanta/ipc_server/log_window.hpp"
#include "scrivanta/ipc_server/transport.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/alongside.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/event.hpp"
#include "scrivanta/runtime/queue.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/select.hpp"
#include "scrivanta/runtime/semaphore.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/runtime/task_executor.hpp"
#include "scrivanta/runtime/task_local.hpp"

namespace scrivanta::ipc_server::transport::detail {

inline constexpr std::string_view kTarget = "scrivanta_ipc_server::transport";

// What a transport's reader hands the loop.
struct Inbound {
  enum class Kind { Message, End, Closed, Error };
  Kind kind = Kind::Message;
  std::string text;
  // A large message, read into its request in its reading turn (its text then goes): handed
  // over in place of the text.
  std::optional<dispatcher::PreparedRequest> prepared;
  std::size_t text_bytes = 0;  // of a large message's text
  std::optional<ConnectionError> error;
  // A large message's part of the read budget, kept by the request it becomes until that request
  // has been answered: its tree lives as long as its handler runs, and a client that sends large
  // requests to a method that waits (a cloud that does not answer) must not hold more of them at
  // once than its share.
  ReadHold hold;
};

// Stopping: the server stops; the requests that were running have been answered (or their
// time ran out).
enum class LoopEnd { EndOfInput, ClientClosed, Idle, Revoked, Stopping };

template <typename T>
asio::awaitable<T> pending_forever() {
  co_await runtime::never();
  throw std::logic_error("never() completed");
}

// Sleeps, then calls `expire` (which breaks the stream so that the raced operation ends).
// `expire` is taken by reference: the caller keeps it in a named variable, because temporaries
// with destructors inside a co_await expression are not handled reliably by GCC 12.
template <typename F>
asio::awaitable<void> expire_after(runtime::Clock& clock, runtime::Clock::duration limit, F& expire) {
  co_await runtime::sleep_for(clock, limit);
  expire();
}

// `op` unless `limit` passes first; then `expire` is called and none is returned.
template <typename T, typename F>
asio::awaitable<std::optional<T>> within(runtime::Clock& clock, runtime::Clock::duration limit, asio::awaitable<T> op,
                                         F& expire) {
  auto outcome = co_await runtime::select_biased(std::move(op), expire_after(clock, limit, expire));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

using RequestOutcome = std::optional<std::string>;
using Finished = std::expected<RequestOutcome, runtime::TaskError>;

// Wakes one waiter from any thread. Rings while nobody waits are kept as one, so a burst of
// events costs one wake-up. Abort: an aborted wait() consumes no ring.
class Bell {
 public:
  void ring() {
    if (!pending_.exchange(true, std::memory_order_acq_rel)) bell_.add_permits(1);
  }
  asio::awaitable<void> wait() {
    auto permit = co_await bell_.acquire();
    permit.forget();
    // Cleared before the waiter looks at what is new, so a ring after this wakes it again.
    pending_.store(false, std::memory_order_release);
  }

 private:
  std::atomic<bool> pending_{false};
  runtime::Semaphore bell_{0};
};

// What other strands hand the connection: finished requests, queued notifications (only the
// wake-up: the notifications wait in the outbound queue), a token revocation and the server's
// stop.
class Mailbox final : public dispatcher::QueueWaker {
 public:
  void wake() override { bell.ring(); }

  void finish(std::uint64_t id, Finished outcome) {
    bool ring = false;
    {
      std::lock_guard lock(mutex_);
      finished_.emplace_back(id, std::move(outcome));
      holds_finished_.store(true);
      ring = !collecting_;
    }
    if (ring) bell.ring();
  }
  void take_finished(std::deque<std::pair<std::uint64_t, Finished>>& out) {
    std::lock_guard lock(mutex_);
    collecting_ = false;
    out.swap(finished_);
    holds_finished_.store(false);
  }
  // True when no request has finished since the last take_finished: a request that finishes now
  // finishes after every one the next take_finished hands over. Then take_finished would hand
  // over nothing, and one that finishes meanwhile rings (unless collect_without_ringing was asked
  // for since).
  bool none_finished() const { return !holds_finished_.load(); }
  // Until the next take_finished, results need not wake the loop: whoever called this takes
  // them. (The flag is read and cleared under the mutex, so a result queued after that take
  // rings as usual.)
  void collect_without_ringing() {
    std::lock_guard lock(mutex_);
    collecting_ = true;
  }
  void revoke() {
    revoked_.store(true, std::memory_order_release);
    bell.ring();
  }
  bool revoked() const { return revoked_.load(std::memory_order_acquire); }
  void stop() {
    stopping_.store(true, std::memory_order_release);
    bell.ring();
  }
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  Bell bell;

 private:
  std::mutex mutex_;
  std::deque<std::pair<std::uint64_t, Finished>> finished_;
  std::atomic<bool> holds_finished_{false};  // finished_ is not empty; set and cleared under the mutex
  bool collecting_ = false;
  std::atomic<bool> revoked_{false};
  std::atomic<bool> stopping_{false};
};

// The body of one request; it runs inside the request's trace scope from its first step.
// A large message's request keeps `hold` until it has been served (and its tree is gone), then
// calls `after_large` (if any) to have the memory given back.
inline asio::awaitable<void> run_request(dispatcher::PreparedRequest prepared, ConnectionInfo info,
                                         std::shared_ptr<const MethodRouter> router, std::shared_ptr<Mailbox> mailbox,
                                         std::uint64_t id, ReadHold hold, std::function<void()> after_large) {
  auto outcome = co_await runtime::run_capturing(dispatcher::serve(*router, std::move(prepared), info));
  if (hold) {
    hold.release();
    if (after_large) after_large();
  }
  mailbox->finish(id, std::move(outcome));
}

// The outcome of starting a write: written at once, or waiting for the client (finish it with
// the transport's finish_write), or failed.
struct WriteAttempt {
  enum class State { Done, Pending, Failed };
  State state = State::Done;
  std::optional<ConnectionError> error;
};

using LoopResult = std::expected<LoopEnd, ConnectionError>;

// The write watchdog runs only while writes wait for the client; once it has broken a stream
// whose write took too long, the write's end reports the time limit and nothing restarts it.
enum class WriteWatch : std::uint8_t { Off, Watching, TimedOut };
// A stopping server's connection drains (answers what is running) until its requests are done or
// the stop watchdog declares the grace over.
enum class StopWatch : std::uint8_t { NotStopping, Draining, GraceOver };

// Transport:
//   WriteAttempt start_write(std::string text);         // on the strand; never waits
//   asio::awaitable<ConnectionResult> finish_write();   // the rest of a Pending write
//   void expire();                                      // breaks the stream (write time limit)
// and, where the stream can carry several messages in one write (the Unix socket):
//   WriteAttempt start_write_batch(std::vector<std::string>& texts);  // takes them all; in order, at once
template <typename Transport>
concept GathersWrites = requires(Transport& transport, std::vector<std::string>& texts) {
  { transport.start_write_batch(texts) } -> std::same_as<WriteAttempt>;
};

// The most notifications, and about the most bytes, one write of the loop carries.
inline constexpr std::size_t kNotificationBatch = 64;
inline constexpr std::size_t kNotificationBatchBytes = 64 * 1024;

template <typename Transport>
class ConnectionCore : public std::enable_shared_from_this<ConnectionCore<Transport>> {
 public:
  ConnectionCore(const ServerContext& server, ConnectionInfo info, runtime::Receiver<Notification> outbound,
                 std::shared_ptr<Mailbox> mailbox, Transport transport, std::string_view idle_message,
                 asio::any_io_executor executor)
      : server_(server),
        limits_(server.limits),
        info_(std::move(info)),
        outbound_(std::move(outbound)),
        mailbox_(std::move(mailbox)),
        transport_(std::move(transport)),
        idle_message_(idle_message),
        executor_(std::move(executor)),
        last_activity_(limits_.clock->now()) {}

  // Runs the loop until the connection ends; then aborts every request still running and stops
  // the watchdogs. The caller drops the core afterwards (its outbound queue with it).
  asio::awaitable<LoopResult> run() {
    start_child(idle_watchdog(this->shared_from_this()), idle_signal_);
    // Also when the connection's task is aborted in the middle of the loop.
    struct Finisher {
      Self* self;
      ~Finisher() { self->finish(); }
    } finisher{this};
    LoopResult result = co_await loop();
    co_return result;
  }

  // The reader's hand-over of one inbound item; false when the reader must stop. Called on the
  // connection's strand. While the loop sleeps with nothing else to do, a message is handled
  // here at once; otherwise it is queued for the loop and the reader waits until the loop took
  // it (so at most one message waits inside the service; the rest wait in the socket).
  asio::awaitable<bool> deliver(Inbound item) {
    const Handed handed = deliver_at_once(item);
    if (handed == Handed::GoOn) co_return true;
    if (handed == Handed::Stop) co_return false;
    if (handed == Handed::FinishWrite) co_return co_await finish_reader_write();
    co_return co_await queue_for_loop(std::move(item));
  }

  // What deliver_at_once left to the reader.
  enum class Handed {
    GoOn,         // handled; read the next message
    Stop,         // the reader must stop
    FinishWrite,  // served, but the answer's write waits for the client: await finish_reader_write()
    Queue,        // not served (`item` untouched): await queue_for_loop(item)
  };

  // The part of deliver that never waits, for a reader that wants no coroutine frame of its own
  // per message where none is needed: a message served at once, answer written, ends here.
  Handed deliver_at_once(Inbound& item) {
    if (phase_.ended()) return Handed::Stop;
    const bool last = item.kind != Inbound::Kind::Message;
    // A revoked connection's message is left to the loop, which ends the connection first.
    if (last || !phase_.is(Phase::Parked) || !inbound_.empty() || failure_ || idle_expired_ || mailbox_->stopping() ||
        mailbox_->revoked() || running_.size() >= limits_.max_in_flight) {
      return Handed::Queue;
    }
    touch();
    // A request that finishes at once is answered right here; it need not wake the loop.
    start_request(item, Collector::ThisStep);
    collect_inline();
    if (phase_.is(Phase::ReaderWriting)) return Handed::FinishWrite;
    if (failure_ || !held_.empty()) mailbox_->bell.ring();
    return failure_ ? Handed::Stop : Handed::GoOn;
  }

  // The client did not take the answer at once (on the WebSocket the library always writes
  // asynchronously): the reader finishes the write rather than waking the loop for it. The loop
  // stays out of the way meanwhile; the reader reads nothing until the write is done.
  asio::awaitable<bool> finish_reader_write() {
    auto failed = co_await finish_waiting_write();
    if (failed && !failure_) failure_ = std::move(failed);
    if (phase_.ended()) co_return false;
    const bool loop_wanted = phase_.is(Phase::ReaderWritingLoopWanted);
    phase_.enter(Phase::Parked);
    if (failure_ || !held_.empty() || loop_wanted) mailbox_->bell.ring();
    co_return !failure_;
  }

  // Queues the item for the loop and waits until the loop took it (so at most one message waits
  // inside the service; the rest wait in the socket).
  asio::awaitable<bool> queue_for_loop(Inbound item) {
    const bool last = item.kind != Inbound::Kind::Message;
    inbound_.push_back(std::move(item));
    mailbox_->bell.ring();
    if (last) co_return false;
    while (!inbound_.empty() && !phase_.ended()) co_await room_.wait();
    co_return !phase_.ended();
  }

  // Pings and pongs that the WebSocket library answers by itself.
  void touch() { last_activity_ = limits_.clock->now(); }

  // The reader's hold on `bytes` of the read budget for a message larger than its allowance,
  // taken in turn; none once the connection has ended meanwhile (the reader then stops). The
  // reader reads nothing of its stream while it waits.
  asio::awaitable<std::optional<ReadHold>> hold_for_read(ReadShare& share, std::size_t bytes) {
    if (phase_.ended()) co_return std::nullopt;
    // Nearly always free at once: no race with the connection's end is needed then.
    if (std::optional<ReadHold> held = share.try_take(bytes)) co_return std::move(held);
    auto taking = share.take(bytes);
    auto ending = ended_.wait();
    auto raced = co_await runtime::select_biased(std::move(taking), std::move(ending));
    if (raced.index() != 0 || phase_.ended()) co_return std::nullopt;
    co_return std::move(std::get<0>(raced));
  }

  // Hands over what the reader read, as deliver does; a large message (`hold` set) is read into
  // its request in its reading turn first, which it gives back as soon as its tree is built: not
  // while it waits for the connection's calls to leave room, nor while its answer is written. Its
  // request keeps the hold until it has been answered (one answered at once gives it back here).
  // The memory of a message of several MiB goes back to the system soon, and so does that of a
  // hold of several MiB whose message ended unfinished (the connection closed, the stream broke):
  // what it read of it may have been nearly all.
  asio::awaitable<bool> deliver_read(Inbound item, ReadHold& hold) {
    if (hold && item.kind == Inbound::Kind::Message) {
      if (!co_await read_in_turn(item, hold)) co_return false;
      item.hold = std::move(hold);
      const std::size_t text_bytes = item.text_bytes;
      const bool go_on = co_await deliver(std::move(item));
      server_.read_budget->after_large_message(executor_, *limits_.clock, text_bytes);
      co_return go_on;
    }
    const bool go_on = co_await deliver(std::move(item));
    read_done(hold, hold.bytes());
    co_return go_on;
  }

  // The reader is done with the message of `text_bytes` it held `hold` for.
  void read_done(ReadHold& hold, std::size_t text_bytes) {
    if (!hold) return;
    hold.release();
    server_.read_budget->after_large_message(executor_, *limits_.clock, text_bytes);
  }

 private:
  using Self = ConnectionCore<Transport>;

  // Reads the large message `item` (`hold` taken for it) into its request within a reading turn;
  // false once the connection ended meanwhile. Its text goes once read. A client token's is read
  // off the connection's loop, which the owner's connections share: reading a message of several
  // MiB takes milliseconds, which the owner's calls on that loop would wait. (The client tokens'
  // few turns bound how many threads of the pool they hold.)
  asio::awaitable<bool> read_in_turn(Inbound& item, const ReadHold& hold) {
    std::optional<runtime::SemaphorePermit> turn = server_.read_budget->try_reading_turn(hold);
    if (!turn) {
      auto taking = server_.read_budget->reading_turn(hold);
      auto ending = ended_.wait();
      auto raced = co_await runtime::select_biased(std::move(taking), std::move(ending));
      if (raced.index() != 0 || phase_.ended()) co_return false;
      turn = std::move(std::get<0>(raced));
    }
    item.text_bytes = item.text.size();
    runtime::Runtime* runtime = runtime::Runtime::current();
    if (hold.client_token() && runtime) {
      // The text goes with the job, so that it lives as long as the reading, however the
      // connection ends meanwhile.
      auto reading = runtime->blocking([text = std::move(item.text)] { return dispatcher::prepare_request(text); },
                                       runtime::BlockingPool::Network);
      item.prepared = co_await std::move(reading);
    } else {
      item.prepared = dispatcher::prepare_request(item.text);
    }
    turn.reset();
    std::string().swap(item.text);
    co_return true;
  }

  void start_child(asio::awaitable<void> child, asio::cancellation_signal& signal) {
    asio::co_spawn(executor_, std::move(child), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  }

  // Who collects what a request started now finishes with while its step runs: the step itself
  // (the reader's, which collects before it ends), or the loop in its next pass.
  enum class Collector { ThisStep, Loop };

  // Results that reach the mailbox during this step need not wake the loop: the step collects
  // them. Asked for only when something may go to the mailbox at all; an answer that waits on
  // the strand does not.
  void collect_in_this_step() {
    if (collect_asked_) return;
    mailbox_->collect_without_ringing();
    collect_asked_ = true;
  }

  // A message that needs no handler is answered at once; one that does is run alongside the
  // connection, with the request's trace scope and span bound from its first step. `item` is a
  // message: its text, or the request a large one was read into, with its hold.
  void start_request(Inbound& item, Collector collector) {
    const std::string text = std::move(item.text);  // goes with this step
    dispatcher::PreparedRequest prepared =
        item.prepared ? std::move(*item.prepared) : dispatcher::prepare_request(text);
    ReadHold hold = std::move(item.hold);
    if (!prepared.request) {
      if (prepared.answer) finished_at_once(Finished(std::move(prepared.answer)), collector);
      return;
    }
    if (std::optional<Finished> answered = serve_at_once(prepared)) {
      finished_at_once(std::move(*answered), collector);
      return;
    }
    if (collector == Collector::ThisStep) collect_in_this_step();
    const std::uint64_t id = next_request_++;
    auto context = dispatcher::request_context(prepared);
    std::function<void()> after_large;
    if (hold && item.text_bytes >= kGiveBackAfterBytes) {
      after_large = [budget = server_.read_budget, executor = executor_, clock = limits_.clock,
                     text_bytes = item.text_bytes] { budget->after_large_message(executor, *clock, text_bytes); };
    }
    auto handle = runtime::spawn_alongside(
        executor_,
        run_request(std::move(prepared), info_, server_.router, mailbox_, id, std::move(hold), std::move(after_large)),
        std::move(context));
    running_.emplace_back(id, std::move(handle));
  }

  // A request whose handler never waits is served right here, in this step, with no task of its
  // own; none when its handler may wait. What escapes it ends it as a request task that failed:
  // logged when collected, not answered.
  std::optional<Finished> serve_at_once(dispatcher::PreparedRequest& prepared) {
    try {
      dispatcher::ServedAtOnce served = dispatcher::serve_at_once(*server_.router, prepared, info_);
      if (!served.served) return std::nullopt;
      return Finished(std::move(served.answer));
    } catch (...) {
      return Finished(std::unexpected(runtime::TaskError{runtime::TaskErrorKind::Failed, std::current_exception()}));
    }
  }

  // A request answered inside this step. While no other request has finished since the last
  // collection, its answer is the next to go out and waits on the strand, with no trip through
  // the mailbox; once one has, it queues behind that one in the mailbox, so that answers still
  // go out in the order their requests finished.
  void finished_at_once(Finished outcome, Collector collector) {
    if (mailbox_->none_finished()) {
      answered_.push_back(std::move(outcome));
      return;
    }
    if (collector == Collector::ThisStep) collect_in_this_step();
    const std::uint64_t id = next_request_++;
    running_.emplace_back(id, runtime::AlongsideHandle());
    mailbox_->finish(id, std::move(outcome));
  }

  auto find_running(std::uint64_t id) {
    return std::find_if(running_.begin(), running_.end(), [id](const auto& r) { return r.first == id; });
  }

  // Requests that finished on their own thread or at once. Answers are written in the order the
  // requests finished.
  // (Those answered inside a step, which finished before any in the mailbox, first.)
  void collect_finished(std::vector<std::string>& answers) {
    for (auto& outcome : answered_) collect(outcome, answers);
    answered_.clear();
    // With nothing finished and no collection asked for, the mailbox has nothing to hand over,
    // and its lock is left alone: a request that finishes meanwhile rings the bell.
    if (!collect_asked_ && mailbox_->none_finished()) return;
    collect_asked_ = false;
    mailbox_->take_finished(finished_);
    for (auto& [id, outcome] : finished_) {
      auto it = find_running(id);
      if (it == running_.end()) continue;  // aborted
      running_.erase(it);
      collect(outcome, answers);
    }
    finished_.clear();
  }

  void collect(Finished& outcome, std::vector<std::string>& answers) {
    touch();
    if (!outcome) {
      if (outcome.error().kind == runtime::TaskErrorKind::Failed) {
        platform::log_event(platform::LogLevel::Warn, kTarget, "request task failed",
                            {{"error", outcome.error().message()}});
      }
      return;
    }
    if (*outcome) answers.push_back(std::move(**outcome));
  }

  // The reader's path: the loop sleeps and nothing is being written.
  void collect_inline() {
    std::vector<std::string>& answers = scratch_;
    answers.clear();
    collect_finished(answers);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      if (phase_.writing() || failure_) {
        held_.push_back(std::move(answers[i]));
        continue;
      }
      touch();  // before the write: once the client has the answer, nothing may move the idle time
      auto attempt = transport_.start_write(std::move(answers[i]));
      if (attempt.state == WriteAttempt::State::Failed) {
        failure_ = std::move(attempt.error);
      } else if (attempt.state == WriteAttempt::State::Pending) {
        begin_waiting_write(Phase::ReaderWriting);
      }
    }
  }

  // `writer` is LoopWriting or ReaderWriting: who finishes the write.
  void begin_waiting_write(Phase writer) {
    phase_.enter(writer);
    write_started_ = limits_.clock->now();
    if (write_watch_ == WriteWatch::Off) {
      write_watch_ = WriteWatch::Watching;
      start_child(write_watchdog(this->shared_from_this()), write_signal_);
    }
  }

  // The rest of a write that the client did not take at once, within the write time limit. The
  // writer leaves its writing phase afterwards.
  asio::awaitable<std::optional<ConnectionError>> finish_waiting_write() {
    auto written = co_await transport_.finish_write();
    touch();
    if (write_watch_ == WriteWatch::TimedOut) {
      co_return ConnectionError::other(ConnectionError::Kind::WriteTimeout, "write to client timed out");
    }
    if (!written) co_return std::move(written.error());
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<ConnectionError>> write(std::string text) {
    // The activity is stamped before the write: once the client has what was written, nothing
    // of this event may move the idle time any more.
    touch();
    auto attempt = transport_.start_write(std::move(text));
    if (attempt.state == WriteAttempt::State::Done) co_return std::nullopt;
    if (attempt.state == WriteAttempt::State::Failed) co_return std::move(attempt.error);
    begin_waiting_write(Phase::LoopWriting);
    auto failed = co_await finish_waiting_write();
    phase_.enter(Phase::Serving);
    co_return failed;
  }

  // Several queued notifications' frames, in queue order: one write for all of them where the
  // transport gathers writes, one after the other where it does not. `texts` is emptied.
  asio::awaitable<std::optional<ConnectionError>> write_all(std::vector<std::string>& texts) {
    if constexpr (GathersWrites<Transport>) {
      touch();
      auto attempt = transport_.start_write_batch(texts);
      if (attempt.state == WriteAttempt::State::Done) co_return std::nullopt;
      if (attempt.state == WriteAttempt::State::Failed) co_return std::move(attempt.error);
      begin_waiting_write(Phase::LoopWriting);
      auto failed = co_await finish_waiting_write();
      phase_.enter(Phase::Serving);
      co_return failed;
    } else {
      for (auto& text : texts) {
        if (auto failed = co_await write(std::move(text))) {
          texts.clear();
          co_return failed;
        }
      }
      texts.clear();
      co_return std::nullopt;
    }
  }

  // The loop sleeps on its bell; the reader may serve a message meanwhile, and may still be
  // writing its answer when the loop wakes.
  asio::awaitable<void> park() {
    phase_.enter(Phase::Parked);
    co_await mailbox_->bell.wait();
    if (phase_.is(Phase::Parked)) phase_.enter(Phase::Serving);
  }

  asio::awaitable<LoopResult> loop() {
    std::vector<std::string> answers;
    std::vector<std::string> batch;
    for (;;) {
      if (phase_.reader_writing()) {
        // The reader finishes a write it started; it wakes the loop when done.
        if (phase_.is(Phase::ReaderWriting)) phase_.enter(Phase::ReaderWritingLoopWanted);
        co_await mailbox_->bell.wait();
        if (phase_.is(Phase::Parked)) phase_.enter(Phase::Serving);
        continue;
      }
      if (failure_) co_return std::unexpected(std::move(*failure_));
      while (!held_.empty()) {
        std::string text = std::move(held_.front());
        held_.pop_front();
        if (auto failed = co_await write(std::move(text))) co_return std::unexpected(std::move(*failed));
      }
      if (mailbox_->revoked()) co_return LoopEnd::Revoked;
      if (idle_expired_) {
        platform::log_event(platform::LogLevel::Debug, kTarget, idle_message_);
        co_return LoopEnd::Idle;
      }
      bool progress = false;

      answers.clear();
      collect_finished(answers);
      for (auto& text : answers) {
        progress = true;
        if (auto failed = co_await write(std::move(text))) co_return std::unexpected(std::move(*failed));
      }

      // A stopping server answers what is running and starts nothing new: a message that comes
      // in now is left unanswered, and its caller learns from the close that follows.
      const bool stopping = mailbox_->stopping();
      if (stopping && stop_watch_ == StopWatch::NotStopping) {
        stop_watch_ = StopWatch::Draining;
        start_child(stop_watchdog(this->shared_from_this()), stop_signal_);
      }
      while (!inbound_.empty() && (stopping || running_.size() < limits_.max_in_flight)) {
        Inbound item = std::move(inbound_.front());
        inbound_.pop_front();
        room_.ring();
        progress = true;
        touch();
        if (item.kind == Inbound::Kind::End) co_return LoopEnd::EndOfInput;
        if (item.kind == Inbound::Kind::Closed) co_return LoopEnd::ClientClosed;
        if (item.kind == Inbound::Kind::Error) co_return std::unexpected(std::move(*item.error));
        if (!stopping) start_request(item, Collector::Loop);
      }
      if (stopping && (running_.empty() || stop_watch_ == StopWatch::GraceOver)) co_return LoopEnd::Stopping;

      // A bounded batch, so that answers and inbound messages get their turn between batches;
      // what is queued goes out together, so that a round that queued several notifications for
      // this connection costs it one write.
      std::size_t batch_bytes = 0;
      while (batch.size() < kNotificationBatch && batch_bytes < kNotificationBatchBytes) {
        auto notification = outbound_.try_receive();
        if (!notification) break;
        progress = true;
        auto text = permission::notification_frame(*notification);
        if (!text) {
          platform::log_event(platform::LogLevel::Warn, kTarget, "drop unencodable notification",
                              {{"error", "params cannot be written"}, {"method", notification->method}});
          touch();
          continue;
        }
        batch_bytes += text->size();
        batch.push_back(std::move(*text));
      }
      if (batch.size() == 1) {
        std::string text = std::move(batch.front());
        batch.clear();
        if (auto failed = co_await write(std::move(text))) co_return std::unexpected(std::move(*failed));
      } else if (!batch.empty()) {
        if (auto failed = co_await write_all(batch)) co_return std::unexpected(std::move(*failed));
      }
      if (progress || failure_ || !held_.empty()) continue;
      co_await park();
    }
  }

  void finish() {
    if (phase_.ended()) return;
    phase_.enter(Phase::Ended);
    for (auto& [id, handle] : running_) handle.abort();
    running_.clear();
    // Dropping the receiving side closes the queue: relays see closed() complete and try_send
    // report Closed from now on, whoever still holds the core.
    outbound_ = runtime::Receiver<Notification>();
    info_.notifications.report_held_back_drops();
    idle_signal_.emit(asio::cancellation_type::terminal);
    if (write_watch_ == WriteWatch::Watching) write_signal_.emit(asio::cancellation_type::terminal);
    if (stop_watch_ != StopWatch::NotStopping) stop_signal_.emit(asio::cancellation_type::terminal);
    room_.ring();
    ended_.set();
  }

  // Reaps the connection once nothing happened for the idle time; never while a write waits
  // for the client (the write's own limit ends that).
  static asio::awaitable<void> idle_watchdog(std::shared_ptr<Self> self) {
    runtime::Clock& clock = *self->limits_.clock;
    for (;;) {
      const auto deadline = self->last_activity_ + self->limits_.idle_timeout;
      co_await runtime::sleep_until(clock, deadline);
      if (self->phase_.ended()) co_return;
      if (self->phase_.writing()) {
        self->last_activity_ = clock.now();
        continue;
      }
      if (clock.now() < self->last_activity_ + self->limits_.idle_timeout) continue;
      self->idle_expired_ = true;
      self->mailbox_->bell.ring();
      co_return;
    }
  }

  // Ends the stopping server's wait for the requests still running, after the close time limit.
  static asio::awaitable<void> stop_watchdog(std::shared_ptr<Self> self) {
    co_await runtime::sleep_for(*self->limits_.clock, self->limits_.close_flush_timeout);
    self->stop_watch_ = StopWatch::GraceOver;
    self->mailbox_->bell.ring();
  }

  // Breaks the stream when a write has waited for the client for the write time limit. Runs
  // only while writes wait.
  static asio::awaitable<void> write_watchdog(std::shared_ptr<Self> self) {
    runtime::Clock& clock = *self->limits_.clock;
    for (;;) {
      if (!self->phase_.writing()) {
        self->write_watch_ = WriteWatch::Off;
        co_return;
      }
      const auto deadline = self->write_started_ + self->limits_.write_timeout;
      if (clock.now() >= deadline) {
        self->write_watch_ = WriteWatch::TimedOut;
        self->transport_.expire();
        co_return;
      }
      co_await runtime::sleep_until(clock, deadline);
    }
  }

  const ServerContext& server_;
  const ConnectionLimits& limits_;
  ConnectionInfo info_;
  runtime::Receiver<Notification> outbound_;
  std::shared_ptr<Mailbox> mailbox_;
  Transport transport_;
  std::string_view idle_message_;
  asio::any_io_executor executor_;

  // All below: on the connection's strand only.
  std::deque<Inbound> inbound_;
  Bell room_;
  runtime::Event ended_;  // set once the connection has ended (any thread may wait)
  std::vector<std::pair<std::uint64_t, runtime::AlongsideHandle>> running_;  // started, not collected
  std::deque<std::pair<std::uint64_t, Finished>> finished_;
  std::vector<Finished> answered_;  // answered inside a step, in order, before any in the mailbox
  std::vector<std::string> scratch_;
  std::deque<std::string> held_;  // answers the reader collected while a write waited
  std::uint64_t next_request_ = 0;
  bool collect_asked_ = false;  // collect_without_ringing asked for since the last take_finished
  ConnectionPhase phase_;
  // What the watchdogs found, for the loop to act on.
  bool idle_expired_ = false;
  WriteWatch write_watch_ = WriteWatch::Off;
  StopWatch stop_watch_ = StopWatch::NotStopping;
  std::optional<ConnectionError> failure_;
  runtime::Clock::time_point last_activity_;
  runtime::Clock::time_point write_started_;
  asio::cancellation_signal idle_signal_;
  asio::cancellation_signal write_signal_;
  asio::cancellation_signal stop_signal_;
};

// ---- Around the core: what both transports do alike ----

// Accepts until the runtime stops. A failed accept is logged ("<transport> accept failed;
// retrying", rate-limited: a flood of connections can make every accept fail) and tried again
// after a pause. `admit(socket, executor)` takes each accepted stream
// before the next accept: it logs it, takes what the connection needs before it starts, and
// spawns the connection's task on `executor`, the next of the runtime's loops in turn. The
// connection lives on that loop from then on: its socket is registered there, and its reader,
// its loop, its watchdogs and (unless a handler moves on purpose) its requests run there, so
// the connections spread over the cores while each call stays on one thread.
template <typename Listener, typename Admit>
asio::awaitable<void> accept_connections(Listener& listener, const ServerContext& server, std::string_view transport,
                                         Admit admit) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    boost::system::error_code ec;
    auto socket = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      log_listener_line(platform::LogLevel::Warn, fmt::format("{} accept failed; retrying", transport), "error",
                        ec.message());
      co_await runtime::sleep_for(*server.limits.clock, server.limits.accept_retry_pause);
      continue;
    }
    auto admitting = admit(std::move(socket), runtime::next_loop_executor(executor));
    co_await std::move(admitting);
  }
}

// A connection's own task: serves it, logs how it ended, then gives back the connection permit
// when the accept loop took one for it.
inline asio::awaitable<void> connection_task(std::string_view transport, asio::awaitable<ConnectionResult> serving,
                                             std::optional<ConnectionPermit> permit) {
  auto result = co_await std::move(serving);
  if (!result) log_connection_end(transport, result.error());
  if (permit) permit->release();
}

// Moves an accepted stream onto the connection's own strand, where all its operations run.
template <typename Socket, typename Protocol>
std::expected<Socket, ConnectionError> adopt_socket(Socket& accepted, const Protocol& protocol,
                                                    const asio::any_io_executor& executor) {
  boost::system::error_code ec;
  Socket own(executor);
  own.assign(protocol, accepted.release(ec), ec);
  if (ec) return std::unexpected(ConnectionError::io(ec));
  return own;
}

// Serves an admitted connection until it ends: joins the server's connection set (the caller
// holds `membership` until its stream is closed, so that a stopping server waits for that),
// builds the connection's outbound queue, its ConnectionInfo (with the share of its client token,
// `token_id`, when it was admitted with one) and its core, and runs the core.
// `start_reader(core, mailbox)` hooks what the transport needs into the core and the mailbox and
// returns the stream's reader, which runs beside the core on the connection's strand.
template <typename Transport, typename StartReader>
asio::awaitable<LoopResult> serve_core(const ServerContext& server, ConnectionSet::Membership& membership,
                                       std::optional<protocol::ClientKind> credential,
                                       const std::optional<std::string>& token_id, Transport transport,
                                       std::string_view idle_message, StartReader& start_reader) {
  auto executor = co_await asio::this_coro::executor;
  auto mailbox = std::make_shared<Mailbox>();
  membership = server.connections->join([mailbox] { mailbox->stop(); });
  auto [outbound_tx, outbound_rx] = runtime::make_queue<Notification>(
      server.limits.outbound_capacity,
      runtime::QueueWeight<Notification>{.limit = server.limits.outbound_bytes, .weigh = permission::frame_bytes});
  ConnectionInfo info;
  info.notifications = dispatcher::NotificationSink(std::move(outbound_tx), mailbox, *server.limits.clock);
  info.connection_id = server.router->next_connection_id();
  info.credential = credential;
  if (token_id) {
    auto share = server.token_shares->share_of(*token_id);
    info.token_subscriptions = std::shared_ptr<std::atomic<std::size_t>>(share, &share->subscriptions);
    info.token_transfers = std::shared_ptr<const platform::http::TransferShare>(share, &share->transfers);
  }
  if (server.client_lines) {
    info.client_lines = token_id ? server.client_lines->of_token(*token_id) : server.client_lines->of_connection();
  }
  auto core = std::make_shared<ConnectionCore<Transport>>(server, std::move(info), std::move(outbound_rx), mailbox,
                                                          std::move(transport), idle_message, executor);
  asio::co_spawn(executor, start_reader(core, mailbox), asio::detached);
  // The reader may hold the core until the caller closes the stream; the outbound queue goes
  // with the core's end, so every relay's closed() completes and try_send reports Closed.
  LoopResult result = co_await core->run();
  co_return result;
}

}  // namespace scrivanta::ipc_server::transport::detail
