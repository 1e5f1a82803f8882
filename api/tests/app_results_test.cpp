#include "scrivanta/api/app_results.hpp"

#include <gtest/gtest.h>

#include "case_table.hpp"

namespace {

using namespace scrivanta::api;
using scrivanta::protocol::AppOs;
using scrivanta::protocol::Keystroke;
using scrivanta::protocol::Modifier;
using scrivanta::protocol::TimerMode;

TEST(AppResults, BuildersWriteTheirExactObjects) {
  CatalogApp empty{
      "com.example.Editor", "Editor", "Writing", {AppOs::linux_os, AppOs::mac_os, AppOs::windows}, {}, {}, false, {}};
  CatalogApp full = empty;
  full.actions = {{"save", Keystroke{{Modifier::Ctrl}, "S"}},
                  {"bold", Keystroke{{Modifier::Ctrl, Modifier::Shift}, "B"}}};
  full.unbound = {"export"};
  full.hidden = true;
  full.overridden = {{"save", true}, {"bold", false}};
  const TimerState timer{TimerMode::pomodoro_break, true, 300, true, 25, 25, 5, 10};
  const struct {
    json::Value value;
    const char* expected;
  } table[] = {
      {empty.to_value(),
       R"({"actions":{},"bundle_id":"com.example.Editor","group":"Writing","hidden":false,"name":"Editor",)"
       R"("overridden":{},"platforms":["linux","mac-os","windows"],"unbound":[]})"},
      {full.to_value(),
       R"({"actions":{"bold":{"key":"B","modifiers":["ctrl","shift"]},"save":{"key":"S","modifiers":["ctrl"]}},)"
       R"("bundle_id":"com.example.Editor","group":"Writing","hidden":true,"name":"Editor",)"
       R"("overridden":{"bold":false,"save":true},"platforms":["linux","mac-os","windows"],"unbound":["export"]})"},
      {timer.to_value(),
       R"({"break_minutes":5,"countdown_minutes":10,"counts_down":true,"mode":"pomodoro-break","running":true,)"
       R"("target_minutes":25,"total_seconds":300,"work_minutes":25})"},
      {TimerResult{true, "K1", timer}.to_value(),
       R"({"device_id":"K1","ok":true,"timer":{"break_minutes":5,"countdown_minutes":10,"counts_down":true,)"
       R"("mode":"pomodoro-break","running":true,"target_minutes":25,"total_seconds":300,"work_minutes":25}})"},
      {TallyglassResult{true, "K1", 512, false}.to_value(),
       R"({"device_id":"K1","ok":true,"running":false,"word_count":512})"},
      {AccessibilityStatus{AccessStatus::denied, true, std::nullopt}.to_value(),
       R"({"needed":true,"status":"denied"})"},
      {AccessibilityStatus{AccessStatus::granted, false, std::string("x-settings://a11y")}.to_value(),
       R"({"needed":false,"repair_url":"x-settings://a11y","status":"granted"})"},
  };
  for (const auto& row : table) EXPECT_EQ(json::to_text(row.value), row.expected);
}

TEST(AppResults, FieldWritersPutTheirMembers) {
  json::Value answer = json::Value::empty_object();
  put_os_field(answer, AppOs::linux_os);
  put_app_field(answer, "default", CatalogApp{"_default", "Default", "", {}, {}, {}, false, {}});
  put_snapshot_field(answer, TallyglassSnapshot{"K1", 10, 500, true});
  put_focused_app_field(answer, FocusedApp{std::nullopt, "Terminal", 4242});
  put_access_status_field(answer, AccessStatus::unknown);
  put_actions_field(answer, {{"undo", Keystroke{{}, "Z"}}});
  put_overridden_field(answer, {});
  FocusProfileWire profile{"p1", "Deep work", 1, {}};
  put_profile_field(answer, profile);
  put_profiles_field(answer, {profile});
  EXPECT_EQ(json::to_text(answer["os"]), R"("linux")");
  EXPECT_EQ(json::to_text(answer["default"]["bundle_id"]), R"("_default")");
  EXPECT_EQ(json::to_text(answer["snapshot"]), R"({"device_id":"K1","running":true,"target":500,"word_count":10})");
  EXPECT_EQ(json::to_text(answer["focused_app"]), R"({"name":"Terminal","pid":4242})");
  EXPECT_EQ(json::to_text(answer["status"]), R"("unknown")");
  EXPECT_EQ(json::to_text(answer["actions"]), R"({"undo":{"key":"Z","modifiers":[]}})");
  EXPECT_EQ(json::to_text(answer["overridden"]), "{}");
  EXPECT_EQ(json::to_text(answer["profile"]),
            R"({"effects":{"dnd":"toggle"},"id":"p1","name":"Deep work","schema_version":1})");
  EXPECT_EQ(json::to_text(answer["profiles"]), "[" + json::to_text(answer["profile"]) + "]");
  EXPECT_EQ(json::to_text(json::to_value(FocusedApp{std::string("org.example.App"), "App", 1})),
            R"({"bundle_id":"org.example.App","name":"App","pid":1})");
}

}  // namespace
