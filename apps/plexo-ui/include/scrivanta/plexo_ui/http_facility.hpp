#pragma once
// The pages' HTTP facility: requests to the hosts of the HTTP scope, sent by the shell on a page's
// behalf (the page's content policy lets it reach no remote host itself). A page drives one
// request in steps, as its fetch helper does:
//
//   http:fetch           {method, url, headers: [[name, value], ...], body_base64?,
//                         maxRedirections?, connectTimeout? (ms)} -> rid
//   http:fetch_send      {rid} -> {rid, status, url, headers: [[name, value], ...]}
//   http:fetch_read_body {rid} -> {body_base64}            (the request is then gone)
//   http:fetch_cancel    {rid}                             (ends it, sent or not)
//   http:fetch_cancel_body {rid}                           (drops an unread body)
//
// The scope is judged before anything connects and again on every redirect hop. Cookies the
// hosts set are kept in memory for this run only and sent back to them. Nothing secret is
// logged: no body, no query, no Authorization, Cookie, Set-Cookie or X-CSRFToken value.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/platform/http/client.hpp"
#include "scrivanta/plexo_ui/commands.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::plexo_ui {

inline constexpr std::size_t kMaxPageRequests = 16;  // open at once
inline constexpr unsigned kMaxPageRedirects = 10;
inline constexpr std::uint64_t kMaxPageBody = 16 * 1024 * 1024;  // each way
inline constexpr std::size_t kMaxCookiesPerHost = 64;
inline constexpr std::size_t kMaxCookieBytes = 4096;

// The cookies the scope's hosts set, in memory only (host-only and Domain cookies, Path, Secure,
// Max-Age and Expires; the hosts are few and known, so no public-suffix list is consulted).
class CookieJar {
 public:
  using Clock = std::chrono::system_clock;

  // Takes the Set-Cookie headers of a response to `url`; malformed or foreign cookies are dropped.
  void store(std::string_view url, std::span<const platform::http::Header> headers, Clock::time_point now);
  // The Cookie header for a request to `url`, or none when no cookie applies.
  std::optional<std::string> header_for(std::string_view url, Clock::time_point now) const;
  std::size_t size() const;

 private:
  struct Cookie {
    std::string name, value, domain, path;
    bool host_only = true;
    bool secure = false;
    std::optional<Clock::time_point> expires;
  };
  mutable std::mutex mutex_;
  std::vector<Cookie> cookies_;
};

// A page's request as its http:fetch arguments give it, checked.
struct PageRequest {
  platform::http::Method method = platform::http::Method::Get;
  std::string url;
  std::vector<platform::http::Header> headers;
  std::string body;
  unsigned max_redirects = kMaxPageRedirects;  // a page may ask for fewer (none: the answer is the redirect)
  std::optional<std::chrono::milliseconds> connect_timeout;
};
std::expected<PageRequest, std::string> read_page_request(const protocol::json::Value& args);

class HttpFacility : public std::enable_shared_from_this<HttpFacility> {
 public:
  using InScope = std::function<bool(std::string_view url)>;
  using Clock = std::chrono::system_clock;

  // `in_scope` judges the first URL and every redirect hop (the shell passes the HTTP scope).
  static std::shared_ptr<HttpFacility> create(platform::http::Client client, InScope in_scope);

  // Runs one operation; http:fetch_send answers through `reply` from a thread of its own, the
  // others at once.
  void run(std::string_view operation, const protocol::json::Value& args, CommandReply reply);

  // Requests open now (tests).
  std::size_t open_requests() const;
  const CookieJar& cookies() const { return cookies_; }

 private:
  struct Entry;
  HttpFacility(platform::http::Client client, InScope in_scope)
      : client_(std::move(client)), in_scope_(std::move(in_scope)) {}
  CommandAnswer open(const protocol::json::Value& args);
  void send(const protocol::json::Value& args, CommandReply reply);
  CommandAnswer read_body(const protocol::json::Value& args);
  CommandAnswer cancel(const protocol::json::Value& args, bool body_only);
  std::shared_ptr<Entry> find(const protocol::json::Value& args, std::string* why) const;

  platform::http::Client client_;
  InScope in_scope_;
  CookieJar cookies_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<Entry>> entries_;
  std::uint32_t next_rid_ = 1;
};

}  // namespace scrivanta::plexo_ui
