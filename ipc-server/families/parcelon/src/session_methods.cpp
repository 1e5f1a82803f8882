/*
 * Carries out the session methods against the client's token store: status, reading or refreshing
 * the bearer, setting a session and signing out. Refreshes, session writes and sign-outs run as
 * spawned tasks that the call awaits up to a deadline, so a timeout ends the wait and not the
 * work. A clear that gets no ticket means that a newer session has landed, and that session is
 * left in place. Changes of sign-in state are announced under the service lock. Token copies are
 * mostly moved onward or wiped as soon as their last use is over.
 */
#include "scrivanta/ipc_server/parcelon_session.hpp"

#include <variant>

#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/parcelon_client/refresh.hpp"
#include "scrivanta/parcelon_client/wipe.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/task_local.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::parcelon {

namespace {

namespace ts = parcelon_client::token_store;
namespace outcome = parcelon_client::refresh_outcome;
using platform::log_event;
using platform::LogLevel;

// Log target of the sign-out lines; the other log lines in this namespace go to kTarget.
constexpr std::string_view kClientTarget = "scrivanta_parcelon_client";

struct AccessTokenRequest {
  std::optional<bool> refresh;
};

const json::Type& json_type(json::TypeTag<AccessTokenRequest>) {
  static const json::RecordType type =
      json::record<AccessTokenRequest>("ParcelonAccessTokenRequest").field("refresh", &AccessTokenRequest::refresh);
  return type;
}

class ClientTokenSource final : public SessionTokenSource {
 public:
  explicit ClientTokenSource(std::shared_ptr<ParcelonClient> client) : client_(std::move(client)) {}

  // A failed read is reported as Unreadable and not as SignedOut, so a keychain problem can't pass
  // for a missing session.
  asio::awaitable<Bearer> bearer() override {
    auto read = co_await ts::load_bearer(client_->token_store(), client_->clock());
    if (!read) {
      log_event(LogLevel::Warn, kTarget, "the stored Parcelon bearer couldn't be read",
                {{"error", read.error().display()}});
      co_return Bearer{BearerStatus::Unreadable, {}};
    }
    if (!*read) co_return Bearer{BearerStatus::SignedOut, {}};
    co_return Bearer{BearerStatus::Stored, std::move(**read)};
  }

  // An unreadable session counts as kept, since nothing shows that it ended, while an empty store
  // counts as ended. Only the outcome is returned; a caller that needs the new token calls
  // bearer() afterwards.
  asio::awaitable<RefreshOutcome> refresh() override {
    auto read = co_await ts::load_session(client_->token_store(), client_->clock());
    if (!read) {
      log_event(LogLevel::Warn, kTarget, "the stored Parcelon session couldn't be read to refresh it",
                {{"error", read.error().display()}});
      co_return RefreshOutcome::kept;
    }
    std::optional<StoredSession> session = std::move(*read);
    if (!session) co_return RefreshOutcome::ended;
    // The bearer is copied out before the wipe, which destroys the session's own strings. After
    // this only the copy handed to refresh_session is left here.
    std::string bearer = session->pair.bearer;
    wipe_session(session);
    auto renewed = co_await parcelon_client::refresh_session(*client_, std::move(bearer));
    if (auto* rotated = std::get_if<outcome::Rotated>(&renewed)) {
      parcelon_client::wipe(rotated->bearer);
      co_return RefreshOutcome::rotated;
    }
    // Whatever is neither rotated nor ended counts as kept, so an inconclusive refresh doesn't
    // sign the user out.
    co_return std::holds_alternative<outcome::Ended>(renewed) ? RefreshOutcome::ended : RefreshOutcome::kept;
  }

 private:
  std::shared_ptr<ParcelonClient> client_;
};

}  // namespace

// Only the token strings are wiped. The optional stays engaged, so has_value() afterwards doesn't
// mean that a usable session is there. An empty optional is accepted.
void wipe_session(std::optional<StoredSession>& session) {
  if (!session) return;
  parcelon_client::wipe(session->pair.bearer);
  if (session->pair.refresh) parcelon_client::wipe(*session->pair.refresh);
}

// An unreadable credential is an error and not signed_in: false. The sign_in_again field is added
// only when the flag is set, so its absence means no; retire_device_token_session raises that
// flag.
asio::awaitable<HandlerResult> status_body(AuthService& service) {
  auto probe = co_await ts::probe_status(service.token_store(), service.clock());
  if (!probe) {
    co_return std::unexpected(credential_unreadable_error("parcelon.auth.status", keychain_cause(probe.error())));
  }
  json::Value result = json::Value::object(
      {{"signed_in", probe->bearer_stored}, {"session_kept", probe->kept_in_memory ? "until-restart" : "keychain"}});
  if (service.sign_in_again().load()) result.set("sign_in_again", true);
  co_return result;
}

// Params may be null, [], [true] or {"refresh": true}; null, [] and an object without the field
// mean no refresh. Longer arrays and a single element that isn't a boolean are refused before the
// store is read.
asio::awaitable<HandlerResult> access_token_body(AuthService& service, json::Value params,
                                                 runtime::Clock::duration refresh_deadline) {
  constexpr std::string_view op = "parcelon.auth.accessToken";
  bool refresh = false;
  const json::Array* items = params.as_array();
  if (items && items->size() > 1) {
    co_return std::unexpected(dispatcher::rpc_error(
        dispatcher::kInvalidParams,
        fmt::format("{} params: invalid length {}, expected at most 1 element", op, items->size())));
  }
  if (items && items->size() == 1) {
    const auto flag = (*items)[0].as_bool();
    if (!flag) {
      co_return std::unexpected(
          dispatcher::rpc_error(dispatcher::kInvalidParams, fmt::format("{} params: expected a boolean", op)));
    }
    refresh = *flag;
  } else if (!params.is_null() && !items) {
    SCRIVANTA_CO_TRY(auto request, dispatcher::parse_params<AccessTokenRequest>(params, op));
    refresh = request.refresh.value_or(false);
  }

  json::Value result = json::Value::empty_object();
  if (!refresh) {
    auto bearer = co_await ts::load_bearer(service.token_store(), service.clock());
    if (!bearer) co_return std::unexpected(credential_unreadable_error(op, keychain_cause(bearer.error())));
    // With nothing stored the answer is an empty object and not an error.
    if (*bearer) result.set("access_token", std::move(**bearer));
    co_return result;
  }

  auto read = co_await ts::load_session(service.token_store(), service.clock());
  if (!read) co_return std::unexpected(credential_unreadable_error(op, keychain_cause(read.error())));
  std::optional<StoredSession> session = std::move(*read);
  std::optional<std::string> read_token;
  // Copied before the session is moved into the refresh task, because this token is the answer if
  // the refresh misses its deadline.
  if (session) read_token = session->pair.bearer;
  auto verdict = co_await refresh_detached(service, std::move(session), refresh_deadline);
  if (!verdict) {
    log_event(LogLevel::Warn, kTarget,
              "parcelon.auth.accessToken: the refresh didn't finish in time; the session stands");
    // The task is still running and may yet rotate the stored session, so the token returned here
    // can be out of date soon after. The next call reads the store again.
    verdict = RefreshVerdict{std::move(read_token), RefreshOutcome::kept};
  } else if (read_token) {
    parcelon_client::wipe(*read_token);
  }
  // The token is missing when the session ended, and also when the outcome is kept because a newer
  // session replaced the one that was read.
  if (verdict->access_token) result.set("access_token", std::move(*verdict->access_token));
  api::put_refresh_outcome_field(result, "outcome", verdict->outcome);
  co_return result;
}

// Takes the session as read by the caller. With no refresh token it can only be cleared, and
// otherwise refresh_session decides the outcome. The verdict carries the new bearer when rotated,
// the old one when the refresh was inconclusive, and none when ended.
asio::awaitable<RefreshVerdict> forced_refresh_body(std::shared_ptr<AuthService> service,
                                                    std::optional<StoredSession> session) {
  if (!session) {
    log_event(LogLevel::Debug, kTarget, "forced refresh with nothing stored — no session to end");
    co_return RefreshVerdict{std::nullopt, RefreshOutcome::ended};
  }
  if (!session->pair.refresh) {
    // Only a confirmed session supplies a generation for the clear to be checked against; an
    // unconfirmed one is cleared without it.
    const std::optional<std::uint64_t> expected = session->confirmed ? session->generation : std::nullopt;
    wipe_session(session);
    auto ticket = service->token_store().clear_session(expected);
    if (!ticket) {
      log_event(LogLevel::Info, kTarget, "the refused session was replaced meanwhile — the newer one stands");
      co_return RefreshVerdict{std::nullopt, RefreshOutcome::kept};
    }
    platform::log_stored_change(LogLevel::Info, kTarget,
                                "stored bearer refused and no refresh token can renew it — session ended");
    // A failed or late write is only logged. The verdict stays ended, because the bearer was
    // refused and there is nothing to renew it with.
    auto cleared = co_await ts::await_write(*ticket, &service->clock());
    if (!cleared) {
      log_event(LogLevel::Warn, kTarget, "clearing the refused session isn't confirmed",
                {{"error", cleared.error().display()}});
    }
    co_return RefreshVerdict{std::nullopt, RefreshOutcome::ended};
  }
  std::string read_token = session->pair.bearer;
  wipe_session(session);
  // Two copies are needed: this one is given away to refresh_session, while read_token stays
  // behind to be returned if the session is kept.
  std::string refused = read_token;
  auto renewed = co_await parcelon_client::refresh_session(service->client(), std::move(refused));
  if (auto* rotated = std::get_if<outcome::Rotated>(&renewed)) {
    parcelon_client::wipe(read_token);
    co_return RefreshVerdict{std::move(rotated->bearer), RefreshOutcome::rotated};
  }
  if (std::holds_alternative<outcome::Ended>(renewed)) {
    parcelon_client::wipe(read_token);
    platform::log_stored_change(LogLevel::Info, kTarget, "refresh token rejected — session ended");
    co_return RefreshVerdict{std::nullopt, RefreshOutcome::ended};
  }
  co_return RefreshVerdict{std::move(read_token), RefreshOutcome::kept};
}

// The result is empty when the deadline passes or the task was cancelled; other task failures are
// rethrown into the caller. The body holds a shared pointer to the service, so it can go on after
// the caller has left.
asio::awaitable<std::optional<RefreshVerdict>> refresh_detached(AuthService& service,
                                                                std::optional<StoredSession> session,
                                                                runtime::Clock::duration deadline) {
  // The end time is fixed before the spawn, so time spent starting the task counts towards the
  // deadline.
  const auto until = service.clock().now() + deadline;
  auto task = runtime::spawn(service.executor(), forced_refresh_body(service.shared_from_this(), std::move(session)),
                             runtime::TaskLocals::Inherited);
  auto joined = co_await runtime::timeout_at(service.clock(), until, task.join());
  if (!joined) co_return std::nullopt;  // the refresh goes on; its result is not reported
  if (!*joined) {
    if (joined->error().kind == runtime::TaskErrorKind::Cancelled) co_return std::nullopt;
    joined->error().rethrow();
  }
  co_return std::move(**joined);
}

// On a timeout or a cancelled task the answer is an empty object, the same as the success answer
// of set_session_body and sign_out_body. An empty object therefore doesn't prove that the work is
// done, and an error from the body reaches the caller only within the deadline.
asio::awaitable<HandlerResult> run_detached(AuthService& service, asio::awaitable<HandlerResult> body,
                                            runtime::Clock::duration deadline) {
  const auto until = service.clock().now() + deadline;
  auto task = runtime::spawn(service.executor(), std::move(body), runtime::TaskLocals::Inherited);
  auto joined = co_await runtime::timeout_at(service.clock(), until, task.join());
  if (!joined) co_return json::Value::empty_object();
  if (!*joined) {
    if (joined->error().kind == runtime::TaskErrorKind::Cancelled) co_return json::Value::empty_object();
    joined->error().rethrow();
  }
  co_return std::move(**joined);
}

asio::awaitable<HandlerResult> set_session_body(std::shared_ptr<AuthService> service, SessionPair pair) {
  // The lock is held to the end, across the wait for the write, so that giving up the pending
  // grant, storing the session and announcing it can't interleave with other holders of the lock.
  auto locked = co_await service->lock();
  abandon_pending_grant(*service, locked.state());
  // await_session_stored needs the token too, so it is copied before the pair is moved into the
  // store.
  std::string token = pair.bearer;
  WriteTicket ticket = service->token_store().set_session(std::move(pair));
  std::string op = "set session";
  auto stored = co_await await_session_stored(*service, std::move(ticket), std::move(token), std::move(op));
  if (!stored) {
    co_return std::unexpected(
        dispatcher::rpc_error(dispatcher::kInternalError, "set session: " + keychain_cause(stored.error())));
  }
  platform::log_stored_change(LogLevel::Info, kTarget, "session set by client — signed in");
  announce_auth_state(*service, locked.state(), AuthEvent{std::nullopt, AuthEventState::signed_in});
  co_return json::Value::empty_object();
}

// Gives up a pending grant, tries to revoke the stored token, clears the store and then announces
// the result. The first lock is confined to its own block so that it isn't held during the
// revocation request or the keychain waits.
asio::awaitable<HandlerResult> sign_out_body(std::shared_ptr<AuthService> service) {
  {
    auto locked = co_await service->lock();
    abandon_pending_grant(*service, locked.state());
  }
  auto& store = service->token_store();
  store.forget_current_session();
  auto read = co_await ts::load_session(store, service->clock());
  // An unreadable session skips the revocation only; the clear below still runs.
  if (!read) {
    log_event(LogLevel::Warn, kClientTarget, "couldn't read the stored session to revoke it",
              {{"error", read.error().display()}});
  } else if (*read) {
    std::optional<StoredSession> session = std::move(*read);
    std::string token = session->pair.bearer;
    wipe_session(session);
    const auto revoked = co_await parcelon_client::revoke_token(service->client(), std::move(token));
    // The sign-out goes on whatever the service answered; a revocation that failed is worth a
    // line, with its status and never the token.
    if (!revoked.status) {
      log_event(LogLevel::Warn, kClientTarget, "revoking the stored session failed; signing out anyway",
                {{"error", revoked.error}});
    } else if (!revoked.revoked()) {
      log_event(LogLevel::Warn, kClientTarget, "the service refused to revoke the stored session; signing out anyway",
                {{"status", *revoked.status}});
    }
  }
  // No generation is passed, because the read above may have failed or found nothing. A missing
  // ticket means a sign-in landed since, and then nothing is announced.
  auto ticket = store.clear_session(std::nullopt);
  if (!ticket) {
    log_event(LogLevel::Info, kClientTarget, "a sign-in landed while signing out; it stands");
    co_return json::Value::empty_object();
  }
  auto cleared = co_await ts::await_write(*ticket, &service->clock());
  if (!cleared) {
    // A timeout counts as a queued clear and the sign-out carries on. Any other error is returned
    // before signed_out is announced, so subscribers aren't told of a sign-out that failed.
    if (!cleared.error().is<KeychainError::TimedOut>()) {
      co_return std::unexpected(
          dispatcher::rpc_error(dispatcher::kInternalError,
                                "sign out: auth endpoint error: clear token: " + keychain_cause(cleared.error())));
    }
    log_event(LogLevel::Warn, kClientTarget, "the keychain hasn't confirmed the sign-out yet; it's queued");
  }
  auto locked = co_await service->lock();
  // The lock was free during the network and keychain waits, so a new sign-in may have begun or
  // finished. Either condition then suppresses signed_out, which would otherwise follow that newer
  // sign-in and contradict it.
  if (!locked.state().awaiting_approval && !store.current_generation()) {
    announce_auth_state(*service, locked.state(), AuthEvent{std::nullopt, AuthEventState::signed_out});
  }
  co_return json::Value::empty_object();
}

std::shared_ptr<SessionTokenSource> make_session_token_source(std::shared_ptr<ParcelonClient> client) {
  return std::make_shared<ClientTokenSource>(std::move(client));
}

}  // namespace scrivanta::ipc_server::parcelon
