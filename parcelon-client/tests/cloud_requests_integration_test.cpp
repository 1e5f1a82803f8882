// Authorised requests, the refresh and the capability list against the loopback stand-in and
// the real keyring.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "cloud_fixture.hpp"
#include "scrivanta/parcelon_client/refresh.hpp"
#include "scrivanta/parcelon_client/requests.hpp"
#include "scrivanta/platform/http/client.hpp"
#include "scrivanta/platform/os/keyring.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/runtime/task_local.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::parcelon_client {
namespace {

using namespace testing_support;
using namespace refresh_outcome;
using protocol::json::to_text;

class CloudRequests : public CloudTest {};

TEST_F(CloudRequests, AGetAnswered401RefreshesOnceRepeatsOnceAndRotatesThePair) {
  ASSERT_TRUE(stub_->set_state(R"({"refresh": {"refresh-1": "gone"}, "settings": {"theme": "dark"}})"));
  sign_in("stale-access", "refresh-1");
  auto doc = run(rt_, get_settings_document(*client_, "/api/v1/user-settings"));
  ASSERT_TRUE(doc) << doc.error().display_text();
  EXPECT_EQ(doc->etag, "\"1\"");
  EXPECT_EQ(to_text(doc->body), R"({"settings":{"theme":"dark"}})");

  const auto requests = journal(*stub_);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "GET /api/v1/user-settings");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer stale-access");
  EXPECT_EQ(requests[1].method + " " + requests[1].path, "POST /api/v1/auth/token");
  EXPECT_EQ(requests[1].header("Authorization"), "<none>");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].body, R"({"grant_type":"refresh_token","refresh_token":"refresh-1"})");
  EXPECT_EQ(requests[2].method + " " + requests[2].path, "GET /api/v1/user-settings");
  EXPECT_EQ(requests[0].scheme, "https");

  const auto pair = stored_pair();
  ASSERT_TRUE(pair);
  EXPECT_THAT(pair->bearer, ::testing::StartsWith("access-1-"));
  EXPECT_THAT(*pair->refresh, ::testing::StartsWith("refresh-1-"));
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer " + pair->bearer);
  // Other programs of the session read the rotated pair from the keyring.
  EXPECT_EQ(keyring_entry(token_store::kBearerEntry), pair->bearer);
  EXPECT_EQ(keyring_entry(token_store::kRefreshEntry), pair->refresh);
}

TEST_F(CloudRequests, ASecond401IsFinal) {
  ASSERT_TRUE(stub_->set_state(R"({"refresh": {"refresh-1": "gone"}})"));
  ASSERT_TRUE(stub_->script("GET", "/api/v1/user-settings",
                            R"([{"status": 401, "body": "no"}, {"status": 401, "body": "still no"}])"));
  sign_in("stale-access", "refresh-1");
  auto doc = run(rt_, get_settings_document(*client_, "/api/v1/user-settings"));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(), (Error{Error::Http{401, "still no"}}));
  const auto requests = journal(*stub_);
  EXPECT_EQ(count(requests, "GET", "/api/v1/user-settings"), 2u);
  EXPECT_EQ(count(requests, "POST", "/api/v1/auth/token"), 1u);
}

TEST_F(CloudRequests, AStaleIfMatchGivesConflictWithTheEtag) {
  ASSERT_TRUE(stub_->set_state(R"({"access": ["good"], "etag": "\"7\""})"));
  sign_in("good", std::nullopt);
  auto stale = run(
      rt_, patch_settings_document(*client_, "/api/v1/user-settings", "\"6\"", Value::object({{"theme", "light"}})));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), (Error{Error::Conflict{"\"7\"", R"({"detail": "the document changed"})"}}));
  auto fresh = run(
      rt_, patch_settings_document(*client_, "/api/v1/user-settings", "\"7\"", Value::object({{"theme", "light"}})));
  ASSERT_TRUE(fresh) << fresh.error().display_text();
  EXPECT_EQ(fresh->etag, "\"8\"");
  const auto requests = journal(*stub_);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("If-Match"), "\"7\"");
  EXPECT_EQ(requests[1].body, R"({"theme":"light"})");
}

TEST_F(CloudRequests, FailuresOfTheRequestLayer) {
  // Nothing stored: no request at all.
  auto none = run(rt_, get_settings_document(*client_, "/api/v1/user-settings"));
  EXPECT_EQ(none.error(), (Error{Error::NotSignedIn{}}));
  auto pinned = run(rt_, token_store::in_session_scope(std::optional<std::uint64_t>(3),
                                                       get_settings_document(*client_, "/api/v1/user-settings")));
  EXPECT_EQ(pinned.error(), (Error{Error::SessionChanged{}}));
  EXPECT_TRUE(journal(*stub_).empty());

  ASSERT_TRUE(stub_->set_state(R"({"access": ["good"]})"));
  sign_in("good", std::nullopt);
  struct Case {
    std::string answers;
    Error error;
  } cases[] = {
      {R"([{"status": 404, "body": ""}])", Error{Error::Http{404, ""}}},
      {R"([{"status": 500, "body": ")" + std::string(1000, 'x') + R"("}])",
       Error{Error::Http{500, std::string(200, 'x')}}},
      {R"([{"status": 412, "body": "gone"}])", Error{Error::Conflict{std::nullopt, "gone"}}},
      {R"([{"status": 412, "body": "x", "headers": [["ETag", "\"caf\u00e9\""]]}])",
       Error{Error::Conflict{std::nullopt, "x"}}},
      {R"([{"status": 200, "body": "not json"}])", Error{Error::Decode{"expected ident at line 1 column 2"}}},
      {R"([{"status": 200, "body": ""}])", Error{Error::Decode{"EOF while parsing a value at line 1 column 0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers.substr(0, 60));
    ASSERT_TRUE(stub_->script("GET", "/api/v1/user-settings", c.answers));
    auto got = run(rt_, get_settings_document(*client_, "/api/v1/user-settings"));
    ASSERT_FALSE(got);
    if (c.error.is<Error::Decode>()) {
      EXPECT_TRUE(got.error().is<Error::Decode>()) << got.error().display_text();
    } else {
      EXPECT_EQ(got.error(), c.error) << got.error().display_text();
    }
  }
  // Under a pin that matches, the same request goes out.
  auto matching = run(rt_, token_store::in_session_scope(client_->token_store().current_generation(),
                                                         get_settings_document(*client_, "/api/v1/user-settings")));
  EXPECT_TRUE(matching) << matching.error().display_text();
}

TEST_F(CloudRequests, TheCapabilityListIsFetchedCachedAndForgottenOnA404) {
  struct Case {
    std::string body;
    CapabilitySet set;
  } cases[] = {
      {R"({"methods": ["b", "a", "b", 7, "c"]})", {"a", "b", "c"}},
      {R"({"methods": "a"})", {}},
      {R"(["a"])", {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(stub_->script("GET", "/api/v1/system/capabilities",
                              "[{\"status\": 200, \"body\": " + protocol::json::to_text(Value(c.body)) + "}]"));
    auto set = run(rt_, capabilities::fetch_capabilities(*client_));
    ASSERT_TRUE(set) << set.error().display_text();
    EXPECT_EQ(*set, c.set);
    EXPECT_EQ(capabilities::cached_capabilities(*client_), c.set);
  }
  const auto requests = journal(*stub_);
  for (const auto& r : requests) EXPECT_EQ(r.header("Authorization"), "<none>");

  clock_.advance(std::chrono::seconds(59));
  EXPECT_TRUE(capabilities::cached_capabilities(*client_));
  ASSERT_TRUE(stub_->set_state(R"({"access": ["good"]})"));
  sign_in("good", std::nullopt);
  ASSERT_TRUE(stub_->script("GET", "/api/v1/user-settings", R"([{"status": 404, "body": "no"}])"));
  auto missing = run(rt_, get_settings_document(*client_, "/api/v1/user-settings"));
  EXPECT_EQ(missing.error(), (Error{Error::Http{404, "no"}}));
  EXPECT_FALSE(capabilities::cached_capabilities(*client_));
}

// A probe is every caller's, whoever started it: started by a client whose share of the network
// is all in flight, it waits on no share, so the owner's call that joins it (outside every share)
// is answered as soon as the cloud answers, while the client's transfer still runs.
TEST_F(CloudRequests, AJoinedProbeWaitsOnTheShareOfNoCaller) {
  ASSERT_TRUE(stub_->script("GET", "/api/v1/system/capabilities",
                            R"([{"hold": "probe", "status": 200, "body": "{\"methods\": [\"a\"]}"}])"));
  auto share = std::make_shared<platform::http::TransferShare>(1);
  std::optional<runtime::SemaphorePermit> in_flight = share->permits.try_acquire();
  ASSERT_TRUE(in_flight);
  auto clients = runtime::spawn(
      rt_.executor(), platform::http::kTransferShare.scope(std::shared_ptr<const platform::http::TransferShare>(share),
                                                           capabilities::fetch_capabilities(*client_)));
  // The client's call has started the probe: it waits at the cloud, or on the client's share.
  ASSERT_TRUE(testing::eventually([&] { return client_->capability_probe().callers() == 1; }));
  auto owners = runtime::spawn(rt_.executor(), capabilities::fetch_capabilities(*client_));
  // The owner's call has joined it before the cloud may answer: released earlier, the probe
  // could end before the owner's call starts, which then asks the cloud itself.
  ASSERT_TRUE(testing::eventually([&] { return client_->capability_probe().callers() == 2; }));
  ASSERT_TRUE(stub_->wait_held("probe")) << "the probe waits on the client's share";
  ASSERT_TRUE(stub_->release("probe"));
  auto answered = rt_.block_on(runtime::timeout(runtime::steady_clock(), std::chrono::seconds(10), owners.join()));
  ASSERT_TRUE(answered) << "the owner's call waited on the client's share";
  ASSERT_TRUE(*answered && **answered);
  EXPECT_EQ(***answered, (CapabilitySet{"a"}));
  EXPECT_EQ(count(journal(*stub_), "GET", "/api/v1/system/capabilities"), 1u) << "the owner's call joined the probe";
  EXPECT_EQ(*finish(rt_, clients), (CapabilitySet{"a"}));
  EXPECT_EQ(share->permits.waiters(), 0u);
}

TEST_F(CloudRequests, BodiesAreCutAtTheCapWithOneWarning) {
  for (std::size_t size : {std::size_t(kBodyCap), std::size_t(kBodyCap + 1)}) {
    SCOPED_TRACE(size);
    testing::LogCapture logs;
    const std::string body = R"({"methods": [")" + std::string(size - 17, 'm') + "\"]}";
    ASSERT_EQ(body.size(), size);
    ASSERT_TRUE(stub_->script("GET", "/api/v1/system/capabilities",
                              "[{\"status\": 500, \"body\": " + protocol::json::to_text(Value(body)) + "}]"));
    auto set = run(rt_, capabilities::fetch_capabilities(*client_));
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().get_if<Error::Http>()->body.size(), 200u);
    const auto warned = logs.with_message("response body exceeded cap — truncating");
    ASSERT_EQ(warned.size(), size > kBodyCap ? 1u : 0u);
    if (!warned.empty()) {
      EXPECT_EQ(warned[0].field("cap"), "1048576");
    }
    // A failed probe answers the probes just after it: the next size is asked of the server.
    clock_.advance(kCapabilityFailureKept);
  }
}

TEST_F(CloudRequests, PlainHttpToLoopback) {
  client_ = make_client(stub_->http_base());
  ASSERT_TRUE(stub_->set_state(R"({"access": ["good"]})"));
  sign_in("good", std::nullopt);
  auto doc = run(rt_, get_settings_document(*client_, "/api/v1/user-settings"));
  ASSERT_TRUE(doc) << doc.error().display_text();
  EXPECT_EQ(journal(*stub_).at(0).scheme, "http");
}

TEST_F(CloudRequests, RedirectsAreFollowedTenTimesAndACrossOriginHopDropsTheCredential) {
  ASSERT_TRUE(stub_->set_state(R"({"access": ["good"]})"));
  sign_in("good", std::nullopt);
  // From TLS to another port and scheme on loopback: followed, without the Authorization header.
  const std::string elsewhere = stub_->http_base() + "/api/v1/user-settings";
  ASSERT_TRUE(stub_->script("GET", "/api/v1/user-settings",
                            R"([{"status": 302, "headers": [["Location", ")" + elsewhere + R"("]]}])"));
  auto moved = run(rt_, get_settings_document(*client_, "/api/v1/user-settings"));
  EXPECT_EQ(moved.error(), (Error{Error::Http{401, R"({"error": "invalid_token"})"}}));
  auto requests = journal(*stub_);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer good");
  EXPECT_EQ(requests[1].scheme, "http");
  EXPECT_EQ(requests[1].header("Authorization"), "<none>");

  // Eleven redirects in a row are one too many.
  std::string answers = "[";
  for (int i = 0; i < 11; ++i) {
    answers += std::string(i ? "," : "") + R"({"status": 302, "headers": [["Location", "/api/v1/user-settings"]]})";
  }
  ASSERT_TRUE(stub_->script("GET", "/api/v1/user-settings", answers + "]"));
  auto looping = run(rt_, get_settings_document(*client_, "/api/v1/user-settings"));
  ASSERT_FALSE(looping);
  EXPECT_TRUE(looping.error().is<Error::Network>()) << looping.error().display_text();
  EXPECT_EQ(journal(*stub_).size(), 2u + 11u);
}

// ---- The refresh ----

struct Verdict {
  std::string name;
  std::string answer;  // the scripted token endpoint answer
  RefreshOutcome outcome;
  bool cleared;
};

TEST_F(CloudRequests, RefreshVerdicts) {
  const std::vector<Verdict> cases = {
      {"invalid_grant", R"({"status": 400, "json": {"error": "invalid_grant"}})", Ended{}, true},
      {"another code", R"({"status": 400, "json": {"error": "invalid_request"}})", Kept{}, false},
      {"500 invalid_token", R"({"status": 500, "json": {"error": "invalid_token"}})", Ended{}, true},
      {"500 unauthorized_client", R"({"status": 500, "json": {"error": "unauthorized_client"}})", Ended{}, true},
      {"403 empty", R"({"status": 403, "body": ""})", Ended{}, true},
      {"401 anything", R"({"status": 401, "body": "<html>"})", Ended{}, true},
      {"letter case differs", R"({"status": 400, "json": {"error": "Invalid_Grant"}})", Kept{}, false},
      {"502 html", R"({"status": 502, "body": "<html>bad gateway</html>"})", Kept{}, false},
      {"success not JSON", R"({"status": 200, "body": "nope"})", Kept{}, false},
      {"success without access token", R"({"status": 200, "json": {"refresh_token": "r"}})", Kept{}, false},
      {"success with a number", R"({"status": 200, "json": {"access_token": 5}})", Kept{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in("bearer-x", "refresh-x");
    ASSERT_TRUE(stub_->script("POST", "/api/v1/auth/token", "[" + c.answer + "]"));
    const auto outcome = run(rt_, refresh_session(*client_, "bearer-x"));
    EXPECT_EQ(outcome, c.outcome);
    const auto pair = stored_pair();
    if (c.cleared) {
      EXPECT_FALSE(pair);
      EXPECT_EQ(client_->token_store().current_generation(), std::nullopt);
    } else {
      EXPECT_EQ(pair, (token_store::SessionPair{"bearer-x", "refresh-x"}));
    }
  }
  // No revocation is sent for a rejected token.
  EXPECT_EQ(count(journal(*stub_), "POST", "/api/v1/auth/revoke"), 0u);
}

TEST_F(CloudRequests, RefreshWithoutARotatedRefreshTokenKeepsTheOldOne) {
  sign_in("bearer-x", "refresh-x");
  ASSERT_TRUE(stub_->script("POST", "/api/v1/auth/token", R"([{"status": 200, "json": {"access_token": "new"}}])"));
  EXPECT_EQ(run(rt_, refresh_session(*client_, "bearer-x")), (RefreshOutcome{Rotated{"new"}}));
  EXPECT_EQ(stored_pair(), (token_store::SessionPair{"new", "refresh-x"}));
  // Asked again with the refused token, it answers the stored one without a request.
  EXPECT_EQ(run(rt_, refresh_session(*client_, "bearer-x")), (RefreshOutcome{Rotated{"new"}}));
  EXPECT_EQ(count(journal(*stub_), "POST", "/api/v1/auth/token"), 1u);
}

TEST_F(CloudRequests, ASessionWithoutRefreshTokenOrWithoutSessionIsNeverRefreshed) {
  EXPECT_EQ(run(rt_, refresh_session(*client_, "anything")), (RefreshOutcome{Kept{}}));
  sign_in("bearer-only", std::nullopt);
  EXPECT_EQ(run(rt_, refresh_session(*client_, "bearer-only")), (RefreshOutcome{Kept{}}));
  EXPECT_TRUE(journal(*stub_).empty());
}

TEST_F(CloudRequests, TenSimultaneous401sCostOneTokenRequest) {
  ASSERT_TRUE(stub_->set_state(R"({"refresh": {"refresh-1": "gone"}, "settings": {"a": 1}})"));
  sign_in("stale-access", "refresh-1");
  std::vector<runtime::Task<std::expected<Document, Error>>> tasks;
  for (int i = 0; i < 10; ++i)
    tasks.push_back(runtime::spawn(rt_, get_settings_document(*client_, "/api/v1/user-settings")));
  for (auto& task : tasks) {
    auto doc = finish(rt_, task);
    EXPECT_TRUE(doc) << doc.error().display_text();
  }
  const auto requests = journal(*stub_);
  EXPECT_EQ(count(requests, "POST", "/api/v1/auth/token"), 1u);
  EXPECT_EQ(count(requests, "GET", "/api/v1/user-settings"), 20u);
}

TEST_F(CloudRequests, ASignOutDuringARefreshRevokesTheNewTokenAndStaysSignedOut) {
  ASSERT_TRUE(stub_->set_state(R"({"refresh": {"refresh-1": "gone"}})"));
  ASSERT_TRUE(stub_->script("POST", "/api/v1/auth/token", R"([{"hold": "refresh", "pass": true}])"));
  sign_in("stale-access", "refresh-1");
  auto refresh = runtime::spawn(rt_, refresh_session(*client_, "stale-access"));
  ASSERT_TRUE(stub_->wait_held("refresh"));
  auto out = client_->token_store().clear_session(client_->token_store().current_generation());
  ASSERT_TRUE(out);
  ASSERT_TRUE(stub_->release("refresh"));
  EXPECT_EQ(finish(rt_, refresh), (RefreshOutcome{Kept{}}));
  EXPECT_EQ(client_->token_store().current_generation(), std::nullopt);
  EXPECT_FALSE(stored_pair());
  const auto requests = journal(*stub_);
  ASSERT_EQ(count(requests, "POST", "/api/v1/auth/revoke"), 1u);
  EXPECT_THAT(requests.back().body, ::testing::MatchesRegex(R"(\{"token":"access-1-.*"\})"));
  EXPECT_EQ(requests.back().header("Authorization"), "<none>");
}

// Reads answer at once; writes wait until let go (a keyring prompt nobody answers yet).
class SlowWrites final : public token_store::KeychainBackend {
 public:
  struct Control {
    std::mutex mutex;
    std::condition_variable changed;
    bool writing = false, released = false;
    std::optional<token_store::SessionPair> stored;
  };
  explicit SlowWrites(std::shared_ptr<Control> control) : control_(std::move(control)) {}
  token_store::KeychainResult<std::optional<token_store::SessionPair>> load_session() override {
    std::lock_guard lock(control_->mutex);
    return control_->stored;
  }
  token_store::KeychainResult<std::optional<std::string>> load_bearer() override {
    std::lock_guard lock(control_->mutex);
    if (!control_->stored) return std::optional<std::string>();
    return std::optional<std::string>(control_->stored->bearer);
  }
  token_store::KeychainResult<void> write_session(const token_store::SessionPair& pair) override {
    std::unique_lock lock(control_->mutex);
    control_->writing = true;
    control_->changed.notify_all();
    control_->changed.wait(lock, [&] { return control_->released; });
    control_->stored = pair;
    return {};
  }
  token_store::KeychainResult<void> clear_session() override { return {}; }
  bool kept_in_memory() override { return false; }

 private:
  std::shared_ptr<Control> control_;
};

TEST_F(CloudRequests, ARotatedPairTheKeychainHasNotConfirmedIsUsedAtOnce) {
  auto control = std::make_shared<SlowWrites::Control>();
  control->stored = token_store::SessionPair{"bearer-x", "refresh-x"};
  client_ =
      ParcelonClient::create({stub_->https_base(), stub_->https_base(), "scrivanta-plexo"},
                             std::make_unique<SlowWrites>(control), {.clock = &clock_, .ca_file = stub_->ca_file()});
  ASSERT_TRUE(stub_->set_state(R"({"refresh": {"refresh-x": "bearer-x"}})"));
  testing::LogCapture logs;
  auto refresh = runtime::spawn(rt_, refresh_session(*client_, "bearer-x"));
  {
    std::unique_lock lock(control->mutex);
    ASSERT_TRUE(control->changed.wait_for(lock, std::chrono::seconds(30), [&] { return control->writing; }));
  }
  rt_.block_on(clock_.wait_for_sleepers(1));
  clock_.advance(std::chrono::seconds(15));
  const auto outcome = finish(rt_, refresh);
  ASSERT_TRUE(std::holds_alternative<Rotated>(outcome));
  EXPECT_THAT(std::get<Rotated>(outcome).bearer, ::testing::StartsWith("access-1-"));
  EXPECT_EQ(logs.count("the keychain hasn't confirmed the rotated pair yet; it's queued"), 1u);
  {
    std::lock_guard lock(control->mutex);
    EXPECT_EQ(control->stored->bearer, "bearer-x");  // not written yet
    control->released = true;
    control->changed.notify_all();
  }
  // The queued write lands after all.
  const auto seen = client_->token_store().write_events();
  const auto now = seen == 0 ? run(rt_, client_->token_store().write_events_changed(0)) : seen;
  EXPECT_EQ(now, 1u);
  std::lock_guard lock(control->mutex);
  EXPECT_EQ(control->stored->bearer, std::get<Rotated>(outcome).bearer);
}

TEST_F(CloudRequests, CodeExchangeReadsOnlyStatus200AsATokenAnswer) {
  ASSERT_TRUE(stub_->script("POST", "/api/v1/auth/token",
                            R"([{"status": 201, "json": {"access_token": "a"}},
                                {"status": 200, "json": {"access_token": "a", "refresh_token": "r", "expires_in": 60}}])"));
  auto created = run(rt_, exchange_authorization_code(*client_, "c1", "scrivanta-plexo://auth/callback", "v1"));
  EXPECT_EQ(created, (CodeExchangeOutcome{TokenAnswer{token_answer::Error{"unexpected token error (HTTP 201)"}}}));
  auto granted = run(rt_, exchange_authorization_code(*client_, "c2", "scrivanta-plexo://auth/callback", "v2"));
  EXPECT_EQ(granted, (CodeExchangeOutcome{TokenAnswer{token_answer::Granted{{"a", "r", 60}}}}));
  const auto requests = journal(*stub_);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body,
            R"({"grant_type":"authorization_code","code":"c2","redirect_uri":"scrivanta-plexo://auth/callback",)"
            R"("client_id":"scrivanta-plexo","code_verifier":"v2"})");
  EXPECT_EQ(requests[1].verifier_s256, pkce::code_challenge("v2"));
  EXPECT_EQ(requests[1].header("Authorization"), "<none>");

  // Nobody listens: a transport failure, not a time-out.
  auto unreachable = ParcelonClient::create({"http://127.0.0.1:9", "http://127.0.0.1:9", "x"},
                                            std::make_unique<token_store::KeyringBackend>(), {.clock = &clock_});
  auto failed = run(rt_, exchange_authorization_code(*unreachable, "c", "r", "v"));
  ASSERT_TRUE(std::holds_alternative<TransportFailure>(failed));
  EXPECT_FALSE(std::get<TransportFailure>(failed).timed_out);
}

}  // namespace
}  // namespace scrivanta::parcelon_client
