/*
 * Sends settings requests with the stored bearer, turns the answers into documents or typed
 * errors, and probes the cloud's capabilities. A settings call runs through detail::authorised,
 * which loads the bearer, sends the request and, after a 401, has refresh_session renew the token
 * and repeats the request at most once. A session pin, when one is set, is checked before the
 * first send and again before the repetition, so that work begun under one session doesn't go out
 * under another. The client caches the capability set: a successful probe fills it, and a 404 on a
 * settings call drops it.
 */
#include "scrivanta/parcelon_client/requests.hpp"

#include "scrivanta/parcelon_client/refresh.hpp"
#include "scrivanta/parcelon_client/token_answer.hpp"
#include "scrivanta/parcelon_client/wipe.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::parcelon_client {

namespace {

constexpr std::string_view kTarget = "scrivanta_parcelon_client";
namespace http = platform::http;
using token_store::SESSION_SCOPE;

bool success(long status) { return status >= 200 && status <= 299; }

Error network(const http::HttpError& error) { return Error{Error::Network{error.display()}}; }

// The pin matches a generation when both are none or both the same number.
bool pin_matches(const std::optional<std::uint64_t>& generation) {
  // With no pin set, everything matches. A pin can itself hold none, which stands for having no
  // session: a pin of 3 matches only generation 3, and a pin of none doesn't match 3.
  const auto pin = SESSION_SCOPE.get();
  return !pin || *pin == generation;
}

}  // namespace

boost::asio::awaitable<std::expected<token_store::SessionPair, Error>> bearer_for_request(ParcelonClient& client) {
  auto read = co_await token_store::load_session(client.token_store(), client.clock());
  if (!read) co_return std::unexpected(Error{Error::Credential{std::move(read.error())}});
  // An empty store can mean two things. If the pin agrees with the store's current generation, the
  // caller simply isn't signed in; if the pin is 3 and the store has no generation, the pinned
  // session is gone, which is SessionChanged.
  if (!*read) {
    if (pin_matches(client.token_store().current_generation())) co_return std::unexpected(Error{Error::NotSignedIn{}});
    co_return std::unexpected(Error{Error::SessionChanged{}});
  }
  if (!pin_matches((*read)->generation)) {
    // The pair isn't handed out on this path, so it's wiped here and not by the caller.
    wipe((*read)->pair.bearer);
    if ((*read)->pair.refresh) wipe(*(*read)->pair.refresh);
    co_return std::unexpected(Error{Error::SessionChanged{}});
  }
  co_return std::move((*read)->pair);
}

// Cuts nothing itself: the body arrives already shortened, with truncated set, and this only logs
// that. lossy_utf8 then lets callers work with text even when the bytes aren't valid UTF-8.
std::string read_body_capped(const http::Response& answer) {
  if (answer.truncated) {
    platform::log_event(platform::LogLevel::Warn, kTarget, "response body exceeded cap — truncating",
                        {{"cap", kBodyCap}});
  }
  return lossy_utf8(answer.body);
}

// 412 gets its own error because it answers the If-Match header; the conflict carries the answer's
// etag, if there is one. Either error keeps at most 200 characters of the body.
Error error_from_response(const http::Response& answer) {
  const auto etag = response_etag(answer.headers);
  const std::string body = first_characters(read_body_capped(answer), 200);
  if (answer.status == 412) return Error{Error::Conflict{etag, body}};
  return Error{Error::Http{static_cast<std::uint16_t>(answer.status), body}};
}

// A missing etag is fine on success, but a body that isn't JSON is a Decode error, and that
// includes the empty body of a 204.
std::expected<Document, Error> read_document_response(const http::Response& answer) {
  if (!success(answer.status)) return std::unexpected(error_from_response(answer));
  auto etag = response_etag(answer.headers);
  auto parsed = protocol::json::parse(read_body_capped(answer));
  if (!parsed) return std::unexpected(Error{Error::Decode{parsed.error().text()}});
  return Document{std::move(etag), std::move(*parsed)};
}

namespace detail {

http::Request authorised_request(const ParcelonClient& client, http::Method method, const std::string& path,
                                 const std::optional<std::string>& etag,
                                 const std::optional<protocol::json::Value>& body, const std::string& bearer) {
  http::Request request = client.request(method, path, HttpUse::Api);
  request.headers.push_back({"Authorization", "Bearer " + bearer});
  // Makes the change conditional on the version the caller holds; with no etag the request is
  // unconditional.
  if (etag) request.headers.push_back({"If-Match", *etag});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = protocol::json::to_text(*body);
  }
  return request;
}

// One authorised request with `bearer`. The callers keep the arguments alive until it ends.
boost::asio::awaitable<std::expected<http::Response, Error>> send_authorised(
    ParcelonClient& client, http::Method method, const std::string& path, const std::optional<std::string>& etag,
    const std::optional<protocol::json::Value>& body, const std::string& bearer) {
  http::Request request = authorised_request(client, method, path, etag, body, bearer);
  auto answer = co_await client.send(std::move(request), HttpUse::Api);
  if (!answer) co_return std::unexpected(network(answer.error()));
  co_return std::move(*answer);
}

// After a 401: one refresh and, when it rotated the token, one repetition. None when the 401
// stays final.
boost::asio::awaitable<std::optional<std::expected<http::Response, Error>>> repeat_after_refresh(
    ParcelonClient& client, http::Method method, const std::string& path, const std::optional<std::string>& etag,
    const std::optional<protocol::json::Value>& body, std::string refused) {
  auto outcome = co_await refresh_session(client, std::move(refused));
  auto* rotated = std::get_if<refresh_outcome::Rotated>(&outcome);
  // Kept and Ended bring no new bearer, so the caller stays with its first 401.
  if (!rotated) co_return std::nullopt;
  WipedOnExit wipe_rotated(rotated->bearer);
  // The refresh can return the bearer of a session that has replaced the pinned one, for example
  // generation 4 after a new sign-in while the pin is 3. Without this second check the request
  // would be repeated under that session.
  if (!pin_matches(client.token_store().current_generation())) {
    co_return std::expected<http::Response, Error>(std::unexpected(Error{Error::SessionChanged{}}));
  }
  co_return co_await send_authorised(client, method, path, etag, body, rotated->bearer);
}

boost::asio::awaitable<std::expected<Document, Error>> authorised(ParcelonClient& client, http::Method method,
                                                                  const std::string& path,
                                                                  const std::optional<std::string>& etag,
                                                                  const std::optional<protocol::json::Value>& body) {
  // Bound in place, not moved out: the copy of the secrets that is wiped is the only one.
  SCRIVANTA_CO_TRY(auto&& pair, co_await bearer_for_request(client));
  // The bearer has to stay readable through the first send and until repeat_after_refresh gets its
  // copy, so it's wiped on exit and not right after use.
  WipedOnExit wipe_bearer(pair.bearer);
  // The request carries only the bearer.
  if (pair.refresh) wipe(*pair.refresh);
  SCRIVANTA_CO_TRY(auto answer, co_await send_authorised(client, method, path, etag, body, pair.bearer));
  if (answer.status == 401) {
    auto repeated = co_await repeat_after_refresh(client, method, path, etag, body, pair.bearer);
    // With none, answer is still the first 401. A repetition that gets a 401 as well isn't
    // retried: both end as Error::Http with status 401.
    if (repeated) {
      SCRIVANTA_CO_TRY(answer, std::move(*repeated));
    }
  }
  // The cached set may no longer fit what the service offers, so it's dropped before the 404 is
  // turned into an error.
  if (answer.status == 404) client.capabilities().forget();
  co_return read_document_response(answer);
}

}  // namespace detail

boost::asio::awaitable<std::expected<Document, Error>> get_settings_document(ParcelonClient& client, std::string path) {
  // Named locals, because authorised takes references that must stay alive in this coroutine's
  // frame until it ends.
  const std::optional<std::string> no_etag;
  const std::optional<protocol::json::Value> no_body;
  co_return co_await detail::authorised(client, http::Method::Get, path, no_etag, no_body);
}

boost::asio::awaitable<std::expected<Document, Error>> patch_settings_document(ParcelonClient& client, std::string path,
                                                                               std::string etag,
                                                                               protocol::json::Value body) {
  // The optional is set even for an empty etag, so a patch sends If-Match in every case.
  const std::optional<std::string> if_match(std::move(etag));
  const std::optional<protocol::json::Value> document(std::move(body));
  co_return co_await detail::authorised(client, http::Method::Patch, path, if_match, document);
}

namespace capabilities {

namespace {

boost::asio::awaitable<std::expected<CapabilitySet, Error>> probe_capabilities(ParcelonClient& client) {
  http::Request request = client.request(http::Method::Get, "/api/v1/system/capabilities", HttpUse::Api);
  auto answer = co_await client.send(std::move(request), HttpUse::Api);
  if (!answer) co_return std::unexpected(network(answer.error()));
  if (!success(answer->status)) co_return std::unexpected(error_from_response(*answer));
  auto parsed = protocol::json::parse(read_body_capped(*answer));
  if (!parsed) co_return std::unexpected(Error{Error::Decode{parsed.error().text()}});
  // A JSON answer without a methods array gives an empty set, which is cached as a success. Items
  // that aren't strings are skipped: "a", 3, "b" gives a and b.
  CapabilitySet set;
  if (const auto* object = parsed->as_object()) {
    if (const auto* methods = object->find("methods"); methods && methods->is_array()) {
      for (const auto& item : *methods->as_array()) {
        if (const std::string* name = item.as_string()) set.insert(*name);
      }
    }
  }
  // Failures return before this point and leave the cached set as it was.
  client.capabilities().store(client.clock().now(), set);
  co_return set;
}

}  // namespace

// Callers while a probe runs wait for that one, and those just after a failed one get its
// failure: however many callers come (the sync pass, the notifications, sign-in, account
// creation), a cloud that does not answer is asked once.
boost::asio::awaitable<std::expected<CapabilitySet, Error>> fetch_capabilities(ParcelonClient& client) {
  // The lambda isn't a coroutine itself; it passes client on by reference, so the running probe
  // depends on client staying alive and not on the lambda.
  auto probe = [&client] { return probe_capabilities(client); };
  // Probe errors come back as values, so run has to be told which outcomes count as failures.
  auto failed = [](const std::expected<CapabilitySet, Error>& outcome) { return !outcome.has_value(); };
  co_return co_await client.capability_probe().run(std::move(probe), std::move(failed));
}

// Sends nothing: none means the caller has to fetch. Age is judged by the same client clock that
// stamped the set when it was stored.
std::optional<CapabilitySet> cached_capabilities(ParcelonClient& client) {
  return client.capabilities().fresh(client.clock().now());
}

void forget_capabilities(ParcelonClient& client) { client.capabilities().forget(); }

}  // namespace capabilities

}  // namespace scrivanta::parcelon_client
