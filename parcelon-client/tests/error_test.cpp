/*
 * Pins the texts that errors show, the cutting of excerpts by character, and the conversion of
 * HTTP and encoding errors into sign-in failures. The tests call plain functions and value types
 * directly, with no client or network. A change of wording in an error type has to be made in
 * these tables too.
 */
#include <gtest/gtest.h>

#include "scrivanta/parcelon_client/error.hpp"
#include "scrivanta/parcelon_client/sign_in_failure.hpp"

namespace scrivanta::parcelon_client {
namespace {

using KeychainError = token_store::KeychainError;

// A credential error ends in the keychain error's own text. A conflict shows one fixed sentence
// whatever etag and body it holds, and an HTTP error with an empty body still ends in the colon
// and space.
TEST(CloudError, DisplayTexts) {
  struct Case {
    Error error;
    std::string_view text;
  } cases[] = {
      {{Error::NotSignedIn{}}, "not signed in"},
      {{Error::Network{"no connection: refused"}}, "network error: no connection: refused"},
      {{Error::Conflict{"\"v7\"", "changed"}}, "conflict (HTTP 412): document changed on another machine"},
      {{Error::Conflict{std::nullopt, ""}}, "conflict (HTTP 412): document changed on another machine"},
      {{Error::Http{404, ""}}, "HTTP 404: "},
      {{Error::Http{500, "oops"}}, "HTTP 500: oops"},
      {{Error::Decode{"expected value at line 1 column 1"}}, "response decode: expected value at line 1 column 1"},
      {{Error::SessionChanged{}}, "the Parcelon session changed while this was running"},
      {{Error::Credential{KeychainError{KeychainError::TimedOut{}}}},
       "the stored Parcelon credential couldn't be read: the keychain didn't answer in time"},
      {{Error::Credential{KeychainError{KeychainError::NoKeychain{}}}},
       "the stored Parcelon credential couldn't be read: no keychain in this session"},
      {{Error::Credential{KeychainError{KeychainError::Other{"the keychain thread isn't running"}}}},
       "the stored Parcelon credential couldn't be read: keychain error: the keychain thread isn't running"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display_text(), c.text);
  }
}

// The same three displays end the credential texts in the table above, so rewording one breaks
// both tests.
TEST(CloudError, KeychainErrorTexts) {
  EXPECT_EQ(KeychainError{KeychainError::TimedOut{}}.display(), "the keychain didn't answer in time");
  EXPECT_EQ(KeychainError{KeychainError::NoKeychain{}}.display(), "no keychain in this session");
  EXPECT_EQ(KeychainError{KeychainError::Other{"x"}}.display(), "keychain error: x");
}

// The limit counts characters, so a cut never falls inside a valid multi-byte one. The literal
// starting with \xFF is split because the letters a, b and c are hex digits and would otherwise be
// read as part of the escape.
TEST(CloudError, ExcerptsCountCharactersNotBytes) {
  const std::string ascii(1000, 'a');
  EXPECT_EQ(first_characters(ascii, 200), std::string(200, 'a'));
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xE2\x82\xAC";  // the euro sign, three bytes
  const std::string cut = first_characters(wide, 200);
  // 200 characters of three bytes each; a limit in bytes would have given 200 and split the 67th
  // sign.
  EXPECT_EQ(cut.size(), 600u);
  EXPECT_EQ(first_characters("short", 200), "short");
  // An invalid byte counts as one character and is never joined to its neighbours.
  EXPECT_EQ(first_characters("\xFF"
                             "abc",
                             2),
            "\xFF"
            "a");
  // The first byte announces three but only two are there, so the sequence is invalid and each
  // byte counts by itself.
  EXPECT_EQ(first_characters("\xE2\x82", 1), "\xE2");
}

TEST(CloudError, UnreachableConversions) {
  using platform::http::HttpError;
  struct Case {
    HttpError error;
    bool timed_out;
    std::string_view text;
  } cases[] = {
      {{HttpError::Kind::Timeout, "request timed out: Operation timed out after 30000 milliseconds"},
       true,
       "request timed out: Operation timed out after 30000 milliseconds"},
      {{HttpError::Kind::Connect, "no connection: Failed to connect to 127.0.0.1 port 9"},
       false,
       "no connection: Failed to connect to 127.0.0.1 port 9"},
      {{HttpError::Kind::CredentialRoute, "refusing to follow a redirect: http://evil.example/x?code=1"},
       false,
       "refusing to follow a redirect"},
      {{HttpError::Kind::Transfer, "request failed: https://api.example/api/v1/auth/token reset by peer"},
       false,
       "request failed reset by peer"},
  };
  for (const auto& c : cases) {
    const auto failure = unreachable_from_http_error(c.error);
    const auto* unreachable = failure.get_if<SignInFailure::Unreachable>();
    // Ends the test here, since the pointer is dereferenced next.
    ASSERT_NE(unreachable, nullptr);
    EXPECT_EQ(unreachable->timed_out, c.timed_out);
    EXPECT_EQ(unreachable->text, c.text);
    EXPECT_EQ(unreachable->text.find("://"), std::string::npos);
  }
  // A request that couldn't be encoded is also reported as unreachable, but not as timed out.
  const auto encode = unreachable_from_encode_error("invalid UTF-8");
  EXPECT_EQ(encode, (SignInFailure{SignInFailure::Unreachable{false, "encode request: invalid UTF-8"}}));
}

}  // namespace
}  // namespace scrivanta::parcelon_client
