// The start-up retirement of device-token sessions: a stored session without a refresh token is
// probed once; when the cloud refuses its bearer as an invalid token the session is ended, so the
// writer signs in again once. A session with a refresh token, one that still works, and a probe
// that can't tell are all left alone; the clear is conditional on the generation that was read,
// so a sign-in that lands meanwhile is never undone.

#include "scrivanta/ipc_server/parcelon_http.hpp"
#include "scrivanta/ipc_server/parcelon_session.hpp"
#include "scrivanta/parcelon_client/wipe.hpp"
#include "scrivanta/platform/log/log_event.hpp"

namespace scrivanta::ipc_server::parcelon {

namespace {

namespace ts = parcelon_client::token_store;
namespace proxy = parcelon_client::proxy;
using platform::log_event;
using platform::LogLevel;

constexpr std::string_view kProbePath = "/api/v2/account/profile";

// Only invalid_token ends the session; the other four verdicts leave it stored.
enum class ProbeVerdict { request_refused, unreachable, accepted, other_refusal, invalid_token };

std::string_view verdict_text(ProbeVerdict verdict) {
  switch (verdict) {
    case ProbeVerdict::request_refused: return "request_refused";
    case ProbeVerdict::unreachable: return "unreachable";
    case ProbeVerdict::accepted: return "accepted";
    case ProbeVerdict::other_refusal: return "other_refusal";
    case ProbeVerdict::invalid_token: break;
  }
  return "invalid_token";
}

// Owns its copy of the bearer: it is wiped if the request is refused before sending, and otherwise
// moved into the call.
asio::awaitable<ProbeVerdict> probe(ParcelonClient& client, std::string bearer) {
  auto request = proxy::check_request("GET", kProbePath, std::nullopt, {}, std::nullopt);
  if (!request) {
    parcelon_client::wipe(bearer);
    co_return ProbeVerdict::request_refused;
  }
  auto answer = co_await parcelon_http::execute_proxied(client, *request, std::move(bearer));
  if (!answer) co_return ProbeVerdict::unreachable;
  // Any status outside 200 to 299 goes on to the classifier, so a server error such as 503 isn't
  // taken for acceptance.
  if (answer->status >= 200 && answer->status < 300) co_return ProbeVerdict::accepted;
  // The view points into the answer's headers, so it is valid only while answer lives. The first
  // matching header is used, and its name is compared in lower case exactly.
  std::optional<std::string_view> challenge;
  for (const auto& h : answer->headers) {
    if (h.name == "www-authenticate") {
      challenge = h.value;
      break;
    }
  }
  const auto verdict = proxy::classify_unauthorized(answer->status, challenge, answer->body);
  co_return verdict == proxy::UnauthorizedVerdict::InvalidToken ? ProbeVerdict::invalid_token
                                                                : ProbeVerdict::other_refusal;
}

}  // namespace

// Reads the session, probes its bearer and, on invalid_token, clears the store and then revokes
// the token. Each early return wipes the copies it still holds.
asio::awaitable<void> retire_device_token_session(std::shared_ptr<AuthService> service) {
  auto read = co_await ts::load_session(service->token_store(), service->clock());
  if (!read) {
    log_event(LogLevel::Warn, kTarget,
              "parcelon.auth: the stored session couldn't be read — a device-token session, if any, is ended at the "
              "next start",
              {{"error", read.error().display()}});
    co_return;
  }
  std::optional<StoredSession> session = std::move(*read);
  if (!session || session->pair.refresh) {
    wipe_session(session);
    co_return;
  }
  // The bearer and the generation are copied out because the session is wiped before the clear,
  // while the clear needs the generation and the final revocation needs the bearer.
  std::string bearer = session->pair.bearer;
  const std::optional<std::uint64_t> generation = session->generation;
  const ProbeVerdict verdict = co_await probe(service->client(), session->pair.bearer);
  if (verdict != ProbeVerdict::invalid_token) {
    parcelon_client::wipe(bearer);
    log_event(LogLevel::Info, kTarget,
              "parcelon.auth: a stored session without a refresh token isn't a device token — kept",
              {{"verdict", verdict_text(verdict)}});
    wipe_session(session);
    co_return;
  }
  wipe_session(session);

  // Raised before the clear, so a status call that finds the session gone already sees the reason.
  // It is lowered again when a newer session took the place or the clear failed, since no new
  // sign-in is asked for then.
  service->sign_in_again().store(true);
  auto ticket = service->token_store().clear_session(generation);
  if (!ticket) {
    service->sign_in_again().store(false);
    parcelon_client::wipe(bearer);
    co_return;
  }
  auto cleared = co_await ts::await_write(*ticket, &service->clock());
  if (cleared) {
    platform::log_stored_change(
        LogLevel::Info, kTarget,
        "parcelon.auth: ended a device-token session from before the retirement of device-code sign-in — the "
        "writer signs in again once");
  } else if (cleared.error().is<KeychainError::TimedOut>()) {
    log_event(LogLevel::Warn, kTarget,
              "parcelon.auth: the keychain hasn't answered the clear of a device-token session — it lands when it "
              "answers");
  } else {
    service->sign_in_again().store(false);
    log_event(LogLevel::Warn, kTarget,
              "parcelon.auth: couldn't clear a device-token session — tried again at the next start",
              {{"error", cleared.error().display()}});
    parcelon_client::wipe(bearer);
    co_return;
  }
  // Reached when the clear is confirmed or still queued after a timeout; in both cases
  // sign_in_again stays set. After a failed clear the function has already returned, so a session
  // that is still stored isn't revoked here and can be probed again at the next start.
  spawn_revoke_token(*service, std::move(bearer));
}

}  // namespace scrivanta::ipc_server::parcelon
