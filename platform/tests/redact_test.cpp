/*
 * Checks that log text loses its credentials and user names while the text around them stays
 * readable. One table sends whole lines through redact_secrets, which combines markers, key-value
 * pairs and JSON members, and a smaller test calls the marker step directly. For paths, for_home
 * first turns a home folder into a context of entries and a user name, and redact_paths then
 * applies that context to a text. Texts that must come back unchanged are part of the tables, so
 * redacting too much fails as well.
 */
#include "scrivanta/platform/log/redact.hpp"

#include <gtest/gtest.h>

namespace scrivanta::platform {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

// Where a value ends depends on what introduced it. A bearer token stops at a blank or comma, a
// cookie header runs to the end of the line, and a quoted value runs to its closing quote, past
// escaped ones. In "cb?code=AUTH123&state=s" the ampersand does not end the value, so the state
// goes with it.
TEST(RedactSecrets, MarkersKeysAndJsonMembers) {
  // "Authorization: Bearer abc.def" yields two marks, one for the scheme word and one for the
  // token. Keys match as whole names: access_token is redacted, while keycode, exit_code and the
  // member "statement" are left alone. An empty value, as in "token=", still gets a mark.
  const Case cases[] = {
      // Markers.
      {"Authorization: Bearer abc.def", "Authorization: <redacted> <redacted>"},
      {"Bearer ", "Bearer <redacted>"},
      {"sent Bearer tok123, then", "sent Bearer <redacted>, then"},
      {"client spct_0123abcd connected", "client spct_<redacted> connected"},
      // Header markers in any letter case, blanks around the colon.
      {"authorization: Basic xyz", "authorization: <redacted> <redacted>"},
      {"AUTHORIZATION:xyz", "AUTHORIZATION:<redacted>"},
      {"Authorization: abc, next", "Authorization: <redacted>, next"},
      {"Authorization : xyz", "Authorization : <redacted>"},
      {"bearer abc", "bearer <redacted>"},
      {"BEARER\tabc", "BEARER\t<redacted>"},
      {"Cookie: a=1; b=2\nnext", "Cookie: <redacted>\nnext"},
      // The words "bearer token(s)" in a sentence are no credential; a token value still is.
      {"refusing cleartext http:// to non-loopback host evil.example — bearer tokens would be exfiltrated",
       "refusing cleartext http:// to non-loopback host evil.example — bearer tokens would be exfiltrated"},
      {"no Bearer token, signing in", "no Bearer token, signing in"},
      {"Bearer tokens123 x", "Bearer <redacted> x"},
      {"Bearer token_9f x", "Bearer <redacted> x"},
      {"Authorization: Bearer tokens", "Authorization: <redacted> <redacted>"},
      {"set-cookie: sid=9; Path=/", "set-cookie: <redacted>"},
      // Key-value pattern.
      {"token=abc,next", "token=<redacted>,next"},
      {"access_token=abc}", "access_token=<redacted>}"},
      {"Token=abc", "Token=abc"},
      {"x refresh_token=r1 y", "x refresh_token=<redacted> y"},
      {"token = abc", "token = <redacted>"},
      {"csrfToken='q' x", "csrfToken='<redacted>' x"},
      {"token=\"a b,c\" next", "token=\"<redacted>\" next"},
      {"token=", "token=<redacted>"},
      {"password=hunter2 ok", "password=<redacted> ok"},
      {"cb?code=AUTH123&state=s", "cb?code=<redacted>"},
      {"keycode=a exit_code=1", "keycode=a exit_code=1"},
      {"code_verifier=v", "code_verifier=<redacted>"},
      // JSON pattern, compact and pretty.
      {R"({"token":"abc","x":1})", R"({"token":"<redacted>","x":1})"},
      {R"({"token": "abc"})", R"({"token": "<redacted>"})"},
      {"{\n  \"ws_token\" :\n  \"abc\"\n}", "{\n  \"ws_token\" :\n  \"<redacted>\"\n}"},
      {R"({"macro_content":"type this"})", R"({"macro_content":"<redacted>"})"},
      {R"({"Authorization": "Basic Zm9v"})", R"({"Authorization": "<redacted>"})"},
      {R"({"password": "p"})", R"({"password": "<redacted>"})"},
      // An escaped quote belongs to the value; an unterminated value ends the text.
      {R"({"token":"ab\"cd","n":1})", R"({"token":"<redacted>","n":1})"},
      {R"({"token":"abc)", R"({"token":"<redacted>)"},
      // What a sign-in carries: codes and states as JSON members, redirect targets, the CSRF
      // header and cookies being set, in any letter case.
      {R"({"code":"AUTH123","state":"st4te"})", R"({"code":"<redacted>","state":"<redacted>"})"},
      {R"({"code" : "a", "x": 1})", R"({"code" : "<redacted>", "x": 1})"},
      {R"({"redirect_to":"scrivanta-plexo://auth/callback?code=c&state=s"})", R"({"redirect_to":"<redacted>"})"},
      {R"({"redirect_url": "http://127.0.0.1:4711/callback?code=c"})", R"({"redirect_url": "<redacted>"})"},
      {"redirect_to=scrivanta-plexo://auth/callback?code=c next", "redirect_to=<redacted> next"},
      {"redirect_url = x", "redirect_url = <redacted>"},
      {"X-CSRFToken: t0k3n", "X-CSRFToken: <redacted>"},
      {"x-csrftoken :t0k3n next", "x-csrftoken :<redacted> next"},
      {"Set-Cookie: csrftoken=t; Path=/\nnext", "Set-Cookie: <redacted>\nnext"},
      {"SET-COOKIE : sessionid=s", "SET-COOKIE : <redacted>"},
      {R"({"Set-Cookie": "sessionid=s"})", R"({"Set-Cookie": "<redacted>"})"},
      {R"({"X-CSRFToken": "t"})", R"({"X-CSRFToken": "<redacted>"})"},
      {R"({"statement":"kept","encode":"kept"})", R"({"statement":"kept","encode":"kept"})"},
      // Nothing to redact.
      {"plain text, nothing here", "plain text, nothing here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.input), c.expected) << c.input;
}

TEST(RedactAfterMarker, ExactAndCaseSensitive) {
  // Handles each occurrence, not just the first, and leaves the blank after the value in place.
  EXPECT_EQ(redact_after_marker("a Bearer x b Bearer y", "Bearer "), "a Bearer <redacted> b Bearer <redacted>");
  // This step matches the marker letter by letter; redact_secrets is the one that also accepts
  // "bearer" in lower case.
  EXPECT_EQ(redact_after_marker("bearer x", "Bearer "), "bearer x");
  // The quote ends the value at once, so the value is empty and the mark is inserted before the
  // quote.
  EXPECT_EQ(redact_after_marker("Bearer \"x", "Bearer "), "Bearer <redacted>\"x");
}

// Four entries are there whatever the home is. A fifth is added when the parent of the home folder
// is not covered by them, so that other users' folders beside it are recognised too.
TEST(PathRedactionContext, EntriesFromTheHomeFolder) {
  auto alice = PathRedactionContext::for_home("/home/alice");
  EXPECT_EQ(alice.entries.size(), 4u);
  EXPECT_EQ(alice.user_name, "alice");
  auto svc = PathRedactionContext::for_home("/var/lib/svc");
  // Has to stop the test on a wrong size, because the next line reads the fifth entry.
  ASSERT_EQ(svc.entries.size(), 5u);
  // The entry holds the segments above the user name, here var and lib; a drive of 0 goes with a
  // path that has no drive letter.
  EXPECT_EQ(svc.entries[4], (PathRedactionEntry{{"var", "lib"}, PathMatchKind::Exact, 0}));
  auto root = PathRedactionContext::for_home("/root");
  // The parent is the file system root, which leaves no segments for a fifth entry, yet the name
  // is still taken.
  EXPECT_EQ(root.entries.size(), 4u);
  EXPECT_EQ(root.user_name, "root");
  auto windows = PathRedactionContext::for_home("c:\\Profiles\\Ann");
  ASSERT_EQ(windows.entries.size(), 5u);
  // The drive letter is given as c and stored as C.
  EXPECT_EQ(windows.entries[4], (PathRedactionEntry{{"Profiles"}, PathMatchKind::OneDrive, 'C'}));
  // A last segment of ".." is not a folder's own name, so no user name is set.
  EXPECT_FALSE(PathRedactionContext::for_home("/x/..").user_name);
  EXPECT_FALSE(PathRedactionContext::for_home(std::nullopt).user_name);
  // A bare drive has no folder above a user, so only the four standard entries remain.
  EXPECT_EQ(PathRedactionContext::for_home("C:\\").entries.size(), 4u);
}

struct PathCase {
  std::string home;
  std::string input;
  std::string expected;
};

// A blank inside a name is ambiguous: with a separator further on, both words are taken as the
// name, but at the end of the text only the first is. Separators may be slashes, backslashes,
// doubled backslashes or the encoded %2F and %5C, and they are kept as written. An empty segment,
// as in "/home//alice", is no name and stays. Letter case counts in "/USERS/" but not after a
// drive letter.
TEST(RedactPaths, UserSegments) {
  const PathCase cases[] = {
      {"/home/alice", "/home/alice/docs", "/home/<user>/docs"},
      {"/home/alice", "/home/bob/docs", "/home/<user>/docs"},
      {"/home/alice", "see /home/alice and more", "see /home/<user> and more"},
      {"/home/alice", "/home/alice, /home/bob.", "/home/<user>, /home/<user>."},
      {"/home/alice", "C:\\Users\\Bob Smith\\AppData", "C:\\Users\\<user>\\AppData"},
      {"/home/alice", "c:/users/bob/x", "c:/users/<user>/x"},
      {"/home/alice", "/home/John Smith/x", "/home/<user>/x"},
      {"/home/alice", "/home/John Smith", "/home/<user> Smith"},
      {"/home/alice", "%2Fhome%2Fdave%2Fx", "%2Fhome%2F<user>%2Fx"},
      {"/home/alice", "file:///C:%5CUsers%5CZed%5Cx", "file:///C:%5CUsers%5C<user>%5Cx"},
      {"/home/alice", "C:\\\\Users\\\\Zed\\\\x", "C:\\\\Users\\\\<user>\\\\x"},
      {"/home/alice", "/home//alice", "/home//alice"},
      {"/home/alice", "/homeless/x", "/homeless/x"},
      {"/home/alice", "/home/", "/home/"},
      {"/home/alice", "/home/alice.log", "/home/<user>"},
      {"/home/alice", "/home/(x)/y", "/home/<user>)/y"},
      {"/home/alice", "/Users/Eve/Library", "/Users/<user>/Library"},
      {"/home/alice", "/media/alice/USB", "/media/<user>/USB"},
      {"/home/alice", "/USERS/Eve/Library", "/USERS/Eve/Library"},
      {"/home/alice", "\"/home/alice\"", "\"/home/<user>\""},
      {"/home/alice", "", ""},
      {"/var/lib/svc", "/var/lib/svc/data", "/var/lib/<user>/data"},
      {"/var/lib/svc", "/var/lib/other/x", "/var/lib/<user>/x"},
      {"/home/Jane Doe", "/home/Jane%20Doe/x", "/home/<user>/x"},
      {"/home/Jane Doe", "/home/Jane Doe/x", "/home/<user>/x"},
      {"/root", "/root/x", "/root/x"},
  };
  for (const auto& c : cases) {
    // Built for each row because the home changes the result: "/var/lib/other/x" matches through
    // the entry that the home /var/lib/svc adds.
    const auto context = PathRedactionContext::for_home(c.home);
    EXPECT_EQ(redact_paths(context, c.input), c.expected) << c.home << " | " << c.input;
  }
}

}  // namespace
}  // namespace scrivanta::platform
