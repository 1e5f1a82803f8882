#include "scrivanta/platform/http/client.hpp"

#include <curl/curl.h>

#include <string.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "curl_library.hpp"
#include "curl_url.hpp"
#include "scrivanta/protocol/url_policy.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/runtime/runtime.hpp"

namespace scrivanta::platform::http {

namespace {

using Kind = HttpError::Kind;

HttpError error(Kind kind, std::string_view what, std::string_view detail = {}) {
  std::string text(what);
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  return HttpError{kind, std::move(text)};
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// What the callbacks of one transfer share with perform().
struct Transfer {
  const CurlLibrary& api;
  CURL* curl;
  const Request& request;
  std::stop_token stop;
  std::vector<Header> headers;
  std::string body;
  std::uint64_t received = 0;
  std::optional<HttpError> failure;    // set by a callback that stopped the transfer
  long hop_status = 0;                 // the status of the hop whose headers are arriving
  std::vector<std::string> requested;  // the URLs of this chain requested so far
  bool truncated = false;              // the body reached a limit the request truncates at
  bool body_started = false;           // the response-start hook has been asked
};

bool cancelled(Transfer& t) {
  const bool flagged = t.request.cancel_flag && t.request.cancel_flag->load(std::memory_order_acquire);
  if (!flagged && !t.stop.stop_requested()) return false;
  if (!t.failure) t.failure = error(Kind::Cancelled, "request cancelled");
  return true;
}

bool refuse_redirect(Transfer& t, std::string_view target) {
  auto verdict = t.request.redirect_hook(t.requested, target);
  if (verdict) return false;
  t.failure = error(Kind::RedirectRefused, "redirect refused", verdict.error());
  return true;
}

bool is_followed_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const CurlLibrary& api = t.api;
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t.headers.clear();  // a new hop's (or an interim 1xx) status line: only the last hop's count
    t.hop_status = 0;
    if (const auto space = line.find(' '); space != std::string_view::npos && line.size() >= space + 4) {
      std::from_chars(line.data() + space + 1, line.data() + space + 4, t.hop_status);
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t.headers.push_back({std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1)))});
    // Judge a redirect on its Location before libcurl connects anywhere for it.
    if (t.request.redirect_hook && t.request.max_redirects > 0 && is_followed_status(t.hop_status) &&
        protocol::ascii_equal_ignoring_case(t.headers.back().name, "location") &&
        t.requested.size() <= t.request.max_redirects) {
      std::string target = t.headers.back().value;
      char* base = nullptr;
      api.easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &base);
      if (base) {
        // Resolved the way libcurl resolves it when it follows the hop.
        if (auto resolved = parse_url_handle(base);
            resolved && api.url_set(resolved->get(), CURLUPART_URL, target.c_str(), 0) == CURLUE_OK) {
          char* text = nullptr;
          if (api.url_get(resolved->get(), CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
            target = text;
            api.free(text);
          }
        }
      }
      if (refuse_redirect(t, target)) return 0;
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (cancelled(t)) return 0;
  if (!t.body_started) {
    t.body_started = true;
    if (t.request.on_response_start) {
      if (auto go_on = t.request.on_response_start(t.hop_status, t.headers); !go_on) {
        t.failure = error(Kind::Body, "response refused", go_on.error());
        return 0;
      }
    }
  }
  if (t.request.truncate_at_limit && t.received + n > t.request.body_limit) {
    const std::size_t fits = static_cast<std::size_t>(t.request.body_limit - t.received);
    if (fits > 0) {
      if (t.request.body_sink) {
        if (auto taken = t.request.body_sink(std::string_view(data, fits)); !taken) {
          t.failure = error(Kind::Body, "response body not taken", taken.error());
          return 0;
        }
      } else {
        t.body.append(data, fits);
      }
    }
    t.received += fits;
    t.truncated = true;
    return 0;  // stops the transfer: the rest of the body is never read
  }
  t.received += n;
  if (t.received > t.request.body_limit) {
    t.failure = error(Kind::TooLarge, "response body exceeds " + std::to_string(t.request.body_limit) + " bytes");
    return 0;
  }
  if (t.request.body_sink) {
    if (auto taken = t.request.body_sink(std::string_view(data, n)); !taken) {
      t.failure = error(Kind::Body, "response body not taken", taken.error());
      return 0;
    }
  } else {
    t.body.append(data, n);
  }
  return n;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  if (cancelled(t)) return CURL_READFUNC_ABORT;
  auto produced = t.request.body_source(std::span<char>(buffer, size * count));
  if (!produced) {
    t.failure = error(Kind::Body, "request body not produced", produced.error());
    return CURL_READFUNC_ABORT;
  }
  return std::min(*produced, size * count);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return cancelled(*static_cast<Transfer*>(user)) ? 1 : 0;
}

struct MultiFree {
  void operator()(CURLM* multi) const { loaded_curl_library().multi_cleanup(multi); }
};

// Runs the transfer on a multi handle of its own, so that a cancellation is seen within 100 ms
// even while the peer sends nothing: the progress callback alone runs only about once a second
// on a stalled transfer.
CURLcode run_transfer(CURL* c, Transfer& t) {
  const CurlLibrary& api = t.api;
  std::unique_ptr<CURLM, MultiFree> multi(api.multi_init());
  if (!multi || api.multi_add_handle(multi.get(), c) != CURLM_OK) return api.easy_perform(c);
  CURLcode code = CURLE_ABORTED_BY_CALLBACK;
  for (bool done = false; !done;) {
    int running = 0;
    CURLMcode step = api.multi_perform(multi.get(), &running);
    int left = 0;
    while (CURLMsg* message = api.multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == c) {
        code = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (step == CURLM_OK) step = api.multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    if (step != CURLM_OK) {
      code = CURLE_OUT_OF_MEMORY;
      break;
    }
    if (cancelled(t)) break;
  }
  api.multi_remove_handle(multi.get(), c);
  return code;
}

// Called before each request goes out, redirect hops included, on the hop's URL.
int on_prerequest(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  const CurlLibrary& api = t.api;
  if (cancelled(t)) return CURL_PREREQFUNC_ABORT;
  char* hop = nullptr;
  api.easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &hop);
  const std::string hop_url = hop ? hop : t.request.url;
  // A hop after the first is a redirect: judged again on the URL it really goes to.
  if (t.request.redirect_hook && !t.requested.empty() && refuse_redirect(t, hop_url)) return CURL_PREREQFUNC_ABORT;
  t.requested.push_back(hop_url);
  if (t.request.credentials == Credentials::Carried) {
    char* url = nullptr;
    api.easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &url);
    // The hop's URL as libcurl itself parses it: the host judged is the host it connects to.
    if (!url || credential_route(url) == protocol::CredentialRoute::Refused) {
      t.failure =
          error(Kind::CredentialRoute,
                "refusing to follow a redirect that sends a credential in plain text to a host that is not loopback",
                url ? url : "");
      return CURL_PREREQFUNC_ABORT;
    }
  }
  return CURL_PREREQFUNC_OK;
}

struct EasyFree {
  void operator()(CURL* curl) const { loaded_curl_library().easy_cleanup(curl); }
};
// Header lines may hold credentials: libcurl's copies are overwritten before they are freed.
struct ListFree {
  void operator()(curl_slist* list) const {
    for (curl_slist* item = list; item; item = item->next) {
      if (item->data) explicit_bzero(item->data, std::strlen(item->data));
    }
    loaded_curl_library().slist_free_all(list);
  }
};

HttpError curl_failure(const CurlLibrary& api, CURLcode code, const char* detail) {
  const std::string_view text = detail[0] != '\0' ? std::string_view(detail) : api.easy_strerror(code);
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return error(Kind::InvalidRequest, "request not sendable", text);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return error(Kind::Resolve, "host not resolved", text);
    case CURLE_COULDNT_CONNECT: return error(Kind::Connect, "no connection", text);
    case CURLE_OPERATION_TIMEDOUT: return error(Kind::Timeout, "request timed out", text);
    case CURLE_TOO_MANY_REDIRECTS: return error(Kind::TooManyRedirects, "too many redirects", text);
    case CURLE_FILESIZE_EXCEEDED: return error(Kind::TooLarge, "response body too large", text);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return error(Kind::Tls, "TLS failed", text);
    default: return error(Kind::Transfer, "request failed", text);
  }
}

long milliseconds(std::chrono::milliseconds d) { return static_cast<long>(std::max<std::int64_t>(d.count(), 0)); }

}  // namespace

std::string_view kind_name(HttpError::Kind kind) {
  switch (kind) {
    case Kind::InvalidRequest: return "InvalidRequest";
    case Kind::CredentialRoute: return "CredentialRoute";
    case Kind::Resolve: return "Resolve";
    case Kind::Connect: return "Connect";
    case Kind::Tls: return "Tls";
    case Kind::Timeout: return "Timeout";
    case Kind::TooManyRedirects: return "TooManyRedirects";
    case Kind::RedirectRefused: return "RedirectRefused";
    case Kind::TooLarge: return "TooLarge";
    case Kind::Body: return "Body";
    case Kind::Cancelled: return "Cancelled";
    case Kind::Transfer: return "Transfer";
  }
  return "Transfer";
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (protocol::ascii_equal_ignoring_case(it->name, name)) return std::string_view(it->value);
  }
  return std::nullopt;
}

struct Client::Shared {
  ClientOptions options;
};

std::expected<Client, HttpError> Client::create(ClientOptions options) {
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  return Client(std::move(shared));
}

std::expected<Response, HttpError> Client::perform(const Request& request, std::stop_token stop) const {
  if (request.url.empty()) return std::unexpected(error(Kind::InvalidRequest, "request not sendable", "no URL"));
  auto library = curl_library();
  if (!library) return std::unexpected(error(Kind::Transfer, "request failed", library.error()));
  const CurlLibrary& api = **library;
  // The URL is parsed once; the route decision reads this parse and libcurl connects to it.
  auto url_handle = parse_url_handle(request.url);
  if (!url_handle) return std::unexpected(error(Kind::InvalidRequest, "request not sendable", url_handle.error()));
  // User information in a URL is never sent (libcurl would turn it into a Basic credential).
  api.url_set(url_handle->get(), CURLUPART_USER, nullptr, 0);
  api.url_set(url_handle->get(), CURLUPART_PASSWORD, nullptr, 0);
  if (request.credentials == Credentials::Carried) {
    const ParsedUrl parsed = describe(url_handle->get());
    if (protocol::credential_route_of(parsed.scheme, parsed.host) == protocol::CredentialRoute::Refused) {
      return std::unexpected(
          error(Kind::CredentialRoute, "refusing to send a credential in plain text to a host that is not loopback"));
    }
  }
  std::unique_ptr<CURL, EasyFree> curl(api.easy_init());
  if (!curl) return std::unexpected(error(Kind::Transfer, "request failed", "no libcurl handle"));
  CURL* c = curl.get();
  Transfer t{api, c, request, stop, {}, {}, 0, std::nullopt, 0, {}, false};
  char detail[CURL_ERROR_SIZE] = {};

  api.easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  api.easy_setopt(c, CURLOPT_CURLU, url_handle->get());
  api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
  api.easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
  api.easy_setopt(c, CURLOPT_USERAGENT, shared_->options.user_agent.c_str());
  if (!shared_->options.ca_file.empty()) api.easy_setopt(c, CURLOPT_CAINFO, shared_->options.ca_file.c_str());
  std::unique_ptr<curl_slist, ListFree> resolve;
  for (const auto& entry : shared_->options.resolve) resolve.reset(api.slist_append(resolve.release(), entry.c_str()));
  if (resolve) api.easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);

  api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(request.connect_timeout));
  api.easy_setopt(c, CURLOPT_TIMEOUT_MS, milliseconds(request.total_timeout));
  if (request.stall_timeout.count() > 0) {
    api.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(request.stall_timeout).count();
    api.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(seconds, 1)));
  }
  if (!request.truncate_at_limit) {
    api.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.body_limit));
  }

  api.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  api.easy_setopt(c, CURLOPT_HEADERDATA, &t);
  api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  api.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  api.easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  api.easy_setopt(c, CURLOPT_PREREQFUNCTION, on_prerequest);
  api.easy_setopt(c, CURLOPT_PREREQDATA, &t);

  std::unique_ptr<curl_slist, ListFree> headers;
  auto add_header = [&](std::string line) {
    headers.reset(api.slist_append(headers.release(), line.c_str()));
    explicit_bzero(line.data(), line.size());  // the line may hold a credential
  };
  for (const auto& h : request.headers) {
    // A field value may hold tabs but no other control byte (a line break would start a header of
    // its own, a NUL would cut the line short); a name holds neither those nor a colon.
    const auto control = [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return (b < 0x20 && b != '\t') || b == 0x7F;
    };
    if (h.name.find(':') != std::string::npos || std::ranges::any_of(h.name, control) ||
        std::ranges::any_of(h.name, [](char c) { return c == '\t'; }) || std::ranges::any_of(h.value, control)) {
      return std::unexpected(error(Kind::InvalidRequest, "request not sendable", "header " + h.name + " is malformed"));
    }
    add_header(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // libcurl adds "Accept: */*" to every request and a form Content-Type to every body unless told
  // otherwise; a request carries only the fields its caller gave (and those HTTP itself needs).
  const auto caller_gave = [&request](std::string_view name) {
    return std::ranges::any_of(request.headers,
                               [name](const Header& h) { return protocol::ascii_equal_ignoring_case(h.name, name); });
  };
  if (!caller_gave("Accept")) add_header("Accept:");

  const bool sends_body = request.method == Method::Post || request.method == Method::Put ||
                          request.method == Method::Patch || !request.body.empty() || request.body_source;
  if (sends_body) {
    api.easy_setopt(c, CURLOPT_POST, 1L);
    if (request.body_source) {
      api.easy_setopt(c, CURLOPT_READFUNCTION, on_read);
      api.easy_setopt(c, CURLOPT_READDATA, &t);
      if (request.body_size) {
        api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(*request.body_size));
      } else {
        add_header("Transfer-Encoding: chunked");
      }
    } else {
      api.easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    add_header("Expect:");  // no 100-continue round trip
    if (!caller_gave("Content-Type")) add_header("Content-Type:");
  }
  switch (request.method) {
    case Method::Get:
      if (sends_body) api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
      break;
    case Method::Head: api.easy_setopt(c, CURLOPT_NOBODY, 1L); break;
    case Method::Post: break;
    case Method::Put: api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT"); break;
    case Method::Patch: api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PATCH"); break;
    case Method::Delete: api.easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
  }
  if (headers) api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode code = run_transfer(c, t);
  if (t.failure) return std::unexpected(std::move(*t.failure));
  if (code != CURLE_OK && !(t.truncated && code == CURLE_WRITE_ERROR)) {
    return std::unexpected(curl_failure(api, code, detail));
  }

  Response response;
  api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  if (char* url = nullptr; api.easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) response.url = url;
  response.headers = std::move(t.headers);
  response.body = std::move(t.body);
  response.truncated = t.truncated;
  return response;
}

boost::asio::awaitable<std::expected<Response, HttpError>> Client::fetch(Request request) const {
  std::optional<runtime::SemaphorePermit> turn;
  if (auto share = kTransferShare.get()) turn.emplace(co_await share->permits.acquire());
  auto stop = std::make_shared<std::stop_source>();
  // An abort unwinds this frame while the blocking call still runs: the guard stops the call.
  struct StopOnUnwind {
    std::shared_ptr<std::stop_source> stop;
    bool answered = false;
    ~StopOnUnwind() {
      if (!answered) stop->request_stop();
    }
  } guard{stop};
  auto job = [client = *this, request = std::move(request), token = stop->get_token()]() mutable {
    auto response = client.perform(request, token);
    // A request that carried a credential leaves no copy of it behind.
    if (request.credentials == Credentials::Carried) {
      for (auto& h : request.headers) explicit_bzero(h.value.data(), h.value.size());
      explicit_bzero(request.body.data(), request.body.size());
    }
    return response;
  };
  auto response = co_await runtime::spawn_blocking(std::move(job), runtime::BlockingPool::Network);
  guard.answered = true;
  co_return response;
}

}  // namespace scrivanta::platform::http
