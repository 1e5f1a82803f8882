// The focus.* methods through the real dispatcher, over a real focus manager whose document lives
// in a temporary configuration folder; the desktop toggle, the keyboard effects and the step
// executor are doubles.

#include "scrivanta/ipc_server/focus_methods.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "scrivanta/focus/manager.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/focus_fakes.hpp"
#include "state_doc_harness.hpp"

namespace scrivanta::ipc_server {
namespace {

namespace fs = std::filesystem;
namespace json = protocol::json;
namespace sf = scrivanta::focus;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

constexpr const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

std::string str(const json::Value& v) { return v.as_string() ? *v.as_string() : std::string("?"); }

std::size_t line_count(const fs::path& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

class FocusMethods : public ::testing::Test {
 protected:
  FocusMethods() {
    auto made = sf::FocusManager::create(config(), sf::FocusManager::Parts{.os_toggle = toggle, .effects = effects});
    EXPECT_TRUE(made.has_value());
    manager = *made;
    context = focus::method_context(manager, executor, toasts, std::make_shared<subscription::SubscriptionRegistry>());
    focus::register_methods(*h.router, context);
    h.info.capabilities->grant_or_narrow({dispatcher::Capability::DeviceWrite});
  }

  fs::path config() const { return tmp.path() / "config"; }
  fs::path history() const { return config() / "focus-profiles-history.jsonl"; }
  std::string text(std::string_view method, std::string_view params = "null") {
    return json::to_text(h.result(method, params));
  }
  // "<code> <message>" of an error answer.
  std::string error(std::string_view method, std::string_view params = "null") {
    json::Value e = h.result(method, params);
    if (!e["code"].as_i64()) return "no error: " + json::to_text(e);
    return std::to_string(*e["code"].as_i64()) + " " + str(e["message"]);
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    json::Value listed = h.result("focus.list");
    for (const auto& p : *listed["profiles"].as_array()) out.emplace_back(*p["id"].as_string());
    return out;
  }
  std::string active() { return json::to_text(h.result("focus.list")["active_id"]); }
  void delete_all() {
    for (const auto& id : ids()) h.result("focus.delete", R"({"id":")" + id + R"("})");
  }

  ::scrivanta::testing::TempDir tmp;
  std::shared_ptr<::scrivanta::testing::ScriptedOsToggle> toggle =
      std::make_shared<::scrivanta::testing::ScriptedOsToggle>();
  std::shared_ptr<::scrivanta::testing::RecordingFocusEffects> effects =
      std::make_shared<::scrivanta::testing::RecordingFocusEffects>();
  std::shared_ptr<::scrivanta::testing::RecordingStepExecutor> executor =
      std::make_shared<::scrivanta::testing::RecordingStepExecutor>();
  std::shared_ptr<::scrivanta::testing::RecordingToastSink> toasts =
      std::make_shared<::scrivanta::testing::RecordingToastSink>();
  testing::RouterHarness h;
  std::shared_ptr<sf::FocusManager> manager;
  focus::FocusMethodContext context;
};

TEST_F(FocusMethods, ListAndGetReadTheDocument) {
  EXPECT_EQ(ids(), (std::vector<std::string>{"default-quick-sprint", "default-deep-work", "default-pomodoro"}));
  EXPECT_EQ(active(), R"("default-quick-sprint")");
  EXPECT_EQ(text("focus.get", R"({"id":"default-pomodoro"})"),
            R"({"profile":{"effects":{"dnd":"toggle","timer":{"duration_secs":1500}},"id":"default-pomodoro",)"
            R"("name":"Pomodoro","schema_version":2}})");
  EXPECT_EQ(
      text("focus.get", R"(["default-deep-work"])"),
      R"({"profile":{"effects":{"dnd":"toggle"},"id":"default-deep-work","name":"Deep Work","schema_version":2}})");
  // Ids compare byte for byte.
  EXPECT_EQ(error("focus.get", R"({"id":"Default-Pomodoro"})"), "-32602 no Focus Profile with id `Default-Pomodoro`");
  delete_all();
  EXPECT_EQ(text("focus.list"), R"({"active_id":null,"profiles":[]})");
}

TEST_F(FocusMethods, BadParamsNameTheMethodAndTheReadersMessage) {
  const std::pair<const char*, const char*> cases[][2] = {
      {{"focus.get", "null"},
       {"", "-32602 focus.get params: invalid type: unit value, expected struct FocusGetRequest"}},
      {{"focus.get", "{}"}, {"", "-32602 focus.get params: missing field `id`"}},
      {{"focus.create", R"({"name":"A","effects":{}})"}, {"", "-32602 focus.create params: missing field `dnd`"}},
      {{"focus.create", R"({"name":"A"})"}, {"", "-32602 focus.create params: missing field `effects`"}},
      {{"focus.update", R"({"id":"default-deep-work","profile":{"id":"x","name":"y","effects":{"dnd":"toggle"}}})"},
       {"", "-32602 focus.update params: missing field `schema_version`"}},
      {{"focus.duplicate", R"({"id":7})"},
       {"", "-32602 focus.duplicate params: invalid type: number, expected a string"}},
      {{"focus.delete", "[]"},
       {"", "-32602 focus.delete params: invalid length 0, expected struct FocusDeleteRequest with 1 element"}},
      {{"focus.activate", R"({"di":"x"})"}, {"", "-32602 focus.activate params: missing field `id`"}},
      {{"focus.toggleProfile", R"({"profile":null})"},
       {"", "-32602 focus.toggleProfile params: invalid type: unit value, expected a string"}},
      {{"focus.toggleProfile", R"({"profile":3})"},
       {"", "-32602 focus.toggleProfile params: invalid type: number, expected a string"}},
  };
  const std::size_t history_before = line_count(history());
  for (const auto& c : cases)
    EXPECT_EQ(error(c[0].first, c[0].second), c[1].second) << c[0].first << " " << c[0].second;
  EXPECT_EQ(line_count(history()), history_before);
  EXPECT_TRUE(effects->calls().empty());
  EXPECT_EQ(toggle->enables(), 0u);
}

TEST_F(FocusMethods, CreateTrimsTheNameAndMakesTheFirstProfileActive) {
  EXPECT_EQ(error("focus.create", R"({"name":" \t\u2003 ","effects":{"dnd":"toggle"}})"),
            "-32602 profile name must not be empty");
  EXPECT_EQ(ids().size(), 3u);

  delete_all();
  json::Value first = h.result("focus.create", R"({"name":"  Sprint\u00a0","effects":{"dnd":"toggle"}})");
  const std::string first_id(str(first["profile"]["id"]));
  EXPECT_THAT(first_id, MatchesRegex(std::string("user-") + kUuid));
  EXPECT_EQ(json::to_text(first["profile"]),
            R"({"effects":{"dnd":"toggle"},"id":")" + first_id + R"(","name":"Sprint","schema_version":2})");
  EXPECT_EQ(active(), "\"" + first_id + "\"");

  // Effects are kept as sent; a second profile of the same name is fine and does not take over.
  json::Value second = h.result("focus.create", R"(["Sprint",["toggle",[5],[false,9],[{"target":" -x "}]]])");
  EXPECT_EQ(json::to_text(second["profile"]["effects"]),
            R"({"app_launches":[{"target":" -x "}],"dnd":"toggle","tallyglass":{"reset":false,"target":9},)"
            R"("timer":{"duration_secs":5}})");
  EXPECT_NE(second["profile"]["id"], first["profile"]["id"]);
  EXPECT_EQ(active(), "\"" + first_id + "\"");
  EXPECT_EQ(ids().back(), *second["profile"]["id"].as_string());
}

TEST_F(FocusMethods, UpdateStoresTheProfileUnderThePathId) {
  EXPECT_EQ(text("focus.update", R"({"id":"default-deep-work","profile":{"id":"other","name":"","schema_version":9,)"
                                 R"("effects":{"dnd":"toggle","tallyglass":{"reset":true}}}})"),
            R"({"profile":{"effects":{"dnd":"toggle","tallyglass":{"reset":true,"target":0}},"id":"default-deep-work",)"
            R"("name":"","schema_version":9}})");
  // In place, and nothing else moved.
  EXPECT_EQ(ids(), (std::vector<std::string>{"default-quick-sprint", "default-deep-work", "default-pomodoro"}));
  EXPECT_EQ(active(), R"("default-quick-sprint")");
  EXPECT_EQ(error("focus.update", R"(["nope",["nope","n",2,["toggle"]]])"), "-32602 no Focus Profile with id `nope`");
}

TEST_F(FocusMethods, DuplicateAppendsAnInactiveCopy) {
  json::Value copy = h.result("focus.duplicate", R"({"id":"default-deep-work"})");
  EXPECT_EQ(copy["profile"]["name"], json::Value("Deep Work (copy)"));
  const std::string copy_id(*copy["profile"]["id"].as_string());
  EXPECT_THAT(copy_id, MatchesRegex(std::string("user-") + kUuid));
  json::Value again = h.result("focus.duplicate", R"({"id":")" + copy_id + R"("})");
  EXPECT_EQ(again["profile"]["name"], json::Value("Deep Work (copy) (copy)"));
  const auto listed = ids();
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[3], copy_id);
  EXPECT_EQ(listed[4], *again["profile"]["id"].as_string());
  EXPECT_EQ(active(), R"("default-quick-sprint")");
  // The copy carries the source's effects and the current profile version.
  h.result("focus.update", R"({"id":"default-pomodoro","profile":["x","P",1,["toggle",[60]]]})");
  EXPECT_EQ(json::to_text(h.result("focus.duplicate", R"(["default-pomodoro"])")["profile"]["effects"]),
            R"({"dnd":"toggle","timer":{"duration_secs":60}})");
  EXPECT_EQ(h.result("focus.duplicate", R"(["default-pomodoro"])")["profile"]["schema_version"], json::Value(2));
  EXPECT_EQ(error("focus.duplicate", R"(["gone"])"), "-32602 no Focus Profile with id `gone`");
}

TEST_F(FocusMethods, DeleteMovesTheActiveChoiceToTheFirstRemainingProfile) {
  struct Step {
    const char* id;
    const char* answer;
    const char* active_after;
  };
  const Step steps[] = {
      {"default-deep-work", R"({"ok":true})", R"("default-quick-sprint")"},
      {"default-quick-sprint", R"({"ok":true})", R"("default-pomodoro")"},
      {"default-quick-sprint", R"({"code":-32602,"message":"no Focus Profile with id `default-quick-sprint`"})",
       R"("default-pomodoro")"},
      {"default-pomodoro", R"({"ok":true})", "null"},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(text("focus.delete", std::string(R"({"id":")") + s.id + R"("})"), s.answer) << s.id;
    EXPECT_EQ(active(), s.active_after) << s.id;
  }
}

TEST_F(FocusMethods, ActivateChoosesOnlyWhichProfileIsActive) {
  EXPECT_EQ(error("focus.activate", R"({"id":"missing"})"), "-32602 no Focus Profile with id `missing`");
  EXPECT_EQ(active(), R"("default-quick-sprint")");
  const std::size_t before = line_count(history());
  EXPECT_EQ(text("focus.activate", R"(["default-pomodoro"])"), R"({"active_id":"default-pomodoro","ok":true})");
  EXPECT_EQ(active(), R"("default-pomodoro")");
  EXPECT_EQ(line_count(history()), before + 1);
  EXPECT_EQ(toggle->enables(), 0u);
  EXPECT_TRUE(effects->calls().empty());
  EXPECT_FALSE(manager->engaged());
}

TEST_F(FocusMethods, RestoreDefaultsAddsOnlyMissingBuiltInsAndSavesOnlyAChange) {
  // Everything present and a profile active: nothing is written.
  h.result("focus.update", R"({"id":"default-deep-work","profile":["x","Mine",2,["toggle"]]})");
  std::size_t before = line_count(history());
  const std::string unchanged = text("focus.list");
  EXPECT_EQ(text("focus.restoreDefaults"), unchanged);
  EXPECT_EQ(line_count(history()), before);

  // A deleted built-in comes back at the end; the edited one keeps its edit.
  h.result("focus.activate", R"(["default-pomodoro"])");
  h.result("focus.delete", R"(["default-quick-sprint"])");
  before = line_count(history());
  json::Value restored = h.result("focus.restoreDefaults");
  EXPECT_EQ(restored["active_id"], json::Value("default-pomodoro"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"default-deep-work", "default-pomodoro", "default-quick-sprint"}));
  EXPECT_EQ(restored["profiles"].as_array()->at(0)["name"], json::Value("Mine"));
  EXPECT_EQ(line_count(history()), before + 1);

  // No profile active and every built-in present: the first becomes active, and that is saved.
  h.result("focus.create", R"(["Extra",["toggle"]])");
  for (const char* id : {"default-deep-work", "default-pomodoro", "default-quick-sprint"})
    h.result("focus.delete", std::string("[\"") + id + "\"]");
  const std::string extra = ids().at(0);
  h.result("focus.delete", "[\"" + extra + "\"]");
  EXPECT_EQ(active(), "null");
  before = line_count(history());
  restored = h.result("focus.restoreDefaults");
  EXPECT_EQ(restored["active_id"], json::Value("default-quick-sprint"));
  EXPECT_EQ(line_count(history()), before + 1);
}

TEST_F(FocusMethods, AChosenActiveProfileWithNothingAddedIsSavedToo) {
  // A document whose active profile vanished from the file is the only way to have every built-in
  // present and nothing active without an edit: the delete of a user profile that was active.
  h.result("focus.create", R"(["Extra",["toggle"]])");
  const std::string extra = ids().back();
  h.result("focus.activate", "[\"" + extra + "\"]");
  h.result("focus.delete", "[\"" + extra + "\"]");
  EXPECT_EQ(active(), R"("default-quick-sprint")");  // the first remaining took over
  {
    // The document as the settings sync could leave it: nothing active.
    auto held = h.runtime.block_on(manager->lock_document());
    ASSERT_TRUE(held.has_value());
    (*held)->active_id.reset();
  }
  const std::size_t before = line_count(history());
  EXPECT_EQ(h.result("focus.restoreDefaults")["active_id"], json::Value("default-quick-sprint"));
  EXPECT_EQ(line_count(history()), before + 1);
}

TEST_F(FocusMethods, ToggleProfileFindsAProfileByNameOrIdAndNullParamsMeanNone) {
  struct Case {
    const char* params;
    const char* expected;  // the answer, or the error
    std::size_t enables_after;
  };
  const Case cases[] = {
      {R"({"profile":"deep work"})", R"({"activated_profile_id":"default-deep-work","still_running":false})", 1},
      // The active profile is now Deep Work: no profile named toggles it, ending the session.
      {"null", R"({"activated_profile_id":"default-deep-work","still_running":false})", 1},
      {R"({"profile":""})", R"({"activated_profile_id":"default-deep-work","still_running":false})", 2},
      {"[]", R"({"activated_profile_id":"default-deep-work","still_running":false})", 2},
      {R"({})", R"({"activated_profile_id":"default-deep-work","still_running":false})", 3},
      {R"(["default-pomodoro"])", R"({"activated_profile_id":"default-pomodoro","still_running":false})", 3},
      {R"({"profile":"Nothing Like It"})", R"({"code":-32602,"message":"no focus profile named Nothing Like It"})", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text("focus.toggleProfile", c.params), c.expected) << c.params;
    EXPECT_EQ(toggle->enables(), c.enables_after) << c.params;
  }
  EXPECT_EQ(active(), R"("default-pomodoro")");
  // The gate is idle again after the refusal.
  EXPECT_EQ(text("focus.toggle", "[1,2]"), R"({"activated_profile_id":"default-pomodoro","still_running":false})");
}

TEST_F(FocusMethods, ToggleRunsTheActiveProfilesEffects) {
  EXPECT_EQ(text("focus.toggle", R"({"anything":1})"),
            R"({"activated_profile_id":"default-quick-sprint","still_running":false})");
  EXPECT_TRUE(manager->engaged());
  EXPECT_EQ(toggle->enables(), 1u);
  EXPECT_EQ(effects->calls(), (std::vector<::scrivanta::testing::EffectCall>{{"timer", std::nullopt, 900}}));
  ASSERT_EQ(executor->started().size(), 1u);
  EXPECT_EQ(text("focus.toggle"), R"({"activated_profile_id":"default-quick-sprint","still_running":false})");
  EXPECT_FALSE(manager->engaged());
  EXPECT_EQ(toggle->disables(), 1u);
  EXPECT_EQ(executor->started().size(), 1u);

  // No active profile: answered like a success, with the toast.
  delete_all();
  EXPECT_EQ(text("focus.toggle"), R"({"activated_profile_id":null,"still_running":false})");
  EXPECT_THAT(toasts->titles(), ::testing::Contains("Focus session — no profile"));
}

TEST_F(FocusMethods, EndSessionReleasesTheDesktopAndReportsItsFailureInTheAnswer) {
  // Nothing held: no call to the desktop.
  EXPECT_EQ(text("focus.endSession"), R"({"ok":true})");
  EXPECT_EQ(toggle->disables(), 0u);

  h.result("focus.toggle");
  ASSERT_TRUE(manager->engaged());
  EXPECT_EQ(text("focus.endSession", R"({"ignored":true})"), R"({"ok":true})");
  EXPECT_FALSE(manager->engaged());
  EXPECT_EQ(toggle->disables(), 1u);
  // The next toggle starts a session again.
  h.result("focus.toggle");
  EXPECT_EQ(toggle->enables(), 2u);

  toggle->script_disable(std::unexpected(sf::OsToggleError::backend("dbus call failed: UnInhibit: gone")));
  EXPECT_EQ(text("focus.endSession"),
            R"({"message":"OS Focus toggle backend failed: dbus call failed: UnInhibit: gone","ok":false})");
  EXPECT_FALSE(manager->engaged());
  EXPECT_FALSE(manager->os_dnd_engaged());
  // Released either way: a second end asks nothing.
  EXPECT_EQ(text("focus.endSession"), R"({"ok":true})");
  EXPECT_EQ(toggle->disables(), 2u);
}

TEST_F(FocusMethods, AFailedSaveKeepsTheChangeInMemoryAndAnswersTheStoreError) {
  // A folder in place of the document: the replacing rename fails, even for a privileged user.
  fs::remove(config() / "focus-profiles.json");
  fs::create_directories(config() / "focus-profiles.json" / "inside");
  const std::string failed = error("focus.activate", R"(["default-pomodoro"])");
  EXPECT_THAT(failed, StartsWith("-32603 focus store: io error reading or writing "));
  EXPECT_THAT(failed, ::testing::HasSubstr("focus-profiles.json"));
  EXPECT_EQ(active(), R"("default-pomodoro")");
  EXPECT_THAT(error("focus.create", R"(["Kept",["toggle"]])"), StartsWith("-32603 focus store: "));
  EXPECT_EQ(ids().size(), 4u);
}

TEST_F(FocusMethods, ClientsWithoutDeviceWriteOnlyReadAndFollow) {
  testing::RouterHarness reader;
  focus::register_methods(*reader.router, context);
  for (const char* method : {"focus.create", "focus.update", "focus.duplicate", "focus.delete", "focus.restoreDefaults",
                             "focus.activate", "focus.toggle", "focus.toggleProfile", "focus.endSession"}) {
    EXPECT_EQ(json::to_text(reader.result(method, "null")["code"]), "-32004") << method;
  }
  EXPECT_EQ(reader.result("focus.list")["active_id"], json::Value("default-quick-sprint"));
  EXPECT_EQ(reader.result("focus.get", R"(["default-pomodoro"])")["profile"]["name"], json::Value("Pomodoro"));
  EXPECT_TRUE(reader.result("focus.subscribe")["subscription_id"].as_string());
  EXPECT_EQ(toggle->enables(), 0u);
}

TEST_F(FocusMethods, RoutesCarryTheirAccessClassAndOnlyTheTogglesABound) {
  using dispatcher::Access;
  const std::vector<std::string> order = [&] {
    std::vector<std::string> names;
    for (const auto& name : h.router->method_names()->snapshot())
      if (name.starts_with("focus.")) names.push_back(name);
    return names;
  }();
  EXPECT_EQ(order, (std::vector<std::string>{"focus.list", "focus.get", "focus.create", "focus.update",
                                             "focus.duplicate", "focus.delete", "focus.restoreDefaults",
                                             "focus.activate", "focus.toggle", "focus.toggleProfile",
                                             "focus.endSession", "focus.subscribe", "focus.unsubscribe"}));
  for (const auto& name : order) {
    const auto* route = h.router->find(name);
    ASSERT_NE(route, nullptr) << name;
    const bool reads =
        name == "focus.list" || name == "focus.get" || name == "focus.subscribe" || name == "focus.unsubscribe";
    EXPECT_EQ(route->access() == Access::Public, reads) << name;
    const bool toggles = name == "focus.toggle" || name == "focus.toggleProfile";
    EXPECT_EQ(route->declared_bound(),
              toggles ? std::optional<dispatcher::Duration>(std::chrono::seconds(20)) : std::nullopt)
        << name;
  }
}

TEST_F(FocusMethods, SubscribersGetTheDocumentThenOneEventPerSave) {
  json::Value subscribed = h.result("focus.subscribe");
  const std::string id(str(subscribed["subscription_id"]));
  EXPECT_THAT(id, MatchesRegex(std::string("focus-") + kUuid));
  auto first = h.next_notification();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->method, "focus.event");
  EXPECT_EQ(first->subscription, std::optional<std::string>(id));
  EXPECT_EQ(first->params["kind"], json::Value("doc-changed"));
  EXPECT_EQ(first->params["active_id"], json::Value("default-quick-sprint"));
  EXPECT_EQ(first->params["profiles"].as_array()->size(), 3u);

  // Reading, ending a period that is not on, a failed edit and a restore that adds nothing save
  // nothing; the next notification is the activation's.
  h.result("focus.get", R"(["default-deep-work"])");
  h.result("focus.list");
  h.result("focus.endSession");
  h.result("focus.restoreDefaults");
  h.result("focus.delete", R"(["nope"])");
  h.result("focus.create", R"(["  ",["toggle"]])");
  h.result("focus.activate", R"(["default-deep-work"])");
  auto activated = h.next_notification();
  ASSERT_TRUE(activated);
  EXPECT_EQ(activated->params["active_id"], json::Value("default-deep-work"));

  // One per save: create, update, duplicate, delete.
  json::Value created = h.result("focus.create", R"(["New",["toggle"]])");
  const std::string created_id(*created["profile"]["id"].as_string());
  h.result("focus.update", "[\"" + created_id + "\",[\"\",\"Renamed\",2,[\"toggle\"]]]");
  h.result("focus.duplicate", "[\"" + created_id + "\"]");
  h.result("focus.delete", "[\"" + created_id + "\"]");
  const std::vector<std::size_t> counts = {4, 4, 5, 4};
  for (std::size_t n : counts) {
    auto event = h.next_notification();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->params["profiles"].as_array()->size(), n);
  }
  EXPECT_EQ(text("focus.unsubscribe", "{\"subscription_id\":\"" + id + "\"}"), R"({"ok":true})");
  EXPECT_FALSE(h.try_notification());
}

}  // namespace
}  // namespace scrivanta::ipc_server
