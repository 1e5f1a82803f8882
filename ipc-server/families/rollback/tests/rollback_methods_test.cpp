// device.rollback.list and device.rollback.restore through the real dispatcher, over a device
// manager holding fake keyboards, the backup history in a temporary folder and live settings the
// test scripts: the params and device refusals, the timestamp rules, the order of the steps (no
// pre-restore snapshot before the live read, none lost when the apply fails), the error mapping
// of every step and the answers.

#include "scrivanta/ipc_server/rollback_methods.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "scrivanta/platform/documents/history_lines.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/fake_session.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "state_doc_harness.hpp"

namespace scrivanta::ipc_server::rollback {
namespace {

namespace dd = device_driver;
namespace ds = platform::device_storage;
namespace fs = std::filesystem;
namespace history = platform::history;
using scrivanta::testing::FakeSession;
using scrivanta::testing::FakeSessionConfig;
using scrivanta::testing::LogCapture;
using Kind = RestoreError::Kind;

// Live settings whose answers the test sets, recording what they were asked.
class ScriptedLive final : public LiveSettings {
 public:
  // Records the id, runs the test's hook, then answers. The hook is copied under the lock but
  // called outside it, so a hook that takes the mutex itself would not deadlock.
  asio::awaitable<std::expected<FullDeviceSettings, RestoreError>> current(std::string device_id) override {
    std::function<void()> during;
    {
      std::lock_guard lock(mutex);
      current_ids.push_back(device_id);
      during = during_current;
    }
    if (during) during();
    // Locked again only after the hook has run, so an answer changed by the hook is the one
    // returned.
    std::lock_guard lock(mutex);
    co_return current_answer;
  }
  // The call is recorded before the scripted answer is given. A failing apply therefore still
  // counts in `applied`, which lets tests tell "tried and failed" from "never reached".
  asio::awaitable<std::expected<void, RestoreError>> apply(std::string device_id,
                                                           FullDeviceSettings snapshot) override {
    std::lock_guard lock(mutex);
    applied_ids.push_back(device_id);
    applied.push_back(std::move(snapshot));
    co_return apply_answer;
  }

  // Guards the fields during a call. The tests read them without it, after the request has been
  // answered.
  std::mutex mutex;
  std::vector<std::string> current_ids;
  std::vector<std::string> applied_ids;
  std::vector<FullDeviceSettings> applied;
  std::expected<FullDeviceSettings, RestoreError> current_answer =
      FullDeviceSettings{"korrin:S1", std::nullopt, R"({"schema_version":1,"data":{"slots":[]}})", std::nullopt};
  // A default-constructed expected<void> holds success, so apply works unless a test scripts an
  // error.
  std::expected<void, RestoreError> apply_answer;
  // May stay empty. It gives a test a point between the loading of the snapshot and the writing of
  // the pre-restore entry.
  std::function<void()> during_current;
};

// Builds a history line for korrin:S1. `slots` lands in the payload's slot_profiles, where tests
// put a marker such as "first" to see which line was restored.
history::HistoryEntry entry(std::uint64_t ts, std::string kind, std::string summary, std::string slots = "{}") {
  return {ts, std::move(kind), std::move(summary), FullDeviceSettings{"korrin:S1", std::nullopt, slots, std::nullopt}};
}

// Wires the real router, device manager and BackupStore to scripted live settings. The member
// initialisers run in declaration order before the constructor body: the manager needs the
// harness's runtime, the storage needs the temporary folder and the store needs the storage, so
// reordering the members would break the setup.
class RollbackMethods : public ::testing::Test {
 protected:
  RollbackMethods() {
    // Without this grant the access check would stand in the way of the restore tests.
    h.info.capabilities->grant_or_narrow({dispatcher::Capability::DeviceWrite});
    // Registers the keyboard that the tests address as korrin:S1.
    attach("S1");
    RollbackParts parts;
    parts.backups = backups;
    parts.live = live;
    parts.manager = manager;
    parts.wall_clock = [] {
      // A fixed clock with digits below the millisecond: 1,700,000,000,123,456,789 ns has to show
      // up as 1700000000123 in history, log and answer. The constructor takes nanoseconds
      // directly, so this compiles only where system_clock counts that finely.
      return std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789));
    };
    register_methods(*h.router, std::move(parts));
  }

  // Returns the id the manager gave the fake keyboard. On failure it returns a text that matches
  // no id, so the calling test fails on its own comparison.
  std::string attach(std::string serial) {
    auto fake = FakeSession::create(FakeSessionConfig::keyboard("WIRE-" + serial, serial));
    fakes.push_back(fake);
    auto snapshot = h.runtime.block_on(manager->register_session(fake));
    return snapshot ? snapshot->device_id : "<not registered>";
  }
  fs::path history_file(std::string_view device_id) const {
    return *ds::backup_history_path(*storage, ds::device_dir_name(device_id));
  }
  // Writes straight to the file without going through BackupStore, so seeding does not depend on
  // the code under test. ASSERT_TRUE leaves only this helper; after a failed append the calling
  // test runs on.
  void add(std::string_view device_id, const history::HistoryEntry& e) const {
    ASSERT_TRUE(ds::append_line(history_file(device_id), e));
  }
  // EXPECT is used because ASSERT cannot return from a function with a result. A failed read is
  // reported and then counts as an empty history.
  std::vector<history::HistoryEntry> lines(std::string_view device_id) const {
    auto read = history::read_entries(history_file(device_id));
    EXPECT_TRUE(read) << read.error().display();
    return read ? *read : std::vector<history::HistoryEntry>{};
  }
  // {"code": .., "message": ..} of an error answer, or the result's text.
  std::string error_of(std::string_view method, std::string_view params) {
    json::Value answer = h.result(method, params);
    // A success is turned into text as well, so a test that expected an error fails with the
    // actual answer in its message.
    if (!answer["code"].is_number()) return "no error: " + json::to_text(answer);
    return std::to_string(*answer["code"].as_i64()) + " " + *answer["message"].as_string();
  }
  // Gives the whole answer as text. The writer puts object keys in alphabetical order, which is
  // why pre_restore_timestamp_ms comes before restored_timestamp_ms in the expected strings
  // although the handler sets it last.
  std::string restore(std::string_view params) { return json::to_text(h.result(kRestoreMethod, params)); }

  testing::RouterHarness h;
  scrivanta::testing::TempDir tmp;
  // Runs on the harness's own executor, so `h` has to be declared above it.
  std::shared_ptr<dd::DeviceManager> manager = [this] {
    dd::ManagerOptions options;
    options.executor = h.runtime.executor();
    return dd::DeviceManager::create(std::move(options));
  }();
  std::shared_ptr<ds::DeviceStorage> storage = std::make_shared<ds::DeviceStorage>(tmp.path());
  std::shared_ptr<BackupStore> backups = std::make_shared<BackupStore>(storage);
  std::shared_ptr<ScriptedLive> live = std::make_shared<ScriptedLive>();
  std::vector<std::shared_ptr<FakeSession>> fakes;
};

TEST_F(RollbackMethods, AreRegisteredWithTheirAccessAndBound) {
  const auto* list = h.router->find(kListMethod);
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->access() == dispatcher::Access::Public);
  // Listing declares no time limit of its own; only the restore does.
  EXPECT_FALSE(list->declared_bound());
  const auto* restore = h.router->find(kRestoreMethod);
  ASSERT_NE(restore, nullptr);
  EXPECT_TRUE(restore->access() == dispatcher::Access::Requires(dispatcher::Capability::DeviceWrite));
  EXPECT_EQ(restore->declared_bound(), std::chrono::milliseconds(165000));
}

// The refusals before any storage is read, for both methods. The history of the unregistered
// device and of S1 lies on disk all along.
TEST_F(RollbackMethods, RefuseBadParamsEmptyIdsAndDevicesThatAreNotRegistered) {
  add("korrin:S1", entry(5, "manual", "a"));
  // With a history present for the unregistered device too, its refusal can only come from the
  // registration check and not from a missing file.
  add("korrin:GONE", entry(5, "manual", "a"));
  struct Case {
    std::string_view method;
    std::string params;
    std::string error;
  };
  // Params may be an object or a positional array: [""] supplies an empty device_id and gets the
  // same refusal as the object form. An id must match in full, so the bare serial S1 names no
  // device even though korrin:S1 is attached.
  const std::vector<Case> cases = {
      {kListMethod, "null",
       "-32602 device.rollback.list params: invalid type: unit value, expected struct RollbackListRequest"},
      {kListMethod, "{}", "-32602 device.rollback.list params: missing field `device_id`"},
      {kListMethod, R"({"device_id":7})",
       "-32602 device.rollback.list params: invalid type: number, expected a string"},
      {kListMethod, R"({"device_id":""})", "-32602 device_id is empty"},
      {kListMethod, R"([""])", "-32602 device_id is empty"},
      {kListMethod, R"({"device_id":"korrin:GONE"})", "-32602 no such device: korrin:GONE"},
      {kListMethod, R"({"device_id":"S1"})", "-32602 no such device: S1"},
      {kRestoreMethod, R"({"device_id":"korrin:S1"})",
       "-32602 device.rollback.restore params: missing field `timestamp_ms`"},
      {kRestoreMethod, R"({"device_id":"korrin:S1","timestamp_ms":"5"})",
       "-32602 device.rollback.restore params: invalid type: string \"5\", expected f64"},
      {kRestoreMethod, R"(["korrin:S1"])",
       "-32602 device.rollback.restore params: invalid length 1, expected struct RollbackRestoreRequest with 2 "
       "elements"},
      {kRestoreMethod, R"({"device_id":"","timestamp_ms":5})", "-32602 device_id is empty"},
      {kRestoreMethod, R"({"device_id":"korrin:GONE","timestamp_ms":5})", "-32602 no such device: korrin:GONE"},
      // The device is checked before the timestamp.
      {kRestoreMethod, R"({"device_id":"korrin:GONE","timestamp_ms":-1})", "-32602 no such device: korrin:GONE"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.method, c.params), c.error) << c.method << " " << c.params;
  // No refused restore got as far as the live settings, and the counts below show that none of
  // them appended a line.
  EXPECT_TRUE(live->current_ids.empty());
  EXPECT_EQ(lines("korrin:S1").size(), 1u);
  EXPECT_EQ(lines("korrin:GONE").size(), 1u);
}

TEST_F(RollbackMethods, ListShowsTheSnapshotKindsNewestFirstWithoutPayloads) {
  // A registered device with no history file is a normal state and gives an empty array, not an
  // error.
  EXPECT_EQ(json::to_text(h.result(kListMethod, R"({"device_id":"korrin:S1"})")),
            R"({"device_id":"korrin:S1","snapshots":[]})")
      << "a device without history";
  // The lines are out of time order on purpose, so the expected order must come from sorting. Of
  // the five, the "keymap" and "other" entries are left out of the answer.
  add("korrin:S1", entry(1700000000000, "pre-update", "before firmware update"));
  add("korrin:S1", entry(1700000300000, "keymap", "never listed"));
  add("korrin:S1", entry(1700000200000, "manual", "by hand"));
  // Shares its time with the line above it. The expected answer has "manual" first, so ties keep
  // their order in the file.
  add("korrin:S1", entry(1700000200000, "pre-restore", "same time, later in the file"));
  add("korrin:S1", entry(1700000100000, "other", "never listed either"));
  EXPECT_EQ(json::to_text(h.result(kListMethod, R"(["korrin:S1"])")),
            R"({"device_id":"korrin:S1","snapshots":[)"
            R"({"kind":"manual","summary":"by hand","timestamp_ms":1700000200000},)"
            R"({"kind":"pre-restore","summary":"same time, later in the file","timestamp_ms":1700000200000},)"
            R"({"kind":"pre-update","summary":"before firmware update","timestamp_ms":1700000000000}]})");
}

// A line whose payload names no device hides nothing else: it is passed over with a warning.
TEST_F(RollbackMethods, ListPassesOverASnapshotThatNamesNoDevice) {
  add("korrin:S1", entry(10, "manual", "kept"));
  std::ofstream(history_file("korrin:S1"), std::ios::app)
      << R"({"timestamp_ms":20,"kind":"manual","summary":"anonymous","payload":{"keymap":null}})"
      << "\n";
  add("korrin:S1", entry(30, "pre-update", "kept too"));
  // Starts after the setup, so the capture covers the list request itself.
  LogCapture logs;
  EXPECT_EQ(json::to_text(h.result(kListMethod, R"({"device_id":"korrin:S1"})")),
            R"({"device_id":"korrin:S1","snapshots":[)"
            R"({"kind":"pre-update","summary":"kept too","timestamp_ms":30},)"
            R"({"kind":"manual","summary":"kept","timestamp_ms":10}]})");
  auto warned = logs.with_message("backup history line names no device; skipped");
  // One bad line gives exactly one warning, and the good lines on either side of it are still
  // listed.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, platform::LogLevel::Warn);
  EXPECT_EQ(warned[0].target, kTarget);
  // Line numbers count from 1, so the line between the two good ones is 2.
  EXPECT_EQ(warned[0].field("line"), "2");
  EXPECT_EQ(warned[0].field("path"), history_file("korrin:S1").string());
}

TEST_F(RollbackMethods, AnUnreadableHistoryFailsBothMethodsWithTheStorageError) {
  // The path exists but cannot be read as a file, which makes an I/O error; a missing file would
  // just be an empty history.
  fs::create_directories(history_file("korrin:S1"));  // a folder where the file should be
  const std::string error_text = "io error reading or writing " + history_file("korrin:S1").string() + ": ";
  const std::string listed = error_of(kListMethod, R"({"device_id":"korrin:S1"})");
  // Only the start is compared, because the text after the path comes from the operating system.
  EXPECT_TRUE(listed.starts_with("-32603 backup.list for korrin:S1: " + error_text)) << listed;
  // The message shows 5 for a request of 5.5: the time was already truncated when the load failed.
  const std::string loaded = error_of(kRestoreMethod, R"({"device_id":"korrin:S1","timestamp_ms":5.5})");
  EXPECT_TRUE(loaded.starts_with("-32603 backup.load for korrin:S1@5: " + error_text)) << loaded;
  // The load comes before the live read, so its failure leaves the live settings unasked.
  EXPECT_TRUE(live->current_ids.empty());
}

// Calls the conversion directly, with values on both sides of each limit. Just below 2^64
// neighbouring doubles lie 2048 apart, so the largest accepted value is 2^64 - 2048 =
// 18446744073709549568 and the next double is already refused. At the lower end even the smallest
// negative double is refused, while -0.0 passes because it compares equal to zero.
TEST(RestoreTimestamp, RefusesWhatNoMillisecondCountHoldsAndTruncatesTheRest) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::optional<std::uint64_t> ms;  // none: refused
    std::string shown;                // the refusal's value
  };
  const std::vector<Case> cases = {
      {0.0, 0, ""},
      {-0.0, 0, ""},
      {5.0, 5, ""},
      {5.9, 5, ""},
      {0.999, 0, ""},
      {1700000000123.75, 1700000000123, ""},
      {18446744073709549568.0, 18446744073709549568ull, ""},  // the largest double below 2^64
      {-1.0, std::nullopt, "-1"},
      {-0.5, std::nullopt, "-0.5"},
      {-std::numeric_limits<double>::denorm_min(), std::nullopt, "-5e-324"},
      {std::nan(""), std::nullopt, "NaN"},
      {inf, std::nullopt, "inf"},
      {-inf, std::nullopt, "-inf"},
      {18446744073709551616.0, std::nullopt, "1.8446744073709552e+19"},  // 2^64
      {1e20, std::nullopt, "1e+20"},
  };
  // `ms` selects the branch: a value means that the result must match it exactly, none means that
  // the refusal must show the number as `shown` gives it.
  for (const Case& c : cases) {
    auto got = restore_timestamp(c.value);
    if (c.ms) {
      ASSERT_TRUE(got) << c.value << ": " << got.error().message;
      EXPECT_EQ(*got, *c.ms) << c.value;
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().code, -32602);
      EXPECT_EQ(got.error().message, "timestamp_ms must be a non-negative millisecond value, got " + c.shown);
      // The refusal carries its details in the message alone, with no data member.
      EXPECT_FALSE(got.error().data);
    }
  }
}

// Through the method: the refusal comes before any storage is read (the history here cannot be
// read at all) and before the live settings are asked.
TEST_F(RollbackMethods, RestoreRefusesBadTimestampsBeforeReadingAnything) {
  // If the code read the history first, this folder would turn the expected -32602 into a -32603
  // storage error.
  fs::create_directories(history_file("korrin:S1"));
  const std::string prefix = "-32602 timestamp_ms must be a non-negative millisecond value, got ";
  // Numbers are kept as JSON text so that the parser takes part: 1e400 is too large for a double
  // and arrives as infinity, and 36893488147419103232 is 2^65.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-1", "-1"},
      {"-1e400", "-inf"},
      {"1e400", "inf"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"36893488147419103232", "3.6893488147419103e+19"},
  };
  for (const auto& [number, shown] : cases) {
    EXPECT_EQ(error_of(kRestoreMethod, R"({"device_id":"korrin:S1","timestamp_ms":)" + number + "}"), prefix + shown)
        << number;
  }
  EXPECT_TRUE(live->current_ids.empty());
}

TEST_F(RollbackMethods, RestoreWithoutASnapshotAtThatTimeChangesNothing) {
  // Snapshots on either side of 5 show that the match is exact: 5.9 is cut to 5, and neither the
  // nearest entry nor the rounded value 6 is taken.
  add("korrin:S1", entry(4, "manual", "a"));
  add("korrin:S1", entry(6, "manual", "b"));
  EXPECT_EQ(error_of(kRestoreMethod, R"({"device_id":"korrin:S1","timestamp_ms":5.9})"),
            "-32602 no snapshot for korrin:S1 at 5");
  // Negative zero passes the range check and becomes 0, so the answer is a missing snapshot and
  // not a bad timestamp.
  EXPECT_EQ(error_of(kRestoreMethod, R"({"device_id":"korrin:S1","timestamp_ms":-0})"),
            "-32602 no snapshot for korrin:S1 at 0");
  EXPECT_TRUE(live->current_ids.empty());
  // Still the two seeded lines, so no pre-restore entry was written for a snapshot that does not
  // exist.
  EXPECT_EQ(lines("korrin:S1").size(), 2u);
}

// 5.9 finds the snapshot at 5 (the first line at that time, whatever its kind); the keyboard's
// current settings are kept first, stamped with the wall clock in whole milliseconds; the answer
// names both times.
TEST_F(RollbackMethods, RestoreKeepsTheCurrentSettingsThenAppliesTheSnapshot) {
  // Two entries share the time 5 and differ in their payload markers. The first has a kind that
  // the list leaves out, yet a restore by time still finds it.
  add("korrin:S1", entry(5, "keymap", "first at 5", "first"));
  add("korrin:S1", entry(5, "manual", "second at 5", "second"));
  live->current_answer =
      FullDeviceSettings{"korrin:S1", std::nullopt, R"({"schema_version":1,"data":{"slots":[]}})", std::nullopt};
  LogCapture logs;
  EXPECT_EQ(restore(R"({"device_id":"korrin:S1","timestamp_ms":5.9})"),
            R"({"device_id":"korrin:S1","pre_restore_timestamp_ms":1700000000123,"restored_timestamp_ms":5})");
  ASSERT_EQ(live->applied.size(), 1u);
  // The marker proves that the earlier line won over the "manual" one.
  EXPECT_EQ(live->applied[0].slot_profiles, "first");
  EXPECT_EQ(live->current_ids, std::vector<std::string>{"korrin:S1"});
  EXPECT_EQ(live->applied_ids, std::vector<std::string>{"korrin:S1"});

  auto kept = lines("korrin:S1");
  // Two seeded lines plus the one the restore appended. The restored entry stays in the history;
  // nothing is replaced.
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[2].timestamp_ms, 1700000000123u);
  EXPECT_EQ(kept[2].kind, "pre-restore");
  EXPECT_EQ(kept[2].summary, "before restore to snapshot 5");
  // The payload must be what the live read answered, not the snapshot that was applied.
  EXPECT_EQ(kept[2].payload, *live->current_answer);

  auto done = logs.with_message("rollback restore complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].level, platform::LogLevel::Info);
  EXPECT_EQ(done[0].target, kTarget);
  EXPECT_EQ(done[0].field("device_id"), "korrin:S1");
  EXPECT_EQ(done[0].field("restored_timestamp_ms"), "5");
  EXPECT_EQ(done[0].field("pre_restore_timestamp_ms"), "1700000000123");
  // The times are logged as numbers, so a reader of the log can compare them without parsing text.
  EXPECT_EQ(done[0].field_kind("restored_timestamp_ms"), platform::LogValueKind::Number);
}

// The live settings are addressed by the device id itself: an id whose folder name is a hash
// (it is no valid serial) reaches them unchanged, and the history under that folder is used.
TEST_F(RollbackMethods, TheLiveSettingsGetTheDeviceIdNeverOneRebuiltFromItsFolder) {
  // Registers a second keyboard whose serial cannot serve as its folder name.
  const std::string odd = attach("K.1");
  ASSERT_EQ(odd, "korrin:K.1");
  // Guards the premise of the test: if the folder were named after the serial, an id rebuilt from
  // the folder would look right and the checks below would prove nothing.
  ASSERT_NE(ds::device_dir_name(odd), "K.1");
  add(odd, entry(9, "manual", "a"));
  EXPECT_EQ(restore(R"({"device_id":"korrin:K.1","timestamp_ms":9})"),
            R"({"device_id":"korrin:K.1","pre_restore_timestamp_ms":1700000000123,"restored_timestamp_ms":9})");
  EXPECT_EQ(live->current_ids, std::vector<std::string>{odd});
  EXPECT_EQ(live->applied_ids, std::vector<std::string>{odd});
  // The seeded line and the pre-restore one are in the same file, so reading and writing agreed on
  // the folder.
  EXPECT_EQ(lines(odd).size(), 2u);
}

// How each failing step answers, and what it leaves in the history: nothing before the
// pre-restore snapshot is written, exactly one pre-restore snapshot from then on.
TEST_F(RollbackMethods, EachFailingStepAnswersItsErrorAndKeepsWhatItShould) {
  // One failing step per case. `error` is the start of the expected answer, `pre_restore_lines`
  // counts entries beyond the seeded snapshot, and `warned_error` is the text in the log, which
  // differs from the answer when the firmware refuses.
  struct Case {
    std::string name;
    std::optional<RestoreError> current_error;
    std::optional<RestoreError> apply_error;
    bool block_the_append = false;
    std::string error;
    std::size_t pre_restore_lines;
    bool warned;
    std::string warned_error = "";
  };
  const std::string busy = "another change to this keyboard's keymap is still running; try again once it has ended";
  // The cases follow the order of the restore steps. The answer's code depends on the kind of
  // failure and not on the step: an unsupported operation gives -32032 from the live read and from
  // the apply alike, a busy keymap gives -32013 and the others give -32603.
  const std::vector<Case> cases = {
      {"the live read fails", RestoreError{Kind::Other, "read slot-profiles.json for korrin:S1: slow"}, std::nullopt,
       false, "-32603 live.current for korrin:S1: read slot-profiles.json for korrin:S1: slow", 0, false},
      {"the live read is unsupported",
       RestoreError{Kind::FirmwareUnsupported, "this device has no keyboard-class surface"}, std::nullopt, false,
       "-32032 live.current for korrin:S1: this device has no keyboard-class surface", 0, false},
      {"the pre-restore snapshot cannot be written", std::nullopt, std::nullopt, true,
       "-32603 backup.write_pre_restore for korrin:S1: io error reading or writing ", 0, false},
      {"the apply fails", std::nullopt, RestoreError{Kind::Other, "apply settings to firmware: the keyboard said no"},
       false, "-32603 live.apply for korrin:S1: apply settings to firmware: the keyboard said no", 1, true,
       "apply settings to firmware: the keyboard said no"},
      {"the firmware lacks the operation", std::nullopt,
       RestoreError{Kind::FirmwareUnsupported, "this device does not implement keymap write"}, false,
       "-32032 live.apply for korrin:S1: this device does not implement keymap write", 1, true,
       "apply settings to firmware: this device does not implement keymap write"},
      {"the keymap is busy", std::nullopt, RestoreError{Kind::KeymapBusy, busy}, false,
       "-32013 device.rollback.restore for korrin:S1: " + busy, 1, true, busy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's history, including the folder that the blocked case leaves where
    // the file belongs.
    fs::remove_all(tmp.path() / "devices");
    add("korrin:S1", entry(5, "manual", "the snapshot"));
    // The marker "now" identifies the live settings when the kept entry is read back.
    live->current_answer = FullDeviceSettings{"korrin:S1", std::nullopt, "now", std::nullopt};
    if (c.current_error) live->current_answer = std::unexpected(*c.current_error);
    // Puts the answer back to success, since an error scripted by an earlier case would otherwise
    // carry over.
    live->apply_answer = {};
    if (c.apply_error) live->apply_answer = std::unexpected(*c.apply_error);
    // The fixture is shared by all cases in the loop, so the record is emptied for the count below
    // to cover one case.
    live->applied.clear();
    // Blocked between the live read and the append: a folder where the history file is.
    live->during_current = [&, block = c.block_the_append] {
      if (!block) return;
      // By now the snapshot has been loaded, so swapping the file for a folder makes just the
      // following append fail.
      fs::remove(history_file("korrin:S1"));
      fs::create_directories(history_file("korrin:S1"));
    };
    LogCapture logs;
    const std::string answered = error_of(kRestoreMethod, R"({"device_id":"korrin:S1","timestamp_ms":5})");
    EXPECT_TRUE(answered.starts_with(c.error)) << answered;
    // The apply is reached only when the live read and the append have both succeeded. A failing
    // apply counts as one call, because the fake records it before answering.
    EXPECT_EQ(live->applied.size(), c.current_error || c.block_the_append ? 0u : 1u);
    // In the blocked case the history path is a folder, so there is no file to read lines from.
    if (!c.block_the_append) {
      auto kept = lines("korrin:S1");
      // The 1 is the seeded snapshot at time 5.
      ASSERT_EQ(kept.size(), 1 + c.pre_restore_lines);
      if (c.pre_restore_lines == 1) {
        EXPECT_EQ(kept[1].kind, "pre-restore");
        EXPECT_EQ(kept[1].summary, "before restore to snapshot 5");
        EXPECT_EQ(kept[1].payload.slot_profiles, "now");
        // The list shows the kept snapshot first.
        json::Value listed = h.result(kListMethod, R"({"device_id":"korrin:S1"})");
        // Points into `listed`, which therefore has to stay alive while the array is checked.
        const json::Array* snapshots = listed["snapshots"].as_array();
        ASSERT_TRUE(snapshots && !snapshots->empty()) << json::to_text(listed);
        // The kept entry is stamped 1700000000123 and the seeded one 5, so newest first puts it at
        // the front.
        EXPECT_EQ(json::to_text(snapshots->front()["kind"]), R"("pre-restore")");
      }
    }
    auto warned = logs.with_message("rollback apply failed; pre-restore snapshot retained");
    // The warning belongs to the apply step alone; failures before it are answered without this
    // log line.
    ASSERT_EQ(warned.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      EXPECT_EQ(warned[0].level, platform::LogLevel::Warn);
      EXPECT_EQ(warned[0].field("device_id"), "korrin:S1");
      EXPECT_EQ(warned[0].field("error"), c.warned_error);
    }
    // No failing case may log completion, not even one that already wrote its pre-restore entry.
    EXPECT_EQ(logs.count("rollback restore complete"), 0u);
  }
}

// The blocking pool is the store's only way to the files: without a runtime its operations end
// without a result and answer the storage task error.
TEST(BackupStoreOutsideTheRuntime, AnswersTheStorageTaskError) {
  scrivanta::testing::TempDir tmp;
  BackupStore store(std::make_shared<ds::DeviceStorage>(tmp.path()));
  // A plain Asio context drives the coroutine, so no runtime is there to offer a blocking pool.
  boost::asio::io_context io;
  std::vector<std::string> errors;
  boost::asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // A named string that is copied into each of the three calls, which is why it is still
        // valid for the last one.
        std::string key = "S1";
        auto listed = co_await store.list(key);
        errors.push_back(listed ? "listed" : listed.error().display());
        auto loaded = co_await store.load(key, 5);
        errors.push_back(loaded ? "loaded" : loaded.error().display());
        // Settings and summary are named variables for the reason given in the store: temporaries
        // in an awaited call are mishandled by GCC 12.
        FullDeviceSettings settings{"korrin:S1", std::nullopt, std::nullopt, std::nullopt};
        std::string summary = "s";
        const auto now = std::chrono::system_clock::now();
        auto kept = co_await store.write_pre_restore(key, std::move(settings), std::move(summary), now);
        errors.push_back(kept ? "kept" : kept.error().display());
      },
      boost::asio::detached);
  // Returns once the coroutine has finished and no work is left, so `errors` is complete when it
  // is compared.
  io.run();
  const std::string expected = "storage task failed: spawn_blocking called outside the runtime";
  // The error text comes from the exception that spawn_blocking threw, placed behind the task
  // error's own prefix.
  EXPECT_EQ(errors, (std::vector<std::string>{expected, expected, expected}));
  // The write failed before its closure ran, so not even the folder was created.
  EXPECT_FALSE(fs::exists(tmp.path() / "devices"));
}

// Checks the stamp both as returned and as read back from the file. The first case ends in
// 999,999,999 ns and must give ...999 ms, where rounding would move it to the next second. The
// 999,999 ns case is just short of one millisecond and gives 0, and a time 5 ms before the epoch
// is held at 0 and does not wrap to a huge unsigned number.
TEST(BackupStorePreRestore, StampsWholeMillisecondsAndZeroBeforeTheEpoch) {
  scrivanta::testing::TempDir tmp;
  auto storage = std::make_shared<ds::DeviceStorage>(tmp.path());
  BackupStore store(storage);
  runtime::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  using std::chrono::system_clock;
  const std::vector<std::pair<system_clock::time_point, std::uint64_t>> cases = {
      {system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'999'999'999)), 1'700'000'000'999},
      {system_clock::time_point(std::chrono::nanoseconds(999'999)), 0},
      {system_clock::time_point(std::chrono::milliseconds(-5)), 0},
  };
  for (const auto& [when, ms] : cases) {
    FullDeviceSettings settings{"korrin:S1", std::nullopt, "text", std::nullopt};
    auto kept = rt.block_on(store.write_pre_restore("S1", settings, "summary", when));
    // Two layers are checked: block_on's own result and the store's answer inside it. Neither test
    // looks at the number, so a stamp of 0 passes.
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ(**kept, ms);
  }
  auto all = history::read_entries(*ds::backup_history_path(*storage, "S1"));
  ASSERT_TRUE(all);
  // Two of the entries share the stamp 0 and both are kept, so an append never replaces an earlier
  // line with the same time.
  ASSERT_EQ(all->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The file keeps the order of the writes, not of the times, so each index matches its case.
    EXPECT_EQ((*all)[i].timestamp_ms, cases[i].second);
    EXPECT_EQ((*all)[i].kind, "pre-restore");
    EXPECT_EQ((*all)[i].payload.slot_profiles, "text");
  }
  rt.shutdown();
}

}  // namespace
}  // namespace scrivanta::ipc_server::rollback
