// device.keycaps.* through the real dispatcher over real identity.json files: the request forms
// and their refusals, the per-device state documents and their events, and what subscribers see
// when a save that was still on its way when set answered ends later.

#include "scrivanta/ipc_server/keycap_methods.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "identity_fixture.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "state_doc_harness.hpp"

namespace scrivanta::ipc_server::keycaps {
namespace {

namespace fs = std::filesystem;
namespace json = protocol::json;
using namespace std::chrono_literals;
using scrivanta::testing::file_text;
using scrivanta::testing::write_file;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Runs the registered handlers through the harness's router over a configuration folder in a
// temporary one. The `attached` set stands in for the device manager, and follow-up tasks are
// collected instead of detached, so that a test can wait for them to end.
class KeycapMethodsTest : public ::testing::Test {
 protected:
  explicit KeycapMethodsTest(IdentityDocuments documents = process_identity_documents()) {
    // The members have been set up by their own initialisers by now, so `config` is ready even
    // though it's declared further down.
    methods = method_context(std::make_shared<KeycapStore>(config, std::move(documents)));
    methods.is_registered = [this](std::string device_id) -> asio::awaitable<bool> {
      std::lock_guard lock(follow_mutex);
      co_return attached.contains(device_id);
    };
    methods.follow_ups = [this](runtime::Task<void> task) {
      // A handler may run off the test's thread, as in KeycapLostSave, so the list is guarded;
      // take_follow_ups takes the same lock.
      std::lock_guard lock(follow_mutex);
      follow_up_tasks.push_back(std::move(task));
    };
    register_methods(methods, *h.router);
    // Lets the harness's own connection call set; SetNeedsDeviceWrite uses a second connection
    // without the capability.
    h.info.capabilities->grant_or_narrow({dispatcher::Capability::DeviceWrite});
  }

  // `dir` is the folder name, K1 for the device korrin:K1.
  fs::path identity(std::string_view dir) const { return config / "devices" / dir / "identity.json"; }
  // Gives the code and the message as one text, such as "-32602 device.keycaps.get: device_id must
  // not be empty". A successful answer becomes "no error: ..." so that a failed comparison shows
  // what came instead.
  std::string error_of(std::string_view method, std::string_view params) {
    auto answer = h.result(method, params);
    const auto* code = answer.as_object() ? answer.as_object()->find("code") : nullptr;
    if (!code) return "no error: " + json::to_text(answer);
    return std::to_string(answer["code"].as_i64().value_or(0)) + " " + std::string(*answer["message"].as_string());
  }
  std::string subscribe(std::string_view device_id) {
    auto answer = h.result("device.keycaps.subscribe", R"({"device_id":")" + std::string(device_id) + R"("})");
    const auto* id = answer["subscription_id"].as_string();
    // A refused subscription gives its answer as text, which shows up where the id is compared.
    return id ? std::string(*id) : "no subscription: " + json::to_text(answer);
  }
  // version and profile of a keycaps event
  static std::pair<std::uint64_t, std::string> event_of(const Notification& n) {
    // A missing version reads as 0, which no test expects, since documents start at version 1.
    return {n.params["version"].as_u64().value_or(0), std::string(*n.params["value"]["profile"].as_string())};
  }
  // The next notification, waited for with a generous deadline (the relays run on the runtime's
  // threads); none when nothing came.
  std::optional<Notification> next_event() {
    std::optional<Notification> got;
    // The result of the wait is ignored on purpose: after a timeout `got` is still empty, and the
    // callers assert on that.
    scrivanta::testing::eventually([&] { return (got = h.try_notification()).has_value(); });
    return got;
  }
  std::vector<runtime::Task<void>> take_follow_ups() {
    std::lock_guard lock(follow_mutex);
    // Moving the vector out leaves the member empty, so no task is handed out twice.
    return std::move(follow_up_tasks);
  }

  // Declared first because `config` is built from it. Members are destroyed in reverse order, so
  // the temporary folder also outlives the harness and the methods that use it.
  scrivanta::testing::TempDir tmp;
  const fs::path config = tmp.path() / "config";
  testing::RouterHarness h;
  KeycapMethods methods;
  std::mutex follow_mutex;
  std::vector<runtime::Task<void>> follow_up_tasks;
  std::set<std::string> attached;  // the ids the device manager would report registered
};

TEST_F(KeycapMethodsTest, RequestFormsAndTheirRefusals) {
  // Each answer is compared in full, so the exact wording of the refusals is fixed here.
  struct Case {
    const char* method;
    const char* params;
    const char* answer;
  };
  const Case cases[] = {
      {"device.keycaps.get", "[]",
       "-32602 device.keycaps.get params: invalid length 0, expected struct KeycapsGetRequest with 1 element"},
      {"device.keycaps.get", R"(["korrin:K1","x"])",
       "-32602 device.keycaps.get params: invalid length 2, expected fewer elements in array"},
      {"device.keycaps.get", R"({"device_id":5})",
       "-32602 device.keycaps.get params: invalid type: number, expected a string"},
      {"device.keycaps.get", "null",
       "-32602 device.keycaps.get params: invalid type: unit value, expected struct KeycapsGetRequest"},
      {"device.keycaps.get", R"(true)",
       "-32602 device.keycaps.get params: invalid type: boolean `true`, expected struct KeycapsGetRequest"},
      {"device.keycaps.get", R"({"device_id":""})", "-32602 device.keycaps.get: device_id must not be empty"},
      {"device.keycaps.set", R"({"device_id":"korrin:K1"})",
       "-32602 device.keycaps.set params: missing field `profile`"},
      {"device.keycaps.set", R"(["korrin:K1"])",
       "-32602 device.keycaps.set params: invalid length 1, expected struct KeycapsSetRequest with 2 elements"},
      {"device.keycaps.set", R"({"device_id":"korrin:K1","profile":"Mac"})",
       "-32602 device.keycaps.set params: unknown variant `Mac`, expected one of `mac`, `pc`, `blank`, `custom`"},
      {"device.keycaps.set", R"({"device_id":"","profile":"mac"})",
       "-32602 device.keycaps.set: device_id must not be empty"},
      {"device.keycaps.set", R"("mac")",
       "-32602 device.keycaps.set params: invalid type: string \"mac\", expected struct KeycapsSetRequest"},
      {"device.keycaps.subscribe", "[]",
       "-32602 device.keycaps.subscribe params: invalid length 0, expected struct KeycapsSubscribeRequest with 1 "
       "element"},
      {"device.keycaps.subscribe", R"({"device_id":""})",
       "-32602 device.keycaps.subscribe: device_id must not be empty"},
  };
  // All cases share this one expectation, so the method and params are printed to tell which of
  // them failed.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.method, c.params), c.answer) << c.method << " " << c.params;
}

TEST_F(KeycapMethodsTest, IdsThatNameNoDeviceNeverReachTheStoreOrTheCache) {
  // Covers dot parts with and without a prefix and both kinds of path separator. The last literal
  // holds two backslashes, which JSON reads as one, so the id that arrives is x\y.
  for (const char* bad : {"korrin:..", "korrin:.", "a/b", "..", "x\\\\y"}) {
    for (const char* method : {"device.keycaps.get", "device.keycaps.subscribe"}) {
      EXPECT_THAT(error_of(method, R"({"device_id":")" + std::string(bad) + R"("})"),
                  StartsWith("-32602 " + std::string(method) + ": invalid device id: "))
          << method << " " << bad;
    }
    // Set is tried apart from the others because it needs a profile: without one, parsing would
    // fail before the id is looked at.
    EXPECT_THAT(error_of("device.keycaps.set", R"({"device_id":")" + std::string(bad) + R"(","profile":"mac"})"),
                StartsWith("-32602 device.keycaps.set: invalid device id: "))
        << bad;
  }
  // Set caches a document for each id that it accepts, so an empty cache shows that these were
  // refused before that step.
  EXPECT_EQ(methods.documents->size(), 0u);
  // Not even the configuration folder has been created.
  EXPECT_FALSE(fs::exists(config));
}

TEST_F(KeycapMethodsTest, GetAnswersTheStoredProfileAndCreatesNoFile) {
  // K1 has no folder on disk; being attached is what lets its document be kept.
  attached.insert("korrin:K1");
  // The unknown member "other" is ignored, and the array form below gets the same answer.
  EXPECT_EQ(json::to_text(h.result("device.keycaps.get", R"({"device_id":"korrin:K1","other":1})")),
            R"({"device_id":"korrin:K1","profile":"pc"})");
  EXPECT_EQ(json::to_text(h.result("device.keycaps.get", R"(["korrin:K1"])")),
            R"({"device_id":"korrin:K1","profile":"pc"})");
  EXPECT_FALSE(fs::exists(identity("K1")));

  // "blank" is a spelling that the reader accepts and the answer gives back as custom.
  write_file(identity("K2"), R"({"keycap_profile":"blank"})");
  EXPECT_EQ(json::to_text(h.result("device.keycaps.get", R"(["korrin:K2"])")),
            R"({"device_id":"korrin:K2","profile":"custom"})");
  // Read once: later changes of the file are not seen, only set changes the document.
  write_file(identity("K2"), R"({"keycap_profile":"mac"})");
  EXPECT_EQ(json::to_text(h.result("device.keycaps.get", R"(["korrin:K2"])")),
            R"({"device_id":"korrin:K2","profile":"custom"})");
  // One document each for K1, kept as attached, and K2, kept for its folder.
  EXPECT_EQ(methods.documents->size(), 2u);
}

TEST_F(KeycapMethodsTest, SetStoresThenAnswersAndPublishesTheCanonicalProfile) {
  // The file has two members that the save must carry over, and it lacks schema_version and
  // device_id, which the save must add.
  write_file(identity("K1"), R"({"usb_drive_shown":true,"update_channel":"beta"})");
  const std::string id = subscribe("korrin:K1");
  // The prefix is followed by a random UUID: its version digit is 4 and its variant digit one of
  // 8, 9, a and b.
  EXPECT_THAT(id, MatchesRegex("keycaps-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // A subscriber is first sent the current state, before any change, as version 1.
  auto first = next_event();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->method, "device.keycaps.event");
  EXPECT_EQ(first->subscription, id);
  EXPECT_EQ(json::to_text(first->params.value()), R"({"value":{"device_id":"korrin:K1","profile":"pc"},"version":1})");

  // Asked for as "blank", the profile is custom in the answer, in the file and in the event.
  EXPECT_EQ(json::to_text(h.result("device.keycaps.set", R"(["korrin:K1","blank"])")),
            R"({"device_id":"korrin:K1","profile":"custom"})");
  // Compares the whole text, so the sorted members, the indent of two spaces and the missing final
  // newline are checked as well.
  EXPECT_EQ(file_text(identity("K1")),
            "{\n  \"device_id\": \"korrin:K1\",\n  \"keycap_profile\": \"custom\",\n  \"schema_version\": 1,\n"
            "  \"update_channel\": \"beta\",\n  \"usb_drive_shown\": true\n}");
  auto second = next_event();
  ASSERT_TRUE(second);
  EXPECT_EQ(event_of(*second), (std::pair<std::uint64_t, std::string>{2, "custom"}));

  // The same profile again: nothing written, no new version, no event; the next change is 3.
  auto document = platform::device_storage::identity_document(identity("K1"));
  // This is the same process-wide handle that the store uses, so an unchanged generation shows
  // that the second save submitted nothing.
  const auto generation = document->generation();
  EXPECT_EQ(json::to_text(h.result("device.keycaps.set", R"({"device_id":"korrin:K1","profile":"custom"})")),
            R"({"device_id":"korrin:K1","profile":"custom"})");
  EXPECT_EQ(document->generation(), generation);
  EXPECT_EQ(json::to_text(h.result("device.keycaps.set", R"({"device_id":"korrin:K1","profile":"mac"})")),
            R"({"device_id":"korrin:K1","profile":"mac"})");
  // An event for the repeated profile would have arrived ahead of this one, so version 3 with mac
  // also shows that none was sent.
  auto third = next_event();
  ASSERT_TRUE(third);
  EXPECT_EQ(event_of(*third), (std::pair<std::uint64_t, std::string>{3, "mac"}));
  EXPECT_EQ(json::to_text(h.result("device.keycaps.get", R"(["korrin:K1"])")),
            R"({"device_id":"korrin:K1","profile":"mac"})");

  // Unsubscribed, nothing more arrives; the set still answers.
  EXPECT_EQ(json::to_text(h.result("device.keycaps.unsubscribe", R"({"subscription_id":")" + id + R"("})")),
            R"({"ok":true})");
  // The set goes through with no subscriber left; the check after it shows that the event stream
  // has ended.
  ASSERT_TRUE(h.result("device.keycaps.set", R"(["korrin:K1","pc"])").as_object());
  EXPECT_FALSE(h.try_notification());
}

// Documents are kept only for attached devices and stored folders: made-up ids do not grow the
// cache, whatever a client asks.
TEST_F(KeycapMethodsTest, DocumentsAreKeptOnlyForAttachedOrStoredDevices) {
  attached.insert("korrin:A1");
  // S1 gets a folder but no identity.json: the folder alone makes it a stored device.
  fs::create_directories(config / "devices" / "S1");
  struct Case {
    const char* id;
    bool kept;
  };
  // A1 is attached, S1 is stored, U1 and U2 are neither.
  const Case cases[] = {{"korrin:A1", true}, {"korrin:S1", true}, {"korrin:U1", false}, {"korrin:U2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // All four ids get the same answer, whether or not a document is kept for them.
    EXPECT_EQ(json::to_text(h.result("device.keycaps.get", R"([")" + std::string(c.id) + R"("])")),
              R"({"device_id":")" + std::string(c.id) + R"(","profile":"pc"})");
    // Looked at before the subscribe, so it shows what get alone left in the cache.
    EXPECT_EQ(methods.documents->get(c.id).has_value(), c.kept);
    const std::string answer = h.call("device.keycaps.subscribe", R"([")" + std::string(c.id) + R"("])");
    if (c.kept) {
      EXPECT_THAT(answer, HasSubstr(R"("subscription_id":"keycaps-)"));
      // Takes the first event of this subscription off the queue, so that the next round meets its
      // own.
      auto first = next_event();
      ASSERT_TRUE(first);
      EXPECT_EQ(*first->params["value"]["device_id"].as_string(), c.id);
    } else {
      EXPECT_THAT(answer, HasSubstr(R"("code":-32602,"message":"device.keycaps.subscribe: no keycaps document for )" +
                                    std::string(c.id)));
    }
  }
  // A1 and S1; the refused subscriptions of U1 and U2 left nothing behind.
  EXPECT_EQ(methods.documents->size(), 2u);
  EXPECT_FALSE(fs::exists(config / "devices" / "U1"));
  // A set stores the device's folder; from then on its document is kept.
  ASSERT_TRUE(h.result("device.keycaps.set", R"(["korrin:U1","mac"])").as_object());
  // U1 was refused a document above; set loads one without asking whether the device is attached
  // or stored.
  EXPECT_TRUE(methods.documents->get("korrin:U1").has_value());
  EXPECT_EQ(json::to_text(h.result("device.keycaps.get", R"(["korrin:U1"])")),
            R"({"device_id":"korrin:U1","profile":"mac"})");
}

TEST_F(KeycapMethodsTest, SetNeedsDeviceWrite) {
  // A second connection that shares the harness's notifications but is granted no capability.
  dispatcher::ConnectionInfo reader;
  reader.notifications = h.info.notifications;
  reader.capabilities->grant_or_narrow({});
  EXPECT_THAT(h.call("device.keycaps.set", R"(["korrin:K1","mac"])", &reader), HasSubstr(R"("code":-32004)"));
  // The refusal comes before the handler has written anything.
  EXPECT_FALSE(fs::exists(identity("K1")));
}

TEST_F(KeycapMethodsTest, AMalformedFileFailsGetAndSubscribeUntilSetReplacesIt) {
  write_file(identity("K1"), "{oops");
  // Compared as a prefix, because the JSON reader's own description of the problem follows it.
  const std::string malformed =
      "-32603 device.keycaps.get for korrin:K1: file at " + identity("K1").string() + " is malformed JSON: ";
  EXPECT_THAT(error_of("device.keycaps.get", R"(["korrin:K1"])"), StartsWith(malformed));
  EXPECT_THAT(error_of("device.keycaps.subscribe", R"(["korrin:K1"])"),
              StartsWith("-32603 device.keycaps.subscribe for korrin:K1: file at "));
  // Nothing cached means that the next request reads the file again, so a repaired file would be
  // seen.
  EXPECT_EQ(methods.documents->size(), 0u) << "a failed first load caches nothing";

  // Set does not stop at the unreadable profile: the document starts at pc and the save replaces
  // the file.
  EXPECT_EQ(json::to_text(h.result("device.keycaps.set", R"(["korrin:K1","mac"])")),
            R"({"device_id":"korrin:K1","profile":"mac"})");
  // What was in the unusable file is still there, word for word, beside the new one.
  EXPECT_EQ(file_text(identity("K1").string() + ".malformed"), "{oops");
  EXPECT_EQ(json::to_text(h.result("device.keycaps.get", R"(["korrin:K1"])")),
            R"({"device_id":"korrin:K1","profile":"mac"})");
  subscribe("korrin:K1");
  auto first = next_event();
  ASSERT_TRUE(first);
  // Version 2, not 1: set first loaded the document at pc as version 1, having failed to read the
  // file, and then published mac.
  EXPECT_EQ(event_of(*first), (std::pair<std::uint64_t, std::string>{2, "mac"}));
}

TEST_F(KeycapMethodsTest, AFailedSaveAnswersTheErrorAndLeavesTheDocument) {
  // This read fails with an io error and not as malformed JSON, so the save gives up instead of
  // setting anything aside.
  fs::create_directories(identity("K1"));  // unreadable: a folder in the file's place
  EXPECT_THAT(error_of("device.keycaps.set", R"(["korrin:K1","mac"])"),
              StartsWith("-32603 device.keycaps.set for korrin:K1: io error reading or writing " +
                         identity("K1").string() + ": "));
  auto document = methods.documents->get("korrin:K1");
  ASSERT_TRUE(document);
  // Set had already created the document at pc, version 1, when the save failed; the publish was
  // skipped, so it stands there still.
  EXPECT_EQ((*document)->snapshot()->version, 1u);
  EXPECT_EQ((*document)->snapshot()->value.profile, subscription::KeycapProfileName::pc);
}

// ---- Saves that end after set answered ----

// Built before the methods, which take its documents.
struct TimedIdentityFiles {
  // Declared before `files`, which keeps a reference to it, so the clock is built first and
  // destroyed last.
  runtime::ManualClock clock;
  test::IdentityFiles files{clock};
};

// The order of the bases matters: the timed files must exist when KeycapMethodsTest is built from
// their documents. They're also destroyed after the methods. Its tests hold a write past the
// save's budget and then let it end one way or the other.
class KeycapLostSave : protected TimedIdentityFiles, public KeycapMethodsTest {
 protected:
  KeycapLostSave() : KeycapMethodsTest(files.documents()) {}

  // Runs device.keycaps.set while writes are held: the answer comes once the clock has moved past
  // the 5 s budget, with the write still on its way.
  std::string set_while_writes_hold(std::string_view profile) {
    // Writes are still held when this helper returns, so the test must release them before it
    // joins the follow-ups.
    files.hold_writes(true);
    // Counted first, so that the wait below is for this set's write and not an earlier one.
    const int before = files.writes_entered();
    // The call blocks until the clock moves, so it needs a thread of its own while this one moves
    // the clock.
    auto answer = std::async(std::launch::async, [&] {
      return h.call("device.keycaps.set", R"(["korrin:K1",")" + std::string(profile) + R"("])");
    });
    // From here the write is under way and held; the set can no longer be answered by a finished
    // save.
    files.wait_writes_entered(before + 1);
    // Moves on once something sleeps on the clock, which is the set waiting for its deadline.
    auto slept = h.runtime.block_on(clock.wait_for_sleepers(1));
    EXPECT_TRUE(slept);
    // Exactly the keycap budget: the clock stood still since the save began, so this reaches its
    // deadline.
    clock.advance(5s);
    return answer.get();
  }
  void end_follow_ups() {
    // Once these are joined, whatever a late failure publishes or logs has happened, so the tests
    // can check for it without guessing a delay.
    for (auto& task : take_follow_ups()) EXPECT_TRUE(h.runtime.block_on(task.join()));
  }
  // Counts the warning of the document layer, which is separate from the one
  // keycaps_announce_kept_profile logs.
  std::size_t lost_save_warnings() const {
    return logs.count("a stored document's write failed after its save was answered; announcing what the store holds");
  }

  scrivanta::testing::LogCapture logs;
};

TEST_F(KeycapLostSave, ALateFailureRepublishesTheStoredProfileWithANewVersion) {
  // Stores mac, so that the fallback to the stored profile can be told apart from the default pc.
  write_file(identity("K1"), R"({"keycap_profile":"mac"})");
  subscribe("korrin:K1");
  auto first = next_event();
  ASSERT_TRUE(first);
  EXPECT_EQ(event_of(*first), (std::pair<std::uint64_t, std::string>{1, "mac"}));

  // The answer says pc while the write is still held; the next event, too, is sent before the file
  // changes.
  EXPECT_EQ(set_while_writes_hold("pc"),
            R"({"jsonrpc":"2.0","id":1,"result":{"device_id":"korrin:K1","profile":"pc"}})");
  auto shown = next_event();
  ASSERT_TRUE(shown);
  EXPECT_EQ(event_of(*shown), (std::pair<std::uint64_t, std::string>{2, "pc"}));

  // Set before the write is released: a held write looks at this flag as soon as it wakes, so in
  // the other order it could still succeed.
  files.fail_writes(true);
  files.hold_writes(false);
  end_follow_ups();
  auto kept = next_event();
  ASSERT_TRUE(kept);
  // The profile goes back to mac but the version goes on to 3, so a subscriber sees it as a new
  // state.
  EXPECT_EQ(event_of(*kept), (std::pair<std::uint64_t, std::string>{3, "mac"}));
  ASSERT_EQ(lost_save_warnings(), 1u);
  auto warned = logs.with_message(
      "a stored document's write failed after its save was answered; announcing what the store holds");
  EXPECT_EQ(warned[0].field("path"), identity("K1").string());
  EXPECT_THAT(warned[0].field("error"), HasSubstr("disk full"));
  // No space after the colon: this is the text the test itself wrote, so the failed save left the
  // file untouched.
  EXPECT_THAT(file_text(identity("K1")), HasSubstr(R"("keycap_profile":"mac")"));
  // Get answers from the cached document, which shows that the correction reached it and not just
  // the subscribers.
  EXPECT_EQ(json::to_text(h.result("device.keycaps.get", R"(["korrin:K1"])")),
            R"({"device_id":"korrin:K1","profile":"mac"})");
}

TEST_F(KeycapLostSave, ALateFailureWithAnUnreadableStoreLogsTwiceAndChangesNothing) {
  write_file(identity("K1"), R"({"keycap_profile":"mac"})");
  subscribe("korrin:K1");
  ASSERT_TRUE(next_event());
  set_while_writes_hold("custom");
  auto shown = next_event();
  ASSERT_TRUE(shown);
  EXPECT_EQ(event_of(*shown), (std::pair<std::uint64_t, std::string>{2, "custom"}));

  // Both failures are in place before the write is released, so the write is lost and reading the
  // profile back fails too.
  files.fail_reads(true);
  files.fail_writes(true);
  files.hold_writes(false);
  end_follow_ups();
  // The follow-up has ended without a publish, as it had no stored profile to announce.
  EXPECT_FALSE(h.try_notification());
  auto document = methods.documents->get("korrin:K1");
  ASSERT_TRUE(document);
  // The document still shows custom at version 2, although the write of it was lost.
  EXPECT_EQ((*document)->snapshot()->version, 2u);
  EXPECT_EQ((*document)->snapshot()->value.profile, subscription::KeycapProfileName::custom);

  // The save's warning with the path, then the keycaps warning naming the device.
  std::vector<std::string> warnings;
  // Collects the warnings in the order they were logged: the lost write must come before the
  // failed read-back.
  for (const auto& e : logs.events())
    if (e.level == platform::LogLevel::Warn) warnings.push_back(e.target + ": " + e.message);
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "scrivanta_platform::persistence::document: a stored document's write failed after its save was "
                "answered; announcing what the store holds",
                "scrivanta_ipc_server::keycaps: device.keycaps: the stored profile couldn't be read back after a lost "
                "save"}));
  auto keycaps = logs.with_message("device.keycaps: the stored profile couldn't be read back after a lost save");
  ASSERT_EQ(keycaps.size(), 1u);
  EXPECT_EQ(keycaps[0].field("device_id"), "korrin:K1");
  // The error logged is that of the read-back and not the "disk full" of the write.
  EXPECT_THAT(keycaps[0].field("error"), HasSubstr("read refused"));
}

TEST_F(KeycapLostSave, ALateSuccessLogsNothingAndPublishesOnce) {
  attached.insert("korrin:K1");  // nothing stored yet: attached, so its document is kept
  subscribe("korrin:K1");
  ASSERT_TRUE(next_event());
  set_while_writes_hold("mac");
  auto shown = next_event();
  ASSERT_TRUE(shown);
  EXPECT_EQ(event_of(*shown), (std::pair<std::uint64_t, std::string>{2, "mac"}));

  // Released with no failure set, so the held write now reaches the disk.
  files.hold_writes(false);
  end_follow_ups();
  // The profile was already published when set answered, so the late success has nothing to add.
  EXPECT_FALSE(h.try_notification());
  EXPECT_EQ(lost_save_warnings(), 0u);
  EXPECT_EQ(logs.count("device.keycaps: the stored profile couldn't be read back after a lost save"), 0u);
  // Still 2: one version for the first load and one for the set.
  EXPECT_EQ((*methods.documents->get("korrin:K1"))->snapshot()->version, 2u);
  // Here the colon is followed by a space, as the document's writer puts it, so the text comes
  // from the save.
  EXPECT_THAT(file_text(identity("K1")), HasSubstr(R"("keycap_profile": "mac")"));
}

}  // namespace
}  // namespace scrivanta::ipc_server::keycaps
