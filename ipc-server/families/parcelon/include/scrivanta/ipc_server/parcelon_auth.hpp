#pragma once
// The account sign-in service: the one shared object behind every parcelon.auth.* method, the small
// sign-in state behind its asynchronous lock, the announcements of that state on the 16-slot auth
// event channel, the epoch rule by which the newest sign-in or sign-out wins, the wait for the
// keyring to confirm a new session (and what a late answer does), background revocation, and the
// JSON-RPC errors of the family (-32022 to -32027).
//
// Tokens live in the cloud client's token store; this service never keeps one beyond the
// operation that handles it. Lock order: the sign-in state lock first, then the token store's
// short synchronous lock, never the other way round.
//
//   auto events = new_auth_event_channel();
//   auto service = AuthService::start(client, events, executor);
//   {
//     auto locked = co_await service->lock();
//     const std::uint64_t epoch = abandon_pending_grant(*service, locked.state());
//     announce_auth_state(*service, locked.state(), {std::nullopt, AuthEventState::awaiting_approval});
//   }

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/ipc_server/topics_auth.hpp"
#include "scrivanta/parcelon_client/client.hpp"
#include "scrivanta/parcelon_client/requests.hpp"
#include "scrivanta/parcelon_client/sign_in_failure.hpp"
#include "scrivanta/parcelon_client/token_store.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/protocol/jsonrpc.hpp"
#include "scrivanta/runtime/broadcast.hpp"
#include "scrivanta/runtime/clock.hpp"
#include "scrivanta/runtime/mutex.hpp"
#include "scrivanta/runtime/task.hpp"

namespace scrivanta::ipc_server::parcelon {

namespace asio = boost::asio;
namespace json = protocol::json;
using parcelon_client::ParcelonClient;
using parcelon_client::SignInFailure;
using parcelon_client::token_store::KeychainError;
using parcelon_client::token_store::KeychainResult;
using parcelon_client::token_store::WriteTicket;
using protocol::JsonRpcError;
using AuthEvent = subscription::AuthEvent;
using AuthEventState = subscription::AuthState;
using AuthEventSender = runtime::BroadcastSender<AuthEvent>;

inline constexpr std::string_view kTarget = "scrivanta_ipc_server::parcelon";
inline constexpr std::size_t kAuthEventSlots = 16;
// How long a browser grant stays valid.
inline constexpr std::chrono::seconds kGrantLifetime{600};
// How long parcelon.auth.accessToken and parcelon.http.request wait for a forced refresh.
inline constexpr std::chrono::seconds kRefreshDeadline{60};

// The error codes of the family.
inline constexpr std::int32_t kCredentialUnreadable = -32022;
inline constexpr std::int32_t kCredentialsRefused = -32023;
inline constexpr std::int32_t kRequestRefused = -32024;
inline constexpr std::int32_t kUnreachable = -32025;
inline constexpr std::int32_t kNoSessionToken = -32026;
inline constexpr std::int32_t kSuperseded = -32027;

// The 16-slot broadcast of every announced sign-in state.
AuthEventSender new_auth_event_channel();

// The grant of a browser sign-in in progress. Dropping it stops its listener task (which closes
// the loopback port and every connection it serves) and wipes its secrets.
class PendingGrant {
 public:
  PendingGrant(std::string state, std::string code_verifier, std::string redirect_uri, std::uint64_t epoch,
               runtime::AbortHandle listener);
  PendingGrant(PendingGrant&&) noexcept = default;
  PendingGrant& operator=(PendingGrant&&) noexcept = default;
  PendingGrant(const PendingGrant&) = delete;
  PendingGrant& operator=(const PendingGrant&) = delete;
  ~PendingGrant();

  std::string state;          // the random OAuth state, 22 characters
  std::string code_verifier;  // the PKCE verifier, 43 characters
  std::string redirect_uri;
  std::uint64_t epoch = 0;  // the sign-in epoch the grant was created under
  runtime::AbortHandle listener;
};

// Only touched while the service's lock is held.
struct SignInState {
  std::optional<PendingGrant> pending_grant;
  bool awaiting_approval = false;
  bool announced = false;
  AuthEventState last_announced = AuthEventState::signed_out;
};

class AuthService : public std::enable_shared_from_this<AuthService> {
 public:
  // The sign-in state, held: released when this goes.
  class Locked {
   public:
    Locked(runtime::MutexGuard guard, SignInState& state) : guard_(std::move(guard)), state_(&state) {}
    SignInState& state() const { return *state_; }
    void unlock() { guard_.unlock(); }

   private:
    runtime::MutexGuard guard_;
    SignInState* state_;
  };

  // Builds the service and starts its stored-session watcher. The write events current now count
  // as seen, so nothing is announced at start.
  static std::shared_ptr<AuthService> start(std::shared_ptr<ParcelonClient> client, AuthEventSender events,
                                            asio::any_io_executor executor);
  ~AuthService();
  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  ParcelonClient& client() const { return *client_; }
  const std::shared_ptr<ParcelonClient>& shared_client() const { return client_; }
  parcelon_client::token_store::TokenStore& token_store() const { return client_->token_store(); }
  runtime::Clock& clock() const { return client_->clock(); }
  const asio::any_io_executor& executor() const { return executor_; }
  AuthEventSender& events() { return events_; }
  std::chrono::seconds grant_lifetime() const { return kGrantLifetime; }

  // Set when the service ended an outdated stored session at start-up; cleared when signed_in is
  // announced. Read without the lock.
  std::atomic<bool>& sign_in_again() { return sign_in_again_; }

  asio::awaitable<Locked> lock();

 private:
  AuthService(std::shared_ptr<ParcelonClient> client, AuthEventSender events, asio::any_io_executor executor);

  std::shared_ptr<ParcelonClient> client_;
  AuthEventSender events_;
  asio::any_io_executor executor_;
  runtime::AsyncMutex mutex_;
  SignInState state_;
  std::atomic<bool> sign_in_again_{false};
  runtime::AbortHandle watcher_;
};

// ---- Operations (those taking SignInState are called with the lock held) ----

// Clears sign_in_again for signed_in, records the state and sends the event (dropped without
// receivers).
void announce_auth_state(AuthService& service, SignInState& state, AuthEvent event);
// Announces signed_in or signed_out from the stored credential, unless a browser sign-in awaits
// approval, the store changed during the read, or the state is the one announced last.
asio::awaitable<void> announce_stored_auth_state(AuthService& service);
// Starts a new sign-in epoch, clears awaiting_approval and drops a pending grant; the new epoch.
std::uint64_t abandon_pending_grant(AuthService& service, SignInState& state);
// Ends the pending grant if its state is `grant_state` (byte for byte), announcing `event`.
asio::awaitable<bool> conclude_pending_grant(AuthService& service, std::string grant_state, AuthEvent event);
// Waits at most 15 s for the keyring to confirm a new session. When it does not answer in time
// the write stays queued, the late completion takes over and the wait counts as done; only a
// keyring error is answered as one.
asio::awaitable<KeychainResult<void>> await_session_stored(AuthService& service, WriteTicket ticket,
                                                           std::string access_token, std::string op);
// Revokes the token at the service in the background; the outcome is ignored.
void spawn_revoke_token(AuthService& service, std::string token);
void spawn_late_store_watch(AuthService& service, WriteTicket ticket, std::string access_token, std::string op);
asio::awaitable<void> finish_late_store(std::shared_ptr<AuthService> service, WriteTicket ticket,
                                        std::string access_token, std::string op);
// warn "{op} failed" with `message` for an error, else info "{op} resolved" with `state`.
void log_grant_outcome(std::string_view op, const AuthEvent& event);
// Overwrites every string value (not member names) with zeros, at any depth, and empties it.
void wipe_json_strings(json::Value& value);
// The params read as T, then wiped as above whether or not they read: a secret they carried is
// left only in the request.
template <class T>
std::expected<T, JsonRpcError> parse_and_wipe(json::Value& params, std::string_view method) {
  auto request = dispatcher::parse_params<T>(params, method);
  wipe_json_strings(params);
  return request;
}

// ---- Errors of the family ----

enum class AuthErrorReason : std::uint8_t { account_created_not_signed_in, register_unavailable, device_code_retired };
std::string_view auth_error_reason_text(AuthErrorReason reason);

struct AuthErrorData {
  std::optional<std::uint16_t> status = std::nullopt;
  parcelon_client::FieldErrors fields = {};  // written only when not empty
  std::optional<bool> timed_out = std::nullopt;
  std::optional<bool> superseded = std::nullopt;
  std::optional<AuthErrorReason> reason = std::nullopt;
};

// A data member only when some member is set.
JsonRpcError auth_error_with_data(std::int32_t code, std::string message, const AuthErrorData& data);
// The text of a keyring failure as the errors quote it.
std::string keychain_cause(const KeychainError& error);
JsonRpcError credential_unreadable_error(std::string_view op, std::string_view cause);
JsonRpcError auth_failure_error(std::string_view op, const SignInFailure& failure);
JsonRpcError device_code_retired_error(std::string_view op);

// ---- Registration ----

// Registers the thirteen parcelon.auth.* methods and parcelon.http.request in their order. A null
// service (the manifest run, which starts no cloud client) registers the same routes, which then
// answer that the sign-in service is not running.
void register_parcelon_auth(dispatcher::MethodRouter& router, std::shared_ptr<AuthService> service,
                            subscription::RegistryHandle registry);

}  // namespace scrivanta::ipc_server::parcelon
