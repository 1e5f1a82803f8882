/*
 * Renews the stored session after the service refuses its bearer, trades an authorization code for
 * tokens, and revokes tokens. refresh_session takes the client's refresh lock, reads the stored
 * session, sends its refresh token and turns the answer into Rotated, Kept or Ended. The
 * generation read along with the session goes back to the store on a clear or a replace, so a late
 * result can't touch a newer session. Token text is copied or moved on before its source is wiped,
 * so the order of those steps is part of the logic.
 */
#include "scrivanta/parcelon_client/refresh.hpp"

#include "scrivanta/parcelon_client/authorize.hpp"
#include "scrivanta/parcelon_client/requests.hpp"
#include "scrivanta/parcelon_client/wipe.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::parcelon_client {

namespace {

constexpr std::string_view kTarget = "scrivanta_parcelon_client";
namespace http = platform::http;
using platform::log_event;
using platform::LogLevel;
using namespace refresh_outcome;

bool success(long status) { return status >= 200 && status <= 299; }

http::Request json_post(const ParcelonClient& client, std::string_view path, std::string body) {
  http::Request request = client.request(http::Method::Post, path, HttpUse::Api);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(body);
  return request;
}

std::string refresh_body(std::string_view refresh_token) {
  protocol::json::TextWriter w;
  w.begin_object();
  w.key("grant_type");
  w.string("refresh_token");
  w.key("refresh_token");
  w.string(refresh_token);
  w.end_object();
  return w.take();
}

void wipe_pair(token_store::SessionPair& pair) {
  wipe(pair.bearer);
  if (pair.refresh) wipe(*pair.refresh);
}

}  // namespace

namespace detail {

// A refusal of the refresh: the session ends when the service rejected its refresh token.
boost::asio::awaitable<RefreshOutcome> refused_refresh(ParcelonClient& client, long status, const std::string& text,
                                                       std::optional<std::uint64_t> expected) {
  // Stays none for a body that isn't a JSON object or whose error isn't a string, such as an HTML
  // page; the status then decides alone.
  std::optional<std::string> code;
  if (auto parsed = protocol::json::parse(text); parsed && parsed->is_object()) {
    if (const auto* error = parsed->as_object()->find("error"); error && error->is_string()) code = *error->as_string();
  }
  // 401 or 403 is enough by itself; other statuses need one of the three codes. So 400 with
  // invalid_grant ends the session, while 400 with invalid_request or a bare 503 keeps it.
  const bool rejected =
      status == 401 || status == 403 ||
      (code && (*code == "invalid_grant" || *code == "invalid_token" || *code == "unauthorized_client"));
  if (!rejected) {
    log_event(LogLevel::Warn, kTarget, "transient error refreshing token — keeping session", {{"status", status}});
    co_return Kept{};
  }
  platform::log_stored_change(LogLevel::Info, kTarget, "refresh token rejected — clearing session",
                              {{"status", status}});
  auto ticket = client.token_store().clear_session(expected);
  if (!ticket) co_return Kept{};  // a newer session came in meanwhile: left alone
  auto cleared = co_await token_store::await_write(*ticket, &client.clock());
  if (!cleared) {
    // An unconfirmed clear is only logged: the refusal stands, so the outcome is still Ended.
    log_event(LogLevel::Warn, kTarget, "clearing the rejected session isn't confirmed",
              {{"error", cleared.error().display()}});
  }
  co_return Ended{};
}

// A rotated pair, stored only while the session it renews is still the current one.
boost::asio::awaitable<RefreshOutcome> store_rotated(ParcelonClient& client, token_store::SessionPair rotated,
                                                     std::optional<std::uint64_t> expected) {
  // Copied before the pair moves into the store, because the bearer is needed afterwards: to hand
  // back, or to revoke.
  std::string new_bearer = rotated.bearer;
  auto ticket = client.token_store().replace_pair(expected, std::move(rotated));
  if (!ticket) {
    log_event(LogLevel::Info, kTarget, "session ended or replaced during the refresh — discarding its pair");
    // The store didn't take this pair, so its bearer is revoked at the service instead of staying
    // valid with no owner. The call's result is dropped; the outcome is Kept either way.
    co_await revoke_token(client, std::move(new_bearer));
    co_return Kept{};
  }
  auto confirmed = co_await token_store::await_write(*ticket, &client.clock());
  // A timeout isn't a refusal: the write is still queued, so this branch falls through to Rotated.
  // Other errors take the next branch, which wipes the bearer and reports Kept.
  if (!confirmed && confirmed.error().is<token_store::KeychainError::TimedOut>()) {
    log_event(LogLevel::Warn, kTarget, "the keychain hasn't confirmed the rotated pair yet; it's queued");
  } else if (!confirmed) {
    log_event(LogLevel::Warn, kTarget, "the keychain refused the rotated pair",
              {{"error", confirmed.error().display()}});
    wipe(new_bearer);
    co_return Kept{};
  }
  co_return Rotated{std::move(new_bearer)};
}

// The pair a success answer carries; none (logged) when it carries no usable access token.
std::optional<token_store::SessionPair> rotated_pair(const std::string& text, const std::optional<std::string>& old) {
  auto parsed = protocol::json::parse(text);
  if (!parsed) {
    log_event(LogLevel::Warn, kTarget, "refresh response was not valid JSON — keeping session");
    return std::nullopt;
  }
  const auto* object = parsed->as_object();
  const auto* access = object ? object->find("access_token") : nullptr;
  if (!access || !access->is_string()) {
    log_event(LogLevel::Warn, kTarget, "refresh response had no access_token — keeping session");
    return std::nullopt;
  }
  // Starts with the old refresh token, as an answer may carry a new access token alone. With old
  // R1, an answer holding just A2 gives the pair A2 and R1; one that also holds R2 gives A2 and
  // R2.
  token_store::SessionPair rotated{*access->as_string(), old};
  if (const auto* refresh = object->find("refresh_token"); refresh && refresh->is_string()) {
    rotated.refresh = *refresh->as_string();
  }
  // Has to come after the copies above, which read these same strings.
  for (auto& member : *parsed->as_object()) {
    if (std::string* s = member.value.as_string()) wipe(*s);
  }
  return rotated;
}

// What the token endpoint's answer means for the stored session.
// The caller keeps `answer` and `session` alive until it ends.
boost::asio::awaitable<RefreshOutcome> settle_answer(ParcelonClient& client, http::Response& answer,
                                                     token_store::StoredSession& session) {
  // The order matters: the body is copied to text before it's wiped, and the refresh token is
  // copied before wipe_pair because rotated_pair may carry it over. The generation isn't part of
  // the pair and stays readable for the calls below.
  std::string text = read_body_capped(answer);
  wipe(answer.body);
  WipedOnExit wipe_text(text);
  const std::optional<std::string> old_refresh = session.pair.refresh;
  wipe_pair(session.pair);
  if (!success(answer.status)) co_return co_await refused_refresh(client, answer.status, text, session.generation);
  auto rotated = rotated_pair(text, old_refresh);
  if (!rotated) co_return Kept{};
  co_return co_await store_rotated(client, std::move(*rotated), session.generation);
}

// Asks the token endpoint to renew `session` (kept alive by the caller) and settles the answer.
boost::asio::awaitable<RefreshOutcome> renew(ParcelonClient& client, token_store::StoredSession& session) {
  // The refresh token must be present here; session_to_renew returns no session without one.
  http::Request request = json_post(client, "/api/v1/auth/token", refresh_body(*session.pair.refresh));
  auto answer = co_await client.send(std::move(request), HttpUse::Api);
  if (!answer) {
    wipe_pair(session.pair);
    log_event(LogLevel::Warn, kTarget, "token refresh network error — keeping session",
              {{"error", answer.error().display()}});
    co_return Kept{};
  }
  co_return co_await settle_answer(client, *answer, session);
}

// The stored session to renew, or the outcome already decided without asking the service.
boost::asio::awaitable<std::expected<token_store::StoredSession, RefreshOutcome>> session_to_renew(
    ParcelonClient& client, const std::string& refused) {
  auto read = co_await token_store::load_session(client.token_store(), client.clock());
  if (!read) {
    log_event(LogLevel::Warn, kTarget, "couldn't read the stored session to refresh it — keeping it",
              {{"error", read.error().display()}});
    co_return std::unexpected(RefreshOutcome(Kept{}));
  }
  if (!*read) co_return std::unexpected(RefreshOutcome(Kept{}));
  token_store::StoredSession session = std::move(**read);
  if (!secrets_equal(session.pair.bearer, refused)) {
    // Another refresh or a sign-in already replaced the refused token.
    if (session.pair.refresh) wipe(*session.pair.refresh);
    co_return std::unexpected(RefreshOutcome(Rotated{std::move(session.pair.bearer)}));
  }
  // Without a refresh token there's nothing to send, and without a generation the store couldn't
  // be told which session the result belongs to.
  if (!session.generation || !session.pair.refresh) {
    wipe_pair(session.pair);
    co_return std::unexpected(RefreshOutcome(Kept{}));
  }
  co_return session;
}

// Decides with the refresh lock held.
boost::asio::awaitable<RefreshOutcome> refresh_locked(ParcelonClient& client, const std::string& refused) {
  auto renewing = co_await session_to_renew(client, refused);
  if (!renewing) co_return std::move(renewing.error());
  token_store::StoredSession session = std::move(*renewing);
  co_return co_await renew(client, session);
}

}  // namespace detail

// Lets one refresh run at a time per client. If two requests both get a 401 for bearer A, the
// first to hold the lock renews it to B; the second then reads B from the store, sees that it
// differs from A and gets Rotated with B, without calling the token endpoint again.
boost::asio::awaitable<RefreshOutcome> refresh_session(ParcelonClient& client, std::string refused_bearer) {
  WipedOnExit wipe_refused(refused_bearer);
  // Taken before the stored session is read and held until the outcome is settled. Reading first
  // would let two callers send the same refresh token.
  auto guard = co_await client.refresh_lock().lock();
  co_return co_await detail::refresh_locked(client, refused_bearer);
}

// Returns the tokens without storing them and without the refresh lock. A missing answer becomes a
// TransportFailure that tells a timeout apart; an answer of whatever status goes to
// read_token_answer.
boost::asio::awaitable<CodeExchangeOutcome> exchange_authorization_code(ParcelonClient& client, std::string code,
                                                                        std::string redirect_uri,
                                                                        std::string code_verifier) {
  std::string body =
      authorization_code_body("authorization_code", code, redirect_uri, client.client_id(), code_verifier);
  wipe(code);
  wipe(code_verifier);
  http::Request request = json_post(client, "/api/v1/auth/token", std::move(body));
  auto answer = co_await client.send(std::move(request), HttpUse::Api);
  if (!answer) {
    co_return TransportFailure{answer.error().display(), answer.error().kind == http::HttpError::Kind::Timeout};
  }
  std::string text = read_body_capped(*answer);
  WipedOnExit wipe_text(text);
  co_return read_token_answer(static_cast<std::uint16_t>(answer->status), text);
}

// The status is set whenever the service answered, even with a refusal; without an answer it's
// none and the error text is set instead.
boost::asio::awaitable<RevokeOutcome> revoke_token(ParcelonClient& client, std::string token) {
  protocol::json::TextWriter w;
  w.begin_object();
  w.key("token");
  w.string(token);
  w.end_object();
  wipe(token);
  http::Request request = json_post(client, "/api/v1/auth/revoke", w.take());
  auto answer = co_await client.send(std::move(request), HttpUse::Api);
  if (!answer) co_return RevokeOutcome{std::nullopt, answer.error().display()};
  wipe(answer->body);
  co_return RevokeOutcome{answer->status, {}};
}

}  // namespace scrivanta::parcelon_client
