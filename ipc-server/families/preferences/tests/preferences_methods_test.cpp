// The preferences methods through the real dispatcher, over preferences.json in a temporary folder
// (the real store, its sibling lock and its save rules), or over a persister the test makes fail:
// the normal form of what is stored and answered, the patches, a file that is never overwritten,
// versions and notifications only for real changes, edits by the other program, serialised
// updates, the failures of the update task.

#include "scrivanta/ipc_server/preferences_methods.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/task.hpp"
#include "scrivanta/testing/files.hpp"
#include "state_doc_harness.hpp"

namespace scrivanta::ipc_server::preferences {
namespace {

namespace fs = std::filesystem;
namespace pp = platform::preferences;
namespace json = protocol::json;
using scrivanta::testing::file_text;
using scrivanta::testing::TempDir;
using scrivanta::testing::write_file;

std::string text(const json::Value& value) { return json::to_text(value); }

// The answer value of the defaults, as every member is written.
constexpr std::string_view kDefaultValue =
    R"({"telemetry":null,"theme":"system","typing_speed":{"menu_bar":true,"widget":false},)"
    R"("typing_test":{"chime":true,"duration_s":60,"history":[]}})";

// A history entry of the typing test finished at `at` (array form: finished_at_ms first).
std::string result_at(int at) { return "[" + std::to_string(at) + ",60,50,70,98,120,2,1]"; }

// Each test gets its own temporary folder and a router whose connection already holds the
// AppSettings capability. The service is not built until start() is called.
class PreferencesMethods : public ::testing::Test {
 protected:
  PreferencesMethods() { h.info.capabilities->grant_or_narrow({dispatcher::Capability::AppSettings}); }

  // Kept apart from the constructor so that a test can write preferences.json first. The file is
  // not loaded here: unless a test passes `loaded`, the document begins with the defaults,
  // whatever the file holds.
  void start(std::shared_ptr<PreferencesPersister> persister = nullptr, pp::Preferences loaded = {}) {
    service = PreferencesService::create(loaded, persister ? persister : file_persister(dirs));
    register_methods(*h.router, service);
  }

  // Gives the result value, or the error object when the call is refused, so tests read either
  // "version" and "value" or "code" and "message" from it.
  json::Value set(std::string_view params) { return h.result("preferences.set", params); }
  std::uint64_t version() { return *h.result("preferences.get")["version"].as_u64(); }

  testing::RouterHarness h;
  TempDir dir;
  // Member order matters from here: `dirs` is built from `dir`, and `file` from `dirs`, so each
  // must be declared after the one it uses.
  platform::ServiceDirs dirs{dir.path() / "config", dir.path() / "cache", dir.path() / "logs"};
  fs::path file = dirs.config / "preferences.json";
  std::shared_ptr<PreferencesService> service;
};

// From the defaults (no file), one set each: the value answered, which the file then holds too.
TEST_F(PreferencesMethods, PatchesToTheAnsweredAndStoredValue) {
  std::string twelve;
  // The times 1 to 12 out of order, so the expected result needs both the sorting and the cut to
  // ten.
  const int times[] = {5, 12, 1, 9, 3, 11, 7, 2, 10, 4, 8, 6};
  for (int t : times) twelve += (twelve.empty() ? "" : ",") + result_at(t);
  std::string ten_newest;
  // Counts down from 12 to 3: ten entries, newest first, with 1 and 2 dropped.
  for (int t = 12; t >= 3; --t) ten_newest += (ten_newest.empty() ? "" : ",") + result_at(t);
  struct Case {
    const char* name;
    std::string params;
    std::string typing_test;  // the answered typing_test, compact
    std::string typing_speed = R"({"menu_bar":true,"widget":false})";
    std::string telemetry = "null";
    std::string theme = R"("system")";
    std::string initial = "";  // preferences.json at the start, loaded as the service's start does; empty: none
  };
  // Results are written as objects; rebuilt here from the same array form for the comparison.
  auto as_objects = [](const std::string& arrays) {
    auto parsed = json::from_text<std::vector<api::TypingTestResult>>("[" + arrays + "]");
    return parsed ? text(json::to_value(*parsed)) : std::string("<bad>");
  };
  // Members left out of a case take the defaults above. The first case spells them all out to
  // reach `initial`: it starts from a stored 180, so an answer of 60 shows that 45 was normalised
  // and not ignored in favour of the old length.
  const std::vector<Case> cases = {
      {"45 s is no typing-test length: 60", R"({"typing_test":{"duration_s":45}})",
       R"({"chime":true,"duration_s":60,"history":[]})", R"({"menu_bar":true,"widget":false})", "null", R"("system")",
       R"({"schema_version":1,"typing_test":{"duration_s":180}})"},
      {"180 s stays", R"({"typing_test":{"duration_s":180}})", R"({"chime":true,"duration_s":180,"history":[]})"},
      {"30 s stays", R"({"typing_test":{"duration_s":30}})", R"({"chime":true,"duration_s":30,"history":[]})"},
      {"twelve results: the ten newest, newest first", R"({"typing_test":{"history":[)" + twelve + "]}}",
       R"({"chime":true,"duration_s":60,"history":)" + as_objects(ten_newest) + "}"},
      {"one member of a group keeps the others", R"({"typing_speed":{"widget":true}})",
       R"({"chime":true,"duration_s":60,"history":[]})", R"({"menu_bar":true,"widget":true})"},
      {"usage telemetry alone, no consent yet: crash reports off", R"({"telemetry":{"usage_telemetry":true}})",
       R"({"chime":true,"duration_s":60,"history":[]})", R"({"menu_bar":true,"widget":false})",
       R"({"crash_reports":false,"usage_telemetry":true})"},
      {"the array form, in member order", R"([{"chime":false},null,"dark"])",
       R"({"chime":false,"duration_s":60,"history":[]})", R"({"menu_bar":true,"widget":false})", "null", R"("dark")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh router, folder and service for each case, so that no patch builds on the one before
    // and each answer is expected at version 2.
    testing::RouterHarness local;
    local.info.capabilities->grant_or_narrow({dispatcher::Capability::AppSettings});
    TempDir d;
    const platform::ServiceDirs ds{d.path() / "config", d.path() / "cache", d.path() / "logs"};
    pp::Preferences loaded;
    if (!c.initial.empty()) {
      write_file(ds.config / "preferences.json", c.initial);
      // Here the stored file is loaded before the service is created, so the document starts at
      // 180 s and the set is the first difference it sees.
      auto read = pp::load_preferences(ds);
      ASSERT_TRUE(read) << read.error().display();
      loaded = read->first;
    }
    register_methods(*local.router, PreferencesService::create(loaded, file_persister(ds)));
    const json::Value answer = local.result("preferences.set", c.params);
    // The document is created at version 1 and the one set publishes once.
    EXPECT_EQ(answer["version"].as_u64(), 2u) << text(answer);
    const json::Value& value = answer["value"];
    EXPECT_EQ(text(value["typing_test"]), c.typing_test);
    EXPECT_EQ(text(value["typing_speed"]), c.typing_speed);
    EXPECT_EQ(text(value["telemetry"]), c.telemetry);
    EXPECT_EQ(text(value["theme"]), c.theme);
    // Read back through the store's file type, so the comparison is by value and does not depend
    // on the layout of the file's text.
    auto stored = json::from_text<pp::PreferencesFile>(file_text(ds.config / "preferences.json"));
    ASSERT_TRUE(stored) << file_text(ds.config / "preferences.json");
    EXPECT_EQ(text(json::to_value(stored->preferences)), text(value)) << "the file holds what was answered";
    // Whole answers are compared, version included: the get must show the very state that the set
    // answered.
    EXPECT_EQ(text(local.result("preferences.get")), text(answer));
  }
}

// The counterpart of the case above with no consent yet: there the member left out became false,
// here it keeps the recorded true.
TEST_F(PreferencesMethods, ARecordedConsentKeepsTheMemberLeftOut) {
  write_file(file, R"({"schema_version":1,"telemetry":{"crash_reports":true,"usage_telemetry":false}})");
  start();
  EXPECT_EQ(text(set(R"({"telemetry":{"usage_telemetry":true}})")["value"]["telemetry"]),
            R"({"crash_reports":true,"usage_telemetry":true})");
}

// What a set that changes nothing must not do: move the version, notify, or touch the file.
TEST_F(PreferencesMethods, SettingTheStoredValuesKeepsTheVersionSendsNothingAndLeavesTheFile) {
  // Written in a member order other than the one answers use, so a needless rewrite would probably
  // show as changed bytes.
  const std::string compact = R"({"schema_version":1,"typing_test":{"duration_s":180,"history":[],"chime":true},)"
                              R"("typing_speed":{"widget":true,"menu_bar":false},"theme":"dark"})";
  write_file(file, compact);
  start();
  // The document starts from the defaults: the first set brings it up to the file.
  const json::Value first = set(R"({"theme":"dark"})");
  ASSERT_EQ(first["version"].as_u64(), 2u) << text(first);
  EXPECT_EQ(file_text(file), compact) << "the file already held this";

  // Subscribing sends the current state at once. It is taken off the queue here, so that the next
  // notification read below can be matched to a change.
  const std::string id = *h.result("preferences.subscribe")["subscription_id"].as_string();
  auto initial = h.next_notification();
  ASSERT_TRUE(initial);
  EXPECT_EQ(initial->params["version"].as_u64(), 2u);

  // Each of these leaves the stored values as they are. The empty telemetry object must not create
  // a consent where none is recorded, and "[]" is the array form with every member left out.
  for (std::string_view same :
       {R"({"theme":"dark"})", R"({"typing_test":{"duration_s":180,"chime":true}})",
        R"({"typing_speed":{"widget":true,"menu_bar":false}})", R"({"telemetry":{}})", "{}", "[]"}) {
    SCOPED_TRACE(same);
    const json::Value answer = set(same);
    // The full text includes the version, so it must stay at 2 through all six sets.
    EXPECT_EQ(text(answer), text(first));
    EXPECT_EQ(file_text(file), compact);
  }
  // The next notification is the next real change's: none came in between.
  const json::Value changed = set(R"({"theme":"light"})");
  EXPECT_EQ(changed["version"].as_u64(), 3u);
  auto next = h.next_notification();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->method, "preferences.event");
  EXPECT_EQ(next->subscription, id);
  // The event carries the same version and value as the answer to the set that caused it.
  EXPECT_EQ(text(next->params), text(changed));
  // One change, one event: nothing else may be waiting.
  EXPECT_FALSE(h.try_notification());
}

// A file that does not read is never overwritten: every set fails, nothing is published, and the
// file keeps its bytes until the user mends it.
TEST_F(PreferencesMethods, AFileThatDoesNotReadIsNeverOverwritten) {
  struct Case {
    const char* name;
    std::string file;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"not JSON", "not json", "expected ident at line 1 column 2"},
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", "  \n", "EOF while parsing a value at line 2 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RouterHarness local;
    local.info.capabilities->grant_or_narrow({dispatcher::Capability::AppSettings});
    TempDir d;
    const platform::ServiceDirs ds{d.path() / "config", d.path() / "cache", d.path() / "logs"};
    const fs::path path = ds.config / "preferences.json";
    write_file(path, c.file);
    register_methods(*local.router, PreferencesService::create({}, file_persister(ds)));
    // Even the empty patch fails, since an update has to read the file before it can find that
    // there is nothing to change.
    for (std::string_view params : {R"({"theme":"dark"})", R"({"typing_test":{"duration_s":45}})", "{}"}) {
      const json::Value error = local.result("preferences.set", params);
      EXPECT_EQ(error["code"].as_i64(), -32603);
      EXPECT_EQ(*error["message"].as_string(),
                "preferences.set: preferences.json does not parse; not overwriting it: " + c.reason);
      EXPECT_EQ(file_text(path), c.file);
    }
    // Still the version the document was created with, and no set has put the unreadable file
    // aside under another name.
    EXPECT_EQ(local.result("preferences.get")["version"].as_u64(), 1u);
    EXPECT_FALSE(fs::exists(ds.config / "preferences.json.malformed"));
  }
}

TEST_F(PreferencesMethods, ParamsThatAreNoPatchAreRefusedAndChangeNothing) {
  start();
  struct Case {
    std::string params;
    std::string message;
  };
  // One case for each way of failing: a value that is neither object nor array, an unknown member,
  // an unknown theme, and a negative number for the length. By contrast, 45 s reads well and is
  // normalised later.
  const std::vector<Case> cases = {
      {"null", "preferences.set params: invalid type: unit value, expected struct PreferencesPatch"},
      {"3", "preferences.set params: invalid type: number, expected struct PreferencesPatch"},
      {R"({"volume":3})",
       "preferences.set params: unknown field `volume`, expected one of `typing_test`, `typing_speed`, `theme`, "
       "`telemetry`"},
      {R"({"theme":"sepia"})",
       "preferences.set params: unknown variant `sepia`, expected one of `system`, `light`, `dark`"},
      {R"({"typing_test":{"duration_s":-1}})", "preferences.set params: invalid number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    const json::Value error = set(c.params);
    EXPECT_EQ(error["code"].as_i64(), -32602);
    EXPECT_EQ(*error["message"].as_string(), c.message);
  }
  // The params are refused before an update is submitted, so neither the document nor the folder
  // is touched, and the file that a first successful set would create is missing.
  EXPECT_EQ(version(), 1u);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(PreferencesMethods, TheSetNeedsTheAppSettingsCapabilityAndTheReadersNone) {
  start();
  // A connection without the grant that the fixture's has. Its router shares the fixture's service
  // but gets a subscription registry of its own through the default argument.
  testing::RouterHarness bare;
  register_methods(*bare.router, service);
  // Refused for the missing capability, with a code different from those the set handler itself
  // uses for bad params and failed updates.
  EXPECT_EQ(bare.result("preferences.set", R"({"theme":"dark"})")["code"].as_i64(), -32004);
  // The extra params do not disturb the get, and the default value shows that the refused set
  // changed nothing.
  EXPECT_EQ(text(bare.result("preferences.get", "[1,2]")["value"]), kDefaultValue);
  EXPECT_TRUE(bare.result("preferences.subscribe")["subscription_id"].as_string());
  EXPECT_FALSE(fs::exists(file));
}

// The other program edits the file between two sets: the second answer holds its edit as well.
TEST_F(PreferencesMethods, AnEditByTheOtherProgramSurvivesTheNextSet) {
  start();
  ASSERT_EQ(set(R"({"theme":"dark"})")["version"].as_u64(), 2u);
  // Plays the other program: reads the file as stored, changes one member and writes the whole
  // file back, without going through the service.
  auto on_disk = json::from_text<pp::PreferencesFile>(file_text(file));
  ASSERT_TRUE(on_disk);
  on_disk->preferences.typing_speed.widget = true;
  write_file(file, on_disk->to_text());
  // Touches neither the widget nor the theme, so their values in the answer come from the file as
  // re-read.
  const json::Value answer = set(R"({"typing_test":{"chime":false}})");
  // The outside edit and this patch are published together, so the version rises by one and not by
  // two.
  EXPECT_EQ(answer["version"].as_u64(), 3u);
  EXPECT_EQ(text(answer["value"]["typing_speed"]), R"({"menu_bar":true,"widget":true})");
  EXPECT_EQ(text(answer["value"]["typing_test"]["chime"]), "false");
  EXPECT_EQ(text(answer["value"]["theme"]), R"("dark")");
}

// No set is made here, so the normal form seen by the get comes from creating the service: 45
// becomes 60, and the times 1, 3, 2 come back with 3 in front.
TEST_F(PreferencesMethods, TheLoadedPreferencesStartInNormalFormAtVersionOne) {
  pp::Preferences loaded;
  loaded.typing_test.duration_s = 45;
  for (int t : {1, 3, 2}) loaded.typing_test.history.push_back(api::TypingTestResult{.finished_at_ms = t});
  start(nullptr, loaded);
  const json::Value state = h.result("preferences.get");
  EXPECT_EQ(state["version"].as_u64(), 1u);
  EXPECT_EQ(state["value"]["typing_test"]["duration_s"].as_u64(), 60u);
  const json::Array* history = state["value"]["typing_test"]["history"].as_array();
  ASSERT_TRUE(history && history->size() == 3);
  EXPECT_EQ((*history)[0]["finished_at_ms"].as_u64(), 3u) << "newest first";
}

// Wraps the real persister and counts how many updates are inside it at once.
class CountingPersister final : public PreferencesPersister {
 public:
  explicit CountingPersister(std::shared_ptr<PreferencesPersister> inner) : inner_(std::move(inner)) {}
  std::expected<pp::PreferencesUpdated, std::string> update(const PreferencesUpdate& change) override {
    // The count includes this call, so two overlapping updates would make one of them see 2.
    const int now = ++inside_;
    int seen = most_.load();
    // Raises the maximum without a lock. When another thread changes it first, the failed exchange
    // reloads `seen`, and the loop ends once the stored value is at least `now`.
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {}
    auto out = inner_->update(change);
    --inside_;
    ++calls_;
    return out;
  }
  int most() const { return most_.load(); }
  int calls() const { return calls_.load(); }

 private:
  std::shared_ptr<PreferencesPersister> inner_;
  std::atomic<int> inside_{0};
  std::atomic<int> most_{0};
  std::atomic<int> calls_{0};
};

// Starts all the updates before joining any of them, so that they can compete for the update lock.
asio::awaitable<std::vector<std::expected<UpdateOutcome, std::string>>> submit_all(
    std::shared_ptr<PreferencesService> service, int count) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<runtime::Task<std::expected<UpdateOutcome, std::string>>> tasks;
  for (int i = 0; i < count; ++i) {
    api::PreferencesPatch patch;
    patch.typing_test = api::TypingTestPatch{};
    // A patch's history replaces the stored one, and each update brings a different time, so every
    // one differs from the document and must raise the version, whatever order they run in.
    patch.typing_test->history = std::vector<api::TypingTestResult>{api::TypingTestResult{.finished_at_ms = i}};
    PreferencesUpdate update = patch_update(std::move(patch));
    // Spread over the runtime's loops, so the updates do not all come from one event loop, which
    // could hide a missing lock.
    tasks.push_back(runtime::spawn(runtime::next_loop_executor(executor), submit_update(service, std::move(update))));
  }
  std::vector<std::expected<UpdateOutcome, std::string>> out;
  // Joined in the order they were started, which need not be the order in which they got the lock.
  for (auto& task : tasks) {
    auto joined = co_await task.join();
    out.push_back(joined ? std::move(*joined) : std::unexpected(joined.error().message()));
  }
  co_return out;
}

TEST_F(PreferencesMethods, UpdatesRunOneAtATimeAndEachChangeRaisesTheVersionOnce) {
  auto counting = std::make_shared<CountingPersister>(file_persister(dirs));
  start(counting);
  constexpr int kUpdates = 12;
  auto outcomes = h.runtime.block_on(submit_all(service, kUpdates));
  ASSERT_TRUE(outcomes);
  std::vector<std::uint32_t> versions;
  for (const auto& outcome : *outcomes) {
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->changed);
    versions.push_back(outcome->snapshot->version);
  }
  // Sorted because the tasks may have reached the lock in another order than the one they were
  // joined in.
  std::sort(versions.begin(), versions.end());
  // Twelve updates from version 1 must give 2 to 13, with none repeated or skipped. A repeat would
  // mean that two updates published as one.
  for (int i = 0; i < kUpdates; ++i) EXPECT_EQ(versions[i], static_cast<std::uint32_t>(i + 2));
  EXPECT_EQ(counting->most(), 1);
  EXPECT_EQ(counting->calls(), kUpdates);
  // The document ends where the file does.
  auto on_disk = json::from_text<pp::PreferencesFile>(file_text(file));
  ASSERT_TRUE(on_disk);
  // Which update ran last is not fixed, so the file is compared with the document and not with a
  // particular history.
  EXPECT_EQ(on_disk->preferences, service->state()->snapshot()->value);
}

// Fails in the two ways a persister can: by returning an error, or by throwing out of the blocking
// task. The file is not involved in either.
class FailingPersister final : public PreferencesPersister {
 public:
  enum class How { error, exception };
  explicit FailingPersister(How how) : how_(how) {}
  std::expected<pp::PreferencesUpdated, std::string> update(const PreferencesUpdate&) override {
    if (how_ == How::exception) throw std::runtime_error("disk on fire");
    return std::unexpected("No space left on device (os error 28)");
  }

 private:
  How how_;
};

TEST_F(PreferencesMethods, FailedUpdatesAreAnsweredAndLeaveTheStateAsItWas) {
  struct Case {
    FailingPersister::How how;
    std::string message;
  };
  // The returned error appears as it is behind the method's name. The thrown one also gets the
  // "preferences write task failed" prefix, because the update worker caught it in place of an
  // answer.
  for (const Case& c :
       {Case{FailingPersister::How::error, "preferences.set: No space left on device (os error 28)"},
        Case{FailingPersister::How::exception, "preferences.set: preferences write task failed: disk on fire"}}) {
    SCOPED_TRACE(c.message);
    testing::RouterHarness local;
    local.info.capabilities->grant_or_narrow({dispatcher::Capability::AppSettings});
    register_methods(*local.router, PreferencesService::create({}, std::make_shared<FailingPersister>(c.how)));
    const json::Value error = local.result("preferences.set", R"({"theme":"dark"})");
    EXPECT_EQ(error["code"].as_i64(), -32603);
    EXPECT_EQ(*error["message"].as_string(), c.message);
    // The whole answer is compared, so both the default value and version 1 must have survived the
    // failure.
    EXPECT_EQ(text(local.result("preferences.get")),
              std::string(R"({"value":)") + std::string(kDefaultValue) + R"(,"version":1})");
  }
}

TEST(PreferencesUpdates, OutsideTheRuntimeTheWriteTaskFails) {
  // The update worker needs the blocking pool: run on a bare io_context it has none.
  boost::asio::io_context io;
  // The persister's own error text differs from the one expected below, so a match shows that the
  // update failed before reaching it.
  auto service = PreferencesService::create({}, std::make_shared<FailingPersister>(FailingPersister::How::error));
  // The outer optional stays empty if the coroutine never gets to its answer, which the first
  // assertion below tells apart from an update that failed.
  std::optional<std::expected<UpdateOutcome, std::string>> got;
  boost::asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        PreferencesUpdate update = noop_update();
        got.emplace(co_await submit_update(service, std::move(update)));
      },
      boost::asio::detached);
  // Returns when no work is left, so the coroutine is finished before the locals it captured by
  // reference are read or destroyed.
  io.run();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), "preferences write task failed: spawn_blocking called outside the runtime");
}

TEST(PreferencesUpdates, TheTelemetryUpdateIsACompareAndSet) {
  using C = TelemetryConsent;
  struct Case {
    const char* name;
    std::optional<C> on_disk;
    std::optional<C> expected;
    bool applies;
  };
  // In the last two cases one side has no consent and the other has both members off. They must
  // not count as equal: an undecided user is not one who said no.
  const std::vector<Case> cases = {
      {"both absent", std::nullopt, std::nullopt, true},
      {"both equal", C{true, false}, C{true, false}, true},
      {"the file differs", C{true, true}, C{true, false}, false},
      {"the file recorded one meanwhile", C{false, false}, std::nullopt, false},
      {"the file lost its consent meanwhile", std::nullopt, C{false, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pp::Preferences disk;
    // Not the default theme, so the check below would notice an update that built new preferences
    // instead of copying those on disk.
    disk.theme = protocol::Theme::dark;
    disk.telemetry = c.on_disk;
    // Calls the update function directly, with no service or file. The consent it records, off and
    // on, matches none of the stored ones above, so finding it in the result proves that it was
    // written.
    auto out = telemetry_update(C{false, true}, c.expected)(disk);
    ASSERT_EQ(out.has_value(), c.applies);
    if (!out) continue;
    EXPECT_EQ(out->telemetry, (C{false, true}));
    EXPECT_EQ(out->theme, protocol::Theme::dark) << "the rest of the file's preferences stay";
  }
  // An empty result is how an update says that it has nothing to change.
  EXPECT_FALSE(noop_update()(pp::Preferences{}));
}

}  // namespace
}  // namespace scrivanta::ipc_server::preferences
