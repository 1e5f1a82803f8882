// parcelon.http.request: a client's call of the cloud API as the signed-in user, who never sees
// the tokens. The request passes the proxy rules, goes out with the stored bearer, and an
// invalid_token 401 leads to one forced refresh and, when that rotated the token, one repeat.

#include <fmt/format.h>

#include "scrivanta/api/cloud_records.hpp"
#include "scrivanta/ipc_server/parcelon_http.hpp"
#include "scrivanta/ipc_server/parcelon_session.hpp"
#include "scrivanta/ipc_server/rpc_errors.hpp"
#include "scrivanta/parcelon_client/proxy.hpp"
#include "scrivanta/parcelon_client/requests.hpp"
#include "scrivanta/parcelon_client/wipe.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/base64.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::ipc_server::parcelon_http {

namespace {

namespace ts = parcelon_client::token_store;
namespace proxy = parcelon_client::proxy;
using parcelon::RefreshOutcome;
using platform::log_event;
using platform::LogLevel;

constexpr std::string_view kMethod = "parcelon.http.request";

struct HttpRequestParams {
  std::string method;
  std::string path;
  std::optional<std::string> query;
  std::vector<api::ParcelonHttpHeader> headers;
  std::optional<std::string> body_base64;
};

const json::Type& json_type(json::TypeTag<HttpRequestParams>) {
  static const json::RecordType type = json::record<HttpRequestParams>("ParcelonHttpRequest")
                                           .field("method", &HttpRequestParams::method)
                                           .field("path", &HttpRequestParams::path)
                                           .field("query", &HttpRequestParams::query)
                                           .field("headers", &HttpRequestParams::headers, json::defaulted)
                                           .field("body_base64", &HttpRequestParams::body_base64);
  return type;
}

JsonRpcError invalid(std::string message) {
  return dispatcher::rpc_error(dispatcher::kInvalidParams, fmt::format("{}: {}", kMethod, message));
}

JsonRpcError network_error(const proxy::ProxyRequest& request, const std::string& text) {
  log_event(LogLevel::Warn, kTarget, "parcelon.http.request: no answer from Parcelon",
            {{"path", request.path}, {"error", text}});
  return dispatcher::rpc_error(kNetworkErrorCode, fmt::format("{}: network error: {}", kMethod, text));
}

bool visible_or_tab(std::string_view value) {
  for (const unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::optional<std::string_view> first_header(const std::vector<platform::http::Header>& headers,
                                             std::string_view name) {
  for (const auto& h : headers) {
    if (h.name == name) return std::string_view(h.value);
  }
  return std::nullopt;
}

json::Value to_response(const ProxiedAnswer& answer, std::optional<RefreshOutcome> refresh) {
  json::Value headers = json::Value::array({});
  for (const auto& h : answer.headers) headers.push_back(json::Value::object({{"name", h.name}, {"value", h.value}}));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(answer.body.data());
  json::Value result = json::Value::object({{"status", static_cast<std::int64_t>(answer.status)}});
  // Moved in rather than listed above: the members of an initializer list are copied, and the
  // body's base64 runs to tens of kilobytes.
  result.set("headers", std::move(headers));
  result.set("body_base64", protocol::base64_encode({bytes, answer.body.size()}));
  if (refresh) api::put_refresh_outcome_field(result, "refresh", *refresh);
  return result;
}

// The refresh after an invalid_token answer to the session the request went out with, which may
// have been the one kept in memory: the keyring is read again first, so that what it holds now
// decides. Another session stored meanwhile (by another program, a sign-in or a refresh) is
// the renewed one, taken without asking the service, as the refresh itself would.
asio::awaitable<std::optional<parcelon::RefreshVerdict>> refresh_as_stored(parcelon::AuthService& service,
                                                                           std::optional<ts::StoredSession> sent) {
  auto now = co_await ts::load_session(service.token_store(), service.clock());
  if (now) {
    std::optional<ts::StoredSession> stored = std::move(*now);
    if (stored && !parcelon_client::secrets_equal(stored->pair.bearer, sent->pair.bearer)) {
      parcelon::wipe_session(sent);
      parcelon::RefreshVerdict verdict{std::move(stored->pair.bearer), RefreshOutcome::rotated};
      parcelon::wipe_session(stored);
      co_return verdict;
    }
    parcelon::wipe_session(sent);
    sent = std::move(stored);
  }
  co_return co_await parcelon::refresh_detached(service, std::move(sent), parcelon::kRefreshDeadline);
}

}  // namespace

std::vector<platform::http::Header> collect_headers(const std::vector<platform::http::Header>& answer) {
  static constexpr std::string_view kKept[] = {"etag",         "location",         "retry-after",
                                               "content-type", "www-authenticate", "content-disposition"};
  std::vector<platform::http::Header> kept;
  for (const auto& h : answer) {
    const std::string name = protocol::ascii_lower(h.name);
    if (std::find(std::begin(kKept), std::end(kKept), name) == std::end(kKept)) continue;
    if (!visible_or_tab(h.value)) continue;
    kept.push_back({name, h.value});
  }
  return kept;
}

asio::awaitable<std::expected<ProxiedAnswer, JsonRpcError>> execute_proxied(ParcelonClient& client,
                                                                            const proxy::ProxyRequest& request,
                                                                            std::string bearer) {
  std::string path = request.path;
  if (request.query) path += "?" + *request.query;
  auto http = client.request(request.method, path, parcelon_client::HttpUse::Proxy);
  http.total_timeout = std::chrono::seconds(30);
  http.body_limit = kAnswerCap;
  http.headers.push_back({"Authorization", "Bearer " + bearer});
  parcelon_client::wipe(bearer);
  for (const auto& [name, value] : request.headers) http.headers.push_back({name, value});
  if (request.body) http.body = *request.body;
  auto answer = co_await client.send(std::move(http), parcelon_client::HttpUse::Proxy);
  if (!answer) {
    const std::string text = answer.error().kind == platform::http::HttpError::Kind::TooLarge
                                 ? fmt::format("response body is over the {}-byte cap", kAnswerCap)
                                 : answer.error().display();
    co_return std::unexpected(network_error(request, text));
  }
  if (answer->status == 404) parcelon_client::capabilities::forget_capabilities(client);
  ProxiedAnswer proxied;
  proxied.status = static_cast<std::uint16_t>(answer->status);
  proxied.headers = collect_headers(answer->headers);
  proxied.body = std::move(answer->body);
  co_return proxied;
}

asio::awaitable<HandlerResult> handle_http_request(std::shared_ptr<parcelon::AuthService> service, json::Value params) {
  SCRIVANTA_CO_TRY(auto read, dispatcher::parse_params<HttpRequestParams>(params, kMethod));
  std::optional<std::string> body;
  if (read.body_base64) {
    if (read.body_base64->size() > kBodyBase64Limit) {
      co_return std::unexpected(invalid(fmt::format("body is over the {}-byte cap", proxy::kBodyLimit)));
    }
    auto decoded = protocol::base64_decode(*read.body_base64);
    if (!decoded) co_return std::unexpected(invalid("body_base64 is not valid base64"));
    body.emplace(decoded->begin(), decoded->end());
  }
  proxy::HeaderList headers;
  for (auto& h : read.headers) headers.emplace_back(std::move(h.name), std::move(h.value));
  std::optional<std::string_view> query;
  if (read.query) query = *read.query;
  std::optional<std::string_view> body_view;
  if (body) body_view = *body;
  auto checked = proxy::check_request(read.method, read.path, query, headers, body_view);
  if (!checked) co_return std::unexpected(invalid(checked.error()));
  const proxy::ProxyRequest request = std::move(*checked);

  auto stored = co_await ts::load_kept_session(service->token_store(), service->clock());
  if (!stored) {
    log_event(LogLevel::Warn, parcelon::kTarget,
              "parcelon.http.request: the stored Parcelon credential couldn't be read");
    co_return std::unexpected(parcelon::credential_unreadable_error(kMethod, parcelon::keychain_cause(stored.error())));
  }
  if (!*stored) {
    co_return std::unexpected(
        dispatcher::rpc_error(kNotSignedInCode, fmt::format("{}: not signed in to Parcelon", kMethod)));
  }
  std::optional<ts::StoredSession> session = std::move(*stored);
  auto first = co_await execute_proxied(service->client(), request, session->pair.bearer);
  if (!first) {
    parcelon::wipe_session(session);
    co_return std::unexpected(std::move(first.error()));
  }
  const auto verdict =
      proxy::classify_unauthorized(first->status, first_header(first->headers, "www-authenticate"), first->body);
  if (verdict != proxy::UnauthorizedVerdict::InvalidToken) {
    parcelon::wipe_session(session);
    co_return to_response(*first, std::nullopt);
  }

  log_event(LogLevel::Debug, kTarget, "invalid_token verdict — running the daemon refresh", {{"path", request.path}});
  auto refreshed = co_await refresh_as_stored(*service, std::move(session));
  if (!refreshed) {
    log_event(LogLevel::Warn, kTarget, "parcelon.http.request: the refresh didn't finish in time; the 401 stands",
              {{"path", request.path}});
    co_return to_response(*first, RefreshOutcome::kept);
  }
  if (refreshed->outcome != RefreshOutcome::rotated || !refreshed->access_token) {
    if (refreshed->access_token) parcelon_client::wipe(*refreshed->access_token);
    const RefreshOutcome outcome =
        refreshed->outcome == RefreshOutcome::ended ? RefreshOutcome::ended : RefreshOutcome::kept;
    co_return to_response(*first, outcome);
  }
  SCRIVANTA_CO_TRY(auto second,
                   co_await execute_proxied(service->client(), request, std::move(*refreshed->access_token)));
  co_return to_response(second, RefreshOutcome::rotated);
}

}  // namespace scrivanta::ipc_server::parcelon_http
