#pragma once
// The rules every request of the authenticated proxy passes before it leaves the computer, and
// the reading of a 401 answer that tells whether the bearer token itself was refused.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scrivanta/platform/http/client.hpp"

namespace scrivanta::parcelon_client::proxy {

inline constexpr std::size_t kPathLimit = 2048;
inline constexpr std::size_t kQueryLimit = 4096;
inline constexpr std::size_t kBodyLimit = 8388608;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ProxyRequest {
  platform::http::Method method = platform::http::Method::Get;
  std::string method_name;  // upper case
  std::string path;
  std::optional<std::string> query;  // absent when none or empty was given
  HeaderList headers;                // names in lower case, values as given, in order
  std::optional<std::string> body;
  friend bool operator==(const ProxyRequest&, const ProxyRequest&) = default;
};

// The request, or the first rule it breaks as a refusal text.
std::expected<ProxyRequest, std::string> check_request(std::string_view method, std::string_view path,
                                                       std::optional<std::string_view> query, const HeaderList& headers,
                                                       std::optional<std::string_view> body);

enum class UnauthorizedVerdict { InvalidToken, OtherUnauthorized, NotUnauthorized };

UnauthorizedVerdict classify_unauthorized(std::uint16_t status, std::optional<std::string_view> www_authenticate,
                                          std::string_view body);

// The value of the first pair whose name equals `name` byte for byte.
std::optional<std::string_view> header_value(const HeaderList& headers, std::string_view name);

}  // namespace scrivanta::parcelon_client::proxy
