// Pull and push of scope documents against the loopback Parcelon stand-in and the real keyring:
// ETags, the claim of a keyboard (saved at once, 409, a 401 without refresh, bad serials), the
// merge patch with If-Match, 412 as a lost race, and a write the server stored differently.
#include <gtest/gtest.h>

#include "../../../../parcelon-client/tests/cloud_fixture.hpp"
#include "scrivanta/ipc_server/parcelon_sync/transfer.hpp"
#include "scrivanta/parcelon_client/requests.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace scrivanta::ipc_server::parcelon_sync {
namespace {

using parcelon_client::testing_support::CloudTest;
using parcelon_client::testing_support::journal;
using parcelon_client::testing_support::run;
using protocol::json::to_text;
namespace fs = std::filesystem;

// A typing error in a test's JSON is recorded with its text and gives null, so the caller goes on
// with a value it can use.
json::Value parse(std::string_view text) {
  auto value = protocol::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// A section that refuses string values and keeps any other value as it is.
class RefusingSection final : public SectionHandler {
 public:
  asio::awaitable<SnapshotResult> snapshot() const override { co_return std::optional<json::Value>(); }
  CanonicalResult canonicalize(const json::Value& value) const override {
    // The refusal quotes the value, so a keymap of "s" yields "not a s", the ending that the
    // pull's error is expected to have.
    if (value.is_string()) return std::unexpected("not a " + *value.as_string());
    return value;
  }
  std::optional<json::Value> fresh_value() const override { return std::nullopt; }
  // Reports success without storing anything; these tests exercise the transfer and not what a
  // section does with a value.
  asio::awaitable<ApplyAnswer> apply(json::Value, std::optional<json::Value>) const override {
    co_return ApplyOutcome::Adopted;
  }
};

constexpr std::string_view kLongSerial =
    "SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS"
    "S"
    "SSSSSSSSSSSSSS";
// Pins the length at compile time, so an edit to the literal can't quietly turn the overlong
// serial into one of another length.
static_assert(kLongSerial.size() == 129);

class Transfer : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    if (HasFatalFailure()) return;
    // Filled while still mutable and then kept as a pointer to const, the form in which the
    // transfer functions take it. The folders are only named here, so a test can put something
    // else at the config path.
    auto context = std::make_shared<SyncContext>();
    context->client = client_;
    context->dirs = platform::ServiceDirs{home_.path() / "config", home_.path() / "cache", home_.path() / "logs"};
    context->sync_lock = std::make_shared<runtime::AsyncMutex>();
    context_ = context;
  }

  // Runs the operation under the current session generation, as the pass does.
  template <class T>
  T in_session(asio::awaitable<T> op) {
    // Read at the moment of the call, so a test has to sign in before it pulls or pushes;
    // otherwise the operation would be pinned to an earlier generation.
    const auto generation = client_->token_store().current_generation();
    return run(rt_, parcelon_client::token_store::in_session_scope(generation, std::move(op)));
  }

  // The state is passed by reference because a pull of a device may claim it and write the new id
  // into its entry.
  std::expected<PulledScope, std::string> pull(SyncTarget target, SyncStateFile& state,
                                               SectionList sections = SectionList{}) {
    return in_session(pull_scope(context_, std::move(target), std::move(sections), state));
  }

  // Both documents are given as JSON text. What is sent is the difference that turns the received
  // one into the merged one.
  PushOutcome push(SyncTarget target, std::optional<std::string> device_id, std::string_view received,
                   std::string_view merged, std::string etag) {
    return in_session(
        push_scope(context_, std::move(target), std::move(device_id), parse(received), parse(merged), std::move(etag)));
  }

  bool script(std::string_view method, std::string_view path, std::string_view answers) {
    return stub_->script(method, path, answers);
  }

  testing::TempDir home_;
  std::shared_ptr<const SyncContext> context_;
};

TEST_F(Transfer, AccountPullTakesThePlexoMemberWithItsEtag) {
  // Only the plexo member belongs to the sync, so other_app must not show up in the pulled
  // document. The null member telemetry is dropped as if absent, while the null inside the array
  // is a real element and stays.
  ASSERT_TRUE(stub_->set_state(
      R"({"access": ["good"], "etag": "\"4\"", "settings": {"other_app": 1, "plexo": {"telemetry": null, "b": [null]}}})"));
  sign_in("good", std::nullopt);
  SyncStateFile state;
  auto pulled = pull(SyncTarget::user(), state);
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(pulled->etag, "\"4\"");
  EXPECT_EQ(to_text(pulled->received_document), R"({"b":[null]})");
  EXPECT_EQ(to_text(pulled->document), R"({"b":[null]})");
  // The account scope has no device, so there is no id to report.
  EXPECT_FALSE(pulled->device_id);
  const auto requests = journal(*stub_);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer good");
}

TEST_F(Transfer, PullFailures) {
  sign_in("good", std::nullopt);
  const struct {
    std::string_view name;
    std::string_view answers;
    // An empty text here means that the pull must succeed.
    std::string_view error;
  } cases[] = {
      {"no ETag", R"([{"json": {"settings": {"plexo": {}}}}])", "server returned no ETag"},
      {"no plexo member is an empty document", R"([{"json": {"settings": {}}, "headers": [["ETag", "\"1\""]]}])", ""},
      {"settings not an object", R"([{"json": {"settings": []}, "headers": [["ETag", "\"1\""]]}])",
       "response decode: response `settings` is not a JSON object (got array)"},
      {"body not an object", R"([{"json": [1], "headers": [["ETag", "\"1\""]]}])",
       "response decode: settings response is not a JSON object (got array)"},
      {"newer schema", R"([{"json": {"settings": {"plexo": {"schema_version": 2}}}, "headers": [["ETag", "\"1\""]]}])",
       "server settings: response decode: document schema_version 2 is newer than supported 1 \xE2\x80\x94 update "
       "Plexo to sync this document"},
      {"an unreadable section",
       R"([{"json": {"settings": {"plexo": {"keymap": "s"}}}, "headers": [["ETag", "\"1\""]]}])",
       "the account's keymap & macros can't be read here: not a s"},
      {"HTTP error", R"([{"status": 500, "body": "down"}])", "HTTP 500: down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(script("GET", "/api/v1/user-settings", c.answers));
    SyncStateFile state;
    // The refusing section takes part in every round, but only the row whose keymap is a string
    // sets it off.
    const SectionList sections = {{"keymap", "Keymap & macros", std::make_shared<const RefusingSection>()}};
    auto pulled = pull(SyncTarget::user(), state, sections);
    if (c.error.empty()) {
      ASSERT_TRUE(pulled) << pulled.error();
      // A missing plexo member is an account that has not been synced yet and not an error, so it
      // reads as an empty object.
      EXPECT_EQ(pulled->document, json::Value::empty_object());
    } else {
      ASSERT_FALSE(pulled);
      EXPECT_EQ(pulled.error(), c.error);
    }
  }
}

TEST_F(Transfer, AClaimIsSavedAtOnceThenTheDeviceCopyIsPulled) {
  sign_in("good", std::nullopt);
  ASSERT_TRUE(script("POST", "/api/v1/devices/claim", R"([{"json": {"device_id": "dev-77"}}])"));
  ASSERT_TRUE(script("GET", "/api/v1/devices/dev-77",
                     R"([{"json": {"settings": {"keymap": null, "x": 1}}, "headers": [["ETag", "\"9\""]]}])"));
  testing::LogCapture logs;
  SyncStateFile state;
  // The entry exists with a base but no device id, so the pull has to claim first, and the claim
  // must not wipe that base.
  state.devices["S1"].base = parse(R"({"x": 0})");
  auto pulled = pull(SyncTarget::device("S1"), state);
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(pulled->device_id, "dev-77");
  EXPECT_EQ(pulled->etag, "\"9\"");
  EXPECT_EQ(to_text(pulled->document), R"({"x":1})");
  EXPECT_EQ(state.devices.at("S1").device_id, "dev-77");
  // The test never saves the state itself, so an id found in the file was written by the pull.
  // Saving at once keeps a claim from being lost if a later step fails.
  const SyncStateFile saved = load_sync_state(context_->dirs.config);
  EXPECT_EQ(saved.devices.at("S1").device_id, "dev-77");
  EXPECT_EQ(saved.devices.at("S1").base, parse(R"({"x": 0})"));
  ASSERT_EQ(logs.count("parcelon.sync: claimed device"), 1u);
  EXPECT_EQ(logs.with_message("parcelon.sync: claimed device").at(0).field("serial"), "S1");

  const auto requests = journal(*stub_);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "POST /api/v1/devices/claim");
  // The claim names the keyboard by its serial; the later requests use the device id from the
  // answer.
  EXPECT_EQ(requests[0].body, R"({"family":"korrin","serial":"S1"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer good");

  // A known id is not claimed again.
  ASSERT_TRUE(
      script("GET", "/api/v1/devices/dev-77", R"([{"json": {"settings": {}}, "headers": [["ETag", "\"9\""]]}])"));
  ASSERT_TRUE(pull(SyncTarget::device("S1"), state));
  // Three requests in all: the claim and the first pull, then one more pull. A second claim would
  // have made it four.
  EXPECT_EQ(journal(*stub_).size(), 3u);
}

TEST_F(Transfer, ClaimFailuresLeaveTheStateAlone) {
  sign_in("good", std::nullopt);
  const struct {
    std::string_view name;
    std::string_view serial;
    // The last two rows leave this empty because their serials would go into a request path
    // unchecked otherwise; they are refused before anything is sent.
    std::string_view answers;  // empty: nothing may be sent
    // Owned text and not a view, as the message for the long serial is put together at run time.
    std::string error;
  } cases[] = {
      {"409", "S1", R"([{"status": 409, "json": {"detail": "taken"}}])",
       "serial is registered to a different Parcelon account \xE2\x80\x94 settings for it are not synced"},
      {"empty device_id", "S1", R"([{"json": {"device_id": ""}}])", "response decode: claim response has no device_id"},
      {"no device_id", "S1", R"([{"json": {"id": "x"}}])", "response decode: claim response has no device_id"},
      {"not JSON", "S1", R"([{"body": "<html>"}])", "response decode: expected value at line 1 column 1"},
      {"404", "S1", R"([{"status": 404, "body": "gone"}])", "HTTP 404: gone"},
      {"401 without a refresh token", "S1", R"([{"status": 401, "body": "no"}])", "HTTP 401: no"},
      {"serial with a dot", "S.1", "",
       "response decode: invalid device serial for API path: S.1 (expected an alphanumeric/-/_ token)"},
      {"129-character serial", kLongSerial, "",
       "response decode: invalid device serial for API path: " + std::string(kLongSerial) +
           " (expected an alphanumeric/-/_ token)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The journal grows from row to row, so each row compares against the count at its own start:
    // one request more, or none for a refused serial.
    const std::size_t before = journal(*stub_).size();
    if (!c.answers.empty()) {
      ASSERT_TRUE(script("POST", "/api/v1/devices/claim", c.answers));
    }
    SyncStateFile state;
    auto pulled = pull(SyncTarget::device(std::string(c.serial)), state);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error(), c.error);
    // A failed claim must not leave even an empty entry for the serial, neither in memory nor in a
    // state file.
    EXPECT_TRUE(state.devices.empty());
    EXPECT_FALSE(fs::exists(state_file_path(context_->dirs.config)));
    EXPECT_EQ(journal(*stub_).size(), before + (c.answers.empty() ? 0 : 1));
  }
}

TEST_F(Transfer, AClaimAnswered404DropsTheCapabilityList) {
  sign_in("good", std::nullopt);
  // Fills the cached list first, so that its absence at the end can be put down to the claim.
  auto fetched = run(rt_, parcelon_client::capabilities::fetch_capabilities(*client_));
  ASSERT_TRUE(fetched) << fetched.error().display();
  ASSERT_TRUE(parcelon_client::capabilities::cached_capabilities(*client_));
  ASSERT_TRUE(script("POST", "/api/v1/devices/claim", R"([{"status": 404, "body": "no claims here"}])"));
  SyncStateFile state;
  auto pulled = pull(SyncTarget::device("S1"), state);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error(), "HTTP 404: no claims here");
  // A 404 on the claim suggests that the remembered list no longer matches the server. Dropping it
  // keeps later decisions from resting on it.
  EXPECT_FALSE(parcelon_client::capabilities::cached_capabilities(*client_));
  EXPECT_TRUE(state.devices.empty());
}

TEST_F(Transfer, AClaimThatCannotBeSavedFailsWithTheSaveErrorAndPullsNothing) {
  sign_in("good", std::nullopt);
  // The configuration folder is a regular file: the state file cannot be written under it.
  testing::write_file(context_->dirs.config, "not a folder");
  // The same failing save is made directly to obtain its error text, which may depend on the
  // platform. The pull is then expected to report exactly that text.
  const auto refused = save_sync_state(SyncStateFile{}, context_->dirs);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(script("POST", "/api/v1/devices/claim", R"([{"json": {"device_id": "dev-5"}}])"));
  SyncStateFile state;
  auto pulled = pull(SyncTarget::device("S1"), state);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error(), refused.error());
  const auto requests = journal(*stub_);
  // The claim was answered, but the device copy was not asked for: an id that could not be stored
  // stops the pull there.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/v1/devices/claim");
}

TEST_F(Transfer, AClaimAnswered401IsRefreshedOnceAndSentAgain) {
  ASSERT_TRUE(stub_->set_state(R"({"refresh": {"refresh-1": "gone"}})"));
  sign_in("stale", "refresh-1");
  // The first claim is turned away and the second accepted, so the pull can only succeed if the
  // claim is sent again after the refresh.
  ASSERT_TRUE(script("POST", "/api/v1/devices/claim", R"([{"status": 401}, {"json": {"device_id": "dev-1"}}])"));
  ASSERT_TRUE(
      script("GET", "/api/v1/devices/dev-1", R"([{"json": {"settings": {}}, "headers": [["ETag", "\"1\""]]}])"));
  SyncStateFile state;
  auto pulled = pull(SyncTarget::device("S1"), state);
  ASSERT_TRUE(pulled) << pulled.error();
  const auto requests = journal(*stub_);
  // The order is the refused claim, the token refresh and the repeated claim, with the pull of the
  // device copy after them. The header check shows that the repeat no longer carries the stale
  // token.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, "/api/v1/auth/token");
  EXPECT_EQ(requests[2].path, "/api/v1/devices/claim");
  EXPECT_NE(requests[2].header("Authorization"), "Bearer stale");
}

TEST_F(Transfer, PushOutcomes) {
  ASSERT_TRUE(stub_->set_state(R"({"access": ["good"], "etag": "\"3\"", "settings": {"plexo": {"a": 1, "b": 2}}})"));
  sign_in("good", std::nullopt);

  // Nothing to send.
  EXPECT_EQ(push(SyncTarget::user(), std::nullopt, R"({"a": 1})", R"({"a": 1})", "\"3\""),
            PushOutcome(push_outcome::Written{parse(R"({"a": 1})")}));
  // When the received and the merged document are equal the patch is empty, so the push reports
  // the document as written without using the network.
  EXPECT_TRUE(journal(*stub_).empty());

  // A stale ETag is a lost race.
  EXPECT_EQ(push(SyncTarget::user(), std::nullopt, R"({"a": 1, "b": 2})", R"({"a": 1})", "\"2\""),
            PushOutcome(push_outcome::LostRace{}));

  // The merge patch with If-Match; the answer is what the account now holds.
  EXPECT_EQ(push(SyncTarget::user(), std::nullopt, R"({"a": 1, "b": 2})", R"({"a": 5})", "\"3\""),
            PushOutcome(push_outcome::Written{parse(R"({"a": 5})")}));
  const auto requests = journal(*stub_);
  // The first push sent nothing, so entry 0 is the one with the outdated ETag and entry 1 the one
  // that went through.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method + " " + requests[1].path, "PATCH /api/v1/user-settings");
  EXPECT_EQ(requests[1].header("If-Match"), "\"3\"");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  // Member b is missing from the merged document, and a merge patch expresses a removal as null.
  // For the account the patch is wrapped in the plexo member, which leaves the neighbouring
  // settings alone. Parsing both sides makes the member order irrelevant.
  EXPECT_EQ(parse(requests[1].body), parse(R"({"plexo": {"a": 5, "b": null}})"));
}

TEST_F(Transfer, PushFailures) {
  sign_in("good", std::nullopt);
  const std::string kept_other = "Parcelon kept something other than what Plexo wrote; nothing was adopted from it";
  const struct {
    std::string_view name;
    SyncTarget target;
    std::optional<std::string> device_id;
    std::string_view path;
    std::string_view answers;
    std::string_view error;
  } cases[] = {
      {"stored differently", SyncTarget::user(), std::nullopt, "/api/v1/user-settings",
       R"([{"json": {"settings": {"plexo": {"a": 2, "dropped": null}}}, "headers": [["ETag", "\"2\""]]}])", kept_other},
      {"no ETag on the answer", SyncTarget::user(), std::nullopt, "/api/v1/user-settings",
       R"([{"json": {"settings": {"plexo": {"a": 2, "b": 3}}}}])", "write succeeded but server returned no ETag"},
      {"HTTP error", SyncTarget::user(), std::nullopt, "/api/v1/user-settings", R"([{"status": 500, "body": "x"}])",
       "HTTP 500: x"},
      {"device without id", SyncTarget::device("S1"), std::nullopt, "", "", "device_id missing for device push"},
      {"device id with a slash", SyncTarget::device("S1"), "a/b", "", "",
       "response decode: invalid device id for API path: a/b (expected an alphanumeric/-/_ token)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The device rows have no answers because they must fail before a request is made: one has no
    // id, the other an id whose slash would change the path.
    if (!c.answers.empty()) {
      ASSERT_TRUE(script("PATCH", c.path, c.answers));
    }
    // Every row pushes the same change. The first answer lacks b, which is a real difference,
    // while its null member would not count as one. The second returns exactly what was sent, so
    // only the missing ETag can fail it.
    auto outcome = push(c.target, c.device_id, R"({"a": 1})", R"({"a": 2, "b": 3})", "\"1\"");
    auto* failed = std::get_if<push_outcome::Failed>(&outcome);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, c.error);
  }
}

TEST_F(Transfer, DevicePushSendsThePatchItself) {
  sign_in("good", std::nullopt);
  // A device is written at its settings path, whereas a pull reads the device path itself.
  ASSERT_TRUE(script("PATCH", "/api/v1/devices/dev-1/settings",
                     R"([{"json": {"settings": {"keymap": 2}}, "headers": [["ETag", "\"6\""]]}])"));
  EXPECT_EQ(push(SyncTarget::device("S1"), "dev-1", R"({"keymap": 1, "x": 0})", R"({"keymap": 2})", "\"5\""),
            PushOutcome(push_outcome::Written{parse(R"({"keymap": 2})")}));
  const auto requests = journal(*stub_);
  ASSERT_EQ(requests.size(), 1u);
  // Unlike the account's patch this one is not wrapped in a plexo member; x is null because the
  // merged document dropped it.
  EXPECT_EQ(parse(requests[0].body), parse(R"({"keymap": 2, "x": null})"));
  EXPECT_EQ(requests[0].header("If-Match"), "\"5\"");
}

TEST_F(Transfer, TheSessionCheckHoldsOnlyUnderTheCurrentGeneration) {
  sign_in("good", std::nullopt);
  const auto generation = client_->token_store().current_generation();
  ASSERT_TRUE(generation);
  // Runs the session check inside a scope pinned to the given generation, so the current one and a
  // wrong one can be tried in the same way.
  const auto check = [this](std::optional<std::uint64_t> pinned) {
    auto body =
        [](std::shared_ptr<parcelon_client::ParcelonClient> client) -> asio::awaitable<std::optional<std::string>> {
      // The client comes in as a parameter, which the coroutine keeps in its own frame. A capture
      // would live in the lambda object, which the coroutine only refers to.
      co_return session_changed_error(*client);
    };
    return run(rt_, parcelon_client::token_store::in_session_scope(pinned, body(client_)));
  };
  EXPECT_EQ(check(generation), std::nullopt);
  EXPECT_EQ(check(*generation + 1), "the Parcelon session changed while this was running");
  // Called outside any session scope there is no pinned generation to match, so the check reports
  // a change even though the user is signed in.
  EXPECT_EQ(session_changed_error(*client_), "the Parcelon session changed while this was running");
}

}  // namespace
}  // namespace scrivanta::ipc_server::parcelon_sync
