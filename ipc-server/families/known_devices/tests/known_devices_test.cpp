// The known devices over a device manager holding fake devices, through the real dispatcher, with
// known-devices.json in a temporary folder or behind a writer the test makes fail: the save gate
// on a manual clock, the first Korrin (declared or attached) and what follows it, the refusals,
// the retry of a failed save no sooner than 30 s after it began, and the start-up read.

#include "scrivanta/ipc_server/known_devices.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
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

namespace scrivanta::ipc_server::known_devices {
namespace {

namespace dd = device_driver;
namespace fs = std::filesystem;
namespace pkd = platform::known_devices;
using namespace std::chrono_literals;
using scrivanta::testing::eventually;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;
using scrivanta::testing::LogCapture;

TEST(KnownDevicesSaveGate, StartsAChangeAtOnceAndRetriesAFailureOnlyAfterThirtySeconds) {
  // One step: move the clock, then either ask the gate (changed) or end the save in flight.
  struct Step {
    // Added to the clock before the step acts, so the times within a case add up: asks at 10 s,
    // 19900 ms and 100 ms land at 10 s, 29.9 s and 30 s.
    std::chrono::milliseconds advance;
    enum { ask, ended_ok, ended_failed } what;
    // `changed` and `answer` matter to ask steps alone; a step that ends a save leaves both at
    // false.
    bool changed = false;
    bool answer = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const auto ask = [](std::chrono::milliseconds at, bool changed, bool answer) {
    return Step{at, Step::ask, changed, answer};
  };
  const Step failed{0ms, Step::ended_failed};
  const Step ok{0ms, Step::ended_ok};
  // An ask answered true puts a save in flight until an ended step closes it, which is why "one
  // save at a time" still gets false at 61 s. In the case ending at 25 s, 5 s more makes 30 s from
  // the start of the attempt and the retry is granted; counted from its end, just 5 s would have
  // passed.
  const std::vector<Case> cases = {
      {"nothing changed, nothing to save", {ask(0ms, false, false), ask(60s, false, false)}},
      {"a change saves at once", {ask(0ms, true, true)}},
      {"one save at a time", {ask(0ms, true, true), ask(1s, true, false), ask(60s, false, false)}},
      {"after a failure: not at 10 s, not at 29.9 s, at 30 s",
       {ask(0ms, true, true), failed, ask(10s, false, false), ask(19900ms, false, false), ask(100ms, false, true)}},
      {"the 30 s count from the start of the attempt, not its end",
       {ask(0ms, true, true), Step{25s, Step::ended_failed}, ask(5s, false, true)}},
      {"a new change after a failure does not wait", {ask(0ms, true, true), failed, ask(1s, true, true)}},
      {"after a success nothing is dirty", {ask(0ms, true, true), ok, ask(60s, false, false), ask(60s, false, false)}},
      {"a retry that fails waits again",
       {ask(0ms, true, true), failed, ask(30s, false, true), failed, ask(29s, false, false), ask(1s, false, true), ok,
        ask(30s, false, false)}},
  };
  for (const Case& c : cases) {
    // A new clock and gate for each case, so neither a dirty mark nor an attempt's start time
    // carries over into the next one.
    runtime::ManualClock clock;
    KnownDevicesSaveGate gate(clock);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      clock.advance(s.advance);
      if (s.what == Step::ask) {
        EXPECT_EQ(request_save(gate, s.changed), s.answer) << c.name << ", step " << i;
      } else {
        gate.save_ended(s.what == Step::ended_ok);
      }
    }
  }
}

class KnownDevicesMethods : public ::testing::Test {
 protected:
  KnownDevicesMethods() { h.info.capabilities->grant_or_narrow({dispatcher::Capability::AppSettings}); }
  // The watcher is stopped and joined first because it can start saves through `follow_saves`;
  // collecting the saves before that could miss a late one. Both steps run in the destructor body,
  // while the members those tasks use still exist.
  ~KnownDevicesMethods() override {
    if (watcher) {
      watcher->abort();
      (void)h.runtime.block_on(watcher->join());
    }
    finish_saves();
  }

  // Wires the family as register_family does, but on the manual clock and with each started save
  // handed to the fixture. `known` sets the starting flag directly; a test that wants it taken
  // from the file calls read_known_for_start itself.
  void start(std::shared_ptr<KnownDevicesDocument> stored, bool known = false) {
    KnownDevicesParts parts;
    parts.stored = std::move(stored);
    parts.executor = h.runtime.executor();
    parts.clock = &clock;
    parts.follow_saves = [this](runtime::Task<void> task) {
      std::lock_guard lock(saves_mutex);
      saves.push_back(std::move(task));
      // Raised after the push and under the same lock, so a test that sees the count reach 1 is
      // sure to find that task in `saves` when it calls finish_saves.
      ++saves_started;
    };
    ctx = KnownDevicesContext::create(std::move(parts), known);
    register_methods(*h.router, ctx);
    watcher.emplace(runtime::spawn(h.runtime.executor(), run_attach_watcher(ctx, manager)));
  }

  // known-devices.json behind a writer that fails while `failing` is set.
  std::shared_ptr<KnownDevicesDocument> gated_document() {
    return KnownDevicesDocument::create(
        {.path = file}, [](const platform::persistence::DocumentContext& c) { return pkd::read_known_devices(c.path); },
        [this](const platform::persistence::DocumentContext& c,
               const bool& korrin) -> std::expected<void, platform::MigrationError> {
          // Counted before the failure check, so a refused write counts too: one failed save and
          // one good retry give 2.
          ++writes;
          if (failing) {
            return std::unexpected(scrivanta::testing::disk_full(c.path));
          }
          return pkd::write_known_devices(c.path, korrin);
        });
  }

  // Registers a fake and answers its device id. A refused registration does not fail the test here
  // but comes back as a placeholder text. The call returns once the manager has registered the
  // session, which says nothing about whether the watcher has handled it yet; tests that depend on
  // the marking wait for it or call mark_keyboard_known themselves.
  std::string attach(std::string serial, dd::DeviceFamily family = dd::DeviceFamily::korrin) {
    auto config = family == dd::DeviceFamily::korrin ? FakeSessionConfig::keyboard("WIRE-" + serial, serial)
                                                     : FakeSessionConfig::drafting(family, "WIRE-" + serial, serial);
    auto fake = FakeSession::create(config);
    fakes.push_back(fake);
    auto snapshot = h.runtime.block_on(manager->register_session(fake));
    return snapshot ? snapshot->device_id : "<not registered>";
  }

  // Waits for the saves started so far and answers how many there were. A save that could not
  // write still joins successfully, so the number tells of attempts, not of files written.
  std::size_t finish_saves() {
    std::vector<runtime::Task<void>> started;
    {
      std::lock_guard lock(saves_mutex);
      // The tasks are taken out under the lock and joined outside it: `follow_saves` needs the
      // same mutex, and a save starting during the join would otherwise be held up.
      started = std::move(saves);
      // A moved-from vector is valid but its contents are unspecified, so it is emptied explicitly
      // before new saves are added.
      saves.clear();
    }
    for (auto& task : started) EXPECT_TRUE(h.runtime.block_on(task.join()));
    return started.size();
  }

  // "<version> <korrin>", or "<code> <message>".
  static std::string state_of(const json::Value& answer) {
    // Only an error answer carries `code`; everything else is read as a versioned value, the shape
    // shared by the get, declare and event payloads.
    if (answer.as_object() && answer.as_object()->contains("code"))
      return std::to_string(answer["code"].as_i64().value_or(0)) + " " + *answer["message"].as_string();
    return std::to_string(answer["version"].as_u64().value_or(0)) + " " +
           (answer["value"]["korrin"].as_bool().value_or(false) ? "true" : "false");
  }
  std::string declare(std::string_view params = R"({"family":"korrin"})") {
    return state_of(h.result("devices.known.declare", params));
  }
  std::string current() { return state_of(h.result("devices.known.get")); }

  // The order of these members matters. `file` is built from `tmp`, and `manager` from the runtime
  // in `h`, so those come first. Destruction runs in reverse, so the context goes before the clock
  // it was given a pointer to, and the tasks go before the runtime they were spawned on.
  testing::RouterHarness h;
  scrivanta::testing::TempDir tmp;
  const fs::path file = tmp.path() / pkd::kFileName;
  runtime::ManualClock clock;
  // Read by the document's writer, which may run on the runtime's executor while the test thread
  // changes it; hence atomic, like the two counters.
  std::atomic<bool> failing{false};
  std::atomic<int> writes{0};
  std::shared_ptr<dd::DeviceManager> manager = [this] {
    dd::ManagerOptions options;
    options.executor = h.runtime.executor();
    return dd::DeviceManager::create(std::move(options));
  }();
  std::vector<std::shared_ptr<FakeSession>> fakes;
  std::shared_ptr<KnownDevicesContext> ctx;
  std::optional<runtime::Task<void>> watcher;
  std::mutex saves_mutex;
  std::vector<runtime::Task<void>> saves;
  std::atomic<int> saves_started{0};
};

TEST_F(KnownDevicesMethods, TheFirstDeclaredKorrinGivesVersionTwoOneLogLineAndOneSave) {
  start(pkd::known_devices_document(tmp.path()));
  // Taken before the declare, so that the change from false to true is still ahead of this
  // receiver.
  auto woken = ctx->flag().watch();
  EXPECT_EQ(current(), "1 false");
  auto subscribed = h.result("devices.known.subscribe");
  ASSERT_TRUE(subscribed["subscription_id"].as_string()) << json::to_text(subscribed);
  // Subscribing delivers the current state first. It is taken off the queue here so that the next
  // notification can be checked as the change itself.
  auto first = h.next_notification();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->method, "devices.known.event");
  EXPECT_EQ(state_of(first->params), "1 false");

  LogCapture logs;
  EXPECT_EQ(declare(), "2 true");
  EXPECT_TRUE(ctx->flag().get());
  auto wake = woken.try_receive();
  // Both a missing wake and one that carries false fail here.
  EXPECT_TRUE(wake.has_value() && *wake) << "the flag's followers woke";
  EXPECT_EQ(finish_saves(), 1u);
  EXPECT_EQ(scrivanta::testing::file_text(file), pkd::known_devices_text(true));
  auto known_lines = logs.with_message("a Korrin is known on this computer");
  ASSERT_EQ(known_lines.size(), 1u);
  EXPECT_EQ(known_lines[0].target, "scrivanta_ipc_server::known_devices");
  EXPECT_EQ(known_lines[0].level, platform::LogLevel::Info);

  // Once saved, a second declare and an attaching Korrin change nothing, log nothing, save nothing.
  EXPECT_EQ(declare(), "2 true");
  attach("K1");
  // The watcher handles the attach in its own time, so the marking is also run directly: when this
  // returns, a Korrin has certainly been marked again, and the checks below do not depend on the
  // watcher's pace.
  h.runtime.block_on(mark_keyboard_known(ctx, protocol::DeviceFamily::korrin));
  EXPECT_EQ(finish_saves(), 0u);
  EXPECT_EQ(logs.count("a Korrin is known on this computer"), 1u);
  EXPECT_FALSE(woken.try_receive().has_value()) << "a flag set again wakes nobody";
  // Two declares and the marking of K1 leave a single notification, because the version moved just
  // once, from 1 to 2.
  auto next = h.next_notification();
  ASSERT_TRUE(next);
  EXPECT_EQ(state_of(next->params), "2 true");
  EXPECT_FALSE(h.try_notification());
}

TEST_F(KnownDevicesMethods, RefusedDeclaresChangeNothing) {
  start(pkd::known_devices_document(tmp.path()));
  struct Case {
    const char* params;
    const char* answer;
  };
  // -32602 is the JSON-RPC code for invalid params. The first three cases parse but name a family
  // that cannot be declared; the last three fail while the params are parsed, among them `Korrin`,
  // since the names are case-sensitive.
  const Case cases[] = {
      {R"({"family":"wendal"})", "-32602 devices.known.declare: only a Korrin can be declared, not Wendal"},
      {R"({"family":"dorvik-pad"})", "-32602 devices.known.declare: only a Korrin can be declared, not Dorvik"},
      {R"({"family":"ostrel"})", "-32602 devices.known.declare: only a Korrin can be declared, not Ostrel"},
      {"{}", "-32602 devices.known.declare params: missing field `family`"},
      {R"({"family":"korrin","serial":"K1"})",
       "-32602 devices.known.declare params: unknown field `serial`, expected `family`"},
      {R"({"family":"Korrin"})",
       "-32602 devices.known.declare params: unknown variant `Korrin`, expected one of `korrin`, `velsto`, `tamsel`, "
       "`dorvik-pad`, `sarnetor`, `wendal`, `ostrel`"},
  };
  for (const Case& c : cases) EXPECT_EQ(declare(c.params), c.answer) << c.params;
  // A drafting device attaching marks nothing either.
  attach("W1", dd::DeviceFamily::wendal);
  // Still version 1: a refused declare does not count as a change.
  EXPECT_EQ(current(), "1 false");
  EXPECT_FALSE(ctx->flag().get());
  EXPECT_EQ(finish_saves(), 0u);
  // Opening the stored document does not create the file; it would take a save to do that.
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(KnownDevicesMethods, AFailedSaveIsRetriedByALaterAttachNoSoonerThanThirtySeconds) {
  failing = true;
  start(gated_document());
  LogCapture logs;
  attach("K1");  // the first Korrin, marked by the watcher
  ASSERT_TRUE(eventually([&] { return saves_started.load() == 1; }));
  EXPECT_EQ(finish_saves(), 1u);
  // The failed save does not undo the marking: the state in memory stays at version 2 and true
  // while the disk has nothing.
  EXPECT_EQ(current(), "2 true");
  auto warned = logs.with_message("could not save the known devices; the next attach tries again");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, platform::LogLevel::Warn);
  EXPECT_NE(warned[0].field("error").find("disk full"), std::string::npos) << warned[0].field("error");
  // Dirty but no longer in flight is the state that allows a retry. Left in flight, the gate would
  // refuse every later save; left not dirty, a later attach would have nothing to ask for.
  EXPECT_TRUE(ctx->gate().dirty());
  EXPECT_FALSE(ctx->gate().in_flight());

  // 10 s after the failed attempt began: neither the marking of an attaching Korrin nor a declare
  // starts a save.
  clock.advance(10s);
  h.runtime.block_on(mark_keyboard_known(ctx, protocol::DeviceFamily::korrin));
  EXPECT_EQ(declare(), "2 true");
  EXPECT_EQ(saves_started.load(), 1);
  // 30 s after it began, the next attach does (and this time the disk takes it).
  failing = false;
  // 10 s and 20 s make 30 s since the attempt began, because the manual clock stood still while
  // the first save ran.
  clock.advance(20s);
  attach("K3");
  ASSERT_TRUE(eventually([&] { return saves_started.load() == 2; }));
  EXPECT_EQ(finish_saves(), 1u);
  EXPECT_EQ(scrivanta::testing::file_text(file), pkd::known_devices_text(true));
  EXPECT_FALSE(ctx->gate().dirty());
  // Saved: later attaches start nothing, however late.
  clock.advance(5min);
  attach("K4");
  EXPECT_EQ(declare(), "2 true");
  EXPECT_EQ(saves_started.load(), 2);
  // One write refused while `failing` was set and one that reached the file; K4 and the last
  // declare added none.
  EXPECT_EQ(writes.load(), 2);
  EXPECT_EQ(logs.count("a Korrin is known on this computer"), 1u);
}

TEST_F(KnownDevicesMethods, AKorrinRegisteredBeforeTheStartIsMarkedAtOnce) {
  // K1 is registered before the watcher exists, so the marking has to come from the devices
  // already present rather than from a later attach.
  attach("K1");
  start(pkd::known_devices_document(tmp.path()));
  ASSERT_TRUE(eventually([&] { return saves_started.load() == 1; }));
  EXPECT_EQ(finish_saves(), 1u);
  EXPECT_EQ(current(), "2 true");
  EXPECT_EQ(scrivanta::testing::file_text(file), pkd::known_devices_text(true));
}

TEST_F(KnownDevicesMethods, AnUpdatedKorrinIsMarkedLikeAnAttachedOne) {
  const std::string id = attach("K1");  // before the watcher follows the events
  KnownDevicesParts parts;
  // No stored document is set, so the marking shows in the state and leads to no save.
  parts.executor = h.runtime.executor();
  ctx = KnownDevicesContext::create(std::move(parts), false);
  register_methods(*h.router, ctx);
  // Runs the event loop alone, on a subscription made after K1 was registered. subscribe() is
  // evaluated here on the test thread, before the task is spawned, so the update below is not
  // missed even if the watcher has yet to run.
  watcher.emplace(runtime::spawn(h.runtime.executor(), known_devices_watcher(ctx, manager->subscribe())));
  // The callback leaves the device as it is; its answer of true is what makes this count as an
  // update.
  auto updated = h.runtime.block_on(manager->modify_device(id, [](dd::RegisteredDevice&) { return true; }));
  ASSERT_TRUE(updated && *updated);
  EXPECT_TRUE(eventually([&] { return current() == "2 true"; })) << current();
  EXPECT_EQ(finish_saves(), 0u) << "nothing is saved without a stored document";
}

TEST_F(KnownDevicesMethods, ASaveFindingTheFileAlreadyTrueWritesNothingAndSucceeds) {
  // Written directly and not through gated_document, so `writes` is still 0 when the save begins.
  ASSERT_TRUE(pkd::write_known_devices(file, true));
  start(gated_document(), true);
  // Puts the gate in flight by hand, as a marking would, so that save_known has an attempt to end.
  ASSERT_TRUE(request_save(ctx->gate(), true));
  auto outcome = h.runtime.block_on(save_known(ctx, ctx->doc(), ctx->stored()));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
  EXPECT_EQ(writes.load(), 0);
  EXPECT_FALSE(ctx->gate().dirty());
  EXPECT_FALSE(ctx->gate().in_flight());
}

TEST_F(KnownDevicesMethods, AFileFromANewerBuildIsNeverSavedOver) {
  const std::string newer = "{\n  \"schema_version\": 3,\n  \"korrin\": false,\n  \"ostrel\": true\n}";
  scrivanta::testing::write_file(file, newer);
  // A newer schema is not a read error: the start goes on with nothing known.
  auto read = read_known_for_start(file);
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->known);
  start(pkd::known_devices_document(tmp.path()));
  LogCapture logs;
  EXPECT_EQ(declare(), "2 true");
  // The save is attempted and fails, so it is counted here; the file must then be unchanged to the
  // byte.
  EXPECT_EQ(finish_saves(), 1u);
  EXPECT_EQ(logs.count("could not save the known devices; the next attach tries again"), 1u);
  EXPECT_EQ(scrivanta::testing::file_text(file), newer);
  EXPECT_TRUE(ctx->gate().dirty());
}

TEST(KnownDevicesStart, ReadsTheFlagInTimeOrGoesOnWithNothingKnown) {
  scrivanta::testing::TempDir tmp;
  const fs::path file = tmp.path() / pkd::kFileName;
  struct Case {
    const char* name;
    // Empty means that no file is written for the case.
    std::optional<std::string> text;
    bool known;
  };
  const Case cases[] = {
      {"no file", std::nullopt, false},
      {"known", R"({"schema_version":1,"korrin":true})", true},
      {"not known", R"({"schema_version":1,"korrin":false})", false},
      {"the two-element form", "[1,true]", true},
      {"malformed: set aside, nothing known", R"({"korrin":true})", false},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left, so that "no file" and the others each start from an
    // empty path.
    fs::remove(file);
    if (c.text) scrivanta::testing::write_file(file, *c.text);
    auto read = read_known_for_start(file);
    ASSERT_TRUE(read) << c.name << ": " << read.error().display();
    EXPECT_TRUE(read->in_time) << c.name;
    EXPECT_EQ(read->known, c.known) << c.name;
  }

  // A file that cannot be read ends the start.
  fs::remove(file);
  // A directory at the path exists but cannot be read as a file. Unlike a missing file, which
  // means nothing known, this is reported as an error.
  fs::create_directory(file);
  EXPECT_FALSE(read_known_for_start(file).has_value());
  // mkfifo fails when the path already exists, so the directory has to go first.
  fs::remove(file);

  // A read that does not end in time: a warning, and nothing known.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  LogCapture logs;
  // Opening a pipe for reading blocks until a writer opens it, and none does here, so the 200 ms
  // limit is what ends the wait.
  auto slow = read_known_for_start(file, 200ms);
  ASSERT_TRUE(slow);
  EXPECT_FALSE(slow->in_time);
  EXPECT_FALSE(slow->known);
  auto warned = logs.with_message("known devices couldn't be read in time; nothing known yet");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "scrivanta_platform::known_devices");
  // The read stays blocked on the pipe until the process ends. Letting it go on would let it
  // parse while the process is tearing down the reader's static tables.
}

}  // namespace
}  // namespace scrivanta::ipc_server::known_devices
