// The settings sync's pure parts: the scheduler's filter, the status as a connection without
// Account sees it, the resolved document and the resolution answer.

#include <gtest/gtest.h>

#include "scrivanta/ipc_server/parcelon_sync/resolve.hpp"
#include "scrivanta/ipc_server/parcelon_sync/sync_pass.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::ipc_server::parcelon_sync {
namespace {

// Bad text is recorded as a failure and read as null, since a function that returns a value can't
// use ASSERT.
json::Value parse(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json::Value();
}

// Only a udid that is a non-empty string ties the event to one device and rules it out. An empty,
// null or numeric udid still counts as an account change. The type must match exactly: other case,
// a trailing space or an array around it is refused, as is text that is not JSON.
TEST(IsSettingsChange, EventsAndConnectionStates) {
  struct Case {
    std::string_view event_json;
    bool expected;
  } cases[] = {
      {R"({"type":"user_settings.changed"})", true},
      {R"({"type":"user_settings.changed","udid":""})", true},
      {R"({"type":"user_settings.changed","udid":null})", true},
      {R"({"type":"user_settings.changed","udid":7})", true},
      {R"({"type":"user_settings.changed","udid":"dev-1"})", false},
      {R"({"type":"User_settings.changed"})", false},
      {R"({"type":"user_settings.changed "})", false},
      {R"({"type":["user_settings.changed"]})", false},
      {R"(["user_settings.changed"])", false},
      {R"(not json)", false},
      {R"({"kind":"user_settings.changed"})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_settings_change(subscription::FeedNotification{std::string(c.event_json)}), c.expected)
        << c.event_json;
  }
  using subscription::FeedState;
  // Of the connection states only live asks for a pass.
  for (auto [state, expected] : {std::pair{FeedState::signed_out, false}, std::pair{FeedState::unavailable, false},
                                 std::pair{FeedState::connecting, false}, std::pair{FeedState::live, true}}) {
    EXPECT_EQ(is_settings_change(subscription::FeedStatus{state, std::nullopt}), expected);
  }
}

TEST(WithoutValues, DropsOnlyTheItemValues) {
  api::SyncStatus status;
  status.signed_in = true;
  api::SyncConflict conflict;
  conflict.id = "00112233445566aa";
  conflict.label = "Account settings";
  conflict.items.push_back({"focus_profiles", "Focus profiles", "{}", "[]"});
  // An item may lack one side altogether. Here the local value is unset, and the result has to
  // look the same as for an item with both.
  conflict.items.push_back({"telemetry", "Telemetry consent", std::nullopt, "true"});
  status.conflicts.push_back(conflict);
  // The whole text is compared, so the test also fails if a member other than the two values gets
  // lost.
  EXPECT_EQ(json::to_text(without_values(status.to_value())),
            R"({"conflicts":[{"changed_again":false,"id":"00112233445566aa","items":[{"key":"focus_profiles",)"
            R"("label":"Focus profiles"},{"key":"telemetry","label":"Telemetry consent"}],"label":"Account settings",)"
            R"("resolving":false,"scope":"user"}],"signed_in":true,"syncing":false})");
}

TEST(ResolvedDocument, PicksReplaceRemoveOrKeep) {
  ConflictRecord record;
  // The merged document already holds the remote value of the conflicting keys a and b. Key c is
  // missing because the remote side has none; a null in the records below means that side lacks
  // the key.
  record.merge.merged = parse(R"({"a": "remote-a", "b": "remote-b", "keep": 1})");
  record.merge.conflicts = {{"a", parse(R"("local-a")"), parse(R"("remote-a")")},
                            {"b", json::Value(), parse(R"("remote-b")")},
                            {"c", parse(R"("local-c")"), json::Value()}};
  using protocol::SyncPick;
  std::map<std::string, SyncPick> picks{{"a", SyncPick::local}, {"b", SyncPick::local}, {"c", SyncPick::local}};
  // Picking local replaces a, removes b, whose local side is null, and adds c. The key without a
  // conflict stays.
  EXPECT_EQ(json::to_text(resolved_document(record, picks)), R"({"a":"local-a","c":"local-c","keep":1})");
  picks = {{"a", SyncPick::remote}, {"b", SyncPick::remote}, {"c", SyncPick::remote}};
  EXPECT_EQ(json::to_text(resolved_document(record, picks)), R"({"a":"remote-a","b":"remote-b","keep":1})");
  // A null merged document counts as an empty one, so only the picked values remain and "keep" is
  // gone.
  record.merge.merged = json::Value();
  EXPECT_EQ(json::to_text(resolved_document(record, picks)), R"({"a":"remote-a","b":"remote-b"})");
}

TEST(SyncResolveAnswer, ItsThreeForms) {
  EXPECT_EQ(json::to_text(SyncResolveAnswer{true, false, false}.to_value()),
            R"({"ok":true,"pending":false,"reconflicted":false})");
  // The initialiser order is ok, reconflicted, pending, while the text lists members by name, so
  // the last true here is pending.
  EXPECT_EQ(json::to_text(SyncResolveAnswer{false, false, true}.to_value()),
            R"({"ok":false,"pending":true,"reconflicted":false})");
}

}  // namespace
}  // namespace scrivanta::ipc_server::parcelon_sync
