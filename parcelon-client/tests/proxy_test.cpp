/*
 * Pins down which requests the proxy accepts and how it reads an answer of status 401. A request
 * goes through check_request, which gives back either the request in normal form or one refusal
 * text. The table compares that text in full, so new wording fails here as well as a new rule. An
 * answer goes through classify_unauthorized, which sorts status, challenge header and body into
 * three verdicts, and header_value looks a header up by name. The tests share no state.
 */
#include <gtest/gtest.h>

#include "scrivanta/parcelon_client/proxy.hpp"

namespace scrivanta::parcelon_client::proxy {
namespace {

// A row of the request table. The defaults form a request that passes, so a row names just what it
// changes. Designated initialisers must follow the declaration order, which fixes where a new
// field can go.
struct Case {
  std::string name;
  std::string method = "GET";
  std::string path = "/api/v2/account/profile";
  std::optional<std::string> query{};
  HeaderList headers{};
  std::optional<std::string> body{};
  std::optional<std::string> refusal{};  // none: accepted
};

TEST(ProxyCheckRequest, Rules) {
  // The prefix "/api/" takes 5 bytes, so the path is exactly kPathLimit bytes long, the longest
  // accepted. The row that appends one more "a" is the first length refused.
  const std::string long_path = "/api/" + std::string(kPathLimit - 5, 'a');
  // Some rows break two rules to fix which refusal wins: "/api//a%2F" is refused for the empty
  // segment, not for %2F, and "/API/v1/auth/token" for its prefix, not its surface. Surfaces are
  // matched by whole segment after undoing escapes, case and parameters: "%61uth", "Auth" and
  // "auth;x" count as "auth", "authors" does not. The body-cap text holds literal numbers, 8388608
  // being 8 * 1024 * 1024, so a new kBodyLimit needs a new text.
  const std::vector<Case> cases = {
      {.name = "lower-case method", .method = "get"},
      {.name = "options", .method = "OPTIONS", .refusal = "method \"OPTIONS\" is not allowed"},
      {.name = "trace", .method = "trace", .refusal = "method \"TRACE\" is not allowed"},
      {.name = "empty method", .method = "", .refusal = "method \"\" is not allowed"},
      {.name = "quoted method", .method = "G\"T\n", .refusal = "method \"G\\\"T\\n\" is not allowed"},
      {.name = "api alone", .path = "/api", .refusal = "path must start with /api/"},
      {.name = "upper-case API", .path = "/API/v1/x", .refusal = "path must start with /api/"},
      {.name = "2048 bytes", .path = long_path},
      {.name = "2049 bytes", .path = long_path + "a", .refusal = "path is too long"},
      {.name = "space", .path = "/api/a b", .refusal = "path contains a disallowed character ' '"},
      {.name = "line feed", .path = "/api/a\nb", .refusal = "path contains a disallowed character '\\n'"},
      {.name = "apostrophe is allowed", .path = "/api/it's"},
      {.name = "backslash", .path = "/api/a\\b", .refusal = "path contains a disallowed character '\\\\'"},
      {.name = "non-ASCII letter",
       .path = "/api/caf\xC3\xA9",
       .refusal = "path contains a disallowed character '\xC3\xA9'"},
      {.name = "zero-width space",
       .path = "/api/a\u200Bb",
       .refusal = "path contains a disallowed character '\\u{200b}'"},
      {.name = "double slash with encoded slash", .path = "/api//a%2F", .refusal = "path contains an empty segment"},
      {.name = "encoded slash", .path = "/api/a%2Fb", .refusal = "path contains an encoded %2f"},
      {.name = "encoded dot first", .path = "/api/%5c%2E", .refusal = "path contains an encoded %2e"},
      {.name = "encoded nul", .path = "/api/a%00", .refusal = "path contains an encoded %00"},
      {.name = "dot dot", .path = "/api/v1/../auth/token", .refusal = "path contains a dot segment"},
      {.name = "dot at the end", .path = "/api/v1/.", .refusal = "path contains a dot segment"},
      {.name = "dot with a parameter", .path = "/api/v1/..;x/y", .refusal = "path contains a dot segment"},
      {.name = "percent and one digit", .path = "/api/a%4", .refusal = "path contains a malformed percent-escape"},
      {.name = "percent and letters", .path = "/api/a%zzb", .refusal = "path contains a malformed percent-escape"},
      {.name = "token path", .path = "/api/v1/auth/token", .refusal = "path is on a surface the proxy does not serve"},
      {.name = "capitalised", .path = "/api/V1/Auth/token", .refusal = "path is on a surface the proxy does not serve"},
      {.name = "email sign-in",
       .path = "/api/auth/sign-in/email",
       .refusal = "path is on a surface the proxy does not serve"},
      {.name = "escaped letter",
       .path = "/api/v1/%61uth/token",
       .refusal = "path is on a surface the proxy does not serve"},
      {.name = "segment parameter",
       .path = "/api/v1/auth;x/token",
       .refusal = "path is on a surface the proxy does not serve"},
      {.name = "upper-case API token path", .path = "/API/v1/auth/token", .refusal = "path must start with /api/"},
      {.name = "auth with more letters", .path = "/api/v1/authors/1"},
      {.name = "4096-byte query", .query = std::string(kQueryLimit, 'q')},
      {.name = "4097-byte query", .query = std::string(kQueryLimit + 1, 'q'), .refusal = "query is too long"},
      {.name = "two pairs", .query = "a=1&b=2"},
      {.name = "question mark", .query = "a=1?b"},
      {.name = "query with space", .query = "a=1 2", .refusal = "query contains a disallowed character"},
      {.name = "query with hash", .query = "a=1#x", .refusal = "query contains a disallowed character"},
      {.name = "empty query", .query = ""},
      {.name = "api key header", .headers = {{"X-Api-Key", "k"}}, .refusal = "header \"X-Api-Key\" is not allowed"},
      {.name = "authorization header",
       .headers = {{"Authorization", "Bearer x"}},
       .refusal = "header \"Authorization\" is not allowed"},
      {.name = "mixed-case content type",
       .method = "POST",
       .headers = {{"Content-Type", "application/json"}},
       .body = "{}"},
      {.name = "line feed in value",
       .headers = {{"Accept", "a\nb"}},
       .refusal = "header \"accept\" has a malformed value"},
      {.name = "delete byte in value",
       .headers = {{"If-Match", "a\x7F"}},
       .refusal = "header \"if-match\" has a malformed value"},
      {.name = "tab and high bytes", .headers = {{"accept-language", "de\t\xC3\xA9"}}},
      {.name = "empty GET body", .body = "", .refusal = "GET cannot carry a body"},
      {.name = "HEAD body", .method = "head", .body = "x", .refusal = "HEAD cannot carry a body"},
      {.name = "over the cap",
       .method = "POST",
       .body = std::string(kBodyLimit + 1, 'b'),
       .refusal = "body of 8388609 bytes is over the 8388608-byte cap"},
      {.name = "at the cap", .method = "POST", .body = std::string(kBodyLimit, 'b')},
      {.name = "first rule decides", .method = "TRACE", .path = "nope", .refusal = "method \"TRACE\" is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both start out absent and are filled under a check, since absent and empty are different
    // inputs: GET with the body "" is refused, GET with no body is accepted.
    std::optional<std::string_view> query, body;
    if (c.query) query = *c.query;
    if (c.body) body = *c.body;
    const auto checked = check_request(c.method, c.path, query, c.headers, body);
    if (c.refusal) {
      // A failed ASSERT ends the whole test, so later rows do not run. It has to come before
      // error(), which may be read only when there is no value.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.refusal);
    } else {
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_EQ(checked->path, c.path);  // sent as given
    }
  }
}

// An accepted request comes back with the method as an enum and in capitals, and with header names
// in lower case. Values, order and duplicates are kept: "ACCEPT" and "accept" stay two entries, y
// before z.
TEST(ProxyCheckRequest, KeepsWhatPassed) {
  const auto checked = check_request("patch", "/api/v1/user-settings", "a=1",
                                     {{"Content-Type", "x"}, {"ACCEPT", "y"}, {"accept", "z"}}, "");
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->method, platform::http::Method::Patch);
  EXPECT_EQ(checked->method_name, "PATCH");
  EXPECT_EQ(checked->query, "a=1");
  EXPECT_EQ(checked->headers, (HeaderList{{"content-type", "x"}, {"accept", "y"}, {"accept", "z"}}));
  // An empty body on a method that may carry one stays present; it does not become nullopt.
  EXPECT_EQ(checked->body, "");
  const auto none = check_request("GET", "/api/x", "", {}, std::nullopt);
  ASSERT_TRUE(none);
  // An empty query, unlike an empty body, is turned into an absent one.
  EXPECT_EQ(none->query, std::nullopt);
  EXPECT_EQ(none->body, std::nullopt);
}

// The status comes first: a 403 with error="invalid_token" is still NotUnauthorized. For a 401 the
// header decides if there is one, so a bare "Bearer" outweighs a body that says invalid_token.
// Without a header the JSON body counts: a string "error" wins over "code", and a non-string one
// is passed over, so {"error":5,"code":"invalid_token"} gives InvalidToken.
TEST(ProxyClassifyUnauthorized, Table) {
  using enum UnauthorizedVerdict;
  // Hides the namespace-level Case inside this test. Views are enough, because the rows are built
  // from string literals.
  struct Case {
    std::uint16_t status;
    std::optional<std::string_view> header;
    std::string_view body;
    UnauthorizedVerdict verdict;
  } cases[] = {
      {401, R"(Bearer realm="parcelon", error="invalid_token", error_description="expired")", "", InvalidToken},
      {401, R"(Bearer error=invalid_token)", "", InvalidToken},
      {401, R"(bearer realm="a,b", ERROR="Invalid_Token")", "", InvalidToken},
      {401, R"(Bearer error = invalid_token)", "", InvalidToken},
      // A later piece whose first word has no "=" starts a challenge of that name.
      {401, R"(Bearer realm="a", error = "invalid_token")", "", OtherUnauthorized},
      {401, R"(Bearer realm="parcelon", error="insufficient_scope")", "", OtherUnauthorized},
      {401, R"(Basic realm="x", error="invalid_token")", "", OtherUnauthorized},
      {401, R"(Basic realm="x", Bearer error="invalid_token")", "", InvalidToken},
      {401, R"(Bearer realm="x", Basic error="invalid_token")", "", OtherUnauthorized},
      {401, "Bearer", R"({"error":"invalid_token"})", OtherUnauthorized},
      {401, std::nullopt, R"({"code":"INVALID_TOKEN"})", InvalidToken},
      {401, std::nullopt, R"({"error":"invalid_token"} )", InvalidToken},
      {401, std::nullopt, R"({"error":"expired","code":"invalid_token"})", OtherUnauthorized},
      {401, std::nullopt, R"({"error":5,"code":"invalid_token"})", InvalidToken},
      {401, std::nullopt, "not json", OtherUnauthorized},
      {401, std::nullopt, R"(["invalid_token"])", OtherUnauthorized},
      {401, std::nullopt, "", OtherUnauthorized},
      {403, R"(Bearer error="invalid_token")", "", NotUnauthorized},
      {200, std::nullopt, "", NotUnauthorized},
  };
  for (const auto& c : cases) {
    // The rows have no names, so header and body label a failure.
    SCOPED_TRACE(std::string(c.header.value_or("<none>")) + " " + std::string(c.body));
    EXPECT_EQ(classify_unauthorized(c.status, c.header, c.body), c.verdict);
  }
}

// Names are compared byte for byte and the first match wins: "Bearer a" is found before "c", and
// the capitalised spelling finds its own entry, "b". A lookup must use the spelling held in the
// list.
TEST(ProxyHeaderValue, FirstExactName) {
  const HeaderList headers = {{"www-authenticate", "Bearer a"}, {"WWW-Authenticate", "b"}, {"www-authenticate", "c"}};
  EXPECT_EQ(header_value(headers, "www-authenticate"), "Bearer a");
  EXPECT_EQ(header_value(headers, "WWW-Authenticate"), "b");
  EXPECT_EQ(header_value(headers, "etag"), std::nullopt);
}

}  // namespace
}  // namespace scrivanta::parcelon_client::proxy
