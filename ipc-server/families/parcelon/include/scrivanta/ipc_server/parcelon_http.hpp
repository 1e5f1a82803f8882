#pragma once
// parcelon.http.request: the cloud API called as the signed-in user on a client's behalf. The
// request passes the proxy rules, goes out with the stored bearer (the session the token store
// keeps in memory once the keyring confirmed it, so a request costs no keyring read) on the
// client that follows no redirect, and comes back as status, a few kept headers and the body in
// base64; an invalid_token 401 reads the keyring again and leads to one forced refresh and, when
// that rotated the token, one repeat.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/ipc_server/method_router.hpp"
#include "scrivanta/ipc_server/parcelon_auth.hpp"
#include "scrivanta/parcelon_client/proxy.hpp"
#include "scrivanta/platform/http/client.hpp"

namespace scrivanta::ipc_server::parcelon_http {

namespace asio = boost::asio;
using dispatcher::HandlerResult;
using parcelon_client::ParcelonClient;
using protocol::JsonRpcError;
namespace json = protocol::json;

inline constexpr std::string_view kTarget = "scrivanta_ipc_server::parcelon_http";
inline constexpr std::int32_t kNotSignedInCode = -32020;
inline constexpr std::int32_t kNetworkErrorCode = -32021;
// The base64 length of the largest body the rules let through.
inline constexpr std::size_t kBodyBase64Limit = 11184812;
inline constexpr std::uint64_t kAnswerCap = 8388608;

struct ProxiedAnswer {
  std::uint16_t status = 0;
  std::vector<platform::http::Header> headers;  // kept ones, names in lower case
  std::string body;
};

// Only etag, location, retry-after, content-type, www-authenticate and content-disposition,
// each value holding only visible ASCII and tabs; names in lower case, in the answer's order.
std::vector<platform::http::Header> collect_headers(const std::vector<platform::http::Header>& answer);

// One request with `bearer`; a failure is -32021 "parcelon.http.request: network error: {text}".
asio::awaitable<std::expected<ProxiedAnswer, JsonRpcError>> execute_proxied(
    ParcelonClient& client, const parcelon_client::proxy::ProxyRequest& request, std::string bearer);

asio::awaitable<HandlerResult> handle_http_request(std::shared_ptr<parcelon::AuthService> service, json::Value params);

}  // namespace scrivanta::ipc_server::parcelon_http
