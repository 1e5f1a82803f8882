// The pages' HTTP facility against the loopback cloud stand-in over real TLS: the scope judged
// before connecting and on every redirect, the request steps, the in-memory cookies, limits,
// cancellation, and logs that carry no secret.

#include "scrivanta/plexo_ui/http_facility.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "scrivanta/protocol/base64.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/utf8.hpp"
#include "scrivanta/testing/cloud_journal.hpp"
#include "scrivanta/testing/cloud_stub.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::plexo_ui {
namespace {

namespace json = protocol::json;
namespace http = platform::http;
using json::Value;

// The encoder takes unsigned bytes, hence the cast. The length comes from the view, so a zero byte
// inside the text would not cut it short.
std::string b64(std::string_view text) {
  return protocol::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// Failures come back as marker texts instead of stopping the test, so a comparison with the
// expected body prints which of the two went wrong: no text under body_base64, or text that does
// not decode.
std::string unb64(const Value& answer) {
  const auto* text = answer["body_base64"].as_string();
  if (!text) return "<no body>";
  auto bytes = protocol::base64_decode(*text);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<bad base64>";
}
// Text that does not parse becomes a default Value, with no failure reported here. A typo in a
// test's JSON literal therefore shows up later, as a different error from the facility.
Value parse(std::string_view text) {
  auto value = json::parse(text);
  return value ? *value : Value();
}

class HttpFacilityTest : public ::testing::Test {
 protected:
  // Runs before each test, so request ids, cookies and the journal start fresh. Tests lean on
  // that: one expects its first request to have the id 1, others index journal entries from 0.
  void SetUp() override {
    std::string why;
    stub_ = testing::CloudStub::start(&why);
    ASSERT_TRUE(stub_) << why;
    auto client = http::Client::create({.user_agent = "scrivanta-plexo", .ca_file = stub_->ca_file()});
    ASSERT_TRUE(client) << client.error().display();
    // The stand-in's TLS origin plays the scope's host.
    const std::string allowed = stub_->https_base() + "/";
    // The prefix ends in a slash so that the host and port must match whole. Without it, a base
    // ending in port 443 would also admit port 4430. The lambda holds its own copy of the prefix
    // because it outlives this function.
    facility_ =
        HttpFacility::create(std::move(*client), [allowed](std::string_view url) { return url.starts_with(allowed); });
  }

  // Turns the facility's callback into a plain return value: the callback fills a promise and the
  // test thread blocks on its future. It cannot be used where the test must act while the
  // operation is still pending; such a test calls run itself.
  CommandAnswer call(std::string_view operation, const Value& args) {
    std::promise<CommandAnswer> answered;
    auto future = answered.get_future();
    // A promise takes one value, so a second answer to the same operation would throw instead of
    // passing unnoticed.
    facility_->run(operation, args, [&answered](CommandAnswer answer) { answered.set_value(std::move(answer)); });
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      return std::unexpected(std::string("no answer within a minute"));
    return future.get();
  }

  // http:fetch and http:fetch_send in turn: the response head, or the first failure.
  CommandAnswer fetch(Value args) {
    // The id is handed on exactly as it was received. A refusal in this first step returns at
    // once, so http:fetch_send is not reached for arguments that were turned down.
    auto rid = call("http:fetch", args);
    if (!rid) return rid;
    return call("http:fetch_send", Value::object({{"rid", *rid}}));
  }

  // The path is appended to the TLS origin as it stands and must start with a slash, or the URL
  // falls outside the scope. The method is passed through unchanged, so a test can give it in
  // lower case.
  Value request(std::string_view method, std::string_view path, Value headers = Value::array({})) {
    return Value::object({{"method", method}, {"url", stub_->https_base() + std::string(path)}, {"headers", headers}});
  }

  // Only the response's header name is lowered, so the name asked for must already be in lower
  // case. The first match wins, and a missing list and a missing header give the same marker.
  std::string header_of(const Value& head, std::string_view name) {
    const auto* list = head["headers"].as_array();
    if (!list) return "<none>";
    for (const auto& pair : *list)
      if (protocol::ascii_lower(*pair.as_array()->at(0).as_string()) == name)
        return *pair.as_array()->at(1).as_string();
    return "<none>";
  }

  std::unique_ptr<testing::CloudStub> stub_;
  std::shared_ptr<HttpFacility> facility_;
};

// Walks one request through its life: http:fetch gives the id, http:fetch_send gives the head, and
// http:fetch_read_body gives the body and retires the id. The method is given in lower case but
// must still reach the script for POST.
TEST_F(HttpFacilityTest, ARequestInStepsWithItsHeadersAndBody) {
  ASSERT_TRUE(stub_->script("POST", "/api/ingest/plexo-reports",
                            R"([{"status": 201, "headers": [["X-Report", "r-7"]], "body": "{\"ok\":true}"}])"));
  // The Content-Length of 999 is deliberately false. The body set below is 16 bytes long, and 16
  // is what the server must receive.
  Value args = request(
      "post", "/api/ingest/plexo-reports",
      Value::array({Value::array({"Content-Type", "application/json"}), Value::array({"Content-Length", "999"})}));
  args.set("body_base64", b64(R"({"text":"hello"})"));
  auto head = fetch(args);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ((*head)["status"].as_i64(), 201);
  EXPECT_EQ(header_of(*head, "x-report"), "r-7");
  EXPECT_EQ(*(*head)["url"].as_string(), stub_->https_base() + "/api/ingest/plexo-reports");
  // The head has arrived but the body has not been read, so the request still counts as open.
  EXPECT_EQ(facility_->open_requests(), 1u);

  auto body = call("http:fetch_read_body", Value::object({{"rid", (*head)["rid"]}}));
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(unb64(*body), R"({"ok":true})");
  EXPECT_EQ(facility_->open_requests(), 0u) << "reading the body ends the request";
  auto again = call("http:fetch_read_body", Value::object({{"rid", (*head)["rid"]}}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "no HTTP request has the id 1");

  // One entry shows that neither the body read nor the failed second read sent anything more to
  // the server.
  auto entries = testing::read_journal(*stub_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].body, R"({"text":"hello"})");
  EXPECT_EQ(entries[0].header("content-type"), "application/json");
  EXPECT_EQ(entries[0].header("content-length"), "16") << "the transfer sets the length, not the page";
}

TEST_F(HttpFacilityTest, OutsideTheScopeNothingConnects) {
  for (const std::string& url :
       {stub_->http_base() + "/api/v1/user", std::string("https://example.invalid/x"), stub_->https_base() + "x"}) {
    auto rid = call("http:fetch", Value::object({{"url", url}}));
    ASSERT_FALSE(rid) << url;
    EXPECT_EQ(rid.error(), "url not allowed on the configured scope: " + url);
  }
  EXPECT_TRUE(testing::read_journal(*stub_).empty());
  EXPECT_EQ(facility_->open_requests(), 0u);
}

TEST_F(HttpFacilityTest, EveryRedirectHopIsJudgedByTheScope) {
  // The first raw string stops just after the quote that opens the Location value. The plain http
  // base is spliced in there, and the second raw string closes the quote and the JSON.
  ASSERT_TRUE(stub_->script(
      "GET", "/away", R"([{"status": 302, "headers": [["Location", ")" + stub_->http_base() + R"(/landing"]]}])"));
  // This Location is relative, so it has to be resolved against the request's URL before the scope
  // can judge it. The final URL checked below is the full https one.
  ASSERT_TRUE(stub_->script("GET", "/inside", R"([{"status": 302, "headers": [["Location", "/landing"]]}])"));
  ASSERT_TRUE(stub_->script("GET", "/landing", R"([{"status": 200, "body": "landed"}])"));

  auto refused = fetch(request("GET", "/away"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("outside the configured scope"), std::string::npos) << refused.error();
  // The error text alone would not show when the hop was refused. No GET of /landing in the
  // journal shows that the target was not fetched first and rejected afterwards.
  EXPECT_EQ(testing::count(testing::read_journal(*stub_), "GET", "/landing"), 0u);
  EXPECT_EQ(facility_->open_requests(), 0u) << "a failed request is gone";

  auto followed = fetch(request("GET", "/inside"));
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ((*followed)["status"].as_i64(), 200);
  EXPECT_EQ(*(*followed)["url"].as_string(), stub_->https_base() + "/landing");

  // A page that asks for no redirects gets the redirect itself, its Location to read.
  ASSERT_TRUE(stub_->script("GET", "/inside", R"([{"status": 302, "headers": [["Location", "/landing"]]}])"));
  Value unfollowed_args = request("GET", "/inside");
  unfollowed_args.set("maxRedirections", 0);
  unfollowed_args.set("connectTimeout", 15000);
  auto unfollowed = fetch(unfollowed_args);
  ASSERT_TRUE(unfollowed) << unfollowed.error();
  EXPECT_EQ((*unfollowed)["status"].as_i64(), 302);
  EXPECT_EQ(header_of(*unfollowed, "location"), "/landing");
  // The one visit is from the followed request above; a second would mean that maxRedirections 0
  // had been ignored.
  EXPECT_EQ(testing::count(testing::read_journal(*stub_), "GET", "/landing"), 1u);
}

// Four requests in a row, whose journal entries 0 to 3 follow the order of the fetches. The first
// stores two cookies with different paths, and the later ones show which of them apply.
TEST_F(HttpFacilityTest, CookiesTheHostSetsGoBackToIt) {
  ASSERT_TRUE(stub_->script("GET", "/api/v2/account/profile",
                            R"([{"status": 200, "headers": [["Set-Cookie", "csrftoken=c1; Path=/; Secure"],
                                                           ["Set-Cookie", "sessionid=s1; Path=/api; HttpOnly"]]}])"));
  ASSERT_TRUE(stub_->script("GET", "/api/v2/account/plan", R"([{"status": 200}])"));
  ASSERT_TRUE(stub_->script("GET", "/other", R"([{"status": 200}])"));
  ASSERT_TRUE(fetch(request("GET", "/api/v2/account/profile")));
  EXPECT_EQ(facility_->cookies().size(), 2u);
  ASSERT_TRUE(fetch(request("GET", "/api/v2/account/plan")));
  ASSERT_TRUE(fetch(request("GET", "/other")));
  ASSERT_TRUE(stub_->script("GET", "/other", R"([{"status": 200}])"));
  // The jar still holds csrftoken for this path, so the expected "mine=1" shows that the page's
  // header replaces the jar's cookies and is not merged with them.
  ASSERT_TRUE(fetch(request("GET", "/other", Value::array({Value::array({"Cookie", "mine=1"})}))));

  auto entries = testing::read_journal(*stub_);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].header("cookie"), "<none>");
  // The csrftoken cookie was set first, so storage order would put it in front. Path length
  // decides instead: /api is longer than /.
  EXPECT_EQ(entries[1].header("cookie"), "sessionid=s1; csrftoken=c1") << "longer paths first";
  EXPECT_EQ(entries[2].header("cookie"), "csrftoken=c1") << "sessionid's path is /api";
  EXPECT_EQ(entries[3].header("cookie"), "mine=1") << "a page's own Cookie header is sent as it is";
}

// Exercises the jar without any network. Time is passed into both store and header_for, so expiry
// can be tested to the second without waiting.
TEST(CookieJar, Table) {
  using Clock = CookieJar::Clock;
  // A fixed moment, 50 years of 365 days after the clock's epoch, so the results do not depend on
  // the day the test runs.
  const auto now = Clock::time_point(std::chrono::hours(24 * 365 * 50));
  struct Case {
    const char* name;
    // Order matters: the deleting and replacing cases need the original cookie to come first.
    std::vector<std::string> set_cookies;  // on a response from https://a.example.com/app/page
    std::string later_url;
    // An empty optional means that no Cookie header is to be sent, which differs from a header
    // with an empty text.
    std::optional<std::string> expected;
  };
  const std::string from = "https://a.example.com/app/page";
  // A cookie without a Path takes the folder of the setting page, so /app/page gives /app: it is
  // sent to /app/x but not to /other. Path=/app also does not cover /apple, because the prefix
  // must end at a slash boundary.
  const std::vector<Case> cases = {
      {"host-only goes back to its host", {"k=v"}, "https://a.example.com/app/x", "k=v"},
      {"the default path is the folder", {"k=v"}, "https://a.example.com/other", std::nullopt},
      {"host-only stays off other hosts", {"k=v"}, "https://b.a.example.com/app/x", std::nullopt},
      {"a domain cookie reaches subdomains", {"k=v; Domain=.example.com; Path=/"}, "https://z.example.com/", "k=v"},
      {"a foreign domain is dropped", {"k=v; Domain=other.com; Path=/"}, "https://other.com/", std::nullopt},
      {"a secure cookie stays off plain http", {"k=v; Secure; Path=/"}, "http://a.example.com/", std::nullopt},
      {"Max-Age=0 deletes", {"k=v; Path=/", "k=gone; Path=/; Max-Age=0"}, "https://a.example.com/", std::nullopt},
      {"an expiry in the past deletes",
       {"k=v; Path=/", "k=x; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
       "https://a.example.com/",
       std::nullopt},
      {"a later cookie of one name replaces", {"k=1; Path=/", "k=2; Path=/"}, "https://a.example.com/", "k=2"},
      {"a path prefix without a slash boundary does not match",
       {"k=v; Path=/app"},
       "https://a.example.com/apple",
       std::nullopt},
      {"no name is no cookie", {"=v; Path=/", "novalue"}, "https://a.example.com/", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new jar for each case keeps one case's cookies from satisfying the next.
    CookieJar jar;
    std::vector<http::Header> headers;
    for (const auto& text : c.set_cookies) headers.push_back({"Set-Cookie", text});
    // The whole list goes in as one response, so deletion and replacement must also work between
    // cookies of a single store call.
    jar.store(from, headers, now);
    EXPECT_EQ(jar.header_for(c.later_url, now), c.expected) << c.name;
  }

  CookieJar jar;
  // The lower-case header name checks that names are matched without regard to case. With
  // Max-Age=60 the cookie is still sent at 59 seconds and is gone at exactly 60.
  jar.store(from, std::vector<http::Header>{{"set-cookie", "k=v; Path=/; Max-Age=60"}}, now);
  EXPECT_EQ(jar.header_for("https://a.example.com/", now + std::chrono::seconds(59)), "k=v");
  EXPECT_EQ(jar.header_for("https://a.example.com/", now + std::chrono::seconds(60)), std::nullopt) << "expired";

  CookieJar full;
  std::vector<http::Header> many;
  // All 70 share one host and path, so they compete for the same per-host limit.
  for (int i = 0; i < 70; ++i) many.push_back({"Set-Cookie", "k" + std::to_string(i) + "=v; Path=/"});
  full.store(from, many, now);
  EXPECT_EQ(full.size(), kMaxCookiesPerHost);
  // The search cannot hit another cookie by accident: k10=v, for one, has a 1 between the k and
  // the 0.
  EXPECT_EQ(full.header_for("https://a.example.com/", now)->find("k0=v"), std::string::npos) << "the oldest made room";
}

// Bad arguments must fail in http:fetch, before an id is given out or anything is sent. The URL is
// inside the scope, so the scope cannot be the reason for a refusal.
TEST_F(HttpFacilityTest, BadArgumentsOpenNothing) {
  const std::string url = stub_->https_base() + "/x";
  struct Case {
    const char* name;
    Value args;
    std::string error;
  };
  // Errors are compared whole, so rewording a message means changing this table. "a!" fails on its
  // length, as two characters are no full base64 group of four. The case of a GET with a body
  // names no method, which also pins GET as the default. The header refusals quote the name but
  // not the value.
  const std::vector<Case> cases = {
      {"no url", parse("{}"), "http:fetch needs a url"},
      {"an unknown method", Value::object({{"url", url}, {"method", "TRACE"}}),
       "http:fetch cannot send the method TRACE"},
      {"a method that is no text", Value::object({{"url", url}, {"method", 7}}),
       "http:fetch cannot send the method (not a text)"},
      {"headers as an object", Value::object({{"url", url}, {"headers", parse(R"({"a":"b"})")}}),
       "http:fetch headers must be a list of [name, value] pairs"},
      {"a pair of three", Value::object({{"url", url}, {"headers", parse(R"([["a","b","c"]])")}}),
       "http:fetch headers must be a list of [name, value] pairs"},
      {"a line break in a value", Value::object({{"url", url}, {"headers", parse(R"([["X-A","b\r\nX-Evil: 1"]])")}}),
       "http:fetch refuses the header \"X-A\""},
      {"a space in a name", Value::object({{"url", url}, {"headers", parse(R"([["X A","b"]])")}}),
       "http:fetch refuses the header \"X A\""},
      {"a body that is not base64", Value::object({{"url", url}, {"method", "POST"}, {"body_base64", "a!"}}),
       "http:fetch body_base64: invalid input length"},
      {"a GET with a body", Value::object({{"url", url}, {"body_base64", b64("x")}}),
       "http:fetch: a GET request has no body"},
      {"a negative redirect count", Value::object({{"url", url}, {"maxRedirections", -1}}),
       "http:fetch maxRedirections must be a whole number"},
      {"a connect time-out of zero", Value::object({{"url", url}, {"connectTimeout", 0}}),
       "http:fetch connectTimeout must be a positive number of ms"},
  };
  for (const auto& c : cases) {
    auto rid = call("http:fetch", c.args);
    ASSERT_FALSE(rid) << c.name;
    EXPECT_EQ(rid.error(), c.error) << c.name;
  }
  EXPECT_EQ(facility_->open_requests(), 0u);
  // No id was given out in this test, so 99 is unknown. A missing rid gets a different error,
  // checked next.
  auto unknown = call("http:fetch_send", Value::object({{"rid", 99}}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "no HTTP request has the id 99");
  auto no_rid = call("http:fetch_send", parse("{}"));
  ASSERT_FALSE(no_rid);
  EXPECT_EQ(no_rid.error(), "a request id (rid) is needed");
  EXPECT_TRUE(testing::read_journal(*stub_).empty());
}

// The limit counts requests from http:fetch on, sent or not. None is sent here, so no script is
// needed.
TEST_F(HttpFacilityTest, AtMostSixteenOpenAndCancelFreesOne) {
  std::vector<Value> rids;
  for (std::size_t i = 0; i < kMaxPageRequests; ++i) {
    auto rid = call("http:fetch", request("GET", "/x"));
    ASSERT_TRUE(rid) << rid.error();
    rids.push_back(*rid);
  }
  auto refused = call("http:fetch", request("GET", "/x"));
  ASSERT_FALSE(refused);
  // The message spells out 16 while the loop uses kMaxPageRequests, so changing the constant
  // breaks this line until both agree.
  EXPECT_EQ(refused.error(), "too many HTTP requests at once (at most 16)");
  // Cancels one from the middle: any slot must become free, not just the oldest or newest. The
  // fetch after it takes the count back to the limit.
  ASSERT_TRUE(call("http:fetch_cancel", Value::object({{"rid", rids[3]}})));
  EXPECT_EQ(facility_->open_requests(), kMaxPageRequests - 1);
  EXPECT_TRUE(call("http:fetch", request("GET", "/x")));
  // This request was opened but not sent, so there is no response body to drop.
  auto body = call("http:fetch_cancel_body", Value::object({{"rid", rids[0]}}));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "this request has no body to drop");
}

TEST_F(HttpFacilityTest, CancellingARequestInFlightEndsIt) {
  // The hold keeps the response back until it is released by name, which leaves the request in
  // flight for as long as the test needs.
  ASSERT_TRUE(stub_->script("GET", "/slow", R"([{"status": 200, "hold": "slow"}])"));
  auto rid = call("http:fetch", request("GET", "/slow"));
  ASSERT_TRUE(rid);
  std::promise<CommandAnswer> answered;
  auto future = answered.get_future();
  // Calls run directly, because the call helper would block here until the held response came.
  facility_->run("http:fetch_send", Value::object({{"rid", *rid}}),
                 [&answered](CommandAnswer answer) { answered.set_value(std::move(answer)); });
  // Waits until the request has reached the server. Without this, the cancel could arrive before
  // the send and test a different path.
  ASSERT_TRUE(stub_->wait_held("slow"));
  auto twice = call("http:fetch_send", Value::object({{"rid", *rid}}));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "this request was sent already");
  // Two answers are due: the cancel succeeds in its own right, and the pending send fails through
  // its own callback.
  ASSERT_TRUE(call("http:fetch_cancel", Value::object({{"rid", *rid}})));
  // The response is still held at this point, so the answer can only come from the cancel.
  // Releasing it earlier would let a normal reply win the race.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto answer = future.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "the request was cancelled");
  EXPECT_EQ(facility_->open_requests(), 0u);
  stub_->release("slow");
}

TEST_F(HttpFacilityTest, LogsCarryNoSecret) {
  // Must exist before the first request, or that request's events would be missed.
  testing::LogCapture logs;
  // Every planted value holds the word SECRET: the cookie, the body, the query, the Authorization
  // header and the CSRF header. One search covers them all, and the suffix tells which one leaked.
  ASSERT_TRUE(
      stub_->script("GET", "/api/v2/me", R"([{"status": 200, "headers": [["Set-Cookie", "sessionid=SECRET-C; Path=/"]],
                                                      "body": "SECRET-BODY"}])"));
  ASSERT_TRUE(stub_->script("GET", "/api/v2/me", R"([{"status": 200}])"));
  auto head = fetch(Value::object({{"url", stub_->https_base() + "/api/v2/me?token=SECRET-Q"},
                                   {"headers", Value::array({Value::array({"Authorization", "Bearer SECRET-A"}),
                                                             Value::array({"X-CSRFToken", "SECRET-X"})})}}));
  ASSERT_TRUE(head) << head.error();
  ASSERT_TRUE(call("http:fetch_read_body", Value::object({{"rid", (*head)["rid"]}})));
  ASSERT_TRUE(fetch(request("GET", "/api/v2/me")));  // sends the cookie back
  const auto events = logs.events();
  // Guards the loop below, which would pass without checking anything if no event had been
  // captured.
  ASSERT_FALSE(logs.with_message("page HTTP request").empty());
  // The logged URL stops before the query, where a token may sit.
  EXPECT_EQ(logs.with_message("page HTTP request").at(0).field("url"), stub_->https_base() + "/api/v2/me");
  for (const auto& event : events) {
    std::string text = event.message;
    // Joins field names and values to the message, so a secret in a structured field is found as
    // well.
    for (const auto& field : event.fields) text += " " + field.name + "=" + event.field(field.name);
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace scrivanta::plexo_ui
