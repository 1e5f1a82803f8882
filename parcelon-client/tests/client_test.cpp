/*
 * Checks what ParcelonClient settles before anything is sent, and how answers become documents or
 * errors. The first tests create clients and look at their bases, logged refusals and request
 * limits; the rest feed hand-made responses to the reading functions, so no server is needed.
 */
#include <gtest/gtest.h>

#include "scrivanta/parcelon_client/client.hpp"
#include "scrivanta/parcelon_client/requests.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::parcelon_client {
namespace {

// A refused worker base falls back to the API base. A refused API base replaces both with the
// defaults, even when the worker base was acceptable, so the two don't end up pointing at
// different deployments.
TEST(ParcelonClientCreate, ChecksTheConfigurationAgain) {
  const std::string api(config::kDefaultApiBase), worker(config::kDefaultWorkerBase);
  struct Case {
    std::string name;
    ParcelonConfig given;
    std::string api_base, worker_base;
    std::vector<std::string> errors;
  } cases[] = {
      {"accepted",
       {"http://127.0.0.1:9000", "https://w.example", "id"},
       "http://127.0.0.1:9000",
       "https://w.example",
       {}},
      {"insecure worker",
       {"https://a.example", "http://10.1.1.1", "id"},
       "https://a.example",
       "https://a.example",
       {"refusing insecure Parcelon worker_base — using the api_base"}},
      {"insecure api",
       {"http://10.1.1.1", "https://w.example", "id"},
       api,
       worker,
       {"refusing insecure Parcelon api_base — overriding with production default"}},
      {"both insecure",
       {"http://10.1.1.1", "http://10.1.1.2", "id"},
       api,
       worker,
       {"refusing insecure Parcelon worker_base — using the api_base",
        "refusing insecure Parcelon api_base — overriding with production default"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case and before the client, so it captures this creation's messages
    // and none from the case before.
    testing::LogCapture logs;
    auto client = ParcelonClient::create(c.given, std::make_unique<token_store::KeyringBackend>());
    EXPECT_EQ(client->api_base(), c.api_base);
    EXPECT_EQ(client->worker_base(), c.worker_base);
    EXPECT_EQ(client->client_id(), "id");
    std::vector<std::string> errors;
    for (const auto& e : logs.events()) {
      if (e.level == platform::LogLevel::Error) {
        EXPECT_EQ(e.target, "scrivanta_parcelon_client");
        EXPECT_NE(e.field("reason"), "<absent>");
        errors.push_back(e.message);
      }
    }
    // Compares the order too: with both bases insecure, the worker refusal is logged before the
    // API one.
    EXPECT_EQ(errors, c.errors);
  }
}

TEST(ParcelonClientCreate, RequestsCarryTheLimitsAndUses) {
  auto client = ParcelonClient::create({"https://a.example/base", "https://a.example/base", "id"},
                                       std::make_unique<token_store::KeyringBackend>());
  const auto api = client->request(platform::http::Method::Get, "/api/v1/x", HttpUse::Api);
  // The base's own path is kept and the request path appended to it, rather than replacing it.
  EXPECT_EQ(api.url, "https://a.example/base/api/v1/x");
  EXPECT_EQ(api.max_redirects, kMaxRedirects);
  EXPECT_EQ(api.credentials, platform::http::Credentials::Carried);
  EXPECT_EQ(api.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(api.total_timeout, std::chrono::seconds(30));
  EXPECT_EQ(api.body_limit, kBodyCap);
  EXPECT_TRUE(api.truncate_at_limit);
  const auto proxy = client->request(platform::http::Method::Post, "/api/auth/sign-in/email", HttpUse::Proxy);
  // A proxied request must not follow redirects, though it carries credentials just like an API
  // request.
  EXPECT_EQ(proxy.max_redirects, 0u);
  EXPECT_EQ(proxy.credentials, platform::http::Credentials::Carried);
}

// Builds a response by hand; the truncated flag stands for a body that was cut at the limit.
platform::http::Response answer(long status, std::string body, std::vector<platform::http::Header> headers = {},
                                bool truncated = false) {
  platform::http::Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.truncated = truncated;
  return r;
}

TEST(ErrorFromResponse, Table) {
  std::string wide;
  // 300 characters of three bytes each. The cut counts characters, not bytes, so 200 of them
  // remain, which is 600 bytes, and no character is split.
  for (int i = 0; i < 300; ++i) wide += "\xE2\x82\xAC";
  struct Case {
    std::string name;
    platform::http::Response answer;
    Error error;
  } cases[] = {
      {"412 without an ETag", answer(412, "changed"), Error{Error::Conflict{std::nullopt, "changed"}}},
      {"412 with an ETag", answer(412, "", {{"ETag", "W/\"3\""}}), Error{Error::Conflict{"W/\"3\"", ""}}},
      {"412 with a byte above 0x7E", answer(412, "", {{"ETag", "\"\xC3\xA9\""}}),
       Error{Error::Conflict{std::nullopt, ""}}},
      {"404 empty", answer(404, ""), Error{Error::Http{404, ""}}},
      {"500 long", answer(500, std::string(1000, 'x')), Error{Error::Http{500, std::string(200, 'x')}}},
      {"500 multi-byte", answer(500, wide), Error{Error::Http{500, wide.substr(0, 600)}}},
      {"not UTF-8",
       answer(502,
              "a\xFF"
              "b"),
       Error{Error::Http{502,
                         "a\xEF\xBF\xBD"
                         "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Status 412 becomes a conflict that carries the ETag when it is usable; a tag with a byte
    // above 0x7E counts as absent. Other statuses become HTTP errors, with invalid bytes in the
    // text replaced.
    EXPECT_EQ(error_from_response(c.answer), c.error);
  }
}

TEST(ReadDocumentResponse, Table) {
  testing::LogCapture logs;
  auto ok = read_document_response(answer(200, R"({"settings":{}})", {{"ETag", "\"9\""}}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->etag, "\"9\"");
  EXPECT_EQ(protocol::json::to_text(ok->body), R"({"settings":{}})");
  // A control character makes the tag unusable, but the document is still delivered, just without
  // an ETag.
  auto no_tag = read_document_response(answer(201, "[]", {{"ETag", "\"\x01\""}}));
  ASSERT_TRUE(no_tag);
  EXPECT_EQ(no_tag->etag, std::nullopt);
  // An empty body, plain text, text after a complete value and invalid UTF-8 all have to fail as
  // decode errors that name a position, even though the status was 200.
  for (const std::string body : {"", "not json", "{\"a\":1} x", "\xFF"}) {
    auto bad = read_document_response(answer(200, body));
    ASSERT_FALSE(bad) << body;
    EXPECT_TRUE(bad.error().is<Error::Decode>());
    EXPECT_NE(bad.error().display_text().find(" at line "), std::string::npos) << bad.error().display_text();
  }
  // Unlike 412, a 409 is an ordinary HTTP error and no conflict.
  EXPECT_EQ(read_document_response(answer(409, "busy")).error(), (Error{Error::Http{409, "busy"}}));
  // The capture spans the whole test, so the zero shows that none of the complete bodies above
  // caused the warning, and the one below belongs to the cut body alone. That body is still
  // returned.
  EXPECT_EQ(logs.count("response body exceeded cap — truncating"), 0u);
  EXPECT_EQ(read_body_capped(answer(200, "cut", {}, true)), "cut");
  EXPECT_EQ(logs.count("response body exceeded cap — truncating"), 1u);
}

}  // namespace
}  // namespace scrivanta::parcelon_client
