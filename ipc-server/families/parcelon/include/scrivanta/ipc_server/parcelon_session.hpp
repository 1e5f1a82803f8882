#pragma once
// The methods that read or change the stored session without a sign-in dialogue: status,
// accessToken (with the forced refresh it shares with the authenticated proxy), setSession and
// signOut; and SessionTokenSource, the one account-session object the cloud WebSockets take their
// bearer from. Bodies that must outlive a client that gives up run as tasks of their own inside
// the request's trace scope and are waited for with a deadline.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/api/sync_results.hpp"
#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/parcelon_auth.hpp"
#include "scrivanta/parcelon_client/token_answer.hpp"

namespace scrivanta::ipc_server::parcelon {

using api::RefreshOutcome;
using dispatcher::HandlerResult;
using parcelon_client::token_store::SessionPair;
using parcelon_client::token_store::StoredSession;

inline constexpr std::chrono::seconds kSetSessionDeadline{15};
inline constexpr std::chrono::seconds kSignOutDeadline{60};

// An optional access token and what became of the session.
struct RefreshVerdict {
  std::optional<std::string> access_token;
  RefreshOutcome outcome = RefreshOutcome::kept;
  friend bool operator==(const RefreshVerdict&, const RefreshVerdict&) = default;
};

// Overwrites the tokens of a session read.
void wipe_session(std::optional<StoredSession>& session);

asio::awaitable<HandlerResult> status_body(AuthService& service);
// parcelon.auth.signIn.password: {email, password} (or both in an array), answered {ok: true}.
asio::awaitable<HandlerResult> sign_in_password_handler(std::shared_ptr<AuthService> service, json::Value params);
// parcelon.auth.createAccount: {email} (or it alone in an array), answered {ok: true}.
asio::awaitable<HandlerResult> create_account_handler(std::shared_ptr<AuthService> service, json::Value params);

// The e-mail address without white space at either end.
std::string trim_address(std::string_view text);
// The end of a browserless sign-in (`op` names it in messages and logs): under the sign-in state
// lock, stores the issued session if the sign-in epoch is still `epoch` (else revokes the new
// token and answers superseded), drops a pending browser grant, waits for the keyring and
// announces signed_in; {ok: true}.
asio::awaitable<HandlerResult> store_new_session(std::shared_ptr<AuthService> service, std::uint64_t epoch,
                                                 parcelon_client::TokenResponse token, std::string_view op);
// Runs a sign-in body as a task of its own (inheriting the trace scope) and answers what it
// answered; when `wait` passes first (the body goes on) or it was cancelled, -32027 "{op}:
// couldn't store the session (the keychain didn't answer in time)".
asio::awaitable<HandlerResult> await_sign_in_body(AuthService& service, asio::awaitable<HandlerResult> body,
                                                  runtime::Clock::duration wait, std::string_view op);
asio::awaitable<HandlerResult> access_token_body(AuthService& service, json::Value params,
                                                 runtime::Clock::duration refresh_deadline);
// The forced refresh of `session` (none: nothing stored): ends a session without a refresh
// token, renews one with it.
asio::awaitable<RefreshVerdict> forced_refresh_body(std::shared_ptr<AuthService> service,
                                                    std::optional<StoredSession> session);
// The forced refresh as a task of its own; none when it did not finish within `deadline` (it
// goes on) or was cancelled.
asio::awaitable<std::optional<RefreshVerdict>> refresh_detached(AuthService& service,
                                                                std::optional<StoredSession> session,
                                                                runtime::Clock::duration deadline);

asio::awaitable<HandlerResult> set_session_body(std::shared_ptr<AuthService> service, SessionPair pair);
asio::awaitable<HandlerResult> sign_out_body(std::shared_ptr<AuthService> service);
// Runs `body` as a task of its own (inheriting the trace scope) and answers what it answered, or
// {} when the deadline passes first (the body goes on) or it was cancelled.
asio::awaitable<HandlerResult> run_detached(AuthService& service, asio::awaitable<HandlerResult> body,
                                            runtime::Clock::duration deadline);

// Once per start: a stored session without a refresh token whose bearer the cloud refuses as an
// invalid token is ended (conditionally on its generation) and its bearer revoked; any other
// session, and a probe that can't tell, is left alone.
asio::awaitable<void> retire_device_token_session(std::shared_ptr<AuthService> service);

// The bearer of the account session for long-lived connections.
class SessionTokenSource {
 public:
  enum class BearerStatus { Stored, SignedOut, Unreadable };
  struct Bearer {
    BearerStatus status = BearerStatus::SignedOut;
    std::string token;  // set when Stored
  };

  virtual ~SessionTokenSource() = default;
  virtual asio::awaitable<Bearer> bearer() = 0;
  // Renews the session; the caller reads the new bearer again with bearer().
  virtual asio::awaitable<RefreshOutcome> refresh() = 0;
};

// The token source over the shared cloud client.
std::shared_ptr<SessionTokenSource> make_session_token_source(std::shared_ptr<ParcelonClient> client);

}  // namespace scrivanta::ipc_server::parcelon
