/*
 * Pins the texts a browser sign-in exchanges: the PKCE challenge, the authorize URL with its
 * query, the form encoding and the reading of the redirect that comes back. Expected values are
 * written out literally, apart from the random state and verifier, which are checked by length and
 * alphabet and then put into the expected URL.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scrivanta/parcelon_client/authorize.hpp"
#include "scrivanta/parcelon_client/form.hpp"

namespace scrivanta::parcelon_client {
namespace {

bool base64url_only(std::string_view text) {
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The verifier and challenge pair published in the RFC, so it checks the hash and the encoding
// together against an outside source.
TEST(Pkce, Rfc7636AppendixB) {
  EXPECT_EQ(pkce::code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// The first seven rows cover each remainder of length modulo 3, where padding would appear. The
// last covers the two characters that differ from plain base64: FB FF splits into 62, 63 and 60,
// giving "-", "_" and "8".
TEST(Pkce, Base64UrlWithoutPadding) {
  struct Case {
    std::string_view bytes, text;
  } cases[] = {{"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
               {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "-_8"}};
  for (const auto& c : cases) EXPECT_EQ(base64url_nopad(c.bytes), c.text);
}

TEST(AuthorizeRequest, FreshValuesAndTheSevenPairsInOrder) {
  const ParcelonConfig config{"http://127.0.0.1:9000", "http://127.0.0.1:9000", "scrivanta-plexo"};
  auto first = authorize_request(config, "http://127.0.0.1:4711/callback");
  auto second = authorize_request(config, "http://127.0.0.1:4711/callback");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->state, second->state);
  EXPECT_NE(first->code_verifier, second->code_verifier);
  for (const auto* r : {&*first, &*second}) {
    // Unpadded base64url turns 16 bytes into 22 characters and 32 bytes into 43; the latter also
    // fits the SHA-256 challenge below.
    EXPECT_EQ(r->state.size(), 22u);
    EXPECT_EQ(r->code_verifier.size(), 43u);
    EXPECT_TRUE(base64url_only(r->state));
    EXPECT_TRUE(base64url_only(r->code_verifier));
    const std::string challenge = pkce::code_challenge(r->code_verifier);
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_TRUE(base64url_only(challenge));
    // The whole URL is compared, so a changed order or escape fails. The redirect's colons and
    // slashes must be escaped inside the query.
    EXPECT_EQ(r->authorization_url,
              "http://127.0.0.1:9000/api/v1/auth/authorize?response_type=code&client_id=scrivanta-plexo"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4711%2Fcallback&scope=plexo&state=" +
                  r->state + "&code_challenge=" + challenge + "&code_challenge_method=S256");
  }
  const auto pairs = authorize_query(config, kAppCallback, "st", "ver");
  std::vector<std::string> keys;
  for (const auto& p : pairs) keys.push_back(p.first);
  EXPECT_THAT(keys, ::testing::ElementsAre("response_type", "client_id", "redirect_uri", "scope", "state",
                                           "code_challenge", "code_challenge_method"));
  EXPECT_EQ(pairs[2].second, "scrivanta-plexo://auth/callback");
}

TEST(AuthorizeRequest, ABaseThatFormsNoUrl) {
  // The bracket of the IPv6 host isn't closed, so the base can't be parsed and the request must
  // come back as an error.
  const ParcelonConfig config{"http://[::1", "http://[::1", "x"};
  const auto request = authorize_request(config, kAppCallback);
  ASSERT_FALSE(request);
  EXPECT_THAT(request.error(), ::testing::StartsWith("authorize URL: "));
}

TEST(FormEncoding, EncodesAndDecodes) {
  // A space becomes "+", "*" stays and "~" is escaped, as form encoding differs here from plain
  // percent encoding. An empty value keeps its "=".
  EXPECT_EQ(form_encode({{"a b", "x*y-z._~/:"}, {"é", ""}}), "a+b=x*y-z._%7E%2F%3A&%C3%A9=");
  // The empty piece between the two "&" yields no pair, and a name without "=" gets an empty
  // value. The invalid escape %zz stays as written, while the lone byte C3 is no complete UTF-8
  // character and decodes to the replacement character.
  const auto pairs = form_decode("a=1&&b&c=%41+%2b&d=%zz&e=%C3");
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"a", "1"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", ""}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"c", "A +"}));
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"d", "%zz"}));
  EXPECT_EQ(pairs[4], (std::pair<std::string, std::string>{"e", "\xEF\xBF\xBD"}));
}

// The target must match exactly, including case and a trailing slash. The state is judged before
// the code, so a redirect with neither says "another state". Of several codes the last one that
// isn't empty counts: "one" then "two" gives "two", while "abc" then an empty one stays "abc". A
// second, different state refuses the redirect.
TEST(CodeFromRedirect, Table) {
  using password_sign_in::code_from_redirect;
  struct Case {
    std::string redirect;
    std::string_view expected_state;
    std::string_view outcome;  // the code, or the refusal text
    bool refused;
  } cases[] = {
      {"scrivanta-plexo://auth/callback?code=abc&state=s1", "s1", "abc", false},
      {"scrivanta-plexo://auth/callback?x=1&state=s1&y=2&code=abc", "s1", "abc", false},
      {"scrivanta-plexo://auth/callback/?code=abc&state=s1", "s1", "another redirect target", true},
      {"SCRIVANTA-PLEXO://auth/callback?code=abc&state=s1", "s1", "another redirect target", true},
      {"http://127.0.0.1:4711/callback?code=abc&state=s1", "s1", "another redirect target", true},
      {"scrivanta-plexo://auth/callback?code=a b&state=s1", "s1", "an unreadable redirect", true},
      {"scrivanta-plexo://auth/callback#code=abc&state=s1", "s1", "another state", true},
      {"scrivanta-plexo://auth/callback?code=&state=s1", "s1", "no code", true},
      {"scrivanta-plexo://auth/callback?state=s1", "s1", "no code", true},
      {"scrivanta-plexo://auth/callback?code=abc&code=&state=s1", "s1", "abc", false},
      {"scrivanta-plexo://auth/callback?code=one&code=two&state=s1", "s1", "two", false},
      {"scrivanta-plexo://auth/callback?code=abc&state=s1&state=s2", "s1", "another state", true},
      {"scrivanta-plexo://auth/callback?state=s2", "s1", "another state", true},
      {"scrivanta-plexo://auth/callback?code=abc&state=", "s1", "another state", true},
      {"scrivanta-plexo://auth/callback?code=abc&state=a+b", "a b", "abc", false},
      {"scrivanta-plexo://auth/callback?code=abc&state=a%20b", "a b", "abc", false},
      {"scrivanta-plexo://auth/callback?code=%61bc&state=s1", "s1", "abc", false},
      {"scrivanta-plexo://auth/callback", "s1", "another state", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirect);
    const auto got = code_from_redirect(c.redirect, c.expected_state);
    if (c.refused) {
      // The streamed text is evaluated when the assertion fails, which is when a value exists to
      // dereference.
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error(), c.outcome);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.outcome);
    }
  }
}

}  // namespace
}  // namespace scrivanta::parcelon_client
