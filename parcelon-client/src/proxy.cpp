#include "scrivanta/parcelon_client/proxy.hpp"

#include <algorithm>
#include <array>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/protocol/utf8_debug.hpp"

namespace scrivanta::parcelon_client::proxy {

namespace {

using platform::http::Method;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return c <= '9' ? c - '0' : lower(c) - 'a' + 10; }

bool in_path_set(char32_t c) {
  if (c >= 0x80) return false;
  const char b = static_cast<char>(c);
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
  return std::string_view("!$%&'()*+,-./:;=@_~").find(b) != std::string_view::npos;
}

std::optional<Method> method_of(std::string_view upper_name) {
  static constexpr std::pair<std::string_view, Method> kMethods[] = {
      {"GET", Method::Get},       {"POST", Method::Post}, {"PUT", Method::Put},
      {"DELETE", Method::Delete}, {"HEAD", Method::Head}, {"PATCH", Method::Patch},
  };
  for (const auto& [name, method] : kMethods) {
    if (name == upper_name) return method;
  }
  return std::nullopt;
}

bool is_unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The path the surface and dot-segment rules judge: escapes of unreserved characters decoded
// (a server reads %61 as "a") and ";" parameters cut from every segment (a server routes
// "/auth;x/" as "/auth/"). The path sent stays as the caller wrote it.
std::string judged_path(std::string_view path) {
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && is_hex(path[i + 1]) && is_hex(path[i + 2])) {
      const char c = static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
      if (is_unreserved(c)) {
        decoded += c;
        i += 2;
        continue;
      }
    }
    decoded += path[i];
  }
  std::string out;
  std::size_t at = 0;
  while (at <= decoded.size()) {
    std::size_t end = decoded.find('/', at);
    if (end == std::string::npos) end = decoded.size();
    std::string_view segment(decoded.data() + at, end - at);
    if (const auto semicolon = segment.find(';'); semicolon != std::string_view::npos) {
      segment = segment.substr(0, semicolon);
    }
    out += segment;
    if (end < decoded.size()) out += '/';
    at = end + 1;
  }
  return out;
}

bool has_dot_segment(std::string_view path) {
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(at, end - at);
    if (segment == "." || segment == "..") return true;
    at = end + 1;
  }
  return false;
}

constexpr std::array<std::string_view, 5> kAllowedHeaders = {"accept", "accept-language", "content-type", "if-match",
                                                             "if-none-match"};

}  // namespace

std::expected<ProxyRequest, std::string> check_request(std::string_view method, std::string_view path,
                                                       std::optional<std::string_view> query, const HeaderList& headers,
                                                       std::optional<std::string_view> body) {
  std::string method_name(method);
  std::ranges::transform(method_name, method_name.begin(), upper);
  const auto known = method_of(method_name);
  if (!known) return std::unexpected("method " + protocol::debug_quoted(method_name) + " is not allowed");

  if (path.size() > kPathLimit) return std::unexpected(std::string("path is too long"));
  if (path.size() < 5 || !path.starts_with("/api/")) return std::unexpected(std::string("path must start with /api/"));
  for (std::string_view rest = path; !rest.empty();) {
    const auto decoded = protocol::decode_utf8_char(rest);
    const char32_t c = decoded ? decoded->first : U'\uFFFD';
    if (!decoded || !in_path_set(c))
      return std::unexpected("path contains a disallowed character " + protocol::debug_quoted_char(c));
    rest.remove_prefix(decoded->second);
  }
  if (path.find("//") != std::string_view::npos) return std::unexpected(std::string("path contains an empty segment"));
  const std::string lower_path = protocol::ascii_lower(path);
  for (std::string_view escape : {"%2e", "%2f", "%5c", "%00"}) {
    if (lower_path.find(escape) != std::string::npos) {
      return std::unexpected("path contains an encoded " + std::string(escape));
    }
  }
  const std::string judged = judged_path(path);
  if (has_dot_segment(judged)) return std::unexpected(std::string("path contains a dot segment"));
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && !(i + 2 < path.size() && is_hex(path[i + 1]) && is_hex(path[i + 2]))) {
      return std::unexpected(std::string("path contains a malformed percent-escape"));
    }
  }
  const std::string lower_judged = protocol::ascii_lower(judged);
  if (lower_judged.starts_with("/api/v1/auth/") || lower_judged.starts_with("/api/auth/")) {
    return std::unexpected(std::string("path is on a surface the proxy does not serve"));
  }

  std::optional<std::string> kept_query;
  if (query && !query->empty()) {
    if (query->size() > kQueryLimit) return std::unexpected(std::string("query is too long"));
    for (std::string_view rest = *query; !rest.empty();) {
      const auto decoded = protocol::decode_utf8_char(rest);
      if (!decoded || (decoded->first != '?' && !in_path_set(decoded->first))) {
        return std::unexpected(std::string("query contains a disallowed character"));
      }
      rest.remove_prefix(decoded->second);
    }
    kept_query = std::string(*query);
  }

  HeaderList kept_headers;
  for (const auto& [name, value] : headers) {
    const std::string lower_name = protocol::ascii_lower(name);
    if (std::ranges::find(kAllowedHeaders, lower_name) == kAllowedHeaders.end()) {
      return std::unexpected("header " + protocol::debug_quoted(name) + " is not allowed");
    }
    for (char c : value) {
      const auto b = static_cast<unsigned char>(c);
      if ((b < 0x20 && b != '\t') || b == 0x7F) {
        return std::unexpected("header " + protocol::debug_quoted(lower_name) + " has a malformed value");
      }
    }
    kept_headers.emplace_back(lower_name, value);
  }

  if (body) {
    if (body->size() > kBodyLimit) {
      return std::unexpected("body of " + std::to_string(body->size()) + " bytes is over the " +
                             std::to_string(kBodyLimit) + "-byte cap");
    }
    if (*known == Method::Get || *known == Method::Head) return std::unexpected(method_name + " cannot carry a body");
  }
  return ProxyRequest{*known,
                      method_name,
                      std::string(path),
                      std::move(kept_query),
                      std::move(kept_headers),
                      body ? std::optional<std::string>(std::string(*body)) : std::nullopt};
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_outside_quotes(std::string_view text) {
  std::vector<std::string_view> pieces;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '"') quoted = !quoted;
    if (text[i] == ',' && !quoted) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

UnauthorizedVerdict verdict_of(std::string_view error) {
  return protocol::ascii_equal_ignoring_case(error, "invalid_token") ? UnauthorizedVerdict::InvalidToken
                                                                     : UnauthorizedVerdict::OtherUnauthorized;
}

// A parameter "error=..." inside a Bearer challenge; none for any other parameter.
std::optional<UnauthorizedVerdict> error_parameter(std::string_view parameter) {
  const auto eq = parameter.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  if (!protocol::ascii_equal_ignoring_case(trim(parameter.substr(0, eq)), "error")) return std::nullopt;
  std::string_view value = trim(parameter.substr(eq + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return verdict_of(value);
}

}  // namespace

UnauthorizedVerdict classify_unauthorized(std::uint16_t status, std::optional<std::string_view> www_authenticate,
                                          std::string_view body) {
  if (status != 401) return UnauthorizedVerdict::NotUnauthorized;
  if (www_authenticate) {
    bool bearer = false;
    for (std::string_view piece : split_outside_quotes(trim(*www_authenticate))) {
      piece = trim(piece);
      const auto blank = piece.find_first_of(" \t");
      const std::string_view first_word = piece.substr(0, blank);
      if (first_word.find('=') == std::string_view::npos) {
        bearer = protocol::ascii_equal_ignoring_case(first_word, "bearer");
        if (blank == std::string_view::npos) continue;
        piece = trim(piece.substr(blank));
      }
      if (!bearer) continue;
      if (auto verdict = error_parameter(piece)) return *verdict;
    }
    return UnauthorizedVerdict::OtherUnauthorized;
  }
  const auto parsed = protocol::json::parse(body);
  if (!parsed || !parsed->is_object()) return UnauthorizedVerdict::OtherUnauthorized;
  const auto* object = parsed->as_object();
  if (const auto* error = object->find("error"); error && error->is_string()) return verdict_of(*error->as_string());
  if (const auto* code = object->find("code"); code && code->is_string()) return verdict_of(*code->as_string());
  return UnauthorizedVerdict::OtherUnauthorized;
}

std::optional<std::string_view> header_value(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace scrivanta::parcelon_client::proxy
