// Passes, the scheduler, the sign-in watcher and the methods of the settings sync, in process
// against the Parcelon stand-in, the real keyring and a clock the test moves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scrivanta/ipc_server/parcelon_sync/resolve.hpp"
#include "scrivanta/ipc_server/parcelon_sync/sync_pass.hpp"
#include "sync_fixture.hpp"

namespace scrivanta::ipc_server::parcelon_sync::testing_support {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// A pass that finds these two names in the advertised list works on the account document, while
// the tests that advertise "[]" get a pass that ends clean without touching any scope.
constexpr std::string_view kAccountMethods = R"(["user_settings.get", "user_settings.patch"])";

std::string text_of(const json::Value& value) { return json::to_text(value); }

// The result refers into the given array, so the status it came from must outlive it. Anything
// that is not an array, or is empty, gives a static null value, which stays valid after the call
// and lets a polling loop ask for a member before any conflict is there.
const json::Value& first(const json::Value& array) {
  static const json::Value none;
  const auto* items = array.as_array();
  return items && !items->empty() ? (*items)[0] : none;
}

// Folds both outcomes into one string so that a single comparison covers them: a success reads "ok
// " and its JSON, a failure its code and message, such as "-32602 unknown or already-resolved
// conflict id".
std::string error_text(const dispatcher::HandlerResult& result) {
  return result ? "ok " + text_of(*result) : std::to_string(result.error().code) + " " + result.error().message;
}

TEST_F(SyncTest, StatusBeforeAnyPassHasOnlyTheAlwaysPresentMembers) {
  start();
  auto status = call("parcelon.sync.status");
  ASSERT_TRUE(status);
  // Comparing the whole text also proves that last_error and last_synced_at are absent, which a
  // lookup of single members would not tell apart from null.
  EXPECT_EQ(text_of(*status), R"({"conflicts":[],"signed_in":false,"syncing":false})");
}

TEST_F(SyncTest, SignedOutPassPublishesNothing) {
  start();
  // Without a session the pass ends before the capability probe, so it causes neither a status
  // event nor a request. The sync.now method still succeeds and reports the missing session in its
  // answer.
  run(run_pass(handle_.service, false));
  EXPECT_TRUE(no_status_waiting());
  EXPECT_EQ(requests("GET", "/api/v1/system/capabilities"), 0u);
  auto now = call("parcelon.sync.now");
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)["signed_in"], json::Value(false));
}

TEST_F(SyncTest, PassWithoutScopesIsCleanAndTimed) {
  sign_in_at_stub();
  advertise("[]");
  start(true);
  run(run_pass(handle_.service, false));
  // A pass publishes twice, first with syncing true and then with its outcome. Events are taken in
  // the order they were sent, so these two reads must not be swapped.
  auto first = next_status();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["syncing"], json::Value(true));
  auto last = next_status();
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["syncing"], json::Value(false));
  EXPECT_EQ((*last)["signed_in"], json::Value(true));
  EXPECT_TRUE((*last)["last_error"].is_null());
  ASSERT_TRUE((*last)["last_synced_at"].as_string());
  EXPECT_THAT(*(*last)["last_synced_at"].as_string(),
              MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z)"));
}

TEST_F(SyncTest, CapabilityProbeFailureIsTheLastError) {
  sign_in_at_stub();
  start(true);
  // This status is read before the failing answer is scripted, so it holds the time of the last
  // clean pass, which the failed one must leave as it was.
  auto before = call("parcelon.sync.status");
  ASSERT_TRUE(before);
  ASSERT_TRUE(stub_->script("GET", "/api/v1/system/capabilities", R"([{"status": 500, "body": "boom"}])"));
  run(run_pass(handle_.service, false));
  auto last = status_after_pass();
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["last_error"], json::Value("capabilities probe: HTTP 500: boom"));
  // The time of the last clean pass stays.
  EXPECT_EQ((*last)["last_synced_at"], (*before)["last_synced_at"]);
}

TEST_F(SyncTest, RequestsDuringAPassAreAbsorbedOrGiveOneFollowUp) {
  sign_in_at_stub();
  advertise("[]");
  start(true);
  // Starting the service may itself have caused probes, so the count is taken after start() and
  // later compared as a difference.
  const std::size_t before = requests("GET", "/api/v1/system/capabilities");
  // The hold keeps the first pass inside its probe until "caps" is released, so the three requests
  // below are certain to arrive while it is running.
  ASSERT_TRUE(stub_->script("GET", "/api/v1/system/capabilities", R"([{"hold": "caps", "pass": true}])"));
  // Spawned and not run, because waiting here for a pass whose probe is held would never return.
  auto running = runtime::spawn(rt_.executor(), run_pass(handle_.service, false));
  ASSERT_TRUE(stub_->wait_held("caps"));
  run(run_pass(handle_.service, false));  // absorbed
  run(run_pass(handle_.service, true));   // asks for a follow-up
  run(run_pass(handle_.service, true));   // the same follow-up
  ASSERT_TRUE(stub_->release("caps"));
  ASSERT_TRUE(rt_.block_on(running.join()));
  auto started = next_status();
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["syncing"], json::Value(true));
  auto ended = next_status();
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["syncing"], json::Value(false));
  // The follow-up belongs to the same stretch of syncing: two passes ran, yet subscribers saw one
  // start and one end.
  EXPECT_TRUE(no_status_waiting());
  // One probe is from the first pass and one from the follow-up. The request with false added
  // nothing, and the two with true were merged into one.
  EXPECT_EQ(requests("GET", "/api/v1/system/capabilities"), before + 2);
}

TEST_F(SyncTest, NoFollowUpOnceSignedOut) {
  sign_in_at_stub();
  advertise("[]");
  start(true);
  const std::size_t before = requests("GET", "/api/v1/system/capabilities");
  ASSERT_TRUE(stub_->script("GET", "/api/v1/system/capabilities", R"([{"hold": "caps", "pass": true}])"));
  auto running = runtime::spawn(rt_.executor(), run_pass(handle_.service, false));
  ASSERT_TRUE(stub_->wait_held("caps"));
  // Asks for a follow-up while the session is still there, so that only the sign-out below can be
  // what prevents it.
  run(run_pass(handle_.service, true));
  auto ticket = client_->token_store().clear_session(client_->token_store().current_generation());
  ASSERT_TRUE(ticket);
  // Waits until the cleared session has been written before the probe is released, so the pass
  // finishes with the sign-out fully done.
  ASSERT_TRUE(parcelon_client::testing_support::run(rt_, parcelon_client::token_store::await_write(*ticket, nullptr)));
  ASSERT_TRUE(stub_->release("caps"));
  ASSERT_TRUE(rt_.block_on(running.join()));
  auto last = status_after_pass();
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["signed_in"], json::Value(false));
  // Only the held probe was sent. The requested follow-up found no session and did not reach the
  // capabilities route.
  EXPECT_EQ(requests("GET", "/api/v1/system/capabilities"), before + 1);
}

TEST_F(SyncTest, SignInStartsAPassAndSignOutClearsEverything) {
  advertise(kAccountMethods);
  set_plexo("{}");
  start();
  // The service was started signed out, so the pass checked below can only come from the
  // announcement and not from start().
  sign_in_at_stub();
  {
    std::lock_guard lock(focus_->mutex);
    // The value has to be in place before the announcement, since that is what starts the pass.
    // The service is already running, hence the lock.
    focus_->value = parse_json(R"({"work": {"apps": []}})");
  }
  announce(parcelon::AuthEventState::signed_in);
  auto last = status_after_pass();
  ASSERT_TRUE(last);
  EXPECT_TRUE((*last)["last_synced_at"].as_string());
  EXPECT_TRUE(std::filesystem::exists(state_file_path(dirs_.config)));

  announce(parcelon::AuthEventState::signed_out);
  auto cleared = next_status();
  ASSERT_TRUE(cleared);
  EXPECT_EQ(text_of(*cleared), R"({"conflicts":[],"signed_in":false,"syncing":false})");
  // Checked straight after the event without polling, which relies on the state file being removed
  // before the cleared status is published.
  EXPECT_FALSE(std::filesystem::exists(state_file_path(dirs_.config)));
}

TEST_F(SyncTest, ThreeChangeNoticesWithinTheWindowGiveOnePass) {
  sign_in_at_stub();
  advertise("[]");
  start(true);
  const std::size_t before = requests("GET", "/api/v1/system/capabilities");
  for (int i = 0; i < 3; ++i) {
    feed_->hub.send(subscription::FeedNotification{R"({"type":"user_settings.changed"})"});
  }
  // The window runs on the test's clock. Advancing before the scheduler sleeps on it would leave
  // that sleep waiting for time that has already gone by, so the test first waits for one sleeper.
  wait_sleepers(1);
  clock_.advance(std::chrono::seconds(2));
  ASSERT_TRUE(status_after_pass());
  EXPECT_EQ(requests("GET", "/api/v1/system/capabilities"), before + 1);
  // A notice that arrives later opens a window of its own.
  feed_->hub.send(subscription::FeedStatus{subscription::FeedState::live, std::nullopt});
  // The second notice is a feed going live and not a settings event. It starts a pass too, since
  // changes may have been missed while the feed was down.
  wait_sleepers(1);
  clock_.advance(std::chrono::seconds(2));
  ASSERT_TRUE(status_after_pass());
  EXPECT_EQ(requests("GET", "/api/v1/system/capabilities"), before + 2);
}

// The account scope through its whole road: a local change is pushed, an account change is
// adopted, a change on both sides is a conflict, and resolving it writes the pick.
class AccountScopeTest : public SyncTest {
 protected:
  void SetUp() override {
    SyncTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so this check keeps the
    // rest from using a fixture that is half built.
    if (HasFatalFailure()) return;
    sign_in_at_stub();
    advertise(kAccountMethods);
    // The account starts with an empty document before the service runs, so no earlier content can
    // act as a remote change in the first pass.
    set_plexo("{}");
    start(true);
  }
  void set_focus(std::string_view value) {
    std::lock_guard lock(focus_->mutex);
    focus_->value = parse_json(value);
  }
  // Returns a copy made under the lock, or null while the section has no value, so the caller can
  // compare it without holding the mutex.
  json::Value focus() {
    std::lock_guard lock(focus_->mutex);
    return focus_->value.value_or(json::Value());
  }
  // Runs one pass to its end and hands back the status it left, or nothing if no such status came.
  // Callers check the result before they look into it.
  std::optional<json::Value> pass() {
    run(run_pass(handle_.service, false));
    return status_after_pass();
  }
  // A conflict on focus_profiles: 3 here, 4 in the account, 1 in the base.
  std::string make_conflict() {
    // The first pass pushes 1 and stores it as the base. Then both sides leave it, 3 here and 4 in
    // the account, so the merge can favour neither. Without that first pass there would be no base
    // to measure the two changes against.
    set_focus(R"({"a": 1})");
    pass();
    set_focus(R"({"a": 3})");
    set_plexo(R"({"focus_profiles": {"a": 4}, "schema_version": 1})");
    auto status = pass();
    // ASSERT macros can't be used in a function that returns a value, so a failure is recorded
    // here and an empty id returned, which the callers must test for.
    EXPECT_TRUE(status);
    if (!status || (*status)["conflicts"].as_array()->empty()) return {};
    return *first((*status)["conflicts"])["id"].as_string();
  }
};

TEST_F(AccountScopeTest, LocalChangeIsPushedAndAccountChangeAdopted) {
  // Counts the writes so far, so the checks below measure only what this test's own passes send.
  const std::size_t writes = requests("PATCH", "/api/v1/user-settings");
  set_focus(R"({"a": 1})");
  auto first = pass();
  ASSERT_TRUE(first);
  EXPECT_TRUE((*first)["last_error"].is_null()) << text_of(*first);
  // The pushed document has a schema_version that the section never supplied; the sync adds it to
  // what it writes.
  EXPECT_EQ(text_of(account_plexo()), R"({"focus_profiles":{"a":1},"schema_version":1})");
  EXPECT_EQ(requests("PATCH", "/api/v1/user-settings"), writes + 1);

  set_plexo(R"({"focus_profiles": {"a": 2}, "schema_version": 1})");
  auto second = pass();
  ASSERT_TRUE(second);
  EXPECT_TRUE((*second)["last_error"].is_null()) << text_of(*second);
  EXPECT_EQ(text_of(focus()), R"({"a":2})");
  // Still one write: adopting the account's value must not send it back, or two machines could
  // keep answering each other's changes.
  EXPECT_EQ(requests("PATCH", "/api/v1/user-settings"), writes + 1);
}

TEST_F(AccountScopeTest, ConflictCarriesBothValuesAndResolvingLocalWritesIt) {
  const std::string id = make_conflict();
  ASSERT_THAT(id, MatchesRegex("[0-9a-f]{16}"));
  auto status = call("parcelon.sync.status");
  ASSERT_TRUE(status);
  const json::Value& conflict = first((*status)["conflicts"]);
  EXPECT_EQ(conflict["scope"], json::Value("user"));
  EXPECT_EQ(conflict["label"], json::Value("Account settings"));
  EXPECT_TRUE(conflict["serial"].is_null());
  EXPECT_EQ(first(conflict["items"])["label"], json::Value("Focus profiles"));
  // Both values travel as indented JSON text inside a string, ready to be shown, and not as nested
  // JSON.
  EXPECT_EQ(first(conflict["items"])["local_json"], json::Value("{\n  \"a\": 3\n}"));
  EXPECT_EQ(first(conflict["items"])["remote_json"], json::Value("{\n  \"a\": 4\n}"));
  // Without Account the values stay out.
  auto public_view = call("parcelon.sync.status", "null", false);
  ASSERT_TRUE(public_view);
  EXPECT_EQ(text_of(first(first((*public_view)["conflicts"])["items"])),
            R"({"key":"focus_profiles","label":"Focus profiles"})");

  // The key is picked twice and the later pick wins: "local" writes 3, where the first pick would
  // have kept the account's 4.
  auto resolved = call("parcelon.sync.resolve",
                       R"({"conflict_id": ")" + id + R"(", "choices": [{"key": "focus_profiles", "pick": "remote"},
                                                                       {"key": "focus_profiles", "pick": "local"}]})");
  EXPECT_EQ(error_text(resolved), R"(ok {"ok":true,"pending":false,"reconflicted":false})");
  EXPECT_EQ(account_plexo()["focus_profiles"], parse_json(R"({"a": 3})"));
  auto after = call("parcelon.sync.status");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["conflicts"], json::Value(json::Array{}));
  // The empty choices would be refused as well, but the id is looked up first, so a conflict that
  // is gone is reported as unknown and not as lacking a decision.
  EXPECT_EQ(error_text(call("parcelon.sync.resolve", R"({"conflict_id": ")" + id + R"(", "choices": []})")),
            "-32602 unknown or already-resolved conflict id");
}

// The subscribe stream shows a connection without Account the conflicts but not their values.
TEST_F(AccountScopeTest, SubscribeStreamLeavesValuesOutWithoutAccount) {
  // The conflict exists before anyone subscribes, so the first event of each stream below must
  // carry the present state and not just later changes.
  ASSERT_FALSE(make_conflict().empty());
  struct Case {
    bool account;
    bool values_shown;
  };
  for (const Case& c : {Case{true, true}, Case{false, false}}) {
    auto [tx, rx] = runtime::make_queue<Notification>(16);
    dispatcher::ConnectionInfo connection;
    connection.notifications = dispatcher::NotificationSink(std::move(tx));
    connection.connection_id = c.account ? 41 : 42;
    // Only the first round grants Account. Both rounds otherwise make the same calls, so a
    // difference in the event comes from the capability.
    if (c.account) connection.capabilities->grant_or_narrow({dispatcher::Capability::Account});
    auto answer = rt_.block_on(route_call("parcelon.sync.subscribe", json::Value(), connection));
    // Two layers are checked: whether the call was routed to an answer at all, and whether the
    // handler succeeded.
    ASSERT_TRUE(answer && *answer) << c.account;
    std::optional<Notification> first_event;
    // The event reaches the queue some time after the subscribe answer, so it is polled for and
    // moved out as soon as it shows up.
    ASSERT_TRUE(scrivanta::testing::eventually([&] {
      auto got = rx.try_receive();
      if (got) first_event = std::move(*got);
      return first_event.has_value();
    }));
    EXPECT_EQ(first_event->method, "parcelon.sync.event");
    const std::string shown = text_of(first_event->params.value());
    EXPECT_THAT(shown, HasSubstr(R"("key":"focus_profiles")")) << shown;
    EXPECT_EQ(shown.find("local_json") != std::string::npos, c.values_shown) << shown;
    EXPECT_EQ(shown.find("remote_json") != std::string::npos, c.values_shown) << shown;
    // Each round ends its own subscription while its connection and receiving queue still exist.
    const json::Value params = json::Value::object({{"subscription_id", (**answer)["subscription_id"]}});
    auto ended = rt_.block_on(route_call("parcelon.sync.unsubscribe", params, connection));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended) << error_text(*ended);
  }
}

TEST_F(AccountScopeTest, ResolveRefusals) {
  const std::string id = make_conflict();
  ASSERT_FALSE(id.empty());
  struct Case {
    std::string params;
    std::string expected;
  } cases[] = {
      {R"({"conflict_id": "0000000000000000", "choices": []})", "-32602 unknown or already-resolved conflict id"},
      {R"({"conflict_id": ")" + id + R"(", "choices": []})", "-32602 missing decision for section `focus_profiles`"},
  };
  // The first row has a well-formed id that no conflict holds; the second has the real id but no
  // pick for its one section. Every conflicting section needs a decision.
  for (const Case& c : cases) EXPECT_EQ(error_text(call("parcelon.sync.resolve", c.params)), c.expected) << c.params;
  // These fail while the parameters are read, before any conflict is looked up: one lacks the id,
  // the other has a pick that is neither local nor remote. Only the prefix is compared, since the
  // rest is the reader's own wording.
  for (std::string_view bad :
       {R"({"choices": []})", R"({"conflict_id": "x", "choices": [{"key": "a", "pick": "both"}]})"}) {
    EXPECT_THAT(error_text(call("parcelon.sync.resolve", bad)), StartsWith("-32602 parcelon.sync.resolve params: "));
  }
}

TEST_F(AccountScopeTest, SecondResolveIsRefusedAndTheFirstGoesOn) {
  const std::string id = make_conflict();
  ASSERT_FALSE(id.empty());
  // Resolving pulls the account document afresh before it writes. Holding that pull freezes the
  // first resolution midway, so the second call certainly overlaps it.
  ASSERT_TRUE(stub_->script("GET", "/api/v1/user-settings", R"([{"hold": "pull", "pass": true}])"));
  const std::string params =
      R"({"conflict_id": ")" + id + R"(", "choices": [{"key": "focus_profiles", "pick": "remote"}]})";
  // Started in the background, because a blocking call would wait for the held pull and the second
  // one could never be made.
  auto first = start_call("parcelon.sync.resolve", params);
  ASSERT_TRUE(stub_->wait_held("pull"));
  EXPECT_EQ(error_text(call("parcelon.sync.resolve", params)), "-32602 " + std::string(kAlreadyResolving));
  ASSERT_TRUE(stub_->release("pull"));
  auto answer = rt_.block_on(first.join());
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(error_text(**answer), R"(ok {"ok":true,"pending":false,"reconflicted":false})");
  // Picking remote brings the account's 4 here in place of the local 3, and the refused second
  // call did not disturb that.
  EXPECT_EQ(text_of(focus()), R"({"a":4})");
}

TEST_F(AccountScopeTest, SlowAccountAnswersPendingAndTheOutcomeFollows) {
  const std::string id = make_conflict();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(stub_->script("GET", "/api/v1/user-settings", R"([{"hold": "pull", "pass": true}])"));
  auto call_task =
      start_call("parcelon.sync.resolve",
                 R"({"conflict_id": ")" + id + R"(", "choices": [{"key": "focus_profiles", "pick": "local"}]})");
  ASSERT_TRUE(stub_->wait_held("pull"));
  // The call must be sleeping on its answer timer before the clock moves, or the advance would
  // pass it by and the call would go on waiting.
  wait_sleepers(1);
  // When this wait runs out the caller gets a pending answer, but the resolution itself is not
  // cancelled and goes on once the pull is released.
  clock_.advance(kResolveWait);
  auto answer = rt_.block_on(call_task.join());
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(error_text(**answer), R"(ok {"ok":false,"pending":true,"reconflicted":false})");
  ASSERT_TRUE(stub_->release("pull"));
  // Other statuses may come before the one without the conflict, so they are read until it
  // appears. The loop ends with a failure when no further status arrives.
  for (;;) {
    auto status = next_status();
    ASSERT_TRUE(status) << "the conflict never went";
    if ((*status)["conflicts"].as_array()->empty()) break;
  }
  EXPECT_EQ(account_plexo()["focus_profiles"], parse_json(R"({"a": 3})"));
}

TEST_F(AccountScopeTest, AccountChangedSinceTheConflictIsReconflicted) {
  const std::string id = make_conflict();
  ASSERT_FALSE(id.empty());
  // The account moves from 4 to 5 after the conflict was recorded, so the pick was made against a
  // value that no longer stands. The sync must ask again and not write 3 over a 5 the user has not
  // seen.
  set_plexo(R"({"focus_profiles": {"a": 5}, "schema_version": 1})");
  auto answer = call("parcelon.sync.resolve",
                     R"({"conflict_id": ")" + id + R"(", "choices": [{"key": "focus_profiles", "pick": "local"}]})");
  EXPECT_EQ(error_text(answer), R"(ok {"ok":false,"pending":false,"reconflicted":true})");
  // The answer goes out before the record is marked; the mark follows as a status event.
  std::optional<json::Value> status;
  for (;;) {
    status = next_status();
    ASSERT_TRUE(status) << "no status marked the new record";
    // With no conflicts listed, first() gives null, which has no changed_again, so the loop simply
    // reads on.
    if (first((*status)["conflicts"])["changed_again"] == json::Value(true)) break;
  }
  ASSERT_EQ((*status)["conflicts"].as_array()->size(), 1u);
  // The new record has its own id, so an answer still meant for the old conflict can't settle the
  // new one by mistake.
  EXPECT_NE(first((*status)["conflicts"])["id"], json::Value(id));
  EXPECT_EQ(first((*status)["conflicts"])["changed_again"], json::Value(true));
  EXPECT_EQ(first((*status)["conflicts"])["resolving"], json::Value(false));
}

TEST_F(AccountScopeTest, UntouchedSectionDefersToTheAccountOnFirstSync) {
  {
    std::lock_guard lock(telemetry_->mutex);
    telemetry_->value = parse_json(R"({"crash_reports": false})");
    // The stored value equals the fresh one, which marks the section as never changed here.
    // Without a base, false here against true in the account would otherwise be a conflict; an
    // untouched section takes the account's value.
    telemetry_->fresh = parse_json(R"({"crash_reports": false})");
  }
  set_plexo(R"({"telemetry": {"crash_reports": true}})");
  auto status = pass();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["conflicts"], json::Value(json::Array{}));
  std::lock_guard lock(telemetry_->mutex);
  EXPECT_EQ(text_of(*telemetry_->value), R"({"crash_reports":true})");
}

TEST_F(AccountScopeTest, ChangedHereKeepsTheOldBaseAndScopeErrorsAreLabelled) {
  set_focus(R"({"a": 1})");
  pass();
  {
    std::lock_guard lock(focus_->mutex);
    // The section now answers that it was changed here in the meantime, so the account's value is
    // not adopted although the pass itself succeeds.
    focus_->answer = ApplyOutcome::ChangedHere;
  }
  set_plexo(R"({"focus_profiles": {"a": 2}, "schema_version": 1})");
  auto status = pass();
  ASSERT_TRUE(status);
  EXPECT_TRUE((*status)["last_error"].is_null());
  auto state = load_sync_state(dirs_.config);
  ASSERT_TRUE(state.user);
  // The base stays at 1. Had 2 been saved, the local 1 would look like an edit made after it, and
  // a later pass could push it over the account's 2.
  EXPECT_EQ((*state.user)["focus_profiles"], parse_json(R"({"a": 1})"));

  ASSERT_TRUE(stub_->script("GET", "/api/v1/user-settings", R"([{"status": 503, "body": "down"}])"));
  auto failed = pass();
  ASSERT_TRUE(failed);
  // A failure inside a scope is prefixed with the scope's name, unlike a failed probe, which reads
  // "capabilities probe: ". The status shows just one last_error, so the prefix tells where it
  // arose.
  EXPECT_EQ((*failed)["last_error"], json::Value("user settings: HTTP 503: down"));
}

}  // namespace
}  // namespace scrivanta::ipc_server::parcelon_sync::testing_support

namespace scrivanta::ipc_server::parcelon_sync::testing_support {
namespace {

TEST_F(AccountScopeTest, SignOutDropsConflictsTimesAndTheStateFile) {
  const std::string id = make_conflict();
  ASSERT_FALSE(id.empty());
  // Makes sure the file was there beforehand, so its absence at the end proves a removal.
  ASSERT_TRUE(std::filesystem::exists(state_file_path(dirs_.config)));
  announce(parcelon::AuthEventState::signed_out);
  for (;;) {
    auto status = next_status();
    ASSERT_TRUE(status) << "no status after the sign-out";
    // Statuses from the earlier passes may still be waiting and they all show a session, so they
    // are skipped up to the first signed-out one.
    if ((*status)["signed_in"] != json::Value(false)) continue;
    EXPECT_EQ(text_of(*status), R"({"conflicts":[],"signed_in":false,"syncing":false})");
    break;
  }
  EXPECT_FALSE(std::filesystem::exists(state_file_path(dirs_.config)));
  // A complete and valid choice is sent, so the refusal can only be due to the conflict having
  // been dropped with the session.
  EXPECT_EQ(
      error_text(call("parcelon.sync.resolve",
                      R"({"conflict_id": ")" + id + R"(", "choices": [{"key": "focus_profiles", "pick": "local"}]})")),
      "-32602 unknown or already-resolved conflict id");
}

}  // namespace
}  // namespace scrivanta::ipc_server::parcelon_sync::testing_support
