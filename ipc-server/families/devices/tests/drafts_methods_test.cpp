// The device.drafts.* calls through the real server against a real drafting session on the
// simulated drafting device: listings and pages, reads with their progress events, heads, writes
// behind Developer Mode, archive, shred and open, and every params, lookup and surface error.

#include <string>
#include <vector>

#include "drafts_fixture.hpp"

namespace scrivanta::ipc_server::devices::testing {
namespace {

// The alphabet repeats every 26 bytes and 256 is no multiple of 26, so the pieces of a long body
// start on different letters: a at 0, w at 256 and s at 512. A piece repeated or out of place
// would change the text.
std::string text_of(std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<char>('a' + i % 26));
  return out;
}

// An answer without a list, such as an error, gives an empty vector, and an entry without a string
// slug gives a question mark, so a malformed answer shows up as a mismatch and not as a crash.
std::vector<std::string> listed_slugs(const Value& answer) {
  std::vector<std::string> out;
  if (const auto* drafts = answer["result"]["drafts"].as_array()) {
    for (const auto& d : *drafts) out.push_back(d["slug"].as_string() ? *d["slug"].as_string() : "?");
  }
  return out;
}

using DraftsListCall = DraftsServer;

TEST_F(DraftsListCall, AnEntryCarriesItsTextsAndItsSyncStateByName) {
  std::vector<SimDraft> drafts;
  const char* slugs[] = {"s0", "s1", "s2", "s3", "s9"};
  for (std::uint32_t i = 0; i < 5; ++i) {
    drafts.push_back(sim_draft(slugs[i], ""));
    // States 0 to 3 are unknown, synced, unsynced and live. The last draft gets 9, a value outside
    // them, which has to be answered as unknown too and not as an error.
    drafts.back().sync_state = i == 4 ? 9 : i;
  }
  drafts[0].body_updated_at = "2025-12-01T10:00:00Z";
  drafts[0].last_synced_at = "never";
  hold_drafts(drafts);
  const Value answer = call("device.drafts.list", R"({"device_id":")" + drafting_id + R"("})");
  // Stops the test here on an error answer, since the lines below dereference the list.
  ASSERT_TRUE(answer["result"]["drafts"].as_array()) << protocol::json::to_text(answer);
  EXPECT_EQ(protocol::json::to_text(answer["result"]["drafts"].as_array()->front()),
            R"({"body_updated_at":"2025-12-01T10:00:00Z","folder":"inbox","last_synced_at":"never","slug":"s0",)"
            R"("sync_state":"unknown","title":"Title of s0"})");
  std::vector<std::string> states;
  for (const auto& d : *answer["result"]["drafts"].as_array()) states.push_back(*d["sync_state"].as_string());
  EXPECT_EQ(states, (std::vector<std::string>{"unknown", "synced", "unsynced", "live", "unknown"}));
}

TEST_F(DraftsListCall, TheWholeListingOrOnePageFromAnOffset) {
  hold_drafts({sim_draft("a", ""), sim_draft("b", ""), sim_draft("c", ""), sim_draft("d", ""), sim_draft("e", "")});
  struct Case {
    std::string params;
    std::vector<std::string> slugs;
    std::string next_offset;
    std::string total;
  };
  const std::string id = drafting_id;
  // A total is given only when the request has an offset: 0 lists the same five drafts as no
  // offset but answers 5, while a null offset counts as none. An array may stop after the id and
  // background. Offset 3 skips a, b and c and leaves d and e.
  const Case table[] = {
      {R"({"device_id":")" + id + R"("})", {"a", "b", "c", "d", "e"}, "null", "null"},
      {R"({"device_id":")" + id + R"(","offset":null})", {"a", "b", "c", "d", "e"}, "null", "null"},
      {R"({"device_id":")" + id + R"(","background":true})", {"a", "b", "c", "d", "e"}, "null", "null"},
      {R"([")" + id + R"(", true])", {"a", "b", "c", "d", "e"}, "null", "null"},
      {R"({"device_id":")" + id + R"(","offset":0})", {"a", "b", "c", "d", "e"}, "null", "5"},
      {R"([")" + id + R"(", false, 3])", {"d", "e"}, "null", "5"},
      {R"({"device_id":")" + id + R"(","offset":4,"background":true})", {"e"}, "null", "5"},
  };
  for (const auto& c : table) {
    const Value answer = call("device.drafts.list", c.params);
    EXPECT_EQ(listed_slugs(answer), c.slugs) << c.params << " " << protocol::json::to_text(answer);
    // null in each row, since even the pages from 3 and 4 reach the end of the five drafts.
    EXPECT_EQ(protocol::json::to_text(answer["result"]["next_offset"]), c.next_offset) << c.params;
    EXPECT_EQ(protocol::json::to_text(answer["result"]["total"]), c.total) << c.params;
  }
}

TEST_F(DraftsListCall, AnEmptyDeviceListsNothing) {
  // total is null and not 0, because the request names no offset.
  EXPECT_EQ(call_outcome("device.drafts.list", R"({"device_id":")" + drafting_id + R"("})"),
            R"(ok {"drafts":[],"next_offset":null,"total":null})");
}

using DraftsGetCall = DraftsServer;

// A 600-byte body comes in pieces of 256, 256 and 88 bytes: one event per piece, carrying the
// request's device id and slug.
TEST_F(DraftsGetCall, AForegroundReadPublishesOneEventPerPieceOnTheBroadcast) {
  const std::string body = text_of(600);
  hold_drafts({sim_draft("notes", body, 7)});
  struct Case {
    std::string params;
    bool publishes;
  };
  const std::string id = drafting_id;
  // background counts as false when left out, in the object and in the array alike; only an
  // explicit true silences the events.
  const Case table[] = {
      {R"({"device_id":")" + id + R"(","slug":"notes"})", true},
      {R"({"device_id":")" + id + R"(","slug":"notes","background":false})", true},
      {R"([")" + id + R"(","notes"])", true},
      {R"({"device_id":")" + id + R"(","slug":"notes","background":true})", false},
      {R"([")" + id + R"(","notes",true])", false},
  };
  for (const auto& c : table) {
    // Subscribed anew for each row and before the call, so the receiver holds the events of this
    // row alone.
    auto rx = methods.draft_progress->subscribe();
    const Value answer = call("device.drafts.get", c.params);
    EXPECT_EQ(outcome(answer), R"(ok {"draft":{"body":")" + body +
                                   R"(","folder":"inbox","revision":7,"slug":"notes","title":"Title of notes"}})")
        << c.params;
    const auto events = drain(rx);
    if (!c.publishes) {
      EXPECT_TRUE(events.empty()) << c.params;
      continue;
    }
    // Has to stop the test on another count, because the loop below indexes three events.
    ASSERT_EQ(events.size(), 3u) << c.params;
    const std::uint32_t received[] = {256, 512, 600};
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& e = events[i];
      EXPECT_EQ(e.device_id, id);
      EXPECT_EQ(e.slug, "notes");
      // substr stops at the end of the body, so for i = 2 it gives the 88 bytes from 512 on.
      EXPECT_EQ(e.text, body.substr(i * 256, 256));
      // Title and folder come with the first piece only; a receiver has to keep them for the later
      // ones.
      EXPECT_EQ(e.title, i == 0 ? std::optional<std::string>("Title of notes") : std::nullopt);
      EXPECT_EQ(e.folder, i == 0 ? std::optional<std::string>("inbox") : std::nullopt);
      EXPECT_EQ(e.chunk_count, std::optional<std::uint32_t>(3));
      EXPECT_EQ(e.bytes_received, received[i]);
      EXPECT_EQ(e.bytes_total, 600u);
      // Counted from 1, so the last piece has chunk_index equal to chunk_count.
      EXPECT_EQ(e.chunk_index, i + 1);
    }
  }
}

TEST_F(DraftsGetCall, ALookupThatFailsPublishesNothing) {
  hold_drafts({sim_draft("notes", text_of(300))});
  auto rx = methods.draft_progress->subscribe();
  // An unknown id is an error of the params, -32602; a device that exists without a drafting
  // surface gets -32032 and a message that names the call.
  EXPECT_EQ(call_outcome("device.drafts.get", R"({"device_id":"nope","slug":"notes"})"), "-32602 no such device: nope");
  EXPECT_EQ(call_outcome("device.drafts.get", R"({"device_id":")" + keyboard_id + R"(","slug":"notes"})"),
            "-32032 device.drafts.get for " + keyboard_id + ": this device has no drafting-class surface");
  EXPECT_TRUE(drain(rx).empty());
  // The device's side of the same claim: nothing arrived for these calls under 85.
  EXPECT_TRUE(device.received_on(85).empty());
}

TEST_F(DraftsGetCall, ADraftTheDeviceDoesNotHoldIsRefusedAsNotFound) {
  // One draft is held, so the refusal is about the slug and not about an empty device.
  hold_drafts({sim_draft("notes", "x")});
  for (const char* background : {"false", "true"}) {
    const Value answer = call(
        "device.drafts.get", R"({"device_id":")" + drafting_id + R"(","slug":"gone","background":)" + background + "}");
    EXPECT_EQ(outcome(answer), "-32031 device.drafts.get for " + drafting_id + ": draft get refused (NotFound)");
    // The data gives the refusal in a form programs can compare, not_found, beside the NotFound of
    // the message; detail is present even when empty.
    EXPECT_EQ(protocol::json::to_text(answer["error"]["data"]), R"({"detail":"","refusal":"not_found"})");
  }
}

TEST_F(DraftsGetCall, TheHeadComesWithoutTheBodyFromEitherQueue) {
  hold_drafts({sim_draft("notes", text_of(600), 4)});
  for (const char* background : {"false", "true"}) {
    EXPECT_EQ(call_outcome("device.drafts.head",
                           R"({"device_id":")" + drafting_id + R"(","slug":"notes","background":)" + background + "}"),
              R"(ok {"head":{"folder":"inbox","revision":4,"title":"Title of notes"}})");
  }
  // A device that reports no revisions: the head still succeeds, with null in place of a number.
  device.configure([](SimDrafting::State& s) { s.drafts.revisions = false; });
  EXPECT_EQ(call_outcome("device.drafts.head", R"([")" + drafting_id + R"(","notes"])"),
            R"(ok {"head":{"folder":"inbox","revision":null,"title":"Title of notes"}})");
  // The refusal reads "draft get" even though the call is head; only the method name in front
  // differs from the error of device.drafts.get.
  EXPECT_EQ(call_outcome("device.drafts.head", R"([")" + drafting_id + R"(","gone"])"),
            "-32031 device.drafts.head for " + drafting_id + ": draft get refused (NotFound)");
}

using DraftsPutCall = DraftsServer;

const std::string kDeveloperModeOff =
    "-32003 device.drafts.put requires Developer Mode (set `system.developerMode.set { enabled: true }` first)";

TEST_F(DraftsPutCall, RefusedWhileDeveloperModeIsOffWhateverTheParams) {
  // Each of the last three would fail by itself with the setting on: a string and null are no
  // request, and the device nope does not exist. The refusal they get instead shows that the
  // setting is checked before the params are read.
  const std::string params[] = {
      R"({"device_id":")" + drafting_id + R"(","draft":{"body":"hello"}})",
      R"("x")",
      R"({"device_id":"nope","draft":{"body":"hello"}})",
      "null",
  };
  for (const auto& p : params) {
    const Value answer = call("device.drafts.put", p);
    EXPECT_EQ(outcome(answer), kDeveloperModeOff) << p;
    // Also passes when the answer has no error object; the check above covers that case.
    EXPECT_FALSE(answer["error"].as_object() && answer["error"].as_object()->contains("data")) << p;
  }
  EXPECT_TRUE(device.received_on(86).empty());
  EXPECT_TRUE(device.state().drafts.drafts.empty());
}

TEST_F(DraftsPutCall, StoresANewDraftOrReplacesOneWhileDeveloperModeIsOn) {
  developer_mode->on = true;
  // Without a slug in the request the device names the draft, here draft-1, and the answer hands
  // that name back.
  EXPECT_EQ(call_outcome("device.drafts.put", R"({"device_id":")" + drafting_id + R"(","draft":{"body":"hello"}})"),
            R"(ok {"slug":"draft-1"})");
  // A copy of the device's list at this moment; it has to be fetched again after the next write.
  auto held = device.state().drafts.drafts;
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].slug, "draft-1");
  EXPECT_EQ(held[0].body, "hello");

  EXPECT_EQ(call_outcome("device.drafts.put",
                         R"({"device_id":")" + drafting_id + R"(","draft":{"slug":"draft-1","body":"changed"}})"),
            R"(ok {"slug":"draft-1"})");
  held = device.state().drafts.drafts;
  // Still one draft: a slug that the device holds replaces the body instead of adding a second
  // draft.
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].body, "changed");

  // The setting is read on every call.
  developer_mode->on = false;
  EXPECT_EQ(call_outcome("device.drafts.put", R"({"device_id":")" + drafting_id + R"(","draft":{"body":"more"}})"),
            kDeveloperModeOff);
  EXPECT_EQ(device.state().drafts.drafts.size(), 1u);
}

// The base class is told to leave methods.developer_mode null. That has to happen through the
// constructor, because the handlers are already built when the test body runs.
class DraftsPutCallWithoutGate : public DraftsServer {
 protected:
  DraftsPutCallWithoutGate() : DraftsServer(false) {}
};

TEST_F(DraftsPutCallWithoutGate, AHandlerBuiltWithoutTheSettingCountsItAsOff) {
  developer_mode->on = true;  // not handed to the handler
  EXPECT_EQ(call_outcome("device.drafts.put", R"({"device_id":")" + drafting_id + R"(","draft":{"body":"hello"}})"),
            kDeveloperModeOff);
  EXPECT_TRUE(device.received_on(86).empty());
}

using DraftsChangeCalls = DraftsServer;

TEST_F(DraftsChangeCalls, ArchiveShredAndOpenAnswerTheRequestsSlug) {
  // Three drafts, one for each change, so the effects can be told apart at the end: archive keeps
  // its draft and marks it, shred removes it, open leaves it in place.
  hold_drafts({sim_draft("a", "x"), sim_draft("b", "y"), sim_draft("c", "z")});
  EXPECT_EQ(call_outcome("device.drafts.archive", R"({"device_id":")" + drafting_id + R"(","slug":"a"})"),
            R"(ok {"slug":"a"})");
  EXPECT_EQ(call_outcome("device.drafts.shred", R"([")" + drafting_id + R"(","b"])"), R"(ok {"slug":"b"})");
  EXPECT_EQ(call_outcome("device.drafts.open", R"({"device_id":")" + drafting_id + R"(","slug":"c"})"),
            R"(ok {"slug":"c"})");
  const auto held = device.state().drafts.drafts;
  std::vector<std::string> kept;
  for (const auto& d : held) kept.push_back(d.slug + (d.archived ? " archived" : ""));
  EXPECT_EQ(kept, (std::vector<std::string>{"a archived", "c"}));
  EXPECT_EQ(device.received_on(92).size(), 1u);
}

using DraftsCallErrors = DraftsServer;

// Every way a call fails before a drafts request reaches the device.
TEST_F(DraftsCallErrors, ParamsLookupAndSurfaceErrors) {
  // With the setting off, each put row would end in the Developer Mode refusal before its params
  // are looked at.
  developer_mode->on = true;
  const std::string id = drafting_id;
  const std::string kb = keyboard_id;
  struct Case {
    std::string method;
    std::string params;
    std::string expected;
  };
  // An array that is too short names the struct and its full count, as with length 0 for list and
  // its 3 elements; one that is too long only says that fewer were expected. For numbers,
  // 4294967296 is 2^32, one more than an unsigned 32-bit value can hold, and -1 and 1.5 get the
  // same message. A null background is refused, though a null offset is accepted in the listing
  // test.
  const std::vector<Case> table = {
      // device.drafts.list
      {"device.drafts.list", "null",
       "-32602 device.drafts.list params: invalid type: unit value, expected struct DraftsListRequest"},
      {"device.drafts.list", R"("x")",
       "-32602 device.drafts.list params: invalid type: string \"x\", expected struct DraftsListRequest"},
      {"device.drafts.list", "[]",
       "-32602 device.drafts.list params: invalid length 0, expected struct DraftsListRequest with 3 elements"},
      {"device.drafts.list", R"([")" + id + R"(", false, 1, 2])",
       "-32602 device.drafts.list params: invalid length 4, expected fewer elements in array"},
      {"device.drafts.list", "{}", "-32602 device.drafts.list params: missing field `device_id`"},
      {"device.drafts.list", R"({"device_id":5})",
       "-32602 device.drafts.list params: invalid type: number, expected a string"},
      {"device.drafts.list", R"({"device_id":")" + id + R"(","background":null})",
       "-32602 device.drafts.list params: invalid type: unit value, expected a boolean"},
      {"device.drafts.list", R"({"device_id":")" + id + R"(","offset":-1})",
       "-32602 device.drafts.list params: invalid number"},
      {"device.drafts.list", R"({"device_id":")" + id + R"(","offset":4294967296})",
       "-32602 device.drafts.list params: invalid number"},
      {"device.drafts.list", R"({"device_id":")" + id + R"(","offset":1.5})",
       "-32602 device.drafts.list params: invalid number"},
      // device.drafts.get and .head
      {"device.drafts.get", R"({"device_id":")" + id + R"("})",
       "-32602 device.drafts.get params: missing field `slug`"},
      {"device.drafts.get", R"([")" + id + R"("])",
       "-32602 device.drafts.get params: invalid length 1, expected struct DraftGetRequest with 3 elements"},
      {"device.drafts.get", R"({"device_id":")" + id + R"(","slug":"a","background":null})",
       "-32602 device.drafts.get params: invalid type: unit value, expected a boolean"},
      {"device.drafts.get", R"([")" + id + R"(","a",false,1])",
       "-32602 device.drafts.get params: invalid length 4, expected fewer elements in array"},
      {"device.drafts.head", R"([")" + id + R"("])",
       "-32602 device.drafts.head params: invalid length 1, expected struct DraftHeadRequest with 3 elements"},
      {"device.drafts.head", R"({"slug":"a"})", "-32602 device.drafts.head params: missing field `device_id`"},
      // device.drafts.put (Developer Mode on)
      {"device.drafts.put", R"({"device_id":")" + id + R"("})",
       "-32602 device.drafts.put params: missing field `draft`"},
      {"device.drafts.put", R"({"device_id":")" + id + R"(","draft":{"slug":"a"}})",
       "-32602 device.drafts.put params: missing field `body`"},
      {"device.drafts.put", R"({"device_id":")" + id + R"(","draft":"x"})",
       "-32602 device.drafts.put params: invalid type: string \"x\", expected struct DraftPut"},
      {"device.drafts.put", "[]",
       "-32602 device.drafts.put params: invalid length 0, expected struct DraftPutRequest with 2 elements"},
      // archive, shred, open
      {"device.drafts.archive", "[]",
       "-32602 device.drafts.archive params: invalid length 0, expected struct DraftArchiveRequest with 2 elements"},
      {"device.drafts.shred", R"([")" + id + R"("])",
       "-32602 device.drafts.shred params: invalid length 1, expected struct DraftShredRequest with 2 elements"},
      {"device.drafts.open", R"({"slug":"a"})", "-32602 device.drafts.open params: missing field `device_id`"},
      {"device.drafts.open", "7",
       "-32602 device.drafts.open params: invalid type: number, expected struct DraftOpenRequest"},
  };
  for (const auto& c : table) EXPECT_EQ(call_outcome(c.method, c.params), c.expected) << c.method << " " << c.params;

  const char* methods_named[] = {"device.drafts.list", "device.drafts.get",     "device.drafts.head",
                                 "device.drafts.put",  "device.drafts.archive", "device.drafts.shred",
                                 "device.drafts.open"};
  for (const char* method : methods_named) {
    const std::string name = method;
    const bool put = name == "device.drafts.put";
    // list takes no slug and gets one here all the same; the extra member is ignored, so the
    // lookup is reached.
    const std::string rest = put ? R"("draft":{"body":"x"})" : R"("slug":"a")";
    // The params are valid in this loop, so the errors come from the steps after parsing: first
    // the lookup, then the check for a drafting surface.
    EXPECT_EQ(call_outcome(name, R"({"device_id":"nope",)" + rest + "}"), "-32602 no such device: nope") << name;
    EXPECT_EQ(call_outcome(name, R"({"device_id":")" + kb + R"(",)" + rest + "}"),
              "-32032 " + name + " for " + kb + ": this device has no drafting-class surface")
        << name;
  }
  // Checked once after all the calls above, since no request of this test may get through.
  EXPECT_TRUE(device.received_on(84).empty());
  EXPECT_TRUE(device.received_on(85).empty());
  EXPECT_TRUE(device.received_on(86).empty());
}

}  // namespace
}  // namespace scrivanta::ipc_server::devices::testing
