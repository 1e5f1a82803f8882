// The active keyboard over a device manager holding fake keyboards and drafting devices, through
// the real dispatcher, with active-keyboard.json in a temporary folder (or a document whose writer
// fails): the selection rule, the refusals that change nothing, the snapshots and events a set and
// the device events produce, and what each save leaves on disk.

#include "scrivanta/ipc_server/active_keyboard.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>
#include <string>
#include <vector>

#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/file_gate.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "state_doc_harness.hpp"

namespace scrivanta::ipc_server::active_keyboard {
namespace {

namespace dd = device_driver;
namespace fs = std::filesystem;
namespace pak = platform::active_keyboard;
using scrivanta::testing::eventually;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;
using scrivanta::testing::LogCapture;

// The id is given whole, and its prefix isn't checked against the family; the rule looks only at
// the family.
dd::DeviceSnapshot device(std::string id, dd::DeviceFamily family = dd::DeviceFamily::korrin,
                          std::string name = "listed") {
  dd::DeviceSnapshot d;
  d.device_id = std::move(id);
  d.family = family;
  d.display_name = std::move(name);
  return d;
}

// Each row gives the devices in list order, the choice and the expected active id, with nullopt
// for none. Where the smallest id should win among several, it isn't listed first, so taking the
// first device would fail.
TEST(PickActiveKeyboard, ChoiceThenSmallestKorrinIdByBytes) {
  using F = dd::DeviceFamily;
  struct Case {
    const char* name;
    std::vector<dd::DeviceSnapshot> devices;
    std::optional<std::string> chosen;
    std::optional<std::string> active;
  };
  // In the row with bytes above 0x7f, the é starts with 0xC3, which is 195 unsigned and so larger
  // than 'z' at 122. Compared as signed chars it would be -61 and win wrongly.
  const std::vector<Case> cases = {
      {"nothing registered", {}, std::nullopt, std::nullopt},
      {"nothing registered, a choice", {}, "korrin:K1", std::nullopt},
      {"only other families",
       {device("wendal:W1", F::wendal), device("ostrel:O1", F::ostrel)},
       "wendal:W1",
       std::nullopt},
      {"byte order, not number order", {device("korrin:K2"), device("korrin:K10")}, std::nullopt, "korrin:K10"},
      {"a shorter id that the longer starts with comes first",
       {device("korrin:K10"), device("korrin:K1")},
       std::nullopt,
       "korrin:K1"},
      {"bytes above 0x7f are large", {device("korrin:\xC3\xA9"), device("korrin:z")}, std::nullopt, "korrin:z"},
      {"other families never win, even with smaller ids",
       {device("korrin:K9"), device("dorvik-pad:A", F::dorvik_pad), device("korrin:K5"), device("ostrel:A", F::ostrel)},
       std::nullopt,
       "korrin:K5"},
      {"a registered chosen Korrin wins over a smaller id",
       {device("korrin:K10"), device("korrin:K2")},
       "korrin:K2",
       "korrin:K2"},
      {"a chosen device of another family falls back",
       {device("korrin:K3"), device("wendal:A", F::wendal)},
       "wendal:A",
       "korrin:K3"},
      {"a chosen id that is not registered falls back",
       {device("korrin:K3"), device("korrin:K4")},
       "korrin:K0",
       "korrin:K3"},
      {"the choice compares whole ids", {device("korrin:K1"), device("korrin:K10")}, "korrin:K1", "korrin:K1"},
  };
  for (const Case& c : cases) {
    auto picked = pick_active_keyboard(c.devices, c.chosen);
    EXPECT_EQ(picked ? std::optional(picked->device_id) : std::nullopt, c.active) << c.name;
  }
  // Among equal ids the first listed is taken.
  const std::vector<dd::DeviceSnapshot> twins = {device("korrin:K7", F::korrin, "first"),
                                                 device("korrin:K7", F::korrin, "second")};
  // The twins differ only in their display name, which tells them apart. Both paths are checked:
  // the fallback to the smallest id, then the match with a choice.
  EXPECT_EQ(pick_active_keyboard(twins, std::nullopt)->display_name, "first");
  EXPECT_EQ(pick_active_keyboard(twins, std::string("korrin:K7"))->display_name, "first");
}

// Runs the methods through a router over fake sessions. Devices attached before start are in the
// first snapshot; later ones arrive through the watcher. Call finish_saves before looking at the
// file or at save warnings, since a set answers before its save has ended.
class ActiveKeyboardMethods : public ::testing::Test {
 protected:
  // The set method requires AppSettings, so the connection is granted it up front.
  ActiveKeyboardMethods() { h.info.capabilities->grant_or_narrow({dispatcher::Capability::AppSettings}); }
  ~ActiveKeyboardMethods() override {
    // The watcher would otherwise go on waiting for events. It is aborted and joined here, while
    // the runtime and the manager it uses still exist.
    if (watcher) {
      watcher->abort();
      (void)h.runtime.block_on(watcher->join());
    }
  }

  // The methods over `stored` (none: nothing saved), with the devices registered now.
  void start(std::shared_ptr<ActiveKeyboardDocument> stored) {
    ActiveKeyboardParts parts;
    parts.manager = manager;
    parts.stored = std::move(stored);
    parts.executor = h.runtime.executor();
    // Keeps each save task instead of letting it detach, so that finish_saves can join it. The
    // mutex is there because handlers add to the list while the test thread empties it.
    parts.follow_saves = [this](runtime::Task<void> task) {
      std::lock_guard lock(saves_mutex);
      saves.push_back(std::move(task));
    };
    // This list decides the active id of version 1, the state the tests see before any set.
    auto devices = h.runtime.block_on(manager->list_devices());
    ctx = ActiveKeyboardContext::create(std::move(parts), std::nullopt, *devices);
    register_methods(*h.router, ctx);
    // The receiver is created before start returns, so a device attached right afterwards is not
    // missed.
    watcher.emplace(runtime::spawn(h.runtime.executor(), active_keyboard_watcher(ctx, manager->subscribe())));
  }

  // Answers the id the manager gave, such as "korrin:K1" for serial K1. The wire name gets a
  // "WIRE-" prefix, so a mix-up of wire name and serial would show.
  std::string attach(std::string serial, dd::DeviceFamily family = dd::DeviceFamily::korrin) {
    auto config = family == dd::DeviceFamily::korrin ? FakeSessionConfig::keyboard("WIRE-" + serial, serial)
                                                     : FakeSessionConfig::drafting(family, "WIRE-" + serial, serial);
    auto fake = FakeSession::create(config);
    fakes.push_back(fake);
    auto snapshot = h.runtime.block_on(manager->register_session(fake));
    return snapshot ? snapshot->device_id : "<not registered>";
  }
  // Takes the bare serial and adds the same prefix as attach, since sessions are detached by wire
  // name.
  void detach(const std::string& serial) {
    EXPECT_TRUE(*h.runtime.block_on(manager->detach_session("WIRE-" + serial)));
  }

  // Waits for every save started so far to end; answers how many there were.
  std::size_t finish_saves() {
    // The tasks are moved out under the lock and joined without it, because follow_saves takes the
    // same mutex. The clear puts the moved-from vector into a known state. Zero means that no save
    // was started since the last call.
    std::vector<runtime::Task<void>> started;
    {
      std::lock_guard lock(saves_mutex);
      started = std::move(saves);
      saves.clear();
    }
    for (auto& task : started) EXPECT_TRUE(h.runtime.block_on(task.join()));
    return started.size();
  }

  // "<version> <chosen> <active>" of a snapshot value.
  static std::string state_of(const json::Value& snapshot) {
    // A null id is written as the word "null", so a keyboard missing from the snapshot stays
    // visible in the compared text.
    auto text = [](const json::Value& v) { return v.as_string() ? *v.as_string() : std::string("null"); };
    return std::to_string(snapshot["version"].as_u64().value_or(0)) + " " + text(snapshot["value"]["chosen"]) + " " +
           text(snapshot["value"]["active"]);
  }
  // Takes the raw JSON parameters. An error comes back as "<code> <message>" and a success as
  // state_of gives it, so one string comparison covers both.
  std::string set(std::string_view params) {
    auto answer = h.result("devices.activeKeyboard.set", params);
    if (answer.as_object() && answer.as_object()->contains("code"))
      return std::to_string(answer["code"].as_i64().value_or(0)) + " " + *answer["message"].as_string();
    return state_of(answer);
  }
  std::string current() { return state_of(h.result("devices.activeKeyboard.get")); }

  // Declared first because the manager's initializer uses its runtime, and so destroyed last,
  // after the members that run on that executor.
  testing::RouterHarness h;
  scrivanta::testing::TempDir tmp;
  std::shared_ptr<dd::DeviceManager> manager = [this] {
    dd::ManagerOptions options;
    options.executor = h.runtime.executor();
    return dd::DeviceManager::create(std::move(options));
  }();
  std::vector<std::shared_ptr<FakeSession>> fakes;
  std::shared_ptr<ActiveKeyboardContext> ctx;
  // Empty before start and after a test has joined the watcher itself; the destructor relies on
  // that.
  std::optional<runtime::Task<void>> watcher;
  std::mutex saves_mutex;
  std::vector<runtime::Task<void>> saves;
};

// The first four cases fail while the parameters are parsed, the last two in the handler's own
// checks. Version 1 at the end shows that none of them published.
TEST_F(ActiveKeyboardMethods, RefusedSetsChangeNothingAndSaveNothing) {
  attach("K1");
  attach("W1", dd::DeviceFamily::wendal);
  start(pak::active_keyboard_document(tmp.path()));
  struct Case {
    const char* params;
    const char* answer;
  };
  const Case cases[] = {
      {R"({"device_id":"korrin:K1","extra":1})",
       "-32602 devices.activeKeyboard.set params: unknown field `extra`, expected `device_id`"},
      {R"({"device":"korrin:K1"})",
       "-32602 devices.activeKeyboard.set params: unknown field `device`, expected `device_id`"},
      {R"({"device_id":7})", "-32602 devices.activeKeyboard.set params: invalid type: number, expected a string"},
      {R"("korrin:K1")",
       "-32602 devices.activeKeyboard.set params: invalid type: string \"korrin:K1\", expected struct "
       "ActiveKeyboardSetRequest"},
      {R"({"device_id":""})", "-32602 devices.activeKeyboard.set: a device id can't be empty"},
      {R"({"device_id":"wendal:W1"})", "-32602 devices.activeKeyboard.set: wendal:W1 isn't a Korrin"},
  };
  for (const Case& c : cases) EXPECT_EQ(set(c.params), c.answer) << c.params;
  EXPECT_EQ(current(), "1 null korrin:K1");
  // No save was even started, so the file can't appear after the check below.
  EXPECT_EQ(finish_saves(), 0u);
  EXPECT_FALSE(fs::exists(tmp.path() / pak::kFileName));
}

TEST_F(ActiveKeyboardMethods, SetsPublishOnlyChangesAndEverySaveWritesOnlyWhatTheFileLacks) {
  attach("K2");
  attach("K10");
  attach("D1", dd::DeviceFamily::ostrel);
  auto stored = pak::active_keyboard_document(tmp.path());
  start(stored);
  const fs::path file = tmp.path() / pak::kFileName;
  // K10 is active because its bytes sort before K2; the ostrel device isn't eligible.
  EXPECT_EQ(current(), "1 null korrin:K10");
  auto subscribed = h.result("devices.activeKeyboard.subscribe");
  ASSERT_TRUE(subscribed["subscription_id"].as_string()) << json::to_text(subscribed);
  // A new subscription first receives the current snapshot. It is taken here so that the loop at
  // the end sees only changes.
  auto first = h.next_notification();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->method, "devices.activeKeyboard.event");
  EXPECT_EQ(state_of(first->params), "1 null korrin:K10");

  LogCapture logs;
  EXPECT_EQ(set(R"({"device_id":"korrin:K2"})"), "2 korrin:K2 korrin:K2");
  EXPECT_EQ(finish_saves(), 1u);
  EXPECT_EQ(scrivanta::testing::file_text(file), pak::active_keyboard_text(std::string("korrin:K2")));
  // The generation is kept to compare after the repeated set: if it is the same, that save didn't
  // write, which equal file text alone couldn't show.
  const auto generation = stored->generation();

  // The same choice again: the same snapshot, no event; a save runs and writes nothing.
  EXPECT_EQ(set(R"({"device_id":"korrin:K2"})"), "2 korrin:K2 korrin:K2");
  EXPECT_EQ(finish_saves(), 1u);
  EXPECT_EQ(stored->generation(), generation);
  auto chosen_lines = logs.with_message("active keyboard chosen");
  // An assert, because the lines below index the second entry.
  ASSERT_EQ(chosen_lines.size(), 2u) << "logged on every accepted set";
  EXPECT_EQ(chosen_lines[1].field("chosen"), "korrin:K2");
  EXPECT_EQ(chosen_lines[1].field("active"), "korrin:K2");

  // A keyboard that is not attached is stored as the choice and becomes active when it attaches,
  // and the rule falls back when it goes again.
  EXPECT_EQ(set(R"({"device_id":"korrin:K0"})"), "3 korrin:K0 korrin:K10");
  EXPECT_EQ(finish_saves(), 1u);
  EXPECT_EQ(scrivanta::testing::file_text(file), pak::active_keyboard_text(std::string("korrin:K0")));
  attach("K0");
  // The watcher publishes on its own task, so the new state is polled for. The version goes up by
  // one for the attach and by one for the detach.
  EXPECT_TRUE(eventually([&] { return current() == "4 korrin:K0 korrin:K0"; })) << current();
  detach("K0");
  EXPECT_TRUE(eventually([&] { return current() == "5 korrin:K0 korrin:K10"; })) << current();
  // Another family coming and going changes nothing.
  attach("D2", dd::DeviceFamily::sarnetor);
  // The clearing set below must answer version 6, so a snapshot published for this device before
  // it would show up as a higher number.
  detach("D2");
  // An absent device_id clears the choice.
  EXPECT_EQ(set("{}"), "6 null korrin:K10");
  EXPECT_EQ(finish_saves(), 1u);
  EXPECT_EQ(scrivanta::testing::file_text(file), pak::active_keyboard_text(std::nullopt));

  // The relay saw every new snapshot once, in order.
  std::vector<std::string> events;
  // Five events are due: the sets to K2 and K0, the attach and detach of K0, and the clearing. The
  // repeated set and the other family's device add none.
  for (int i = 0; i < 5; ++i) {
    auto next = h.next_notification();
    ASSERT_TRUE(next);
    events.push_back(state_of(next->params));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"2 korrin:K2 korrin:K2", "3 korrin:K0 korrin:K10",
                                              "4 korrin:K0 korrin:K0", "5 korrin:K0 korrin:K10", "6 null korrin:K10"}));
  EXPECT_FALSE(h.try_notification());
  EXPECT_EQ(logs.count("could not save the chosen keyboard; it holds until the daemon restarts"), 0u);
}

TEST_F(ActiveKeyboardMethods, AFailedSaveWarnsAndTheChoiceHoldsInMemory) {
  attach("K1");
  attach("K2");
  // The reader reports no document, so the loaded choice counts as empty and differs from K2; that
  // brings the save as far as the writer, which always fails.
  auto failing = ActiveKeyboardDocument::create(
      {.path = tmp.path() / "active-keyboard.json"},
      [](const platform::persistence::DocumentContext&)
          -> std::expected<std::optional<ActiveChoice>, platform::MigrationError> {
        return std::optional<ActiveChoice>();
      },
      [](const platform::persistence::DocumentContext& c,
         const ActiveChoice&) -> std::expected<void, platform::MigrationError> {
        return std::unexpected(scrivanta::testing::disk_full(c.path));
      });
  start(failing);
  LogCapture logs;
  EXPECT_EQ(set(R"({"device_id":"korrin:K2"})"), "2 korrin:K2 korrin:K2");
  EXPECT_EQ(finish_saves(), 1u);
  auto warned = logs.with_message("could not save the chosen keyboard; it holds until the daemon restarts");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, platform::LogLevel::Warn);
  EXPECT_EQ(warned[0].target, "scrivanta_ipc_server::active_keyboard");
  EXPECT_NE(warned[0].field("error").find("disk full"), std::string::npos) << warned[0].field("error");
  // The failed save takes nothing back: the version and the choice are those the set answered.
  EXPECT_EQ(current(), "2 korrin:K2 korrin:K2");
}

// The file has a higher schema version and a key of its own, "theme", which a rewrite in the
// current form could drop. The byte comparison at the end proves that it was left alone.
TEST_F(ActiveKeyboardMethods, AFileFromANewerBuildIsReadButNeverSavedOver) {
  attach("K1");
  const fs::path file = tmp.path() / pak::kFileName;
  const std::string newer = "{\n  \"schema_version\": 2,\n  \"chosen\": \"korrin:K9\",\n  \"theme\": \"dark\"\n}";
  scrivanta::testing::write_file(file, newer);
  LogCapture logs;
  EXPECT_EQ(read_chosen_for_start(file), std::optional<std::string>("korrin:K9"));
  EXPECT_EQ(logs.count("active-keyboard.json was written by a newer Plexo; reading its choice as-is"), 1u);
  // start passes no choice of its own, so the context begins empty although the file names K9, and
  // the first set gives version 2.
  start(pak::active_keyboard_document(tmp.path()));
  EXPECT_EQ(set(R"({"device_id":"korrin:K1"})"), "2 korrin:K1 korrin:K1");
  // The save runs and ends with the warning counted below. Waiting for it matters: the file would
  // look untouched too if it hadn't run yet.
  EXPECT_EQ(finish_saves(), 1u);
  EXPECT_EQ(logs.count("could not save the chosen keyboard; it holds until the daemon restarts"), 1u);
  EXPECT_EQ(scrivanta::testing::file_text(file), newer);
}

// Lets a read that waits on the pipe end (with a document that chooses nothing).
TEST(ActiveKeyboardStart, ASlowOrUnusableFileMeansNoChoice) {
  scrivanta::testing::TempDir tmp;
  const fs::path file = tmp.path() / pak::kFileName;
  EXPECT_EQ(read_chosen_for_start(file), std::nullopt) << "no file";
  scrivanta::testing::write_file(file, R"({"schema_version":1,"chosen":3})");
  EXPECT_EQ(read_chosen_for_start(file), std::nullopt) << "malformed";
  scrivanta::testing::write_file(file, R"({"schema_version":1,"chosen":"korrin:K4"})");
  // A good file at the same path gives its choice, so the empty answers above come from the
  // missing or malformed content and not from the path.
  EXPECT_EQ(read_chosen_for_start(file), std::optional<std::string>("korrin:K4"));

  // A file whose read does not end (a pipe nobody writes) costs the start the wait and no more.
  fs::remove(file);
  // Opening a pipe for reading blocks until someone opens it for writing, which stands for a read
  // that never ends. mkfifo fails on an existing path, hence the removal above.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  LogCapture logs;
  // A wait of 200 ms instead of the default keeps the test short.
  EXPECT_EQ(read_chosen_for_start(file, std::chrono::milliseconds(200)), std::nullopt);
  auto warned = logs.with_message("the chosen keyboard couldn't be read; no keyboard chosen");
  ASSERT_EQ(warned.size(), 1u);
  // The target is the store's, unlike the one failed saves warn under, so the two warnings can be
  // told apart.
  EXPECT_EQ(warned[0].target, "scrivanta_platform::active_keyboard");
  EXPECT_NE(warned[0].field("error").find("couldn't be read within"), std::string::npos) << warned[0].field("error");
  // The read stays blocked on the pipe until the process ends. Letting it go on would let it
  // parse while the process is tearing down the reader's static tables.
}

TEST_F(ActiveKeyboardMethods, CurrentActiveKeyboardAppliesTheRuleAtTheMomentOfUse) {
  start(nullptr);
  // value() unwraps what block_on returns; the inner optional is the pick itself, empty because no
  // device is attached.
  EXPECT_EQ(h.runtime.block_on(current_active_keyboard(*ctx)).value(), std::nullopt);
  // The choice is accepted without its device, so the published active id stays null until
  // something attaches.
  EXPECT_EQ(set(R"({"device_id":"korrin:K5"})"), "2 korrin:K5 null");
  EXPECT_EQ(finish_saves(), 0u) << "nothing is saved without a stored document";
  attach("K7");
  attach("K5");
  // Right after the attach, whatever the watcher has published yet.
  auto active = h.runtime.block_on(current_active_keyboard(*ctx)).value();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->device_id, "korrin:K5");
  detach("K5");
  // The choice is still K5, but it is no longer registered, so the only korrin device left is
  // picked.
  active = h.runtime.block_on(current_active_keyboard(*ctx)).value();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->device_id, "korrin:K7");
}

// Lets go of every strong reference, then sends one event to wake the watcher, which finds its
// context gone and returns.
TEST_F(ActiveKeyboardMethods, TheWatcherEndsWithItsContext) {
  start(nullptr);
  ctx.reset();
  // The set handler holds the context too, so dropping the fixture's pointer isn't enough;
  // replacing the router destroys that handler.
  h.router = dispatcher::register_system(dispatcher::HandshakeSettings::current_release("abc1234"));
  // The watcher looks at its weak pointer only after an event, so without this attach the join
  // below would wait forever.
  attach("K1");
  EXPECT_TRUE(h.runtime.block_on(watcher->join()));
  // Already joined, so the destructor must not abort and join it again.
  watcher.reset();
}

}  // namespace
}  // namespace scrivanta::ipc_server::active_keyboard
