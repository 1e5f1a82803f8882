// parcelon.http.request in process against the cloud stand-in and the real keyring: the params
// and rule refusals with their exact texts, the answer's kept headers and base64 body, redirects
// returned as they are, and one refresh for an invalid_token 401 however the repeat answers; the
// session kept in memory between requests, and what replaces or drops it.

#include "scrivanta/ipc_server/parcelon_http.hpp"
#include "sign_in_fixture.hpp"

namespace scrivanta::ipc_server::parcelon {
namespace {

using namespace testing_support;

using Proxy = SignInTest;

// A session is installed first, so that a missing sign-in cannot be the reason for a refusal.
TEST_F(Proxy, RefusesWhatTheRulesRefuse) {
  sign_in("bearer-1", "refresh-1");
  // `/api/` has 5 characters, so the whole path has 5 + 2044 = 2049.
  const std::string long_path = "/api/" + std::string(2044, 'a');
  struct Case {
    std::string params;
    std::string expected;
  };
  // The prefix is compared with its case, so `/API/` is refused, while the closed surface is
  // matched without it, so `/api/AUTH/x` is caught like `/api/v1/auth/token`. An empty
  // `body_base64` still counts as a body on GET. The cap of 8388608 bytes encodes to 11184812
  // characters. One more is refused by length alone, before the base64 is checked; exactly
  // 11184812 without padding decode to 11184812 / 4 * 3 = 8388609 bytes, one too many, and that
  // message can name the size.
  const Case cases[] = {
      {R"({"method": "GET"})", "error -32602 parcelon.http.request params: missing field `path`"},
      {R"({"method": "TRACE", "path": "/api/v1/x"})",
       R"(error -32602 parcelon.http.request: method "TRACE" is not allowed)"},
      {R"({"method": "GET", "path": ")" + long_path + R"("})", "error -32602 parcelon.http.request: path is too long"},
      {R"({"method": "GET", "path": "/API/auth/x"})", "error -32602 parcelon.http.request: path must start with /api/"},
      {R"({"method": "GET", "path": "/api/v1/auth/token"})",
       "error -32602 parcelon.http.request: path is on a surface the proxy does not serve"},
      {R"({"method": "GET", "path": "/api/AUTH/x"})",
       "error -32602 parcelon.http.request: path is on a surface the proxy does not serve"},
      {R"({"method": "GET", "path": "/api/v1/a%2Fb"})",
       "error -32602 parcelon.http.request: path contains an encoded %2f"},
      {R"({"method": "GET", "path": "/api/v1/a%zz"})",
       "error -32602 parcelon.http.request: path contains a malformed percent-escape"},
      {R"({"method": "GET", "path": "/api/v1/../x"})",
       "error -32602 parcelon.http.request: path contains a dot segment"},
      {R"({"method": "GET", "path": "/api//x"})", "error -32602 parcelon.http.request: path contains an empty segment"},
      {R"({"method": "GET", "path": "/api/v1/x", "headers": [{"name": "Authorization", "value": "b"}]})",
       R"(error -32602 parcelon.http.request: header "Authorization" is not allowed)"},
      {R"({"method": "GET", "path": "/api/v1/x", "headers": [{"name": "Accept", "value": "a\r\nX-Evil: 1"}]})",
       R"(error -32602 parcelon.http.request: header "accept" has a malformed value)"},
      {R"({"method": "GET", "path": "/api/v1/x", "headers": [{"name": "If-Match", "value": "a\nb"}]})",
       R"(error -32602 parcelon.http.request: header "if-match" has a malformed value)"},
      {R"({"method": "GET", "path": "/api/v1/x", "body_base64": ""})",
       "error -32602 parcelon.http.request: GET cannot carry a body"},
      {R"({"method": "POST", "path": "/api/v1/x", "body_base64": "abc"})",
       "error -32602 parcelon.http.request: body_base64 is not valid base64"},
      {R"({"method": "POST", "path": "/api/v1/x", "body_base64": "YQ= ="})",
       "error -32602 parcelon.http.request: body_base64 is not valid base64"},
      {R"({"method": "POST", "path": "/api/v1/x", "body_base64": ")" + std::string(11184813, 'A') + R"("})",
       "error -32602 parcelon.http.request: body is over the 8388608-byte cap"},
      {R"({"method": "POST", "path": "/api/v1/x", "body_base64": ")" + std::string(11184812, '/') + R"("})",
       "error -32602 parcelon.http.request: body of 8388609 bytes is over the 8388608-byte cap"},
  };
  for (const auto& c : cases) {
    // The failure text is cut to 120 characters because two of the cases carry about 11 million.
    EXPECT_EQ(answer_text(call("parcelon.http.request", c.params)), c.expected) << c.params.substr(0, 120);
  }
  // Nothing of that left the computer.
  for (const auto& e : journal(*stub_)) EXPECT_FALSE(e.path.starts_with("/api/v1/x")) << e.path;
}

// The request itself is valid, so the answer is about the session: -32020, apart from the -32602
// of the refused params.
TEST_F(Proxy, NotSignedInIsItsOwnError) {
  EXPECT_EQ(answer_text(call("parcelon.http.request", R"({"method": "GET", "path": "/api/v1/user-settings"})")),
            "error -32020 parcelon.http.request: not signed in to Parcelon");
}

// Two scripted answers are taken in turn by two identical calls: first a 418 with a mix of
// headers, then a 302.
TEST_F(Proxy, AnswersStatusKeptHeadersAndTheBodyInBase64) {
  sign_in("bearer-1", "refresh-1");
  ASSERT_TRUE(stub_->script("GET", "/api/v2/things",
                            R"([{"status": 418, "headers": [["ETag", "\"7\""], ["Set-Cookie", "s=1"],)"
                            R"( ["X-Other", "x"], ["Retry-After", "5"]], "body": "hi!"},)"
                            R"( {"status": 302, "headers": [["Location", "/api/v2/elsewhere"]]}])"));
  // The method is written in lower case on purpose: the proxy accepts `get`, and the journal below
  // counts it as GET.
  const std::string params = R"({"method": "get", "path": "/api/v2/things", "query": "a=1&b=2",)"
                             R"( "headers": [{"name": "Accept-Language", "value": "de"}]})";
  // `aGkh` is base64 for `hi!`. `Set-Cookie` and `X-Other` are dropped, and the kept names come
  // back in lower case. A 418 is an ordinary answer to the proxy, not an error of the call.
  EXPECT_EQ(answer_text(call("parcelon.http.request", params)),
            R"(ok {"body_base64":"aGkh","headers":[{"name":"content-type","value":"application/json; charset=utf-8"},)"
            R"({"name":"etag","value":"\"7\""},{"name":"retry-after","value":"5"}],"status":418})");
  // The redirect is handed to the caller with its location and an empty body; the count of 0 for
  // `/api/v2/elsewhere` below shows that it was not followed.
  EXPECT_EQ(answer_text(call("parcelon.http.request", params)),
            R"(ok {"body_base64":"","headers":[{"name":"content-type","value":"application/json; charset=utf-8"},)"
            R"({"name":"location","value":"/api/v2/elsewhere"}],"status":302})");
  const auto entries = journal(*stub_);
  ASSERT_EQ(parcelon_client::testing_support::count(entries, "GET", "/api/v2/things"), 2u);
  EXPECT_EQ(entries.front().header("Authorization"), "Bearer bearer-1");
  EXPECT_EQ(entries.front().header("Accept-Language"), "de");
  EXPECT_EQ(entries.front().query, "a=1&b=2");
  EXPECT_EQ(parcelon_client::testing_support::count(entries, "GET", "/api/v2/elsewhere"), 0u);
}

// The header fields the cloud received, as they arrived: the caller's and what HTTP itself
// needs, nothing the HTTP library would add of its own accord.
TEST_F(Proxy, SendsOnlyTheHeadersTheCallerGave) {
  sign_in("bearer-1", "refresh-1");
  struct Case {
    const char* name;
    std::string params;
    // "name: value", lower-case names, in the order received; the User-Agent is the cloud
    // client's own, on each of its requests.
    std::vector<std::string> wire;
  };
  // The expected lists are complete, so a default Accept or Content-Type added on the way would
  // show as an extra line. `aGkh` decodes to 3 bytes, hence `content-length: 3`; the requests
  // without a body carry no length.
  const Case cases[] = {
      {"no headers",
       R"({"method": "GET", "path": "/api/v2/h1"})",
       {"host: <host>", "user-agent: scrivanta-plexod", "authorization: Bearer bearer-1"}},
      {"the caller's Accept",
       R"({"method": "GET", "path": "/api/v2/h2", "headers": [{"name": "Accept", "value": "a/b"}]})",
       {"host: <host>", "user-agent: scrivanta-plexod", "authorization: Bearer bearer-1", "accept: a/b"}},
      {"a body without Content-Type",
       R"({"method": "POST", "path": "/api/v2/h3", "body_base64": "aGkh"})",
       {"host: <host>", "user-agent: scrivanta-plexod", "authorization: Bearer bearer-1", "content-length: 3"}},
      {"the caller's Content-Type",
       R"({"method": "PUT", "path": "/api/v2/h4", "body_base64": "aGkh",)"
       R"( "headers": [{"name": "Content-Type", "value": "text/plain"}]})",
       {"host: <host>", "user-agent: scrivanta-plexod", "authorization: Bearer bearer-1", "content-type: text/plain",
        "content-length: 3"}},
  };
  for (const auto& c : cases) {
    const auto answer = call("parcelon.http.request", c.params);
    // The answer itself is not compared; it has to succeed so that the journal's last entry is
    // this case's request.
    ASSERT_TRUE(answer) << c.name << ": " << answer_text(answer);
    const auto entries = journal(*stub_);
    ASSERT_FALSE(entries.empty());
    std::vector<std::string> wire;
    for (const auto& [name, value] : entries.back().headers) {
      const std::string lower = protocol::ascii_lower(name);
      wire.push_back(lower + ": " + (lower == "host" ? "<host>" : value));
    }
    // Comparing the vectors covers order and duplicates as well as content.
    EXPECT_EQ(wire, c.wire) << c.name;
  }
}

// The second 401 is given back to the caller instead of starting another refresh, so a cloud that
// keeps refusing cannot cause a loop.
TEST_F(Proxy, TwoInvalidTokenAnswersCostOneRefresh) {
  ASSERT_TRUE(stub_->set_state(R"({"refresh": {"refresh-1": "bearer-1"}})"));
  sign_in("bearer-1", "refresh-1");
  const std::string refused = R"({"status": 401, "headers": [["WWW-Authenticate", "Bearer error=\"invalid_token\""]]})";
  // One refusal for the first attempt and one for the repeat.
  ASSERT_TRUE(stub_->script("GET", "/api/v2/things", "[" + refused + ", " + refused + "]"));
  const auto answer = call("parcelon.http.request", R"({"method": "GET", "path": "/api/v2/things"})");
  ASSERT_TRUE(answer) << answer_text(answer);
  EXPECT_EQ((*answer)["status"], json::Value(401));
  // `refresh` reports the rotation even though the status is still 401, so the caller can tell
  // that a new token was tried.
  EXPECT_EQ((*answer)["refresh"], json::Value("rotated"));
  const auto entries = journal(*stub_);
  EXPECT_EQ(parcelon_client::testing_support::count(entries, "GET", "/api/v2/things"), 2u);
  EXPECT_EQ(parcelon_client::testing_support::count(entries, "POST", "/api/v1/auth/token"), 1u);
  // The repeat carried the rotated token, which is now the stored one.
  const auto stored = stored_pair();
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->bearer, "bearer-1");
  std::vector<std::string> bearers;
  for (const auto& e : entries) {
    if (e.path == "/api/v2/things") bearers.push_back(e.header("Authorization"));
  }
  // The exact list shows the order, the old token and then the stored one, and that there was no
  // third attempt.
  EXPECT_EQ(bearers, (std::vector<std::string>{"Bearer bearer-1", "Bearer " + stored->bearer}));
}

// The status alone does not start a refresh: the `WWW-Authenticate` header has to say
// `invalid_token`. With `insufficient_scope` the 401 goes straight back, `refresh` reads as null
// and the token endpoint is not called.
TEST_F(Proxy, AnOtherUnauthorizedAnswerIsReturnedWithoutRefresh) {
  sign_in("bearer-1", "refresh-1");
  ASSERT_TRUE(
      stub_->script("GET", "/api/v2/things",
                    R"([{"status": 401, "headers": [["WWW-Authenticate", "Bearer error=\"insufficient_scope\""]]}])"));
  const auto answer = call("parcelon.http.request", R"({"method": "GET", "path": "/api/v2/things"})");
  ASSERT_TRUE(answer) << answer_text(answer);
  EXPECT_EQ((*answer)["status"], json::Value(401));
  EXPECT_TRUE((*answer)["refresh"].is_null());
  EXPECT_EQ(parcelon_client::testing_support::count(journal(*stub_), "POST", "/api/v1/auth/token"), 0u);
}

// The proxy over the counting keyring, with another program of the session that can store a
// session underneath the service, as secret-tool does.
class ProxyKeyring : public GatedSignInTest {
 protected:
  // Writes the two entries one after the other through secret-tool on the keyring's bus, so the
  // service is not told and can learn of them only by reading the keyring. It returns void because
  // ASSERT_TRUE requires that.
  void store_underneath(const std::string& bearer, const std::string& refresh) {
    for (const auto& [account, secret] :
         {std::pair{"parcelon-bearer", bearer}, std::pair{"parcelon-refresh", refresh}}) {
      // The attributes have to match those the service looks its entries up by, or the stored pair
      // would not be found as its session.
      ASSERT_TRUE(testing::secret_tool_store(
          keyring_->bus_address(), "another sign-in", secret,
          {{"service", std::string(platform::kKeychainService)}, {"username", account}, {"target", "default"}}));
    }
  }
  // The path is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
  dispatcher::HandlerResult get(std::string_view path) {
    return call("parcelon.http.request", R"({"method": "GET", "path": ")" + std::string(path) + R"("})");
  }
  // The Authorization header of every request for `path`, in order.
  std::vector<std::string> sent_with(std::string_view path) {
    std::vector<std::string> bearers;
    for (const auto& e : journal(*stub_)) {
      if (e.path == path) bearers.push_back(e.header("Authorization"));
    }
    return bearers;
  }
};

TEST_F(ProxyKeyring, OnlyTheFirstRequestReadsTheKeyring) {
  // A session a previous run left in the keyring.
  store_underneath("left-bearer", "left-refresh");
  // Counted from here, so reads made while the fixture started up do not matter.
  const int at_start = gate_->session_reads();
  for (int i = 0; i < 4; ++i) {
    const auto answer = get("/api/v2/blob");
    ASSERT_TRUE(answer) << answer_text(answer);
    EXPECT_EQ((*answer)["status"], json::Value(200));
    // Checked in each round: the first request brings the count to `at_start + 1`, and the other
    // three must leave it there.
    EXPECT_EQ(gate_->session_reads(), at_start + 1) << "request " << i;
  }
  // Four copies of the same header: the requests without a keyring read still carried the stored
  // bearer.
  EXPECT_EQ(sent_with("/api/v2/blob"), std::vector<std::string>(4, "Bearer left-bearer"));
}

// Each change of session is followed at once by a request, so a kept copy that outlived its
// session would show as a wrong bearer.
TEST_F(ProxyKeyring, SignInsAndSignOutReplaceTheKeptSessionAtOnce) {
  EXPECT_EQ(answer_text(call("parcelon.auth.setSession", R"({"access_token":"first"})")), "ok {}");
  ASSERT_TRUE(get("/api/v2/blob"));
  EXPECT_EQ(answer_text(call("parcelon.auth.setSession", R"({"access_token":"second"})")), "ok {}");
  ASSERT_TRUE(get("/api/v2/blob"));
  EXPECT_EQ(answer_text(call("parcelon.auth.signOut")), "ok {}");
  // After the sign-out the kept copy must be gone as well. This request is refused before it is
  // sent, which is why the list below has three bearers for four requests.
  EXPECT_EQ(answer_text(get("/api/v2/blob")), "error -32020 parcelon.http.request: not signed in to Parcelon");
  EXPECT_EQ(answer_text(call("parcelon.auth.setSession", R"({"access_token":"third","refresh_token":"r3"})")), "ok {}");
  ASSERT_TRUE(get("/api/v2/blob"));
  EXPECT_EQ(sent_with("/api/v2/blob"), (std::vector<std::string>{"Bearer first", "Bearer second", "Bearer third"}));
}

TEST_F(ProxyKeyring, ARefreshReplacesTheKeptSession) {
  ASSERT_TRUE(stub_->set_state(R"({"refresh": {"refresh-1": "bearer-1"}})"));
  sign_in("bearer-1", "refresh-1");
  // Three answers for two calls: the 401 and the first 200 go to the first call and its repeat,
  // the second 200 to the next call.
  ASSERT_TRUE(stub_->script("GET", "/api/v2/things",
                            R"([{"status": 401, "headers": [["WWW-Authenticate", "Bearer error=\"invalid_token\""]]},)"
                            R"( {"status": 200}, {"status": 200}])"));
  const auto refreshed = get("/api/v2/things");
  ASSERT_TRUE(refreshed) << answer_text(refreshed);
  EXPECT_EQ((*refreshed)["refresh"], json::Value("rotated"));
  // Taken after the refresh, since the refresh may itself read the keyring; what counts is that
  // the next request adds no read.
  const int after_refresh = gate_->session_reads();
  const auto next = get("/api/v2/things");
  ASSERT_TRUE(next) << answer_text(next);
  EXPECT_EQ((*next)["status"], json::Value(200));
  EXPECT_EQ(gate_->session_reads(), after_refresh) << "the rotated pair was kept when it was stored";
  const auto stored = stored_pair();
  ASSERT_TRUE(stored);
  // Makes the comparison below meaningful: the last two headers must carry a token other than the
  // first.
  ASSERT_NE(stored->bearer, "bearer-1");
  EXPECT_EQ(sent_with("/api/v2/things"),
            (std::vector<std::string>{"Bearer bearer-1", "Bearer " + stored->bearer, "Bearer " + stored->bearer}));
}

TEST_F(ProxyKeyring, ASessionStoredUnderneathIsSeenWhereTheKeyringIsRead) {
  sign_in("bearer-1", "refresh-1");
  // This request makes the service keep `bearer-1` in memory; without a kept copy the replacement
  // underneath would prove nothing.
  ASSERT_TRUE(get("/api/v2/blob"));
  // Another sign-in of the session replaces the pair behind the service's back: the access
  // token method reads the keyring, and the proxy follows what that read found.
  store_underneath("bearer-2", "refresh-2");
  EXPECT_EQ(answer_text(call("parcelon.auth.accessToken")), R"(ok {"access_token":"bearer-2"})");
  ASSERT_TRUE(get("/api/v2/blob"));

  // Replaced again; the cloud refuses the token the request went out with as invalid. The
  // keyring is read again and its newer session carries the repeat, with no refresh at the
  // cloud.
  store_underneath("bearer-3", "refresh-3");
  ASSERT_TRUE(stub_->script(
      "GET", "/api/v2/things",
      R"([{"status": 401, "headers": [["WWW-Authenticate", "Bearer error=\"invalid_token\""]]}, {"status": 200}])"));
  // It goes out with the kept `bearer-2` and gets the 401; the keyring then yields `bearer-3`,
  // which carries the repeat to the 200.
  const auto answer = get("/api/v2/things");
  ASSERT_TRUE(answer) << answer_text(answer);
  EXPECT_EQ((*answer)["status"], json::Value(200));
  // `rotated` is also the word when the newer token came from the keyring, so it does not by
  // itself mean that the cloud was asked; the count of 0 token requests below shows it was not.
  EXPECT_EQ((*answer)["refresh"], json::Value("rotated"));
  const auto things = sent_with("/api/v2/things");
  ASSERT_FALSE(things.empty());
  EXPECT_EQ(things.back(), "Bearer bearer-3");
  EXPECT_EQ(parcelon_client::testing_support::count(journal(*stub_), "POST", "/api/v1/auth/token"), 0u);
  // The pair found during the repeat is now the kept one: a plain request goes out with
  // `bearer-3`.
  ASSERT_TRUE(get("/api/v2/blob"));
  EXPECT_EQ(sent_with("/api/v2/blob"),
            (std::vector<std::string>{"Bearer bearer-1", "Bearer bearer-2", "Bearer bearer-3"}));
  // `refresh-3` is still unspent, so the other sign-in's pair was left as it was stored.
  EXPECT_EQ(stored_pair(), (parcelon_client::token_store::SessionPair{"bearer-3", "refresh-3"}));
}

TEST_F(ProxyKeyring, AnInvalidKeptTokenNeverEndsASessionStoredUnderneath) {
  // A session without a refresh token ends when the cloud refuses its bearer, but only the one
  // the keyring still holds.
  EXPECT_EQ(answer_text(call("parcelon.auth.setSession", R"({"access_token":"device-token"})")), "ok {}");
  // Puts `device-token` in memory, so that the next request goes out with it although the keyring
  // has changed.
  ASSERT_TRUE(get("/api/v2/blob"));
  store_underneath("theirs-bearer", "theirs-refresh");
  ASSERT_TRUE(stub_->script(
      "GET", "/api/v2/things",
      R"([{"status": 401, "headers": [["WWW-Authenticate", "Bearer error=\"invalid_token\""]]}, {"status": 200}])"));
  // The refused token is no longer the keyring's, so the refusal does not end the session. The
  // request is repeated with `theirs-bearer` and succeeds.
  const auto answer = get("/api/v2/things");
  ASSERT_TRUE(answer) << answer_text(answer);
  EXPECT_EQ((*answer)["status"], json::Value(200));
  EXPECT_EQ((*answer)["refresh"], json::Value("rotated"));
  // Clearing the entries after the 401 would have signed the other program's session out, so both
  // must still be there.
  EXPECT_EQ(keyring_entry("parcelon-bearer"), "theirs-bearer");
  EXPECT_EQ(stored_pair(), (parcelon_client::token_store::SessionPair{"theirs-bearer", "theirs-refresh"}));
}

}  // namespace
}  // namespace scrivanta::ipc_server::parcelon
