// The outbound HTTP client against loopback HTTP and HTTPS endpoints that the test starts.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "scrivanta/platform/http/client.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::platform::http {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using scrivanta::testing::ChildProcess;
using scrivanta::testing::eventually;
using scrivanta::testing::file_text;
using Kind = HttpError::Kind;

// One stub process for the whole program: plain HTTP on 127.0.0.1 and 127.0.0.2, HTTPS on
// 127.0.0.1 with a certificate made for this run.
class Stub {
 public:
  // Runs in a fixed order: the certificate is made, the stub is started with it, the stub's port
  // files are awaited, and only then are the URLs built. The checks are EXPECT because a fatal
  // assertion cannot be used in a constructor.
  Stub() {
    const fs::path dir = temp_.path();
    cert_ = dir / "cert.pem";
    const fs::path key = dir / "key.pem";
    // A self-signed certificate is its own trust anchor, so a client can be given the same file as
    // its ca_file. The key is left unencrypted, so the stub needs no passphrase, and the address
    // stands in subjectAltName because the tests connect by IP address.
    ChildProcess openssl("/usr/bin/openssl",
                         {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                          "-keyout", key.string(), "-out", cert_.string(), "-days", "2", "-subj", "/CN=127.0.0.1",
                          "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"},
                         {}, dir / "openssl.out", dir / "openssl.err");
    // Waits for openssl to exit, so that both files are complete before the stub is handed their
    // paths.
    const auto made = openssl.wait();
    EXPECT_EQ(made.exit_code, 0) << made.err;
    process_ = std::make_unique<ChildProcess>(
        "/usr/bin/python3", std::vector<std::string>{HTTP_STUB, dir.string(), cert_.string(), key.string()},
        std::vector<std::string>{}, dir / "stub.out", dir / "stub.err");
    // The stub writes one file for each endpoint, and their presence is the sign that it is ready.
    // If they do not appear in time, its error output is shown.
    EXPECT_TRUE(eventually([&] {
      return fs::exists(dir / "plain") && fs::exists(dir / "other") && fs::exists(dir / "tls");
    })) << process_->err();
    plain_ = "http://127.0.0.1:" + file_text(dir / "plain");
    other_port_ = file_text(dir / "other");
    // A name that is no loopback host, answered with the stub's second address by the client.
    other_ = "http://elsewhere.stub.test:" + other_port_;
    // The host here must be one that the certificate names, or the trusted request would fail as
    // well.
    tls_ = "https://127.0.0.1:" + file_text(dir / "tls");
  }
  const std::string& plain() const { return plain_; }
  const std::string& other() const { return other_; }
  // In libcurl's host:port:address form, which answers the name for this port only and without
  // asking DNS.
  std::string other_resolve() const { return "elsewhere.stub.test:" + other_port_ + ":127.0.0.2"; }
  const std::string& tls() const { return tls_; }
  const fs::path& cert() const { return cert_; }
  // Read from disk again on each call, so that tests can poll it while requests are still
  // arriving.
  std::string requests() const { return file_text(temp_.path() / "requests.log"); }
  // The log lines of the requests that reached the endpoints on `host`.
  std::string requests_at(std::string_view host) const {
    std::string lines;
    std::istringstream log(requests());
    for (std::string line; std::getline(log, line);) {
      if (line.starts_with(std::string(host) + ":")) lines += line + "\n";
    }
    return lines;
  }

 private:
  // Declared before process_ and so destroyed after it: the folder outlasts the process object
  // whose files lie in it.
  scrivanta::testing::TempDir temp_;
  fs::path cert_;
  // Held by pointer because the process can start only in the constructor's body, once the
  // certificate exists.
  std::unique_ptr<ChildProcess> process_;
  std::string plain_, other_, other_port_, tls_;
};

class HttpClient : public ::testing::Test {
 protected:
  // googletest calls this once before the suite's first test, which spares each test the cost of a
  // new certificate and process.
  static void SetUpTestSuite() { stub_ = new Stub(); }
  static void TearDownTestSuite() {
    delete stub_;
    stub_ = nullptr;
  }
  static const Stub& stub() { return *stub_; }

  // Trusts the stub's certificate only.
  static Client trusting_client() {
    // The resolve entry leads elsewhere.stub.test to the stub's second address, so that a host
    // which is not loopback by name can still be reached.
    auto client =
        Client::create({.user_agent = "scrivanta-test", .ca_file = stub().cert(), .resolve = {stub().other_resolve()}});
    // Not an ASSERT, since a fatal assertion cannot be used in a function that returns a value.
    EXPECT_TRUE(client);
    return *client;
  }

  static Stub* stub_;
};
Stub* HttpClient::stub_ = nullptr;

// The echo endpoint returns the body it got and reports the request's method and Authorization in
// X- headers, so what was sent is judged from the answer.
TEST_F(HttpClient, MethodsHeadersAndBodies) {
  const Client client = trusting_client();
  // POST appears with and without a body: an empty one must still go out as a POST, with the
  // method unchanged.
  struct Case {
    Method method;
    std::string method_name;
    std::string body;
  } cases[] = {
      {Method::Get, "GET", ""},      {Method::Post, "POST", "{\"a\":1}"}, {Method::Put, "PUT", "put body"},
      {Method::Patch, "PATCH", "p"}, {Method::Delete, "DELETE", ""},      {Method::Post, "POST", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method_name + " " + c.body);
    Request request{.method = c.method, .url = stub().plain() + "/echo", .body = c.body};
    request.headers.push_back({"Authorization", "Bearer not-secret-here"});
    const auto response = client.perform(request);
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, c.body);
    // The three lookups differ in letter case from one another and from the usual spelling, since
    // header names are matched without regard to case.
    EXPECT_EQ(response->header("x-method"), c.method_name);
    EXPECT_EQ(response->header("X-AUTHORIZATION"), "Bearer not-secret-here");
    // For the body {"a":1} this is "7"; for an empty body it is "0", not an absent header.
    EXPECT_EQ(response->header("Content-Length"), std::to_string(c.body.size()));
    // An absent header is told apart from one that is present and empty.
    EXPECT_EQ(response->header("X-Absent"), std::nullopt);
  }
  // The answer to HEAD announces seven bytes that never follow; a client that waited for them
  // would hang or fail here.
  const auto head = client.perform({.method = Method::Head, .url = stub().plain() + "/bytes/7"});
  ASSERT_TRUE(head) << head.error().display();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->header("content-length"), "7");

  // A status is an answer, not a failure.
  for (long status : {204L, 404L, 500L, 503L}) {
    const auto answered = client.perform({.url = stub().plain() + "/status/" + std::to_string(status)});
    ASSERT_TRUE(answered) << answered.error().display();
    EXPECT_EQ(answered->status, status);
  }

  // Sent as it stands, this value would end its line and add a header of its own, so the request
  // is refused as invalid.
  const auto malformed = client.perform({.url = stub().plain() + "/echo", .headers = {{"X-Bad", "a\r\nInjected: 1"}}});
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind, Kind::InvalidRequest);

  // Control bytes other than tab never go out in a header, whether they would split the line or not.
  struct HeaderCase {
    std::string name, value;
    bool sent;
  };
  // The value with a zero byte is given its length, because a plain literal would end at that
  // byte. The literal with 1F is split in two, because the b after it would be read as another hex
  // digit. In a name, a colon is refused as well as a tab.
  const HeaderCase headers[] = {
      {"X-Value", "a\tb", true},
      {"X-Value", "a\nb", false},
      {"X-Value", std::string("a\0b", 3), false},
      {"X-Value", "a\x01b", false},
      {"X-Value",
       "a\x1f"
       "b",
       false},
      {"X-Value", "a\x7f", false},
      {"X-Bad:Name", "v", false},
      {"X-Bad\tName", "v", false},
  };
  for (const auto& h : headers) {
    SCOPED_TRACE(h.name + "=" + h.value);
    const auto answered = client.perform({.url = stub().plain() + "/echo", .headers = {{h.name, h.value}}});
    // Covers both directions: the tab must go through and the others must not.
    EXPECT_EQ(answered.has_value(), h.sent) << (answered ? "" : answered.error().display());
    if (!h.sent) {
      EXPECT_EQ(answered.error().kind, Kind::InvalidRequest);
    }
  }
}

// A body source is called again and again until it gives 0 bytes, which marks the end of the body.
TEST_F(HttpClient, StreamedRequestBodies) {
  const Client client = trusting_client();
  const std::string text(100000, 'q');
  for (const bool sized : {true, false}) {
    SCOPED_TRACE(sized ? "with a length" : "chunked");
    // Lives outside the lambda so that it carries the position from one call to the next, and
    // starts at 0 again for each round.
    std::size_t at = 0;
    Request request{.method = Method::Put, .url = stub().plain() + "/echo"};
    request.body_source = [&](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
      // With a buffer of 65536 bytes, say, the calls would give 65536, then 34464, then 0.
      const std::size_t n = std::min(buffer.size(), text.size() - at);
      std::copy_n(text.data() + at, n, buffer.data());
      at += n;
      return n;
    };
    // With a size the body goes out under a Content-Length; without one its length is unknown in
    // advance and it is sent chunked.
    if (sized) request.body_size = text.size();
    const auto response = client.perform(request);
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->body, text);
    EXPECT_EQ(response->header("X-Chunked"), sized ? "no" : "yes");
  }
  Request failing{.method = Method::Post, .url = stub().plain() + "/echo"};
  failing.body_source = [](std::span<char>) -> std::expected<std::size_t, std::string> {
    return std::unexpected(std::string("disk gone"));
  };
  const auto refused = client.perform(failing);
  ASSERT_FALSE(refused);
  // A source that fails ends the transfer as a Body error, and the text it gave is kept in what
  // the caller sees.
  EXPECT_EQ(refused.error().kind, Kind::Body);
  EXPECT_THAT(refused.error().display(), ::testing::HasSubstr("disk gone"));
}

// A request that truncates keeps the first body_limit bytes and answers the response.
TEST_F(HttpClient, ATruncatingRequestKeepsWhatFitsAndAnswers) {
  const Client client = trusting_client();
  // A body of exactly the limit is whole and not marked truncated; one byte more sets the mark.
  // The /unsized path gives the same result for an answer without a Content-Length, and a limit of
  // 0 keeps nothing; it does not mean unlimited.
  struct Case {
    std::string path;
    std::uint64_t limit;
    bool streamed;
    std::size_t kept;
    bool truncated;
  } cases[] = {
      {"/bytes/5000", 5000, false, 5000, false},
      {"/bytes/5001", 5000, false, 5000, true},
      {"/unsized/90000", 5000, false, 5000, true},
      {"/bytes/5001", 5000, true, 5000, true},
      {"/bytes/10", 0, false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.streamed ? " streamed" : " collected"));
    std::string sunk;
    Request request{.url = stub().plain() + c.path, .body_limit = c.limit, .truncate_at_limit = true};
    if (c.streamed) {
      request.body_sink = [&](std::string_view piece) -> std::expected<void, std::string> {
        sunk += piece;
        return {};
      };
    }
    const auto response = client.perform(request);
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(response->status, 200);
    // With a sink the bytes are counted there, without one in the response's own body; the limit
    // applies alike to both.
    EXPECT_EQ((c.streamed ? sunk : response->body).size(), c.kept);
    EXPECT_EQ(response->truncated, c.truncated);
  }
}

// The counterpart of the truncating test: the same limit without truncate_at_limit turns one byte
// too many into a TooLarge error.
TEST_F(HttpClient, ResponseBodiesAreBoundedCollectedOrStreamed) {
  const Client client = trusting_client();
  struct Case {
    std::string path;
    std::uint64_t limit;
    bool streamed;
    std::optional<Kind> failure;
  } cases[] = {
      {"/bytes/5000", 5000, false, std::nullopt},     {"/bytes/5000", 5000, true, std::nullopt},
      {"/unsized/5000", 5000, true, std::nullopt},    {"/bytes/5001", 5000, false, Kind::TooLarge},
      {"/bytes/5001", 5000, true, Kind::TooLarge},    {"/unsized/5001", 5000, false, Kind::TooLarge},
      {"/unsized/90000", 5000, true, Kind::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.streamed ? " streamed" : " collected"));
    std::string sunk;
    Request request{.url = stub().plain() + c.path, .body_limit = c.limit};
    if (c.streamed) {
      request.body_sink = [&](std::string_view piece) -> std::expected<void, std::string> {
        sunk += piece;
        return {};
      };
    }
    const auto response = client.perform(request);
    if (c.failure) {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().kind, *c.failure) << response.error().display();
      // A streamed body may have been delivered in part before the limit was found to be passed,
      // but the sink never gets more than the limit.
      EXPECT_LE(sunk.size(), c.limit);
    } else {
      ASSERT_TRUE(response) << response.error().display();
      EXPECT_EQ((c.streamed ? sunk : response->body).size(), 5000u);
      // The body goes to one place only: with a sink the response's body stays empty.
      EXPECT_EQ(c.streamed ? response->body : sunk, "");
    }
  }
  Request refusing{.url = stub().plain() + "/bytes/10"};
  refusing.body_sink = [](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no room"));
  };
  const auto refused = client.perform(refusing);
  ASSERT_FALSE(refused);
  // A sink that refuses a piece fails the transfer with the same kind as a source that fails, and
  // its text is kept.
  EXPECT_EQ(refused.error().kind, Kind::Body);
  EXPECT_THAT(refused.error().display(), ::testing::HasSubstr("no room"));
}

// The final response's status and headers come before its first body byte, so a caller can
// size its progress or refuse a body it will not hold before any of it arrives.
TEST_F(HttpClient, ResponseStartComesBeforeTheBodyAndCanRefuseIt) {
  const Client client = trusting_client();
  // The hook is not asked about a 404, which is still answered as usual. For a redirect it is
  // asked once, about the final 200 with its length of 7, and not about the redirect itself.
  struct Case {
    std::string path;
    bool streamed;
    bool refuse;
    int starts;                                 // times the hook is asked
    long status;                                // what it is told
    std::optional<std::string> content_length;  // what it finds among the headers
    std::optional<Kind> failure;
  } cases[] = {
      {"/bytes/5000", true, false, 1, 200, "5000", std::nullopt},
      {"/bytes/5000", false, false, 1, 200, "5000", std::nullopt},
      {"/unsized/3000", true, false, 1, 200, std::nullopt, std::nullopt},
      {"/bytes/5000", true, true, 1, 200, "5000", Kind::Body},
      {"/bytes/5000", false, true, 1, 200, "5000", Kind::Body},
      {"/status/404", true, false, 0, 0, std::nullopt, std::nullopt},
      {"/redirect?to=%2Fbytes%2F7", true, false, 1, 200, "7", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.streamed ? " streamed" : " collected") + (c.refuse ? " refused" : ""));
    std::string sunk;
    int starts = 0;
    long status = 0;
    std::optional<std::string> length;
    // Set by the sink if it is called while the hook has not yet run, which is how the order is
    // checked from outside.
    bool body_before_start = false;
    // Only the redirect row needs the allowance; the others answer at once.
    Request request{.url = stub().plain() + c.path, .max_redirects = 2};
    request.on_response_start = [&](long s, std::span<const Header> headers) -> std::expected<void, std::string> {
      ++starts;
      status = s;
      for (const auto& h : headers) {
        // Compared in exact case, unlike Response's header(), so it relies on the spelling the
        // stub sends.
        if (h.name == "Content-Length") length = h.value;
      }
      // Refuses only after the arguments are recorded, so the checks on status and length hold for
      // refused rows too.
      if (c.refuse) return std::unexpected(std::string("too big for us"));
      return {};
    };
    if (c.streamed) {
      request.body_sink = [&](std::string_view piece) -> std::expected<void, std::string> {
        if (starts == 0) body_before_start = true;
        sunk += piece;
        return {};
      };
    }
    const auto response = client.perform(request);
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(length, c.content_length);
    EXPECT_FALSE(body_before_start);
    if (c.failure) {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().kind, *c.failure);
      EXPECT_THAT(response.error().display(), ::testing::HasSubstr("too big for us"));
      // Refusing at the start means that not a single body byte was handed over.
      EXPECT_EQ(sunk, "");
    } else {
      ASSERT_TRUE(response) << response.error().display();
    }
  }
}

// Builds a URL at which the stub redirects to `target`, escaping the characters that would
// otherwise be taken as part of the outer query. The percent sign is among them so that calls can
// be nested: "%3A" in an inner URL becomes "%253A", and each hop undoes one layer.
std::string redirect_to(const std::string& base, const std::string& target, int code = 302) {
  std::string escaped;
  for (char c : target) {
    if (c == ':' || c == '/' || c == '?' || c == '=' || c == '&' || c == '%') {
      static constexpr char kHex[] = "0123456789ABCDEF";
      escaped += '%';
      // The high four bits give the first digit and the low four the second: a colon is 3A and
      // becomes "%3A".
      escaped += kHex[static_cast<unsigned char>(c) >> 4];
      escaped += kHex[c & 0x0F];
    } else {
      escaped += c;
    }
  }
  return base + "/redirect?code=" + std::to_string(code) + "&to=" + escaped;
}

TEST_F(HttpClient, RedirectsOnlyWhenAllowedAndBounded) {
  const Client client = trusting_client();
  const std::string final_url = stub().plain() + "/bytes/3";
  const std::string once = redirect_to(stub().plain(), final_url);
  // Two redirects lie between this URL and the final one, which the limits below are chosen
  // around.
  const std::string twice = redirect_to(stub().plain(), once);

  // With max_redirects left unset, the redirect itself is the answer, status and Location
  // included.
  const auto answered = client.perform({.url = once});
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_EQ(answered->status, 302);
  EXPECT_EQ(answered->header("Location"), final_url);

  const auto followed = client.perform({.url = twice, .max_redirects = 2});
  ASSERT_TRUE(followed) << followed.error().display();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "xxx");
  // The response names the URL that answered, not the one that was asked for.
  EXPECT_EQ(followed->url, final_url);
  EXPECT_EQ(followed->header("Location"), std::nullopt);  // only the final hop's headers

  // Running out of allowance is an error, whereas allowing no redirects at all gives back the 302.
  const auto too_many = client.perform({.url = twice, .max_redirects = 1});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().kind, Kind::TooManyRedirects);

  // A 307 repeats the method and the body.
  const auto repeated = client.perform({.method = Method::Post,
                                        .url = redirect_to(stub().plain(), stub().plain() + "/echo", 307),
                                        .body = "again",
                                        .max_redirects = 1});
  ASSERT_TRUE(repeated) << repeated.error().display();
  EXPECT_EQ(repeated->body, "again");
  EXPECT_EQ(repeated->header("X-Method"), "POST");

  // A redirect must not lead out of HTTP into another protocol that libcurl may know.
  const auto elsewhere = client.perform({.url = redirect_to(stub().plain(), "ftp://127.0.0.1/x"), .max_redirects = 1});
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind, Kind::InvalidRequest) << elsewhere.error().display();
}

// elsewhere.stub.test answers from this machine too, but it is not a host the loopback-or-TLS
// decision names: a credential must never be sent there in plain text, directly or through a
// redirect.
TEST_F(HttpClient, CredentialsTakeOnlyTheLoopbackOrTlsRoute) {
  const Client client = trusting_client();
  const std::string secret = "Bearer only-for-loopback";
  // Each request allows three redirects, so a redirected row that fails does so for its route and
  // not for the number of hops.
  auto carrying = [&](std::string url) {
    Request request{.url = std::move(url),
                    .headers = {{"Authorization", secret}},
                    .credentials = Credentials::Carried,
                    .max_redirects = 3};
    return request;
  };
  // libcurl itself drops an Authorization header when a redirect changes the origin.
  struct Case {
    std::string name, url;
    std::optional<Kind> failure;
    // The Authorization the stub received, with "-" for none; unused in a row that expects a
    // failure.
    std::string arrived;
  } cases[] = {
      {"loopback", stub().plain() + "/echo", std::nullopt, secret},
      {"tls", stub().tls() + "/echo", std::nullopt, secret},
      {"plain elsewhere", stub().other() + "/echo", Kind::CredentialRoute, ""},
      {"redirected elsewhere", redirect_to(stub().plain(), stub().other() + "/echo"), Kind::CredentialRoute, ""},
      {"from tls to plain elsewhere", redirect_to(stub().tls(), stub().other() + "/echo"), Kind::CredentialRoute, ""},
      {"from tls to loopback", redirect_to(stub().tls(), stub().plain() + "/echo"), std::nullopt, "-"},
      // The host judged is the host libcurl connects to, whatever a byte scan would make of it.
      {"user information that looks like loopback",
       "http://127.0.0.1\\@" + stub().other().substr(std::string_view("http://").size()) + "/echo",
       Kind::CredentialRoute, ""},
      {"user information before loopback",
       "http://elsewhere.stub.test\\@" + stub().plain().substr(std::string_view("http://").size()) + "/echo",
       std::nullopt, secret},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The direct and the redirected rows must fail alike, so the route is judged for each hop and
    // not just for the URL given.
    const auto response = client.perform(carrying(c.url));
    if (c.failure) {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().kind, *c.failure) << response.error().display();
    } else {
      ASSERT_TRUE(response) << response.error().display();
      EXPECT_EQ(response->header("X-Authorization"), c.arrived);
    }
  }
  // The refusals came before anything was sent: the second address has logged no request. This has
  // to stand before the request at the end, which does go there.
  EXPECT_EQ(stub().requests_at("127.0.0.2"), "");

  // User information in a URL is never sent, as a Basic credential or otherwise.
  const std::string with_user = "http://someone:hunter2@" + stub().plain().substr(std::string_view("http://").size());
  const auto userless = client.perform({.url = with_user + "/echo"});
  ASSERT_TRUE(userless) << userless.error().display();
  EXPECT_EQ(userless->header("X-Authorization"), "-");

  // Without a credential the same redirect is followed.
  const auto plain = client.perform({.url = redirect_to(stub().plain(), stub().other() + "/echo"), .max_redirects = 1});
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(plain->status, 200);
  // Also proves that the second address can be reached and is logged, so the empty log above came
  // from the refusals.
  EXPECT_THAT(stub().requests_at("127.0.0.2"), ::testing::HasSubstr("GET /echo -"));
}

TEST_F(HttpClient, TlsTrustsOnlyItsAnchors) {
  // The certificate is accepted because the client was given it as an anchor, not because checking
  // is off, as the second half shows.
  const auto trusted = trusting_client().perform({.url = stub().tls() + "/bytes/4"});
  ASSERT_TRUE(trusted) << trusted.error().display();
  EXPECT_EQ(trusted->body, "xxxx");

  // The system store does not know the stub's certificate.
  auto system = Client::create();
  ASSERT_TRUE(system);
  // The same URL as before, so that the trust store is the only difference between the two
  // outcomes.
  const auto refused = system->perform({.url = stub().tls() + "/bytes/4"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Tls) << refused.error().display();
}

TEST_F(HttpClient, FailuresToReachAndTimeOuts) {
  const Client client = trusting_client();
  // Expects that nothing on the test machine listens on port 1, so the connection is refused at
  // once.
  const auto refused = client.perform({.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Connect) << refused.error().display();

  // This path sends something and then falls silent with the connection open, so only a time-out
  // can end the request.
  const auto stalled = client.perform({.url = stub().plain() + "/stall", .stall_timeout = 1s});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, Kind::Timeout) << stalled.error().display();

  // A stall time-out of 0 switches that limit off, which leaves the overall one as the only cause
  // of the failure.
  const auto overall = client.perform({.url = stub().plain() + "/stall", .total_timeout = 1500ms, .stall_timeout = 0s});
  ASSERT_FALSE(overall);
  EXPECT_EQ(overall.error().kind, Kind::Timeout) << overall.error().display();

  // A request without a URL is refused as invalid; it is not reported as a failure to connect.
  const auto empty = client.perform({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, Kind::InvalidRequest);
}

TEST_F(HttpClient, AStopEndsATransferInFlight) {
  const Client client = trusting_client();
  std::stop_source stop;
  std::promise<void> first_byte;
  // With both time-outs off, the stop request is the only thing that can end this transfer.
  Request request{.url = stub().plain() + "/stall", .total_timeout = 0s, .stall_timeout = 0s};
  bool signalled = false;
  request.body_sink = [&](std::string_view) -> std::expected<void, std::string> {
    // A promise can be fulfilled only once and throws the second time, while the sink may be
    // called for several pieces.
    if (!std::exchange(signalled, true)) first_byte.set_value();
    return {};
  };
  // perform() blocks its thread, so it runs on another one while this one asks for the stop.
  auto outcome = std::async(std::launch::async, [&] { return client.perform(request, stop.get_token()); });
  // Waiting for the first byte makes sure that the stop meets a transfer under way and not one
  // still to begin.
  first_byte.get_future().wait();
  stop.request_stop();
  const auto response = outcome.get();
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, Kind::Cancelled);
}

// Aborting the task that awaits fetch() stops the blocking transfer: the runtime's shutdown, which
// waits for its blocking pool, then returns although the transfer had no time-out at all.
TEST_F(HttpClient, AbortingTheFetchingTaskStopsTheTransfer) {
  const Client client = trusting_client();
  runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  std::atomic<bool> answered{false};
  // The client and the flag are passed as parameters, not captured: the coroutine's frame keeps
  // its parameters, but captures would die with the temporary lambda.
  auto task = runtime::spawn(rt, [](Client client, std::atomic<bool>& answered) -> boost::asio::awaitable<void> {
    // The query marks this request in the shared log, where other tests have also asked for
    // /stall.
    Request request{.url = stub().plain() + "/stall?abort", .total_timeout = 0s, .stall_timeout = 0s};
    auto response = co_await client.fetch(std::move(request));
    answered = true;
    (void)response;
  }(client, answered));
  // Aborting before the request has arrived could end the task before there is any transfer to
  // stop.
  ASSERT_TRUE(eventually([&] { return stub().requests().find("/stall?abort") != std::string::npos; }));
  task.abort();
  rt.shutdown();
  // Read after the shutdown, when the task can no longer run and change it.
  EXPECT_FALSE(answered.load());

  // An answered fetch.
  runtime::Runtime rt2({.worker_threads = 2, .blocking_threads = 1});
  Request request{.url = stub().plain() + "/bytes/2"};
  // The result has two layers: the outer one tells whether the coroutine ran to its end, the inner
  // one is the client's own answer or error.
  auto fetched = rt2.block_on(client.fetch(std::move(request)));
  ASSERT_TRUE(fetched);
  ASSERT_TRUE(*fetched) << fetched->error().display();
  EXPECT_EQ((*fetched)->body, "xx");
}

// Transfers that wait on a server run on the network's threads, so the general pool's work runs
// meanwhile; and inside a TransferShare at most its number of them are in flight, the next one
// starting as soon as one of those ends.
TEST_F(HttpClient, TransfersLeaveTheGeneralPoolFreeAndWaitForTheirShare) {
  const Client client = trusting_client();
  // With a single blocking thread, one transfer running on it would be enough to hold up the work
  // spawned below.
  runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  const auto share = std::make_shared<const TransferShare>(2);
  const auto stalled = [](Client client, int n) -> boost::asio::awaitable<void> {
    Request request{
        .url = stub().plain() + "/stall?share-" + std::to_string(n), .total_timeout = 0s, .stall_timeout = 0s};
    (void)co_await client.fetch(std::move(request));
  };
  // Counts the marked requests in the log. Its lines stay after a transfer ends, so the number
  // only grows.
  const auto arrived = [] {
    const std::string log = stub().requests();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find("/stall?share-", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  std::vector<runtime::Task<void>> tasks;
  // The share is attached to the task around fetch(), and all four tasks hold the same one, so the
  // limit of two applies to them together.
  for (int n = 0; n < 4; ++n) tasks.push_back(runtime::spawn(rt, kTransferShare.scope(share, stalled(client, n))));
  ASSERT_TRUE(eventually([&] { return arrived() == 2; }));
  // Runs while two transfers are stalled without a time-out; it could not finish if either held
  // the only blocking thread.
  auto written = rt.block_on(runtime::spawn_blocking([] { return 7; }));
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 7);
  // That a third request does not arrive can only be seen by giving it time to do so.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(arrived(), 2u);
  // Which two took the share first is up to the workers: one of those is stopped.
  const std::string log = stub().requests();
  // Finds the lowest number that reached the stub. If tasks 1 and 3 came first, 0 is not found and
  // 1 is taken. The space after the number in the search marks its end.
  int in_flight = 0;
  while (in_flight < 4 && log.find("/stall?share-" + std::to_string(in_flight) + " ") == std::string::npos) ++in_flight;
  // Guards the index below: 4 would mean that no marked request was found.
  ASSERT_LT(in_flight, 4) << stub().requests();
  tasks[in_flight].abort();
  // The place freed by the aborted transfer goes to one of the two waiting, so the count rises
  // from 2 to 3.
  EXPECT_TRUE(eventually([&] { return arrived() == 3; }));
  // The remaining transfers have no time-out and would otherwise stall on; the shutdown ends them.
  rt.shutdown();
}

// The redirect hook sees every hop before it goes out and can refuse it; a refused hop's host
// never receives the request.
TEST_F(HttpClient, ARedirectHookDecidesEachHop) {
  const Client client = trusting_client();
  const std::string final_url = stub().plain() + "/bytes/3";
  const std::string once = redirect_to(stub().plain(), final_url);
  const std::string twice = redirect_to(stub().plain(), once);

  std::vector<std::pair<std::vector<std::string>, std::string>> asked;
  Request followed{.url = twice, .max_redirects = 5};
  followed.redirect_hook = [&](std::span<const std::string> requested,
                               std::string_view target) -> std::expected<void, std::string> {
    // Copied into strings, since a span and a string_view own nothing and the record is compared
    // after the transfer.
    asked.emplace_back(std::vector<std::string>(requested.begin(), requested.end()), std::string(target));
    return {};
  };
  const auto response = client.perform(followed);
  ASSERT_TRUE(response) << response.error().display();
  EXPECT_EQ(response->body, "xxx");
  // Each redirect is asked about twice: on its Location, and on the hop as sent.
  using Asked = std::pair<std::vector<std::string>, std::string>;
  // The list holds the URLs requested so far and so grows with each hop: one before the first
  // redirect, two before the second.
  const std::vector<Asked> expected = {
      {{twice}, once}, {{twice}, once}, {{twice, once}, final_url}, {{twice, once}, final_url}};
  EXPECT_EQ(asked, expected);

  // The marker has no character that redirect_to() escapes, so it stands readable in the first
  // hop's log line as well as in any request to the target.
  const std::string elsewhere_url = stub().other() + "/bytes/4?refused-hop";
  Request refused{.url = redirect_to(stub().plain(), elsewhere_url), .max_redirects = 5};
  refused.redirect_hook = [&](std::span<const std::string>,
                              std::string_view target) -> std::expected<void, std::string> {
    if (target.starts_with(stub().other())) return std::unexpected(std::string("not that host"));
    return {};
  };
  const auto stopped = client.perform(refused);
  ASSERT_FALSE(stopped);
  // A hook's refusal has a kind of its own, so callers can tell it from a route that is not
  // allowed or a limit that is passed.
  EXPECT_EQ(stopped.error().kind, Kind::RedirectRefused);
  EXPECT_EQ(stopped.error().display(), "redirect refused: not that host");
  EXPECT_EQ(stub().requests_at("127.0.0.2").find("refused-hop"), std::string::npos);
  EXPECT_NE(stub().requests_at("127.0.0.1").find("refused-hop"), std::string::npos);  // the first hop went out

  // A relative Location is judged as the absolute URL it resolves to.
  std::string judged;
  // The target is written by hand as a bare path, since redirect_to() is otherwise used here with
  // absolute URLs.
  Request relative{.url = stub().plain() + "/redirect?to=/bytes/1", .max_redirects = 1};
  relative.redirect_hook = [&](std::span<const std::string>,
                               std::string_view target) -> std::expected<void, std::string> {
    judged = std::string(target);
    return {};
  };
  const auto resolved = client.perform(relative);
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(judged, stub().plain() + "/bytes/1");
}

TEST_F(HttpClient, FixedHostAnswersAndACancelFlag) {
  // The port is what follows the last colon, since the scheme has a colon too.
  const std::string port = stub().plain().substr(stub().plain().rfind(':') + 1);
  // The name exists only through this entry, so an answer proves that the fixed address was used.
  auto client = Client::create({.resolve = {"updates.stub.test:" + port + ":127.0.0.1"}});
  ASSERT_TRUE(client);
  const auto named = client->perform({.url = "http://updates.stub.test:" + port + "/bytes/2"});
  ASSERT_TRUE(named) << named.error().display();
  EXPECT_EQ(named->body, "xx");

  // Already set before the request starts, so the outcome does not depend on timing. The request
  // holds only a pointer, so the flag must live until perform() returns.
  std::atomic<bool> cancel{true};
  Request request{.url = stub().plain() + "/bytes/2"};
  request.cancel_flag = &cancel;
  const auto cancelled = client->perform(request);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, Kind::Cancelled);
}

}  // namespace
}  // namespace scrivanta::platform::http
