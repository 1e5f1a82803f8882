/*
 * Exercises the record that tells the app why the background service failed to start, and the flag
 * that decides whether a panic writes it. A failure reported directly goes through
 * record_start_failure, which logs it and then writes the record. A panic goes through
 * start_failure_panic_hook, which writes only while the in-progress flag is set, uses the flag up,
 * and runs the previous hook either way. Tests that need a real panic let a child process die of
 * it and then read the record left on disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "log_capture.hpp"
#include "scrivanta/platform/log/panic_hook.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/stores/start_failure.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace {

using namespace scrivanta::platform;
using namespace scrivanta::platform::logs;
using scrivanta::platform::test::LogCapture;
namespace fs = std::filesystem;
using scrivanta::testing::file_text;
using scrivanta::testing::write_file;

// Permission bits without the file type; 0 if stat fails, after the failure has been reported.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

constexpr std::string_view kStoppedPrefix =
    "Plexo\u2019s background service stopped unexpectedly while starting: panicked at ";

class StartFailure : public ::testing::Test {
 protected:
  scrivanta::testing::TempHome home;
  fs::path file() const { return *startup_failure_path(); }
  // The flag belongs to the process and not to the fixture, so it is taken here to keep one test's
  // setting from reaching the next.
  void TearDown() override { (void)take_start_in_progress(); }
};

TEST_F(StartFailure, RecordLayoutAndMode) {
  ASSERT_TRUE(write_start_failure_record("Couldn\u2019t write \"x\"\n", "1.0.1"));
  const std::string text = file_text(file());
  EXPECT_EQ(mode_of(file()), 0600u);
  // Quotes and the newline are escaped, while the typographic apostrophe is written as it is.
  EXPECT_TRUE(text.starts_with("{\n  \"reason\": \"Couldn\u2019t write \\\"x\\\"\\n\",\n  \"at\": \"")) << text;
  EXPECT_TRUE(text.ends_with("\",\n  \"daemon_version\": \"1.0.1\"\n}")) << text;
  auto back = read_start_failure_record();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->reason, "Couldn\u2019t write \"x\"\n");
  EXPECT_EQ(back->daemon_version, "1.0.1");
  // A UTC time to the second, such as 2025-03-01T08:15:30Z, has 20 characters with the T at index
  // 10; fractions of a second would make it longer.
  ASSERT_GE(back->at.size(), 20u);
  EXPECT_EQ(back->at.back(), 'Z');
  EXPECT_EQ(back->at[10], 'T');
}

TEST(StartFailureText, EmptyTimeStillWritten) {
  EXPECT_EQ(start_failure_text({"r", "", "1.0.1"}),
            "{\n  \"reason\": \"r\",\n  \"at\": \"\",\n  \"daemon_version\": \"1.0.1\"\n}");
}

TEST_F(StartFailure, RecordLogsAndWrites) {
  LogCapture log;
  record_start_failure("Couldn\u2019t write /x/ipc-discovery.json, which tells the app how to reach Plexo: denied");
  auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, LogLevel::Error);
  EXPECT_EQ(events[0].target, "scrivanta_plexod::startup");
  EXPECT_EQ(events[0].message, "Plexo\u2019s background service couldn\u2019t start");
  EXPECT_TRUE(events[0].field("reason").starts_with("Couldn\u2019t write "));
  auto record = read_start_failure_record();
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->reason.starts_with("Couldn\u2019t write /x/ipc-discovery.json"));
  EXPECT_EQ(record->daemon_version, "1.0.1");
}

TEST_F(StartFailure, FailedWriteIsOnlyWarned) {
  fs::create_directories(file());  // a folder where the record should go
  // Its folder private already, as the service leaves it: only the failed write is reported.
  fs::permissions(file().parent_path(), fs::perms::owner_all);
  LogCapture log;
  record_start_failure("boom");
  auto events = log.events();
  // The first event is the start failure itself; the second reports that its record couldn't be
  // written.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].level, LogLevel::Warn);
  EXPECT_EQ(events[1].target, "scrivanta_plexod::startup");
  EXPECT_EQ(events[1].message, "couldn\u2019t record why the start failed for the app");
  EXPECT_NE(events[1].field("error"), "<absent>");
}

TEST_F(StartFailure, ClearNeverComplains) {
  clear_start_failure_record();  // nothing there
  ASSERT_TRUE(write_start_failure_record("r", "1.0.1"));
  clear_start_failure_record();
  EXPECT_FALSE(fs::exists(file()));
}

// The three members must be present and be texts, though a text may be empty. Otherwise the reader
// gives no record and no reason; an unknown member is ignored.
TEST_F(StartFailure, ReaderNeedsThreeTexts) {
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {R"({"reason":"r","at":"","daemon_version":"1.0.1","extra":[1]})", true},
      {R"({"reason":"r","at":""})", false},
      {R"({"reason":"r","at":5,"daemon_version":"1.0.1"})", false},
      {R"({"reason":null,"at":"","daemon_version":"1.0.1"})", false},
      {"", false},
  };
  for (const auto& c : cases) {
    write_file(file(), c.text);
    EXPECT_EQ(read_start_failure_record().has_value(), c.reads) << c.text;
  }
}

// Reading and clearing the flag must be one step. Done separately, two of the 8 threads could both
// see it set, and takers would exceed 1.
TEST_F(StartFailure, InProgressFlagIsTakenOnce) {
  EXPECT_FALSE(take_start_in_progress());
  set_start_in_progress();
  std::atomic<int> takers{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { takers += take_start_in_progress() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(takers.load(), 1);
}

TEST(PanicInfoText, Description) {
  EXPECT_EQ((PanicInfo{"src/main.cpp", 12, 5, "boom"}).describe(), "panicked at src/main.cpp:12:5:\nboom");
  // Without a message the text ends after the column, with no colon.
  EXPECT_EQ((PanicInfo{"src/main.cpp", 12, 5, std::nullopt}).describe(), "panicked at src/main.cpp:12:5");
}

// The table of the record's life: what each event does to the flag and to the record.
TEST_F(StartFailure, PanicHookRecordsOnlyWhileStarting) {
  int previous_calls = 0;
  PanicHook previous = [&](const PanicInfo&) { ++previous_calls; };
  const PanicInfo info{"src/start.cpp", 7, 3, "listener table corrupted"};

  // Not starting: the previous hook only, no record.
  start_failure_panic_hook(info, previous);
  EXPECT_EQ(previous_calls, 1);
  EXPECT_FALSE(fs::exists(file()));

  // Starting: one record with the panic's description, and the previous hook still runs.
  set_start_in_progress();
  LogCapture log;
  start_failure_panic_hook(info, previous);
  EXPECT_EQ(previous_calls, 2);
  auto record = read_start_failure_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->reason, std::string(kStoppedPrefix) + "src/start.cpp:7:3:\nlistener table corrupted");

  // The flag is gone: a second panic leaves the record as it is.
  const std::string before = file_text(file());
  start_failure_panic_hook(PanicInfo{"other.cpp", 1, 1, "again"}, previous);
  EXPECT_EQ(previous_calls, 3);
  EXPECT_EQ(file_text(file()), before);
}

TEST_F(StartFailure, PanicDuringStartLeavesARecordAndRunsThePreviousHook) {
  // EXPECT_DEATH runs the block in a child process: hooks set there don't reach this one, but the
  // record file does. The printing hook goes in first because installing keeps the hook it finds
  // as the previous one. No separate call sets the flag, since installing also marks the start as
  // in progress.
  EXPECT_DEATH(
      {
        (void)swap_panic_hook([](const PanicInfo& info) {
          // Has to go to stderr, the stream EXPECT_DEATH matches against.
          const std::string line = "previous hook saw " + info.describe() + "\n";
          std::fwrite(line.data(), 1, line.size(), stderr);
        });
        install_start_failure_panic_hook();
        panic("listener table corrupted");
      },
      "previous hook saw panicked at .*start_failure_test.cpp:[0-9]+:[0-9]+:\nlistener table corrupted");
  auto record = read_start_failure_record();
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->reason.starts_with(kStoppedPrefix)) << record->reason;
  EXPECT_TRUE(record->reason.ends_with(":\nlistener table corrupted")) << record->reason;
}

// An exception that leaves a thread's function ends in std::terminate, which has no source
// location, so the record shows <unknown>:0:0 and then the exception's what() text.
TEST_F(StartFailure, UncaughtExceptionIsAPanic) {
  EXPECT_DEATH(
      {
        route_terminate_to_panic_hook();
        install_start_failure_panic_hook();
        std::thread([] { throw std::runtime_error("worker gave up"); }).join();
      },
      "panicked at <unknown>:0:0:\nworker gave up");
  auto record = read_start_failure_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->reason, std::string(kStoppedPrefix) + "<unknown>:0:0:\nworker gave up");
}

// The token must be gone from the output while the location stays, so the panic can still be
// found.
TEST(DefaultPanicHook, RedactsSecrets) {
  testing::internal::CaptureStderr();
  default_panic_hook(PanicInfo{"a.cpp", 1, 2, "Authorization: Bearer abc123"});
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.find("abc123"), std::string::npos) << out;
  EXPECT_NE(out.find("panicked at a.cpp:1:2:"), std::string::npos) << out;
}

}  // namespace
