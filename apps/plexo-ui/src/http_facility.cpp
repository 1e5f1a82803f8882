/*
 * Carries out a page's HTTP requests in separate steps and keeps the cookies they bring.
 * http:fetch checks the arguments and the scope and hands out an id, http:fetch_send runs the
 * transfer on a thread of its own and answers with status and headers, and http:fetch_read_body
 * delivers the body and forgets the request. The steps share entries_, keyed by that id and
 * guarded by the facility's mutex; CookieJar has its own mutex. An entry counts towards
 * kMaxPageRequests from http:fetch until its body is read, its transfer fails or a cancellation
 * removes it.
 */
#include "scrivanta/plexo_ui/http_facility.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <thread>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/base64.hpp"
#include "scrivanta/protocol/url_parse.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/protocol/utf8_debug.hpp"

namespace scrivanta::plexo_ui {

namespace json = protocol::json;
namespace http = platform::http;
using platform::LogLevel;

namespace {

constexpr std::string_view kTarget = "scrivanta_plexo::http";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Header names are HTTP tokens; values hold no line break or NUL, so nothing a page passes can
// start a header of its own.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Headers the transfer itself sets: a page's copy would contradict it.
bool transfer_header(std::string_view name) {
  for (std::string_view own : {"host", "content-length", "transfer-encoding", "connection", "expect", "te", "upgrade"})
    if (protocol::ascii_equal_ignoring_case(name, own)) return true;
  return false;
}

// A request that holds one of these is marked in send as carrying credentials.
bool secret_header(std::string_view name) {
  for (std::string_view secret : {"authorization", "cookie", "x-csrftoken", "proxy-authorization"})
    if (protocol::ascii_equal_ignoring_case(name, secret)) return true;
  return false;
}

// ASCII case does not matter, so "post" gives Post. Anything outside these six, such as OPTIONS,
// gives nullopt, which read_page_request reports as an error.
std::optional<http::Method> method_of(std::string_view text) {
  const std::string upper = [&] {
    std::string s(text);
    for (char& c : s)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
  }();
  if (upper == "GET") return http::Method::Get;
  if (upper == "HEAD") return http::Method::Head;
  if (upper == "POST") return http::Method::Post;
  if (upper == "PUT") return http::Method::Put;
  if (upper == "PATCH") return http::Method::Patch;
  if (upper == "DELETE") return http::Method::Delete;
  return std::nullopt;
}

std::string_view method_name(http::Method method) {
  switch (method) {
    case http::Method::Get: return "GET";
    case http::Method::Head: return "HEAD";
    case http::Method::Post: return "POST";
    case http::Method::Put: return "PUT";
    case http::Method::Patch: return "PATCH";
    case http::Method::Delete: return "DELETE";
  }
  // Reached only by a value outside the enumerators above.
  return "GET";
}

// Host and path of a URL for the log: never its query or fragment, which may carry a secret.
std::string loggable(std::string_view url) {
  auto parsed = protocol::parse_url(url);
  if (!parsed) return "(unparsable url)";
  // The host-and-port part also leaves out any user name and password in the URL.
  return fmt::format("{}://{}{}", std::string_view(parsed->scheme()), std::string_view(parsed->encoded_host_and_port()),
                     std::string_view(parsed->encoded_path()));
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT", and the older "Sunday, 06-Nov-94 08:49:37 GMT".
  std::tm tm{};
  // strptime needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  const char* end = strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  // The two-digit year follows the POSIX rule: 94 becomes 1994 and 30 becomes 2030.
  if (!end) end = strptime(copy.c_str(), "%a, %d-%b-%y %H:%M:%S", &tm);
  if (!end) return std::nullopt;
  // The patterns stop before the zone; timegm reads the fields as UTC, where mktime would apply
  // the local zone.
  const time_t seconds = timegm(&tm);
  if (seconds == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds);
}

// True for the domain itself and for names below it. For "shop.test", the host "a.shop.test"
// matches because a dot precedes the suffix, while "myshop.test" has a "y" there and does not.
// Both texts must already be lowercase.
bool domain_matches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// A prefix counts only at a segment boundary: "/docs" covers "/docs/a" but not "/docsa".
bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  // The index is in range: the request path starts with the cookie path and is not equal to it, so
  // it is longer.
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

// The path for a cookie that names none is the request path up to its last slash: "/a/b/c" gives
// "/a/b", and "/a" gives "/".
std::string default_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return "/";
  const auto slash = path.rfind('/');
  return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

// A list of pairs keeps the order and repeated names, such as several Set-Cookie headers, which an
// object keyed by name would lose.
json::Value headers_json(std::span<const http::Header> headers) {
  json::Value list = json::Value::array({});
  for (const auto& header : headers) list.push_back(json::Value::array({header.name, header.value}));
  return list;
}

}  // namespace

// ---- cookies ----

void CookieJar::store(std::string_view url, std::span<const http::Header> headers, Clock::time_point now) {
  auto parsed = protocol::parse_url(url);
  if (!parsed) return;
  const std::string host = protocol::ascii_lower(std::string_view(parsed->encoded_host()));
  const std::string request_path(parsed->encoded_path());
  std::lock_guard lock(mutex_);
  for (const auto& header : headers) {
    // A header that is oversized or malformed is skipped by itself; the ones after it are still
    // read.
    if (!protocol::ascii_equal_ignoring_case(header.name, "set-cookie") || header.value.size() > kMaxCookieBytes)
      continue;
    std::string_view rest = header.value;
    const auto semi = rest.find(';');
    std::string_view pair = trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // These defaults stand until an attribute replaces them: the cookie goes back to this exact
    // host, under the directory of the request, with no expiry.
    Cookie cookie{.name = std::string(trim(pair.substr(0, eq))),
                  .value = std::string(trim(pair.substr(eq + 1))),
                  .domain = host,
                  .path = default_path(request_path),
                  .host_only = true,
                  .secure = false,
                  .expires = std::nullopt};
    // header_for copies the value into a Cookie header, so it must hold no line break, NUL or
    // separator.
    if (cookie.name.empty() || !valid_header_value(cookie.value) || cookie.value.find(';') != std::string::npos)
      continue;
    bool foreign = false;
    std::optional<std::chrono::seconds> max_age;
    while (!rest.empty()) {
      const auto next = rest.find(';');
      std::string_view attribute = trim(rest.substr(0, next));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
      const auto aeq = attribute.find('=');
      const std::string name = protocol::ascii_lower(trim(attribute.substr(0, aeq)));
      const std::string_view value =
          aeq == std::string_view::npos ? std::string_view() : trim(attribute.substr(aeq + 1));
      if (name == "domain" && !value.empty()) {
        // A leading dot is ignored: ".shop.test" and "shop.test" name the same domain.
        std::string domain = protocol::ascii_lower(value.front() == '.' ? value.substr(1) : value);
        if (!domain_matches(host, domain)) {
          // A domain that does not cover the responding host drops the whole cookie; it does not
          // fall back to the host.
          foreign = true;
          break;
        }
        cookie.domain = std::move(domain);
        cookie.host_only = false;
      } else if (name == "path" && !value.empty() && value.front() == '/') {
        cookie.path = std::string(value);
      } else if (name == "secure") {
        cookie.secure = true;
      } else if (name == "max-age") {
        long long seconds = 0;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        // The whole value must be a number: "60" counts, while "60s" is ignored and leaves any
        // Expires in force.
        if (error == std::errc() && end == value.data() + value.size()) max_age = std::chrono::seconds(seconds);
      } else if (name == "expires") {
        if (auto when = parse_http_date(value)) cookie.expires = *when;
      }
    }
    if (foreign) continue;
    // Applied after the loop so that Max-Age beats Expires whichever came first. Zero or less
    // becomes the earliest time point, which the expiry check below takes as past.
    if (max_age) cookie.expires = *max_age <= std::chrono::seconds(0) ? Clock::time_point::min() : now + *max_age;
    // Name, domain and path together identify a cookie. The old one goes before the expiry check,
    // which is how an expired replacement deletes it, and a live replacement joins at the end as
    // the newest.
    std::erase_if(cookies_, [&](const Cookie& c) {
      return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
    });
    if (cookie.expires && *cookie.expires <= now) continue;  // an expiry in the past deletes
    // Expired cookies leave before the count, so they do not push out a live one.
    std::erase_if(cookies_, [&](const Cookie& c) { return c.expires && *c.expires <= now; });
    // Counted by the cookie's domain, so cookies that several subdomains set for "shop.test" share
    // one limit.
    const auto held =
        std::count_if(cookies_.begin(), cookies_.end(), [&](const Cookie& c) { return c.domain == cookie.domain; });
    if (static_cast<std::size_t>(held) >= kMaxCookiesPerHost) {
      // The oldest of that host makes room.
      auto oldest =
          std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& c) { return c.domain == cookie.domain; });
      cookies_.erase(oldest);
    }
    cookies_.push_back(std::move(cookie));
  }
}

std::optional<std::string> CookieJar::header_for(std::string_view url, Clock::time_point now) const {
  auto parsed = protocol::parse_url(url);
  if (!parsed) return std::nullopt;
  const std::string host = protocol::ascii_lower(std::string_view(parsed->encoded_host()));
  std::string path(parsed->encoded_path());
  // An empty path means the root; left empty, it would not match even a cookie for "/".
  if (path.empty()) path = "/";
  const bool secure = parsed->scheme() == "https";
  std::lock_guard lock(mutex_);
  // Points into cookies_, so the lock has to be held until the text is built.
  std::vector<const Cookie*> chosen;
  for (const auto& cookie : cookies_) {
    if (cookie.expires && *cookie.expires <= now) continue;
    if (cookie.secure && !secure) continue;
    // A cookie set by "shop.test" without a Domain is not sent to "a.shop.test"; one set with
    // Domain=shop.test is.
    if (cookie.host_only ? host != cookie.domain : !domain_matches(host, cookie.domain)) continue;
    if (!path_matches(path, cookie.path)) continue;
    chosen.push_back(&cookie);
  }
  if (chosen.empty()) return std::nullopt;
  // Longer paths first; among equals, the order they were set in.
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const Cookie* a, const Cookie* b) { return a->path.size() > b->path.size(); });
  // With a=1 for "/docs" and b=2 for "/", a request for "/docs/x" gets "a=1; b=2".
  std::string text;
  for (const Cookie* cookie : chosen) {
    if (!text.empty()) text += "; ";
    text += cookie->name + "=" + cookie->value;
  }
  return text;
}

std::size_t CookieJar::size() const {
  std::lock_guard lock(mutex_);
  return cookies_.size();
}

// ---- requests ----

std::expected<PageRequest, std::string> read_page_request(const json::Value& args) {
  // Fields are checked in turn and the first bad one refuses the request. An optional field that
  // is null keeps the default in PageRequest.
  PageRequest request;
  const auto* url = args["url"].as_string();
  if (!url) return std::unexpected(std::string("http:fetch needs a url"));
  request.url = *url;
  if (const auto& method = args["method"]; !method.is_null()) {
    const auto* text = method.as_string();
    auto parsed = text ? method_of(*text) : std::nullopt;
    if (!parsed)
      return std::unexpected("http:fetch cannot send the method " + (text ? *text : std::string("(not a text)")));
    request.method = *parsed;
  }
  if (const auto& headers = args["headers"]; !headers.is_null()) {
    const auto* list = headers.as_array();
    if (!list) return std::unexpected(std::string("http:fetch headers must be a list of [name, value] pairs"));
    for (const auto& item : *list) {
      const auto* pair = item.as_array();
      const std::string* name = pair && pair->size() == 2 ? (*pair)[0].as_string() : nullptr;
      const std::string* value = pair && pair->size() == 2 ? (*pair)[1].as_string() : nullptr;
      if (!name || !value)
        return std::unexpected(std::string("http:fetch headers must be a list of [name, value] pairs"));
      if (!valid_header_name(*name) || !valid_header_value(*value))
        return std::unexpected("http:fetch refuses the header " + protocol::debug_quoted(name->substr(0, 64)));
      // Dropped without an error, but only after the check above, so a malformed copy is still
      // refused.
      if (transfer_header(*name)) continue;
      request.headers.push_back({*name, *value});
    }
  }
  if (const auto& body = args["body_base64"]; !body.is_null()) {
    const auto* text = body.as_string();
    if (!text) return std::unexpected(std::string("http:fetch body_base64 must be a text"));
    // Four characters of base64 hold at most three bytes, so the size is estimated from the text
    // and an oversized body is refused before memory is spent on decoding it.
    if (text->size() / 4 * 3 > kMaxPageBody) return std::unexpected(std::string("http:fetch body is over 16 MiB"));
    auto bytes = protocol::base64_decode(*text);
    if (!bytes) return std::unexpected("http:fetch body_base64: " + bytes.error().display());
    request.body.assign(bytes->begin(), bytes->end());
  }
  if (const auto& redirects = args["maxRedirections"]; !redirects.is_null()) {
    const auto n = redirects.as_u64();
    if (!n) return std::unexpected(std::string("http:fetch maxRedirections must be a whole number"));
    // A larger number is lowered to the limit, not refused; doing so before the cast keeps a
    // 64-bit value from being cut to its low bits.
    request.max_redirects = static_cast<unsigned>(std::min<std::uint64_t>(*n, kMaxPageRedirects));
  }
  if (const auto& connect = args["connectTimeout"]; !connect.is_null()) {
    const auto ms = connect.as_u64();
    if (!ms || *ms == 0)
      return std::unexpected(std::string("http:fetch connectTimeout must be a positive number of ms"));
    // Capped at ten minutes: 900000 ms becomes 600000.
    request.connect_timeout = std::chrono::milliseconds(std::min<std::uint64_t>(*ms, 600000));
  }
  // Tested on the decoded bytes, so a body field that decodes to nothing is accepted for GET and
  // HEAD.
  if ((request.method == http::Method::Get || request.method == http::Method::Head) && !request.body.empty())
    return std::unexpected(fmt::format("http:fetch: a {} request has no body", method_name(request.method)));
  return request;
}

// The state of one request from open to removal. With sending false and no response it is waiting
// to be sent; sending marks a transfer in flight; a response means that the body waits to be read.
struct HttpFacility::Entry {
  std::uint32_t rid = 0;
  PageRequest request;
  // Atomic because the transfer is given its address and may read it without the facility's mutex.
  std::atomic<bool> cancelled{false};
  bool sending = false;  // under the facility's mutex
  std::optional<http::Response> response;
};

// send calls shared_from_this, which needs the object to be owned by a shared_ptr from the start.
std::shared_ptr<HttpFacility> HttpFacility::create(http::Client client, InScope in_scope) {
  return std::shared_ptr<HttpFacility>(new HttpFacility(std::move(client), std::move(in_scope)));
}

std::size_t HttpFacility::open_requests() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// http:fetch_send takes the reply with it, as its answer may come later from the transfer thread;
// the other operations are answered before this returns.
void HttpFacility::run(std::string_view operation, const json::Value& args, CommandReply reply) {
  if (operation == "http:fetch") return reply(open(args));
  if (operation == "http:fetch_send") return send(args, std::move(reply));
  if (operation == "http:fetch_read_body") return reply(read_body(args));
  if (operation == "http:fetch_cancel") return reply(cancel(args, false));
  if (operation == "http:fetch_cancel_body") return reply(cancel(args, true));
  reply(std::unexpected(fmt::format("{} is not available in this build", operation)));
}

CommandAnswer HttpFacility::open(const json::Value& args) {
  auto request = read_page_request(args);
  if (!request) return std::unexpected(request.error());
  // The scope decides before any connection is made.
  if (!in_scope_(request->url)) return std::unexpected("url not allowed on the configured scope: " + request->url);
  // Locked after the parsing and the scope check, so neither holds up other requests.
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kMaxPageRequests)
    return std::unexpected(fmt::format("too many HTTP requests at once (at most {})", kMaxPageRequests));
  auto entry = std::make_shared<Entry>();
  entry->rid = next_rid_++;
  // When the counter wraps round to zero, numbering goes on from 1.
  if (next_rid_ == 0) next_rid_ = 1;
  entry->request = std::move(*request);
  entries_.emplace(entry->rid, entry);
  return json::Value(entry->rid);
}

// The caller must hold mutex_, since entries_ is read here without locking. On failure the result
// is null and why holds the text for the page.
std::shared_ptr<HttpFacility::Entry> HttpFacility::find(const json::Value& args, std::string* why) const {
  const auto rid = args["rid"].as_u64();
  if (!rid) {
    *why = "a request id (rid) is needed";
    return nullptr;
  }
  auto it = entries_.find(static_cast<std::uint32_t>(*rid));
  // The lookup used the low 32 bits, so the full number is checked as well: 4294967297 would
  // otherwise find request 1.
  if (*rid > UINT32_MAX || it == entries_.end()) {
    *why = fmt::format("no HTTP request has the id {}", *rid);
    return nullptr;
  }
  return it->second;
}

void HttpFacility::send(const json::Value& args, CommandReply reply) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lock(mutex_);
    std::string why;
    entry = find(args, &why);
    if (!entry) return reply(std::unexpected(why));
    // Tested and set under one lock, so of two sends for the same id at once only one starts a
    // transfer.
    if (entry->sending || entry->response) return reply(std::unexpected(std::string("this request was sent already")));
    entry->sending = true;
  }
  http::Request request{.method = entry->request.method, .url = entry->request.url, .headers = entry->request.headers};
  request.body = entry->request.body;
  // The limit for a page's request body also bounds the response.
  request.body_limit = kMaxPageBody;
  request.max_redirects = entry->request.max_redirects;
  if (entry->request.connect_timeout) request.connect_timeout = *entry->request.connect_timeout;
  // The pointer stays valid because the thread below holds entry, even if the entry has left
  // entries_.
  request.cancel_flag = &entry->cancelled;
  // Gives a redirect target the same scope check that open gave the first URL, so a request that
  // starts in scope is not led out of it.
  request.redirect_hook = [in_scope = in_scope_](std::span<const std::string>,
                                                 std::string_view target) -> std::expected<void, std::string> {
    if (in_scope(target)) return {};
    return std::unexpected("redirect to a url outside the configured scope: " + loggable(target));
  };
  // A Cookie header from the page takes the place of the jar's; the two are not merged.
  const bool has_cookie = std::any_of(request.headers.begin(), request.headers.end(), [](const auto& h) {
    return protocol::ascii_equal_ignoring_case(h.name, "cookie");
  });
  if (!has_cookie)
    if (auto cookie = cookies_.header_for(request.url, Clock::now())) request.headers.push_back({"Cookie", *cookie});
  // Must follow the cookie step, so that a cookie added from the jar counts as a credential too.
  if (std::any_of(request.headers.begin(), request.headers.end(), [](const auto& h) { return secret_header(h.name); }))
    request.credentials = http::Credentials::Carried;

  // The transfer blocks, so it runs on a thread of its own; the facility stays alive for it.
  std::thread([self = shared_from_this(), entry, request = std::move(request), reply = std::move(reply)] {
    auto response = self->client_.perform(request);
    // Stored before the reply goes out, so a request the page makes on receiving it can already
    // carry these cookies.
    if (response) self->cookies_.store(response->url, response->headers, Clock::now());
    if (!response) {
      platform::log_event(LogLevel::Warn, kTarget, "page HTTP request failed",
                          {{"method", method_name(request.method)},
                           {"url", loggable(request.url)},
                           {"error", http::kind_name(response.error().kind)}});
    } else {
      platform::log_event(LogLevel::Debug, kTarget, "page HTTP request",
                          {{"method", method_name(request.method)},
                           {"url", loggable(request.url)},
                           platform::log_number("status", response->status)});
    }
    // This answer stands for a cancelled request, whether the transfer failed or still completed.
    // A failure without a cancellation replaces it with the transfer's own error.
    CommandAnswer answer = std::unexpected(std::string("the request was cancelled"));
    {
      std::lock_guard lock(self->mutex_);
      // Cleared under the same lock that decides the entry's fate, so cancel sees the request
      // either in flight or settled, and exactly one side removes it.
      entry->sending = false;
      if (!response || entry->cancelled.load()) {
        self->entries_.erase(entry->rid);
        if (!response && !entry->cancelled.load()) answer = std::unexpected(response.error().display());
      } else {
        answer = json::Value::object({{"rid", entry->rid},
                                      {"status", static_cast<std::int64_t>(response->status)},
                                      {"url", response->url},
                                      {"headers", headers_json(response->headers)}});
        // Moved last, since the answer above still reads the response. From here on the entry
        // waits for read_body or cancel.
        entry->response = std::move(*response);
      }
    }
    reply(std::move(answer));
  }).detach();
}

CommandAnswer HttpFacility::read_body(const json::Value& args) {
  std::lock_guard lock(mutex_);
  std::string why;
  auto entry = find(args, &why);
  if (!entry) return std::unexpected(why);
  if (!entry->response) return std::unexpected(std::string("this request has no response yet"));
  // Refers into the entry, which the local shared_ptr keeps alive.
  const auto& body = entry->response->body;
  json::Value answer = json::Value::object(
      {{"body_base64",
        protocol::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))}});
  // A body can be read once: the id is unknown afterwards, and the place is free for another
  // request.
  entries_.erase(entry->rid);
  return answer;
}

// With body_only set, the request must already have its response; without it, a request can be
// cancelled at any stage.
CommandAnswer HttpFacility::cancel(const json::Value& args, bool body_only) {
  std::lock_guard lock(mutex_);
  std::string why;
  auto entry = find(args, &why);
  if (!entry) return std::unexpected(why);
  if (body_only && !entry->response) return std::unexpected(std::string("this request has no body to drop"));
  // Set before the entry may go: for a request in flight, this flag makes the transfer thread
  // remove the entry and answer that it was cancelled.
  entry->cancelled.store(true);
  // A request in flight leaves when its transfer ends (soon, now that it is cancelled).
  if (!entry->sending) entries_.erase(entry->rid);
  return json::Value(nullptr);
}

}  // namespace scrivanta::plexo_ui
