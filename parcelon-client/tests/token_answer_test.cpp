/*
 * Checks the steps of signing in that need no network: writing the code-exchange body, turning a
 * status and body into a TokenAnswer, reducing an account error to short messages, and taking
 * cookies and the ETag from response headers. On success read_token_answer is strict and reports a
 * position, while account_field_errors gives an empty map for what it cannot read.
 * refusal_from_answer wraps such a map in a SignInFailure. Cookies go through absorb_set_cookies
 * into a CookieJar, and cookie_header writes them out in the jar's order.
 */
#include <gtest/gtest.h>

#include "scrivanta/parcelon_client/token_answer.hpp"

namespace scrivanta::parcelon_client {
namespace {

using namespace token_answer;
using password_sign_in::absorb_set_cookies;
using password_sign_in::cookie_header;
using password_sign_in::CookieJar;
using Headers = std::vector<platform::http::Header>;

// The comparison is byte for byte, so key order and the lack of white space count. A quote and a
// line feed inside the values must come out escaped.
TEST(AuthorizationCodeBody, CompactInOrderEscaped) {
  EXPECT_EQ(authorization_code_body("authorization_code", "c\"1", "scrivanta-plexo://auth/callback", "id", "v\n"),
            R"({"grant_type":"authorization_code","code":"c\"1","redirect_uri":"scrivanta-plexo://auth/callback",)"
            R"("client_id":"id","code_verifier":"v\n"})");
}

// The column says where strict reading stopped: 39 is the closing quote of "3600", a string where
// a number is required, 34 the end of the repeated key, and 21 the closing brace reached with no
// access_token. Statuses other than 200 go by the "error" string, even 201 with an access token.
// It is matched with case, so "Slow_Down" becomes an Error with that text, and the description is
// left out of it.
TEST(ReadTokenAnswer, Table) {
  struct Case {
    std::uint16_t status;
    std::string_view body;
    TokenAnswer answer;
  } cases[] = {
      {200, R"({"access_token":"a"})", Granted{{"a", std::nullopt, std::nullopt}}},
      {200, R"({"access_token":"a","refresh_token":"r","expires_in":3600,"scope":"plexo"})", Granted{{"a", "r", 3600}}},
      {200, R"({"access_token":"a","expires_in":"3600"})", Error{"malformed token response at line 1, column 39"}},
      {200, R"({"error":"slow_down"})", Error{"malformed token response at line 1, column 21"}},
      {200, R"({"access_token":"a","access_token":"b"})", Error{"malformed token response at line 1, column 34"}},
      {200, "", Error{"malformed token response at line 1, column 0"}},
      {200, R"({"access_token":"a"} x)", Error{"malformed token response at line 1, column 22"}},
      {200, R"({"access_token":"a"}  )", Granted{{"a", std::nullopt, std::nullopt}}},
      {400, R"({"error":"slow_down","error_description":"wait"})", SlowDown{}},
      {400, R"({"error":"authorization_pending"})", Pending{}},
      {403, R"({"error":"access_denied"})", Denied{}},
      {400, R"({"error":"expired_token"})", Expired{}},
      {400, R"({"error":"invalid_grant","error_description":"secret detail"})", Error{"invalid_grant"}},
      {400, R"({"error":"Slow_Down"})", Error{"Slow_Down"}},
      {201, R"({"access_token":"a"})", Error{"unexpected token error (HTTP 201)"}},
      {502, "<html>bad gateway</html>", Error{"unexpected token error (HTTP 502)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::string(c.body));
    const TokenAnswer got = read_token_answer(c.status, c.body);
    // std::get throws for another alternative, so the text is fetched only when the variant holds
    // Error.
    EXPECT_EQ(got, c.answer) << (std::holds_alternative<Error>(got) ? std::get<Error>(got).text : "");
  }
}

// The limit of five applies after the secret filter: with "s1" dropped, a to e are kept and f is
// cut. A field left with no message disappears, as "password" does in the "secret dropped" row.
TEST(AccountFieldErrors, Table) {
  const std::string seven = R"({"non_field_errors":["1","2","3","4","5","6","7"]})";
  const std::string long_ascii = std::string(300, 'x');
  std::string long_wide;
  // Each character takes two bytes, so the cut at 200 characters falls at byte 400 of 600. Cutting
  // at 200 bytes would keep just 100 characters.
  for (int i = 0; i < 300; ++i) long_wide += "\xC3\xA9";
  struct Case {
    std::string name, body, secret;
    FieldErrors fields;
  } cases[] = {
      {"mixed members",
       R"({"email":["taken"],"password":"too short","code":7,"other":"x"})",
       "",
       {{"email", {"taken"}}, {"password", {"too short"}}}},
      {"five of seven", seven, "", {{"non_field_errors", {"1", "2", "3", "4", "5"}}}},
      {"cut ASCII", R"({"detail":")" + long_ascii + R"("})", "", {{"detail", {std::string(200, 'x')}}}},
      {"cut multi-byte", R"({"detail":")" + long_wide + R"("})", "", {{"detail", {long_wide.substr(0, 400)}}}},
      {"secret dropped",
       R"({"password":["hunter2 is weak"],"email":["bad hunter2","ok"]})",
       "hunter2",
       {{"email", {"ok"}}}},
      {"empty secret drops nothing", R"({"password":["hunter2 is weak"]})", "", {{"password", {"hunter2 is weak"}}}},
      {"secret is case-sensitive", R"({"error":"HUNTER2"})", "hunter2", {{"error", {"HUNTER2"}}}},
      {"non-string elements", R"({"message":[1,"m",null,{"a":"b"}]})", "", {{"message", {"m"}}}},
      {"array of numbers", "[1,2]", "", {}},
      {"bare string", "\"oops\"", "", {}},
      {"not JSON", "<html>", "", {}},
      {"trailing white space", "{\"username\":\"u\"} \n", "", {{"username", {"u"}}}},
      {"dropped after filter keeps five",
       R"({"error":["s1","a","b","c","d","e","f"]})",
       "s1",
       {{"error", {"a", "b", "c", "d", "e"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(account_field_errors(c.body, c.secret), c.fields);
  }
}

TEST(Refusals, FromAnswerAndFromText) {
  SignInAnswer answer{403, {}, std::string(R"({"email":["blocked"]})")};
  EXPECT_EQ(refusal_from_answer(std::move(answer), ""),
            (SignInFailure{SignInFailure::RequestRefused{403, {{"email", {"blocked"}}}}}));
  // The body could not be read: the status survives, the fields stay empty, and the reason is not
  // passed on.
  SignInAnswer unread{500, {}, std::unexpected(std::string("connection reset"))};
  EXPECT_EQ(refusal_from_answer(std::move(unread), ""), (SignInFailure{SignInFailure::RequestRefused{500, {}}}));
  // Plain text is filed under "error" and cut to the same 200 characters.
  EXPECT_EQ(refusal_from_text(302, std::string(250, 'e')),
            (SignInFailure{SignInFailure::RequestRefused{302, {{"error", {std::string(200, 'e')}}}}}));

  // Wiping empties a body that was read but keeps the failure reason of one that was not, so the
  // two can still be told apart.
  SignInAnswer read{200, {}, std::string("secret body")};
  wipe_answer_body(read);
  ASSERT_TRUE(read.body);
  EXPECT_EQ(*read.body, "");
  SignInAnswer failed{200, {}, std::unexpected(std::string("reset"))};
  wipe_answer_body(failed);
  EXPECT_EQ(failed.body, std::unexpected(std::string("reset")));
}

// A cookie set again moves to the end: a=1, b=2, a=3 gives "b=2; a=3". Max-Age=0 deletes, but the
// value is compared as text, so "00" does not. The name and value come from the part before the
// first semicolon, so "garbage; a=2" is skipped whole and the earlier a=1 stays.
TEST(CookieJar, SetCookieRules) {
  struct Case {
    std::string name;
    Headers headers;
    std::string header;
  } cases[] = {
      {"replaced keeps one", {{"Set-Cookie", "a=1; Path=/"}, {"set-cookie", "a=2"}}, "a=2"},
      {"max-age zero deletes", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "a=; Max-Age=0"}}, ""},
      {"upper-case attribute deletes", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "a=; MAX-AGE=0"}}, ""},
      {"max-age 00 does not delete", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "a=x; Max-Age=00"}}, "a=x"},
      {"order and replacement moves to the end",
       {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Set-Cookie", "a=3"}},
       "b=2; a=3"},
      {"pairs joined", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}, "a=1; b=2"},
      {"trimmed", {{"Set-Cookie", "  csrftoken = t1 ; Secure"}}, "csrftoken=t1"},
      {"no equals skipped", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "garbage; a=2"}}, "a=1"},
      {"empty name skipped", {{"Set-Cookie", "=v"}}, ""},
      {"high byte skipped", {{"Set-Cookie", "a=\xC3\xA9"}}, ""},
      {"control byte skipped", {{"Set-Cookie", "a=1\x01"}}, ""},
      {"tab allowed", {{"Set-Cookie", "a=1\t"}}, "a=1"},
      {"other headers ignored", {{"Cookie", "a=1"}, {"X-Set-Cookie", "b=2"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CookieJar jar;
    absorb_set_cookies(jar, c.headers);
    EXPECT_EQ(cookie_header(jar), c.header);
  }
  CookieJar jar;
  absorb_set_cookies(jar, {{"Set-Cookie", "sessionid=s"}, {"Set-Cookie", "csrftoken=c"}});
  EXPECT_EQ(jar.find("csrftoken"), "c");
  // Cookie names are matched with case, unlike the header name, where "set-cookie" works as well
  // as "Set-Cookie".
  EXPECT_EQ(jar.find("CSRFTOKEN"), std::nullopt);
}

// The first ETag header wins, whatever its case, and its value is kept verbatim, quotes and W/
// prefix included. A tab is accepted; a non-ASCII byte or 0x7F makes the result absent instead of
// being stripped.
TEST(ResponseEtag, Table) {
  struct Case {
    Headers headers;
    std::optional<std::string> etag;
  } cases[] = {
      {{{"ETag", "W/\"v1\""}}, "W/\"v1\""},          {{{"etag", "\"a\tb\""}, {"ETag", "second"}}, "\"a\tb\""},
      {{{"ETag", "\"caf\xC3\xA9\""}}, std::nullopt}, {{{"ETag", "\"a\x7F\""}}, std::nullopt},
      {{{"Content-Type", "x"}}, std::nullopt},       {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(response_etag(c.headers), c.etag);
}

}  // namespace
}  // namespace scrivanta::parcelon_client
