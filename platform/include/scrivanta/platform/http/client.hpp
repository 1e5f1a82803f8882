#pragma once
// The one outbound HTTP(S) client, over libcurl: TLS against the system's trust store, redirects
// when the request allows them, request and response bodies in one piece or streamed, connect,
// total and stall time-outs, cancellation and a bound on the response body.
//
//   auto client = http::Client::create({.user_agent = "scrivanta-plexod/1.0.1"});
//   http::Request request{.method = http::Method::Post, .url = url, .body = envelope};
//   request.headers.push_back({"Content-Type", "application/json"});
//   auto response = client->perform(request);              // a blocking call, on any thread
//   auto response = co_await client->fetch(std::move(request));  // from a runtime task
//
// Hand fetch() a named request moved in: GCC 12 destroys a braced temporary inside a co_await
// expression twice.
//
// A request that carries a credential (a bearer token, a report key) is sent only where
// protocol::credential_route allows it, and every redirect hop is judged again before the request
// goes out on it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "scrivanta/platform/http/http_error.hpp"
#include "scrivanta/runtime/semaphore.hpp"
#include "scrivanta/runtime/task_local.hpp"

namespace scrivanta::platform::http {

enum class Method { Get, Head, Post, Put, Patch, Delete };

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// Fills `buffer` with the next bytes of a streamed request body and answers how many it wrote;
// 0 ends the body. A failure ends the request with a Body error carrying its text.
using BodySource = std::function<std::expected<std::size_t, std::string>(std::span<char> buffer)>;
// Receives the response body piece by piece, in order. A failure ends the request with a Body
// error carrying its text.
using BodySink = std::function<std::expected<void, std::string>(std::string_view piece)>;

// Told the final response's status and headers once, before its first body byte reaches the sink
// or the collected body (never for a response without a body). A failure ends the request with a
// Body error carrying its text, before any of the body is taken: a caller that needs the length
// or the status first (progress, a size it will not hold) decides here.
using ResponseStart = std::function<std::expected<void, std::string>(long status, std::span<const Header> headers)>;

// Decides one redirect before it is followed: `requested` holds the URLs of this chain requested
// so far (the first request's included), `target` the absolute URL the redirect leads to. A
// failure refuses the hop and ends the request with RedirectRefused carrying its text.
using RedirectHook =
    std::function<std::expected<void, std::string>(std::span<const std::string> requested, std::string_view target)>;

enum class Credentials {
  None,     // nothing secret in the request: any http or https URL
  Carried,  // a header or the body holds a secret: every hop must take the loopback-or-TLS route
};

inline constexpr std::uint64_t kDefaultBodyLimit = 16 * 1024 * 1024;

struct Request {
  Method method = Method::Get;
  std::string url{};
  std::vector<Header> headers{};
  Credentials credentials = Credentials::None;

  // The request body: `body` as it is, unless `body_source` is set. `body_size` is the streamed
  // body's length when known in advance (else it goes chunked). A streamed body cannot be sent
  // twice, so a redirect that must repeat it (307, 308) fails.
  std::string body{};
  BodySource body_source{};
  std::optional<std::uint64_t> body_size{};

  // When set, the response body goes here piece by piece and Response::body stays empty.
  BodySink body_sink{};
  ResponseStart on_response_start{};
  // Most response body bytes accepted, streamed or not; more end the request with TooLarge.
  std::uint64_t body_limit = kDefaultBodyLimit;
  // Instead: keep the first body_limit bytes, stop reading there (the rest is never received)
  // and answer the response with `truncated` set.
  bool truncate_at_limit = false;

  // 0: a redirect is answered as the response. 301, 302 and 303 turn a POST into a GET.
  unsigned max_redirects = 0;
  // When set, asked about every redirect hop (within max_redirects) before it goes out: once on
  // the Location the answer names, and again on the URL the hop is actually sent to.
  RedirectHook redirect_hook{};

  // When set, the request ends with Cancelled soon after the flag turns true (as a stop
  // requested on perform's token does), for callers that share a plain flag.
  const std::atomic<bool>* cancel_flag = nullptr;

  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds total_timeout = std::chrono::seconds(60);  // zero: no limit
  // A transfer that moves no byte for this long ends with Timeout. Zero: no limit.
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(30);
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // the final hop's, in the order received
  std::string body;             // empty when the request had a body_sink
  std::string url;              // the final hop's URL
  bool truncated = false;       // the body was cut at the request's body_limit

  // The last header of that name, compared without regard to ASCII letter case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct ClientOptions {
  std::string user_agent = "scrivanta";
  // Trust anchors (PEM) used instead of the system store; empty: the system store.
  std::filesystem::path ca_file{};
  // Fixed answers for host names, "host:port:address" each (as curl's --resolve), so a test can
  // send a real host name to a loopback stub.
  std::vector<std::string> resolve{};
};

// The transfers one party may have in flight together. Bound around that party's work
// (kTransferShare.scope(share, op)), it makes every fetch() inside wait for one of its transfers
// to end once they are all taken; a fetch outside every scope is not counted.
struct TransferShare {
  explicit TransferShare(std::size_t transfers) : permits(transfers) {}
  mutable runtime::Semaphore permits;
};
inline const runtime::TaskLocal<TransferShare> kTransferShare;

class Client {
 public:
  // A client with these options. libcurl is not touched here: it is loaded and initialised, once
  // per process, by the first request (or URL parse) that needs it.
  static std::expected<Client, HttpError> create(ClientOptions options = {});

  // Sends the request and waits for the whole response, on the calling thread. A stop requested
  // on `stop` ends the transfer with Cancelled within about a second. When libcurl cannot be
  // loaded, every request fails with Transfer, its text naming the library and the loader's reason.
  std::expected<Response, HttpError> perform(const Request& request, std::stop_token stop = {}) const;

  // perform() on the runtime's pool for network transfers, once the caller's TransferShare (if
  // any) has room. Aborting the awaiting task cancels the transfer, or its wait for room.
  // Must be awaited from a task of a scrivanta::runtime::Runtime.
  boost::asio::awaitable<std::expected<Response, HttpError>> fetch(Request request) const;

 private:
  struct Shared;
  explicit Client(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const Shared> shared_;
};

}  // namespace scrivanta::platform::http
