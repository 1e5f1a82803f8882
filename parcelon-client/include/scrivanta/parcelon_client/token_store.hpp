#pragma once
// The Parcelon session (bearer and refresh token) in the desktop keyring, and the service's own
// account of which session is current. Every keyring call runs on one operating-system thread,
// "parcelon-keychain", in queue order; tasks queue a job and wait for its one-shot answer, so a
// slow keyring delays only keyring work. Sessions are numbered with generations and sign-in
// attempts with epochs, so that work started under one session can tell it was replaced and a
// superseded sign-in cannot install its tokens. Without any Secret Service provider the session
// lives in memory and moves into the keyring when a later read finds one that answers.
// The session the keyring last confirmed is also kept in memory for the requests made on the
// user's behalf (see kept_session); the keyring stays the store of record.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/parcelon_client/error.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/oneshot.hpp"
#include "scrivanta/runtime/task_local.hpp"

namespace scrivanta::parcelon_client::token_store {

inline constexpr std::string_view kBearerEntry = "parcelon-bearer";
inline constexpr std::string_view kRefreshEntry = "parcelon-refresh";
inline constexpr std::string_view kThreadName = "parcelon-keychain";
inline constexpr std::string_view kThreadGone = "the keychain thread isn't running";
// How long a task waits for the keychain thread's answer.
inline constexpr std::chrono::seconds kKeychainWait{15};

struct SessionPair {
  std::string bearer;
  std::optional<std::string> refresh;
  friend bool operator==(const SessionPair&, const SessionPair&) = default;
};

// A session read: the pair, the generation it belongs to, and whether the keyring has
// confirmed the current session.
struct StoredSession {
  std::optional<std::uint64_t> generation;
  SessionPair pair;
  bool confirmed = false;
};

struct StatusProbe {
  bool bearer_stored = false;
  bool kept_in_memory = false;
};

template <class T>
using KeychainResult = std::expected<T, KeychainError>;

// What the keychain thread calls; every call may block for as long as the keyring takes.
class KeychainBackend {
 public:
  virtual ~KeychainBackend() = default;
  virtual KeychainResult<std::optional<SessionPair>> load_session() = 0;
  virtual KeychainResult<std::optional<std::string>> load_bearer() = 0;
  virtual KeychainResult<void> write_session(const SessionPair& pair) = 0;
  virtual KeychainResult<void> clear_session() = 0;
  virtual bool kept_in_memory() = 0;
};

// The Secret Service under the suite's keychain service name, with the in-memory fallback.
class KeyringBackend final : public KeychainBackend {
 public:
  KeychainResult<std::optional<SessionPair>> load_session() override;
  KeychainResult<std::optional<std::string>> load_bearer() override;
  KeychainResult<void> write_session(const SessionPair& pair) override;
  KeychainResult<void> clear_session() override;
  bool kept_in_memory() override;
  ~KeyringBackend() override;

 private:
  template <class T, class Read, class Project>
  KeychainResult<std::optional<T>> load(Read read, Project project);
  KeychainResult<void> settle_write(KeychainResult<void> outcome, const std::optional<SessionPair>& pair);

  std::mutex mutex_;
  std::optional<SessionPair> memory_;
  bool memory_mode_ = false;
  bool pending_clear_ = false;
  bool keychain_seen_ = false;
};

// Keyring primitives (keychain thread only).
KeychainResult<std::optional<std::string>> read_bearer_entry();
KeychainResult<std::optional<SessionPair>> read_pair_entries();
KeychainResult<void> write_pair_entries(const SessionPair& pair);
KeychainResult<void> delete_entries();

// A queued write or clear.
struct WriteTicket {
  std::optional<std::uint64_t> generation;
  runtime::OneshotReceiver<KeychainResult<void>> acknowledgement;
  std::uint64_t epoch = 0;
};

struct StateSnapshot {
  std::optional<std::uint64_t> current_generation;
  std::optional<std::uint64_t> stored_generation;
  std::uint64_t sign_in_epoch = 0;
  std::uint64_t generation_counter = 0;
  std::uint64_t state_version = 0;
  friend bool operator==(const StateSnapshot&, const StateSnapshot&) = default;
};

// The generation an operation started under, for its whole duration (also in the coroutines it
// spawns with inherited task-locals). A null get() is an unset scope; a held nullopt is a scope
// started signed out.
inline const runtime::TaskLocal<std::optional<std::uint64_t>> SESSION_SCOPE;

// Runs `op` inside a session scope bound to `generation`.
template <class T>
boost::asio::awaitable<T> in_session_scope(std::optional<std::uint64_t> generation, boost::asio::awaitable<T> op) {
  co_return co_await SESSION_SCOPE.scope(std::make_shared<const std::optional<std::uint64_t>>(generation),
                                         std::move(op));
}

// When the keychain thread starts: with the store, or (held) once start_keychain_thread is
// called; the jobs queued before that wait in order, their waits' limits running from their
// queueing. Held is for a service that answers its clients before it touches the keyring.
enum class KeychainStart { now, held };

class TokenStore {
 public:
  // Starts "parcelon-keychain" with the backend (held: once start_keychain_thread is called). A
  // thread that cannot start is logged; the store then answers every wait with "the keychain
  // thread isn't running".
  static TokenStore spawn_keychain_thread(std::unique_ptr<KeychainBackend> backend,
                                          KeychainStart start = KeychainStart::now);
  // Starts a held store's keychain thread; nothing once it runs.
  void start_keychain_thread();

  WriteTicket set_session(SessionPair pair);
  std::optional<WriteTicket> store_session(std::uint64_t expected_epoch, SessionPair pair);
  std::optional<WriteTicket> clear_session(std::optional<std::uint64_t> expected_generation);
  std::optional<WriteTicket> replace_pair(std::optional<std::uint64_t> expected_generation, SessionPair pair);

  std::optional<std::uint64_t> current_generation() const;
  std::uint64_t sign_in_epoch() const;
  std::uint64_t state_version() const;
  StateSnapshot snapshot() const;
  // Starts a sign-in attempt: the epoch and the state version move on together; answers the
  // attempt's epoch.
  std::uint64_t begin_sign_in();
  // Starts a sign-out: the epoch and the state version move on and no generation is current, so
  // only a session stored after this point counts.
  void forget_current_session();

  std::expected<void, Error> check_scope(std::optional<std::uint64_t> generation) const;
  std::expected<void, Error> require_current_scope() const;

  // Read jobs, each with its own one-shot answer (see the waits below).
  runtime::OneshotReceiver<KeychainResult<std::optional<std::string>>> queue_bearer_read() const;
  runtime::OneshotReceiver<KeychainResult<std::optional<StoredSession>>> queue_session_read() const;
  runtime::OneshotReceiver<KeychainResult<StatusProbe>> queue_status_probe() const;

  // The session kept in memory since the keyring last confirmed it (by a read or by storing it),
  // while it is still the current one and no write or clear is queued; none otherwise. Every
  // queued write or clear and every sign-out drops it at once; a keyring read that finds another
  // session (or none, or a failure) replaces or drops it. Never kept while the session lives
  // in memory only, so that reads still reach a keyring that comes back.
  std::optional<StoredSession> kept_session() const;

  // The number of finished write and clear jobs.
  std::uint64_t write_events() const;
  // Waits until the count differs from `seen`, and answers it.
  boost::asio::awaitable<std::uint64_t> write_events_changed(std::uint64_t seen) const;

  struct Shared;

 private:
  explicit TokenStore(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::optional<WriteTicket> queue_write(std::optional<SessionPair> pair, bool bump);
  std::shared_ptr<Shared> shared_;
};

// The waits: at most kKeychainWait on `clock`. No answer: TimedOut; the thread gone: Other "the
// keychain thread isn't running". A timed-out read is not withdrawn; its late answer is dropped.
boost::asio::awaitable<KeychainResult<std::optional<std::string>>> load_bearer(const TokenStore& store,
                                                                               runtime::Clock& clock);
boost::asio::awaitable<KeychainResult<std::optional<StoredSession>>> load_session(const TokenStore& store,
                                                                                  runtime::Clock& clock);
// The kept session when there is one (no keyring read, no wait), else load_session, which keeps
// what it reads. For requests sent on the user's behalf; what must see the keyring as it is now
// (status, sign-out, a refresh deciding whether the refused token was replaced) reads it.
boost::asio::awaitable<KeychainResult<std::optional<StoredSession>>> load_kept_session(const TokenStore& store,
                                                                                       runtime::Clock& clock);
boost::asio::awaitable<KeychainResult<StatusProbe>> probe_status(const TokenStore& store, runtime::Clock& clock);
// The write's confirmation. TimedOut leaves the ticket open (await again without a limit with
// `clock` null) and the write queued.
boost::asio::awaitable<KeychainResult<void>> await_write(WriteTicket& ticket, runtime::Clock* clock);

}  // namespace scrivanta::parcelon_client::token_store
