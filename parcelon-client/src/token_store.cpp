/*
 * Keeps the Parcelon session in the system keyring, or in memory where there is no keychain,
 * without making callers block on it. Reads and writes become jobs in one queue, which a single
 * detached thread runs in order against a KeychainBackend and answers through oneshot channels.
 * Session changes take effect at once in Core under its mutex, and the matching write is queued
 * under the same lock; generation numbers then tell whether the keyring has caught up. A store
 * that isn't started at creation runs no job until start_keychain_thread is called.
 */
#include "scrivanta/parcelon_client/token_store.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "scrivanta/parcelon_client/wipe.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/os/keyring.hpp"
#include "scrivanta/runtime/event.hpp"

namespace scrivanta::parcelon_client::token_store {

namespace {

constexpr std::string_view kTarget = "scrivanta_parcelon_client::token_store";
constexpr std::string_view kStoppedAnswering = "the keychain that held the session stopped answering";

using runtime::OneshotSender;

KeychainError keychain_error(const platform::KeychainError& error) { return platform::session_keychain_error(error); }

KeychainError thread_gone() { return KeychainError{KeychainError::Other{std::string(kThreadGone)}}; }

bool is_no_keychain(const KeychainError& error) { return error.is<KeychainError::NoKeychain>(); }

// Read jobs carry nothing but the sender for their answer. If a job is destroyed unanswered, the
// waiting side sees a closed channel and reports the keychain thread as gone.
struct BearerRead {
  OneshotSender<KeychainResult<std::optional<std::string>>> answer;
};
struct SessionRead {
  OneshotSender<KeychainResult<std::optional<StoredSession>>> answer;
};
struct ProbeRead {
  OneshotSender<KeychainResult<StatusProbe>> answer;
};
struct WriteJob {
  // The generation that was current when the job was queued, none for a clear. It becomes the
  // stored generation once the backend accepts the job.
  std::optional<std::uint64_t> generation;
  std::optional<SessionPair> pair;  // none: a clear
  OneshotSender<KeychainResult<void>> acknowledgement;
  // Whether a refusal must change the generations. New sessions and clears set it; a replaced pair
  // keeps its generation and leaves it false.
  bool bump = false;
};
using Job = std::variant<BearerRead, SessionRead, ProbeRead, WriteJob>;

// Unbounded, first in first out; queueing never blocks.
struct Channel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Job> jobs;
  bool senders_gone = false;
  bool receiver_gone = false;

  void push(Job job) {
    std::lock_guard lock(mutex);
    if (receiver_gone) return;  // dropped: its answer channel reports closed
    jobs.push_back(std::move(job));
    ready.notify_one();
  }
  std::optional<Job> pop() {
    std::unique_lock lock(mutex);
    // The predicate covers both spurious wakeups and a notification sent before the wait began.
    ready.wait(lock, [&] { return !jobs.empty() || senders_gone; });
    // Closing the senders doesn't discard work: the end is reported once the queue is empty, so
    // writes queued before the last handle went away are still carried out.
    if (jobs.empty()) return std::nullopt;
    Job job = std::move(jobs.front());
    jobs.pop_front();
    return job;
  }
  void close_senders() {
    std::lock_guard lock(mutex);
    senders_gone = true;
    ready.notify_all();
  }
};

// Generations number sessions. Both start at 0, so a session left in the keyring by an earlier run
// counts as generation 0 and as confirmed. A first sign-in makes the current generation 1 while
// the stored one stays 0 until its write succeeds.
struct State {
  // The session callers see now; none after a clear or a sign-out.
  std::optional<std::uint64_t> current_generation = 0;
  // The session the keyring is believed to hold. None after a successful clear, or when a refused
  // write had already been overtaken by another session.
  std::optional<std::uint64_t> stored_generation = 0;
  // Moves when a sign-in begins, when a session is set or stored, and when the session is
  // forgotten, so a slow sign-in can notice that it was overtaken. Clearing or replacing a pair
  // leaves it alone.
  std::uint64_t sign_in_epoch = 0;
  // Goes up and not down, even while no session is current, so a generation number isn't handed
  // out twice.
  std::uint64_t generation_counter = 0;
  // Moves with each change to this state, including a finished write, so a caller can compare two
  // values to detect a change.
  std::uint64_t state_version = 0;
};

// The session the keyring confirmed last, kept in memory so that the requests made on the
// user's behalf need no keyring read each.
struct KeptSession {
  std::uint64_t generation = 0;
  SessionPair pair;
};

void wipe_pair(SessionPair& pair) {
  wipe(pair.bearer);
  if (pair.refresh) wipe(*pair.refresh);
}

// The texts are wiped before the reset, because releasing a string doesn't erase its bytes.
// Callers hold the core mutex, except the destructor, which runs when nobody shares the object any
// more.
void drop_kept(std::optional<KeptSession>& kept) {
  if (!kept) return;
  wipe_pair(kept->pair);
  kept.reset();
}

}  // namespace

// What the handles and the keychain thread share.
struct Core {
  mutable std::mutex mutex;
  State state;
  // Write and clear jobs queued and not finished yet; while any is, the keyring may be about to
  // change, so nothing is kept.
  std::uint64_t writes_pending = 0;
  // Only while it is the current, confirmed session, no write is pending and the keyring (not
  // the in-memory fallback) holds it; dropped at once by every queued write or clear and by a
  // sign-out, and replaced or dropped by every keyring read that sees something else.
  std::optional<KeptSession> kept;

  ~Core() { drop_kept(kept); }

  // Guards the write counter and its event apart from the session state, so waiting for writes
  // doesn't contend with the state lock.
  mutable std::mutex events_mutex;
  std::uint64_t write_events = 0;
  runtime::Event events_changed;

  void count_write_event() {
    runtime::Event fired;
    {
      std::lock_guard lock(events_mutex);
      ++write_events;
      // The current event is swapped for a fresh one in the same critical section that raises the
      // count. A waiter therefore either sees the new count or holds the event that is about to
      // fire.
      fired = std::exchange(events_changed, runtime::Event());
    }
    // Set after the lock is released, so woken waiters don't run into a mutex still held here.
    fired.set();
  }
};

struct TokenStore::Shared {
  std::shared_ptr<Core> core = std::make_shared<Core>();
  std::shared_ptr<Channel> channel = std::make_shared<Channel>();
  // A held store's backend until its keychain thread starts.
  std::mutex start_mutex;
  std::unique_ptr<KeychainBackend> idle_backend;

  void start_thread();
  // Lets the thread drain the queue and end. The thread owns its own pointers to the channel and
  // the core, so it may outlive this object.
  ~Shared() { channel->close_senders(); }
};

namespace {

// Two absent generations count as equal, which the clear path relies on.
bool same(const std::optional<std::uint64_t>& a, const std::optional<std::uint64_t>& b) { return a == b; }

void run_write(KeychainBackend& backend, Core& core, WriteJob& job) {
  // The backend runs before the core mutex is taken, so a slow keyring doesn't hold up callers
  // that ask for the current generation.
  auto outcome = job.pair ? backend.write_session(*job.pair) : backend.clear_session();
  const bool in_memory = backend.kept_in_memory();
  {
    std::lock_guard lock(core.mutex);
    State& s = core.state;
    ++s.state_version;
    --core.writes_pending;
    // A session read may have refilled the kept copy before this write was queued, and a refused
    // write may have changed the keyring in part, so the copy goes in either case.
    drop_kept(core.kept);
    if (outcome) {
      s.stored_generation = job.generation;
      // The last queued write of the current session is now what the keyring holds.
      if (job.pair && job.generation && !in_memory && core.writes_pending == 0 &&
          s.current_generation == job.generation) {
        core.kept = KeptSession{*job.generation, *job.pair};
      }
    } else {
      platform::log_event(platform::LogLevel::Warn, kTarget, "the keychain refused a Parcelon credential write",
                          {{"error", outcome.error().display()}});
      if (job.bump) {
        // For example, a new session queued as generation 1 and refused moves the counter, the
        // current and the stored generation to 2. A refused clear matches here as well while no
        // session is current, and the session gets a fresh generation again. If another session
        // was set meanwhile, the stored generation becomes unknown until that session's own write
        // is done.
        if (same(s.current_generation, job.generation)) {
          // The refused session moves to a generation never used before, so work scoped to it
          // learns that it changed.
          ++s.generation_counter;
          s.current_generation = s.generation_counter;
          s.stored_generation = s.generation_counter;
        } else {
          s.stored_generation.reset();
        }
      }
    }
  }
  // The kept copy has its own strings, so wiping the job's pair doesn't touch it.
  if (job.pair) wipe_pair(*job.pair);
  (void)job.acknowledgement.send(std::move(outcome));
  // Counted for refused writes too, after the state is updated and its lock released, so whoever
  // wakes up reads the final state.
  core.count_write_event();
}

// A bearer read that finds the keyring failing, empty or holding another bearer (another program
// signed in underneath) drops the kept session, so the next request reads the keyring too.
void check_kept_bearer(Core& core, const KeychainResult<std::optional<std::string>>& bearer) {
  std::lock_guard lock(core.mutex);
  if (!core.kept) return;
  // The order matters: the first two tests guard the dereferences, and a failed or empty read
  // falls through to the drop.
  if (bearer && *bearer && secrets_equal(**bearer, core.kept->pair.bearer)) return;
  drop_kept(core.kept);
}

void run_job(KeychainBackend& backend, Core& core, Job& job) {
  std::visit(
      [&](auto& j) {
        using J = std::decay_t<decltype(j)>;
        if constexpr (std::is_same_v<J, WriteJob>) {
          // Unlike the reads below, a write is carried out even when nobody waits for its answer.
          // Dropping or timing out on a ticket doesn't cancel it.
          run_write(backend, core, j);
        } else if constexpr (std::is_same_v<J, BearerRead>) {
          if (j.answer.is_closed()) return;  // nobody waits any more: the keyring is not touched
          auto bearer = backend.load_bearer();
          check_kept_bearer(core, bearer);
          (void)j.answer.send(std::move(bearer));
        } else if constexpr (std::is_same_v<J, SessionRead>) {
          if (j.answer.is_closed()) return;
          auto read = backend.load_session();
          // Asked after the load, because the load is what settles whether the session lives in
          // the keyring or in memory.
          const bool in_memory = backend.kept_in_memory();
          KeychainResult<std::optional<StoredSession>> answer = std::optional<StoredSession>();
          {
            std::lock_guard lock(core.mutex);
            // Whatever was read replaces the kept copy: an error or an empty keyring leaves
            // nothing kept.
            drop_kept(core.kept);
            if (!read) {
              answer = std::unexpected(std::move(read.error()));
            } else if (*read) {
              const State& s = core.state;
              // Confirmed means that no write is outstanding between the two numbers: current 2
              // with stored 1 is still on its way to the keyring. Two absent generations don't
              // count as confirmed.
              const bool confirmed =
                  s.current_generation && s.stored_generation && s.current_generation == s.stored_generation;
              // A write queued while the keyring was read may be about to change what was read.
              if (confirmed && !in_memory && core.writes_pending == 0) {
                // Copies the pair, and has to come before the answer below, which moves it out.
                core.kept = KeptSession{*s.current_generation, **read};
              }
              answer = std::optional<StoredSession>(StoredSession{s.current_generation, std::move(**read), confirmed});
            }
          }
          (void)j.answer.send(std::move(answer));
        } else {
          if (j.answer.is_closed()) return;
          auto bearer = backend.load_bearer();
          check_kept_bearer(core, bearer);
          if (!bearer) {
            (void)j.answer.send(std::unexpected(std::move(bearer.error())));
            return;
          }
          const bool stored = bearer->has_value();
          // The probe reports whether a bearer exists and not its text, so the text is wiped here;
          // its presence was noted first, since wiping also empties the string.
          if (*bearer) wipe(**bearer);
          (void)j.answer.send(StatusProbe{stored, backend.kept_in_memory()});
        }
      },
      job);
}

}  // namespace

TokenStore TokenStore::spawn_keychain_thread(std::unique_ptr<KeychainBackend> backend, KeychainStart start) {
  auto shared = std::make_shared<Shared>();
  shared->idle_backend = std::move(backend);
  if (start == KeychainStart::now) shared->start_thread();
  return TokenStore(std::move(shared));
}

// Safe to call again: moving the backend into the thread leaves the pointer null, and start_mutex
// keeps two callers from both finding it set.
void TokenStore::Shared::start_thread() {
  std::lock_guard starting(start_mutex);
  if (!idle_backend) return;  // started already, or failed to start
  try {
    // The thread captures the core and the channel by shared pointer rather than this object.
    // Capturing the object would keep it alive, and its destructor, which ends the loop, would not
    // run.
    std::thread thread([core = core, channel = channel, backend = std::move(idle_backend)]() mutable {
      // The operating system keeps 15 bytes of a thread name; logs carry the whole one.
      const std::string name(kThreadName.substr(0, 15));
      // A name longer than 15 bytes makes this call fail instead of being shortened, hence the cut
      // above.
      pthread_setname_np(pthread_self(), name.c_str());
      while (auto job = channel->pop()) run_job(*backend, *core, *job);
      // The backend is destroyed on the thread that used it, after the last job.
      backend.reset();
    });
    thread.detach();
  } catch (const std::exception& e) {
    idle_backend.reset();
    platform::log_event(platform::LogLevel::Error, kTarget, "couldn't start the Parcelon keychain thread",
                        {{"error", e.what()}, {"thread", kThreadName}});
    std::lock_guard lock(channel->mutex);
    channel->receiver_gone = true;
  }
}

void TokenStore::start_keychain_thread() { shared_->start_thread(); }

// The caller sets the new current generation first, because both the ticket and the job copy it
// here. The channel lock is taken inside the state lock; the keychain thread releases the channel
// lock in pop before it takes the state lock, so the two orders can't deadlock.
std::optional<WriteTicket> TokenStore::queue_write(std::optional<SessionPair> pair, bool bump) {
  // Called with the state lock held, so jobs enter the channel in generation order.
  State& s = shared_->core->state;
  ++s.state_version;
  ++shared_->core->writes_pending;
  drop_kept(shared_->core->kept);
  auto [sender, receiver] = runtime::make_oneshot<KeychainResult<void>>();
  WriteTicket ticket{s.current_generation, std::move(receiver), s.sign_in_epoch};
  shared_->channel->push(WriteJob{s.current_generation, std::move(pair), std::move(sender), bump});
  return ticket;
}

WriteTicket TokenStore::set_session(SessionPair pair) {
  std::lock_guard lock(shared_->core->mutex);
  State& s = shared_->core->state;
  ++s.sign_in_epoch;
  ++s.generation_counter;
  s.current_generation = s.generation_counter;
  // queue_write returns a ticket on every path, so the dereference holds.
  return std::move(*queue_write(std::move(pair), true));
}

// Stores the result of a sign-in unless something overtook it. If begin_sign_in returned 5 and the
// session was then forgotten, the epoch is 6 and this returns none without queueing anything.
// Success moves the epoch on too, so the same epoch can't store twice.
std::optional<WriteTicket> TokenStore::store_session(std::uint64_t expected_epoch, SessionPair pair) {
  std::lock_guard lock(shared_->core->mutex);
  State& s = shared_->core->state;
  if (s.sign_in_epoch != expected_epoch) return std::nullopt;
  s.sign_in_epoch = expected_epoch + 1;
  ++s.generation_counter;
  s.current_generation = s.generation_counter;
  return queue_write(std::move(pair), true);
}

// Clears the session the caller last saw and not a newer one. None matches none, so a clear with
// no current session still queues a deletion.
std::optional<WriteTicket> TokenStore::clear_session(std::optional<std::uint64_t> expected_generation) {
  std::lock_guard lock(shared_->core->mutex);
  State& s = shared_->core->state;
  if (!same(s.current_generation, expected_generation)) return std::nullopt;
  s.current_generation.reset();
  return queue_write(std::nullopt, true);
}

// Swaps the credentials inside the same session: the generation stays, so work scoped to it goes
// on. A caller without a generation is turned away, since there is no session to renew.
std::optional<WriteTicket> TokenStore::replace_pair(std::optional<std::uint64_t> expected_generation,
                                                    SessionPair pair) {
  std::lock_guard lock(shared_->core->mutex);
  State& s = shared_->core->state;
  if (!expected_generation || s.current_generation != expected_generation) return std::nullopt;
  return queue_write(std::move(pair), false);
}

std::optional<std::uint64_t> TokenStore::current_generation() const {
  std::lock_guard lock(shared_->core->mutex);
  return shared_->core->state.current_generation;
}

std::uint64_t TokenStore::sign_in_epoch() const {
  std::lock_guard lock(shared_->core->mutex);
  return shared_->core->state.sign_in_epoch;
}

std::uint64_t TokenStore::state_version() const {
  std::lock_guard lock(shared_->core->mutex);
  return shared_->core->state.state_version;
}

StateSnapshot TokenStore::snapshot() const {
  std::lock_guard lock(shared_->core->mutex);
  const State& s = shared_->core->state;
  return {s.current_generation, s.stored_generation, s.sign_in_epoch, s.generation_counter, s.state_version};
}

// The returned epoch is what store_session later expects. Beginning another sign-in invalidates
// the earlier one.
std::uint64_t TokenStore::begin_sign_in() {
  std::lock_guard lock(shared_->core->mutex);
  State& s = shared_->core->state;
  ++s.state_version;
  return ++s.sign_in_epoch;
}

// Ends the session in memory without queueing a write. The keyring entries and the stored
// generation stay as they are, and the raised epoch stops a sign-in under way from storing its
// result.
void TokenStore::forget_current_session() {
  std::lock_guard lock(shared_->core->mutex);
  State& s = shared_->core->state;
  ++s.state_version;
  ++s.sign_in_epoch;
  s.current_generation.reset();
  drop_kept(shared_->core->kept);
}

// Compares a generation with the scope the caller runs in. Without a scope all generations pass; a
// scope without a session accepts none alone; a scope of 3 accepts 3 and refuses 4 or none.
std::expected<void, Error> TokenStore::check_scope(std::optional<std::uint64_t> generation) const {
  const auto scope = SESSION_SCOPE.get();
  if (!scope) return {};
  if (!*scope) {
    if (generation) return std::unexpected(Error{Error::SessionChanged{}});
    return {};
  }
  if (generation && *generation == **scope) return {};
  return std::unexpected(Error{Error::SessionChanged{}});
}

// Stricter than check_scope: a caller without a scope, or in one without a session, is refused as
// well.
std::expected<void, Error> TokenStore::require_current_scope() const {
  const auto scope = SESSION_SCOPE.get();
  const auto current = current_generation();
  if (scope && *scope && current && *current == **scope) return {};
  return std::unexpected(Error{Error::SessionChanged{}});
}

// Reads share the queue with writes, so a read answers with the state left by the writes queued
// before it.
runtime::OneshotReceiver<KeychainResult<std::optional<std::string>>> TokenStore::queue_bearer_read() const {
  auto [sender, receiver] = runtime::make_oneshot<KeychainResult<std::optional<std::string>>>();
  shared_->channel->push(BearerRead{std::move(sender)});
  return std::move(receiver);
}

runtime::OneshotReceiver<KeychainResult<std::optional<StoredSession>>> TokenStore::queue_session_read() const {
  auto [sender, receiver] = runtime::make_oneshot<KeychainResult<std::optional<StoredSession>>>();
  shared_->channel->push(SessionRead{std::move(sender)});
  return std::move(receiver);
}

runtime::OneshotReceiver<KeychainResult<StatusProbe>> TokenStore::queue_status_probe() const {
  auto [sender, receiver] = runtime::make_oneshot<KeychainResult<StatusProbe>>();
  shared_->channel->push(ProbeRead{std::move(sender)});
  return std::move(receiver);
}

// Answers from memory or not at all. The caller gets its own copy of the pair, and none simply
// means that the keyring has to be read.
std::optional<StoredSession> TokenStore::kept_session() const {
  std::lock_guard lock(shared_->core->mutex);
  const State& s = shared_->core->state;
  const auto& kept = shared_->core->kept;
  if (!kept || shared_->core->writes_pending != 0 || s.current_generation != kept->generation) return std::nullopt;
  return StoredSession{kept->generation, kept->pair, s.stored_generation == s.current_generation};
}

std::uint64_t TokenStore::write_events() const {
  std::lock_guard lock(shared_->core->events_mutex);
  return shared_->core->write_events;
}

// Waits until the count differs from the one given, so a caller passes the value it last saw; if
// writes finished since then, it returns at once. It holds the core itself, so the wait doesn't
// depend on the store staying alive.
boost::asio::awaitable<std::uint64_t> TokenStore::write_events_changed(std::uint64_t seen) const {
  const auto core = shared_->core;
  while (true) {
    runtime::Event changed;
    {
      std::lock_guard lock(core->events_mutex);
      if (core->write_events != seen) co_return core->write_events;
      // Taken under the same lock as the comparison; fetched later, it could be the event after
      // the one that matters, and a wakeup would be lost.
      changed = core->events_changed;
    }
    co_await changed.wait();
  }
}

namespace {

template <class T>
boost::asio::awaitable<KeychainResult<T>> answer_within(runtime::OneshotReceiver<KeychainResult<T>> receiver,
                                                        runtime::Clock& clock) {
  // Two layers come back: an empty outer one means that time ran out, an empty inner one that the
  // job was dropped unanswered.
  auto answered = co_await receiver.receive_until(clock, clock.now() + kKeychainWait);
  if (!answered) co_return std::unexpected(KeychainError{KeychainError::TimedOut{}});
  if (!*answered) co_return std::unexpected(thread_gone());
  co_return std::move(**answered);
}

}  // namespace

boost::asio::awaitable<KeychainResult<std::optional<std::string>>> load_bearer(const TokenStore& store,
                                                                               runtime::Clock& clock) {
  co_return co_await answer_within(store.queue_bearer_read(), clock);
}

boost::asio::awaitable<KeychainResult<std::optional<StoredSession>>> load_session(const TokenStore& store,
                                                                                  runtime::Clock& clock) {
  co_return co_await answer_within(store.queue_session_read(), clock);
}

boost::asio::awaitable<KeychainResult<std::optional<StoredSession>>> load_kept_session(const TokenStore& store,
                                                                                       runtime::Clock& clock) {
  // A miss goes through a full session read, which also fills the kept copy again when the session
  // is confirmed.
  if (auto kept = store.kept_session()) co_return std::optional<StoredSession>(std::move(*kept));
  co_return co_await answer_within(store.queue_session_read(), clock);
}

boost::asio::awaitable<KeychainResult<StatusProbe>> probe_status(const TokenStore& store, runtime::Clock& clock) {
  co_return co_await answer_within(store.queue_status_probe(), clock);
}

// Without a clock it waits as long as the write takes. A timeout says nothing about the outcome,
// as the job stays queued and may still succeed. The ticket is held by reference and must outlive
// the wait.
boost::asio::awaitable<KeychainResult<void>> await_write(WriteTicket& ticket, runtime::Clock* clock) {
  if (!clock) {
    auto answered = co_await ticket.acknowledgement.receive();
    if (!answered) co_return std::unexpected(thread_gone());
    co_return std::move(*answered);
  }
  auto answered = co_await ticket.acknowledgement.receive_until(*clock, clock->now() + kKeychainWait);
  if (!answered) co_return std::unexpected(KeychainError{KeychainError::TimedOut{}});
  if (!*answered) co_return std::unexpected(thread_gone());
  co_return std::move(**answered);
}

// ---- The keyring and its in-memory fallback ----

KeychainResult<std::optional<std::string>> read_bearer_entry() {
  auto secret = platform::get_secret(kBearerEntry);
  if (secret) return std::optional<std::string>(std::move(*secret));
  // A missing entry is an ordinary signed-out state and no error.
  if (secret.error().kind() == platform::KeychainError::Kind::NotFound) return std::optional<std::string>();
  return std::unexpected(keychain_error(secret.error()));
}

// The bearer decides whether there is a session: without it the refresh entry isn't looked at. A
// missing refresh token is fine, but another failure there fails the whole read, so a pair isn't
// mistaken for one without a refresh token.
KeychainResult<std::optional<SessionPair>> read_pair_entries() {
  auto bearer = read_bearer_entry();
  if (!bearer) return std::unexpected(std::move(bearer.error()));
  if (!*bearer) return std::optional<SessionPair>();
  SessionPair pair{std::move(**bearer), std::nullopt};
  auto refresh = platform::get_secret(kRefreshEntry);
  if (refresh) {
    pair.refresh = std::move(*refresh);
  } else if (refresh.error().kind() != platform::KeychainError::Kind::NotFound) {
    wipe(pair.bearer);
    return std::unexpected(keychain_error(refresh.error()));
  }
  return std::optional<SessionPair>(std::move(pair));
}

KeychainResult<void> write_pair_entries(const SessionPair& pair) {
  if (auto written = platform::set_secret(kBearerEntry, pair.bearer); !written) {
    return std::unexpected(keychain_error(written.error()));
  }
  if (pair.refresh) {
    if (auto written = platform::set_secret(kRefreshEntry, *pair.refresh); !written) {
      return std::unexpected(keychain_error(written.error()));
    }
  } else {
    (void)platform::delete_secret(kRefreshEntry);  // an old refresh token must not outlive its pair
  }
  return {};
}

// The bearer goes first: if the second deletion is refused, the leftover refresh token alone
// already reads as no session.
KeychainResult<void> delete_entries() {
  if (auto deleted = platform::delete_secret(kBearerEntry); !deleted) {
    return std::unexpected(keychain_error(deleted.error()));
  }
  if (auto deleted = platform::delete_secret(kRefreshEntry); !deleted) {
    return std::unexpected(keychain_error(deleted.error()));
  }
  return {};
}

// Shared by both reads; project picks the whole pair or the bearer out of the in-memory session.
// Finding a keychain also settles what was postponed while there was none: first the deletion,
// then the move of the in-memory session.
template <class T, class Read, class Project>
KeychainResult<std::optional<T>> KeyringBackend::load(Read read, Project project) {
  auto value = read();  // without the lock: the keyring may take long
  std::lock_guard lock(mutex_);
  if (!value) {
    if (!is_no_keychain(value.error())) return std::unexpected(std::move(value.error()));
    // Once a keychain has answered, its absence is reported as an error. Falling back to memory
    // would make a stored session look signed out.
    if (keychain_seen_) return std::unexpected(KeychainError{KeychainError::Other{std::string(kStoppedAnswering)}});
    memory_mode_ = true;
    if (!memory_) return std::optional<T>();
    return std::optional<T>(project(*memory_));
  }
  memory_mode_ = false;
  keychain_seen_ = true;
  if (pending_clear_) {
    // The value read above predates this deletion, so with no session in memory the answer is none
    // and not that value.
    if (auto deleted = delete_entries(); !deleted) return std::unexpected(std::move(deleted.error()));
    pending_clear_ = false;
    if (!memory_) return std::optional<T>();
  }
  if (!memory_) return std::move(*value);
  // The in-memory session was written while the keyring couldn't be, so it wins over the value
  // just read. If the move fails it stays in memory and the next load tries again.
  if (auto moved = write_pair_entries(*memory_); moved) {
    platform::log_stored_change(platform::LogLevel::Info, kTarget,
                                "a keychain is available again; the Parcelon session is now kept in it");
    SessionPair pair = std::move(*memory_);
    memory_.reset();
    return std::optional<T>(project(pair));
  } else {
    platform::log_event(platform::LogLevel::Warn, kTarget,
                        "couldn't move the Parcelon session into the keychain; keeping it in memory",
                        {{"error", moved.error().display()}});
    return std::optional<T>(project(*memory_));
  }
}

KeychainResult<std::optional<SessionPair>> KeyringBackend::load_session() {
  return load<SessionPair>(read_pair_entries, [](const SessionPair& pair) { return pair; });
}

KeychainResult<std::optional<std::string>> KeyringBackend::load_bearer() {
  return load<std::string>(read_bearer_entry, [](const SessionPair& pair) { return pair.bearer; });
}

// Turns a missing keychain into success in memory. Other refusals are passed on and leave the
// flags and the in-memory session as they were.
KeychainResult<void> KeyringBackend::settle_write(KeychainResult<void> outcome,
                                                  const std::optional<SessionPair>& pair) {
  std::lock_guard lock(mutex_);
  if (!outcome && is_no_keychain(outcome.error())) {
    if (keychain_seen_) return std::unexpected(KeychainError{KeychainError::Other{std::string(kStoppedAnswering)}});
    memory_mode_ = true;
    // Remembers that old entries may still sit in a keychain that turns up later. A following
    // in-memory write doesn't reset this, so they are deleted before the new pair moves in.
    if (!pair) pending_clear_ = true;
    memory_ = pair;
    return {};
  }
  if (outcome) {
    memory_.reset();
    memory_mode_ = false;
    pending_clear_ = false;
    keychain_seen_ = true;
  }
  return outcome;
}

KeychainResult<void> KeyringBackend::write_session(const SessionPair& pair) {
  return settle_write(write_pair_entries(pair), pair);
}

KeychainResult<void> KeyringBackend::clear_session() {
  {
    // Dropped before the deletion is tried, so a refusal can't bring the session back from memory.
    // The block ends the lock because settle_write takes the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    memory_.reset();
  }
  return settle_write(delete_entries(), std::nullopt);
}

bool KeyringBackend::kept_in_memory() {
  std::lock_guard lock(mutex_);
  // The second test matters after a failed move: a keychain is there, but the session is still in
  // memory.
  return memory_mode_ || memory_.has_value();
}

KeyringBackend::~KeyringBackend() {
  if (memory_) {
    wipe(memory_->bearer);
    if (memory_->refresh) wipe(*memory_->refresh);
  }
}

}  // namespace scrivanta::parcelon_client::token_store
