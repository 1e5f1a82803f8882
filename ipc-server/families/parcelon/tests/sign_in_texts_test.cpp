// The exact texts of the sign-in family: its errors with their data, the reading of redirect
// URLs, the loopback listener's answer heads, and the wiping of request strings.

#include <gtest/gtest.h>

#include "scrivanta/ipc_server/parcelon_auth.hpp"
#include "scrivanta/ipc_server/parcelon_browser.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::ipc_server::parcelon {
namespace {

namespace failure = parcelon_client::sign_in_failure;

// Joins code, message and data into one string, so a single comparison checks all three parts of
// an error. The data is compared as JSON text, which ties the expected strings to the writer's
// order of names: "fields" before "status", "reason" before "status".
std::string error_text(const JsonRpcError& error) {
  std::string text = std::to_string(error.code) + " " + error.message;
  // Without data nothing is appended, not even a space. An expected text that ends with its
  // message, as in the first and last cases, therefore also proves that the error carries no data.
  if (error.data) text += " " + json::to_text(*error.data);
  return text;
}

TEST(SignInErrors, EachCaseHasItsCodeMessageDataAndLogLine) {
  struct Case {
    JsonRpcError error;
    std::string text;
    // Kept apart from `text` because the two may differ: the register_unavailable case tells the
    // caller "from Plexo" but logs "with a grant", and the credential case leaves its cause out of
    // the log line.
    std::string log;  // empty: nothing logged
  };
  // Must be set up before `cases`: the errors are built, and their lines logged, while that array
  // is being initialised. Declared after it, the capture would miss every event.
  testing::LogCapture logs;
  // Pairs worth noting: a RequestRefused with no field messages leaves "fields" out instead of
  // sending an empty object, and Unreachable changes its message with the timeout flag while its
  // log line stays the same.
  const Case cases[] = {
      {credential_unreadable_error("parcelon.auth.status", "the keychain didn't answer in time"),
       "-32022 parcelon.auth.status: the stored Parcelon credential couldn't be read (the keychain didn't answer "
       "in time)",
       "parcelon.auth.status: the stored Parcelon credential couldn't be read"},
      {auth_failure_error("password sign-in", SignInFailure{failure::CredentialsRefused{401}}),
       R"(-32023 password sign-in: incorrect email or password {"status":401})",
       "password sign-in: Parcelon refused the credentials"},
      {auth_failure_error("password sign-in",
                          SignInFailure{failure::RequestRefused{400, {{"email", {"taken", "too long"}}}}}),
       R"(-32024 password sign-in: Parcelon refused the request (HTTP 400) {"fields":{"email":["taken","too long"]},"status":400})",
       "password sign-in: Parcelon refused the request"},
      {auth_failure_error("account creation", SignInFailure{failure::RequestRefused{422, {}}}),
       R"(-32024 account creation: Parcelon refused the request (HTTP 422) {"status":422})",
       "account creation: Parcelon refused the request"},
      {auth_failure_error("account creation", SignInFailure{failure::AccountCreatedNotSignedIn{201}}),
       R"(-32024 account creation: the account was created, but signing in to it failed {"reason":"account_created_not_signed_in","status":201})",
       "account creation: the account was created, but signing in to it failed"},
      {auth_failure_error("account creation", SignInFailure{failure::RegisterUnavailable{}}),
       R"(-32024 account creation: this Parcelon doesn't offer account creation from Plexo {"reason":"register_unavailable"})",
       "account creation: this Parcelon doesn't offer account creation with a grant"},
      {device_code_retired_error("parcelon.auth.signIn"),
       R"(-32024 parcelon.auth.signIn: the device-code sign-in is retired; sign in with a password or in the browser {"reason":"device_code_retired"})",
       "parcelon.auth.signIn: the device-code sign-in is retired — refused"},
      {auth_failure_error("password sign-in", SignInFailure{failure::Unreachable{true, "timed out"}}),
       R"(-32025 password sign-in: Parcelon didn't respond (request timed out) {"timed_out":true})",
       "password sign-in: couldn't reach Parcelon"},
      {auth_failure_error("password sign-in", SignInFailure{failure::Unreachable{false, "refused"}}),
       R"(-32025 password sign-in: couldn't reach Parcelon {"timed_out":false})",
       "password sign-in: couldn't reach Parcelon"},
      {auth_failure_error("password sign-in", SignInFailure{failure::NoSessionToken{200}}),
       R"(-32026 password sign-in: Parcelon answered without a session token {"status":200})",
       "password sign-in: Parcelon answered without a session token"},
      {auth_error_with_data(kSuperseded, "password sign-in: a newer sign-in or sign-out replaced this one",
                            {.superseded = true}),
       R"(-32027 password sign-in: a newer sign-in or sign-out replaced this one {"superseded":true})", ""},
      {auth_error_with_data(kSuperseded, "password sign-in: couldn't store the session (no keychain in this session)",
                            {}),
       "-32027 password sign-in: couldn't store the session (no keychain in this session)", ""},
  };
  std::size_t logged = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(c.error), c.text);
    if (!c.log.empty()) {
      ++logged;
      // At least one, not exactly one, because the two Unreachable cases log the same line and
      // each of them finds both events.
      EXPECT_GE(logs.count(c.log), 1u) << c.log;
    }
  }
  // Closes the gap left by the loose count above. Ten of the twelve cases name a log line, so an
  // eleventh event, such as one from a kSuperseded case, fails here.
  EXPECT_EQ(logs.events().size(), logged);
  const auto unreachable = logs.with_message("password sign-in: couldn't reach Parcelon");
  // Fatal on a mismatch, since the next lines index into the result.
  ASSERT_EQ(unreachable.size(), 2u);
  // Events come in the order the cases were built, so the first is the one with the timeout.
  EXPECT_EQ(unreachable[0].field("timed_out"), "true");
  // The transport's own text goes only to the log field; the caller's message for this case says
  // "request timed out" instead.
  EXPECT_EQ(unreachable[0].field("error"), "timed out");
}

TEST(SignInErrors, KeychainCausesAreQuotedAsTheKeyringSaysThem) {
  using KE = KeychainError;
  EXPECT_EQ(keychain_cause(KE{KE::TimedOut{}}), "the keychain didn't answer in time");
  EXPECT_EQ(keychain_cause(KE{KE::NoKeychain{}}), "no keychain in this session");
  // Other causes get the "keychain error: " prefix in front of their own text.
  EXPECT_EQ(keychain_cause(KE{KE::Other{"locked"}}), "keychain error: locked");
  // The exception among the Other causes: this text is a full sentence about the keychain already
  // and passes through without the prefix.
  EXPECT_EQ(keychain_cause(KE{KE::Other{"the keychain thread isn't running"}}), "the keychain thread isn't running");
}

TEST(RedirectUrl, TargetsAndQueryMembersAreReadInNormalForm) {
  struct Case {
    std::string url;
    std::string target;
    // Optional, to tell a missing member from an empty one: "code=" and a bare "state" both read
    // as "", while a URL without the member gives no value.
    std::optional<std::string> state, code, error;
  };
  // The target loses query, fragment and the default port 80; scheme and host become lower case,
  // but the path keeps its case and its trailing slash, so "/Callback" and "/callback/" are
  // different targets. In the query the last duplicate wins (state=b&state=c gives "c"), "%41+b"
  // decodes to "A b", an empty member between "&&" is skipped, and the malformed "%zz" stays as
  // written. A "state" after "#" isn't read.
  const Case cases[] = {
      {"http://127.0.0.1:53111/callback?code=a&state=b&state=c", "http://127.0.0.1:53111/callback", "c", "a", {}},
      {"http://127.0.0.1:80/callback", "http://127.0.0.1/callback", {}, {}, {}},
      {"HTTP://LOCALHOST:8080", "http://localhost:8080/", {}, {}, {}},
      {"scrivanta-plexo://auth/callback?state=s&code=", "scrivanta-plexo://auth/callback", "s", "", {}},
      {"scrivanta-plexo://Auth/callback?state", "scrivanta-plexo://auth/callback", "", {}, {}},
      {"SCRIVANTA-PLEXO://auth/callback", "scrivanta-plexo://auth/callback", {}, {}, {}},
      {"scrivanta-plexo:Auth/callback?error=access_denied", "scrivanta-plexo://auth/callback", {}, {}, "access_denied"},
      {"scrivanta-plexo:auth", "scrivanta-plexo://auth", {}, {}, {}},
      {"scrivanta-plexo://auth/Callback", "scrivanta-plexo://auth/Callback", {}, {}, {}},
      {"scrivanta-plexo://auth/callback/", "scrivanta-plexo://auth/callback/", {}, {}, {}},
      {"http://[::1]:9/callback?state=%41+b&&code=%zz", "http://[::1]:9/callback", "A b", "%zz", {}},
      {"http://127.0.0.1:1/callback?state=x#state=y", "http://127.0.0.1:1/callback", "x", {}, {}},
  };
  for (const Case& c : cases) {
    auto read = parse_redirect_url(c.url);
    // Fatal, because the checks below dereference the result; the error text is read only when
    // parsing failed.
    ASSERT_TRUE(read) << c.url << ": " << read.error();
    EXPECT_EQ(read->redirect_target, c.target) << c.url;
    EXPECT_EQ(read->state, c.state) << c.url;
    EXPECT_EQ(read->code, c.code) << c.url;
    EXPECT_EQ(read->error, c.error) << c.url;
  }
  // Empty, without a scheme, relative with a path only, and an IPv6 host whose bracket is never
  // closed.
  for (std::string_view bad : {"", "a b", "/callback?state=x", "http://[::1/callback"}) {
    auto read = parse_redirect_url(bad);
    ASSERT_FALSE(read) << bad;
    // Only the prefix is fixed; the reason after it may change without breaking the test.
    EXPECT_TRUE(read.error().starts_with("redirect URL: ")) << read.error();
  }
}

TEST(LoopbackAnswers, HeadsCarryLengthNoStoreAndClose) {
  EXPECT_EQ(http_answer_head(200, kHtmlType, kSuccessPage.size()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(kSuccessPage.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(http_answer_head(400, "text/plain", 11),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\nCache-Control: "
            "no-store\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(http_answer_head(404, "text/plain", 9),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nCache-Control: "
            "no-store\r\nConnection: close\r\n\r\n");
  // A status without a known reason phrase still keeps the space after its code, which the
  // HTTP/1.1 status line requires even when the phrase is empty.
  EXPECT_EQ(http_answer_head(418, "text/plain", 0),
            "HTTP/1.1 418 \r\nContent-Type: text/plain\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: "
            "close\r\n\r\n");
  EXPECT_EQ(kSuccessPage.find('\n'), std::string_view::npos);
  EXPECT_EQ(kMismatchPage.find('\n'), std::string_view::npos);
}

TEST(WipeJsonStrings, EveryStringValueIsZeroedAtAnyDepthAndNamesStay) {
  // Puts strings at the top level, in an array within an array and in an object inside that, next
  // to a number, a boolean and a null that the wipe must leave alone.
  auto parsed = json::parse(R"({"email":"ada@example.com","password":"pw","nested":[["deep",{"k":"v"}],1,true,null]})");
  ASSERT_TRUE(parsed);
  json::Value value = std::move(*parsed);
  // Taken after the move into `value`, so that it points into the document that gets wiped.
  const std::string* password = value["password"].as_string();
  ASSERT_TRUE(password);
  const char* storage = password->data();
  // Read before the wipe, so the later check covers the buffer as it was while it held the
  // password.
  const std::size_t capacity = password->capacity();
  wipe_json_strings(value);
  EXPECT_EQ(json::to_text(value), R"({"email":"","nested":[["",{"k":""}],1,true,null],"password":""})");
  // The old bytes of a string are zeros now (the storage is the same: emptying keeps it).
  ASSERT_EQ(value["password"].as_string()->data(), storage);
  // Checks the full capacity, because emptying alone would not be enough: clearing "pw" puts a
  // terminator over the "p" and leaves the "w" at index 1 in memory.
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(storage[i], '\0') << i;
}

}  // namespace
}  // namespace scrivanta::ipc_server::parcelon
