/*
 * Checks how the app finds its service executable, how a start with a special first argument turns
 * into that service, and how the service is registered, verified, repaired and restarted through
 * systemctl. The supervision tests share a fixture in which systemctl is a stub script: small
 * files in the stub folder steer its answers, and the arguments it received are read back from a
 * calls file. The sidecar lookup and the sleep are injected, so a wait of many checks records its
 * pauses instead of taking them. Tables that steer the stub clear its control files before each
 * row.
 */
#include "scrivanta/plexo_ui/supervision.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "scrivanta/platform/stores/start_failure.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::plexo_ui {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::write_file;

// The chmod follows the write because it needs an existing file, and it sets the mode whatever the
// umask is. The default body is a script that just succeeds, enough where only the lookup matters.
void make_executable(const fs::path& path, std::string_view text = "#!/bin/sh\nexit 0\n") {
  write_file(path, text);
  ::chmod(path.c_str(), 0755);
}

// The exact name comes first, then the smallest name starting with "scrivanta-plexod-". A
// candidate must be a regular file, directly or through a link, and executable.
TEST(Sidecar, LookupTakesRegularExecutableFilesOnly) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
    std::string found;  // file name, or "" for none
  };
  const Case cases[] = {
      {"exact name", [](const fs::path& d) { make_executable(d / "scrivanta-plexod"); }, "scrivanta-plexod"},
      {"exact wins over suffixed",
       [](const fs::path& d) {
         // The suffixed file is created first, so taking whichever file came first would give the
         // wrong answer.
         make_executable(d / "scrivanta-plexod-a");
         make_executable(d / "scrivanta-plexod");
       },
       "scrivanta-plexod"},
      {"suffixed, sorted",
       [](const fs::path& d) {
         // Created in reverse of the expected order: "aarch64" sorts before "x86_64", so only a
         // sorted choice is sure to find it.
         make_executable(d / "scrivanta-plexod-x86_64-unknown-linux-gnu");
         make_executable(d / "scrivanta-plexod-aarch64");
       },
       "scrivanta-plexod-aarch64"},
      {"a folder never counts",
       [](const fs::path& d) {
         // Folders usually carry execute bits too, so a test of the mode alone would accept both
         // of these.
         fs::create_directories(d / "scrivanta-plexod");
         fs::create_directories(d / "scrivanta-plexod-a");
       },
       ""},
      {"folder beside a suffixed file",
       [](const fs::path& d) {
         // A folder under the exact name must be skipped without ending the search for suffixed
         // files.
         fs::create_directories(d / "scrivanta-plexod");
         make_executable(d / "scrivanta-plexod-b");
       },
       "scrivanta-plexod-b"},
      {"not executable",
       [](const fs::path& d) {
         // Both names fit, but neither file gets the chmod of make_executable, so no fallback may
         // pick one up.
         write_file(d / "scrivanta-plexod", "x");
         write_file(d / "scrivanta-plexod-a", "x");
       },
       ""},
      {"needs the hyphen", [](const fs::path& d) { make_executable(d / "scrivanta-plexodx"); }, ""},
      {"link to an executable",
       [](const fs::path& d) {
         // The expected name is the link's, not "real": the lookup follows the link to judge the
         // file but answers the path it found in the folder.
         make_executable(d / "real");
         fs::create_symlink(d / "real", d / "scrivanta-plexod");
       },
       "scrivanta-plexod"},
      {"dangling link", [](const fs::path& d) { fs::create_symlink(d / "gone", d / "scrivanta-plexod"); }, ""},
      {"empty", [](const fs::path&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so that a file of an earlier row can't satisfy a later one.
    testing::TempDir dir;
    c.prepare(dir.path());
    auto found = sidecar_in_folder(dir.path());
    // A lookup without a result is compared as the empty string, matching the rows that expect
    // none.
    EXPECT_EQ(found ? found->filename().string() : "", c.found);
  }
  // A folder that doesn't exist gives no result; an exception here would fail the test.
  EXPECT_FALSE(sidecar_in_folder("/nonexistent/folder"));
}

// Index 0 is the program's own name, so the flag counts at index 1 only and must match whole: "=1"
// after it, or the flag standing alone at index 0, is no request. The empty list shows that the
// length is checked before indexing.
TEST(Passthrough, OnlyTheFirstArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    bool passthrough;
  };
  const Case cases[] = {
      {{"plexo", "--run-scrivanta-plexod"}, true},
      {{"plexo", "--run-scrivanta-plexod", "--verbose", "--version"}, true},
      {{"plexo", "--verbose", "--run-scrivanta-plexod", "--version"}, false},
      {{"plexo", "--run-scrivanta-plexod=1"}, false},
      {{"--run-scrivanta-plexod"}, false},
      {{"plexo"}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(passthrough_requested(c.args), c.passthrough) << c.args.size();
}

// Runs a copy of the probe program from a temporary folder under the app's name. The service is
// looked up next to the running executable, so each test decides what is found by what it puts
// beside the copy.
class PassthroughProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(PLEXO_PASSTHROUGH_PROBE, dir.path() / "scrivanta-plexo");
    ::chmod((dir.path() / "scrivanta-plexo").c_str(), 0755);
  }
  // The arguments leave out the program name; the first one given here is what the probe sees as
  // its first argument. The process id is taken before the wait, while the child is still there to
  // be asked.
  testing::Finished run(std::vector<std::string> args, pid_t* pid = nullptr) {
    testing::ChildProcess child(dir.path() / "scrivanta-plexo", args, {"PATH=/usr/bin:/bin"}, dir.path() / "out",
                                dir.path() / "err");
    if (pid) *pid = child.pid();
    return child.wait();
  }
  testing::TempDir dir;
};

TEST_F(PassthroughProcess, KeepsPidAndExitCodeAndPassesTheRestOn) {
  // The script prints its own process id as $$. That equals the id of the process the test started
  // only if the app replaced itself with the service; a spawned child would have another one.
  // Status 7 can't be mistaken for a plain success or the app's own failure status 1.
  make_executable(dir.path() / "scrivanta-plexod", "#!/bin/sh\necho \"pid=$$ args=$*\"\nexit 7\n");
  pid_t pid = -1;
  auto done = run({"--run-scrivanta-plexod", "--verbose", "--version"}, &pid);
  EXPECT_EQ(done.exit_code, 7);
  // The flag itself is consumed: the service sees only what followed it.
  EXPECT_EQ(done.out, "pid=" + std::to_string(pid) + " args=--verbose --version\n");

  // With the flag in second place the app starts normally, although a service is still sitting
  // beside it.
  auto normal = run({"--verbose", "--run-scrivanta-plexod"});
  EXPECT_EQ(normal.exit_code, 0);
  EXPECT_EQ(normal.out, "normal start\n");
}

TEST_F(PassthroughProcess, MissingServiceEndsWithStatusOne) {
  // SetUp puts only the probe into the folder, so there is nothing to become; the message must
  // name the executable that was searched beside.
  auto done = run({"--run-scrivanta-plexod"});
  EXPECT_EQ(done.exit_code, 1);
  EXPECT_TRUE(done.err.starts_with("scrivanta-plexod was not found next to ")) << done.err;
  EXPECT_NE(done.err.find((dir.path() / "scrivanta-plexo").string()), std::string::npos);
}

TEST_F(PassthroughProcess, TheRealServiceRunsInThisProcess) {
  fs::copy_file(SCRIVANTA_PLEXOD_BINARY, dir.path() / "scrivanta-plexod");
  ::chmod((dir.path() / "scrivanta-plexod").c_str(), 0755);
  auto done = run({"--run-scrivanta-plexod", "--dump-methods"});
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_NE(done.out.find("\"margin_ms\": 8000"), std::string::npos) << done.out;
  // The probe's normal path prints this line, so its absence shows that control never came back to
  // the probe.
  EXPECT_EQ(done.out.find("normal start"), std::string::npos);
}

// systemctl is a recording stub first on PATH; HOME is a fresh folder.
class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stub = home.root() / "stub";
    fs::create_directories(stub / "bin");
    fs::copy_file(fs::path(SCRIVANTA_TEST_SOURCE_DIR) / "systemctl_stub.sh", stub / "bin/systemctl");
    ::chmod((stub / "bin/systemctl").c_str(), 0755);
    home.set_env("SYSTEMCTL_STUB", stub.string());
    // Only the stub: a systemctl that cannot start must not fall through to the host's own.
    home.set_env("PATH", (stub / "bin").string());
    // These variables change the expected ExecStart line, as the AppImage test below shows, so
    // values inherited from the host would alter the results.
    home.set_env("APPIMAGE", std::nullopt);
    home.set_env("APPDIR", std::nullopt);
    fs::create_directories(home.home());
    sidecar = home.root() / "app/scrivanta-plexod";
    make_executable(sidecar);
    supervision.home = home.home();
    // The flag is read at each call, not at set-up, so a test can make the service disappear later
    // by setting sidecar_missing.
    supervision.sidecar = [this]() -> std::optional<fs::path> {
      if (sidecar_missing) return std::nullopt;
      return sidecar;
    };
    // Pauses are only noted; a full readiness wait would otherwise hold up a test for 15 seconds.
    supervision.sleep = [this](std::chrono::milliseconds d) { slept.push_back(d); };
  }
  // Writes a control file for the stub. "active-after" holds the number of the is-active run from
  // which the answer is active, "vanish-at" the last run before systemctl can no longer be
  // started, and "exit-" or "stderr-" plus a verb the status and error text of that verb.
  void set(std::string_view name, std::string_view text) { write_file(stub / std::string(name), text); }
  // One entry per systemctl run, in order. When the stub never ran there is no calls file and the
  // list is empty, which is how tests prove that systemctl was left alone.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::string text = file_text(stub / "calls");
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  fs::path unit() const { return home.home() / ".config/systemd/user/scrivanta-plexod.service"; }
  // The least text that counts as pointing at the sidecar. It has no Restart line, so a later
  // Restart line proves that the unit was rewritten.
  void install_correct_unit() {
    write_file(unit(), "[Service]\nExecStart=" + platform::quote_exec_argument(sidecar.native()) + "\n");
  }

  testing::TempHome home;
  fs::path stub, sidecar;
  bool sidecar_missing = false;
  std::vector<std::chrono::milliseconds> slept;
  Supervision supervision;
};

// The argument lines as the stub records them, joined by spaces and without the program name.
// Tests compare whole sequences of these, so the order of the systemctl runs is checked too.
const std::string kIsActive = "--user is-active --quiet scrivanta-plexod.service";
const std::string kReload = "--user daemon-reload";
const std::string kEnable = "--user enable --now scrivanta-plexod.service";
const std::string kRestart = "--user restart scrivanta-plexod.service";

// Each round checks and then pauses 250 ms if not yet active, up to 60 rounds: 60 x 250 ms is the
// 15 seconds of the message. Success on check 60 therefore means 59 pauses. An error counts only
// on the last check, where it is returned without a further pause.
TEST_F(SupervisionTest, ReadinessWaitUnderTheRecordingClock) {
  struct Case {
    std::string name;
    std::optional<int> active_after, vanish_at;
    std::string result;
    std::size_t sleeps;
  };
  const Case cases[] = {
      {"active at once", 1, std::nullopt, "ok", 0},
      {"active on the 60th check", 60, std::nullopt, "ok", 59},
      {"never active", std::nullopt, std::nullopt,
       "The background service was registered but did not become ready within 15 seconds.", 60},
      {"60th check errs", std::nullopt, 59, "Couldn't verify the background service started: ", 59},
      // Checks 11 to 19 cannot start systemctl; the clock puts it back after the 19th sleep, and
      // the stub's 25th run (the 34th check) answers active.
      {"earlier errors are dropped", 25, 10, "ok", 33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stub keeps its run count in this file. Left in place, the next row would go on counting
    // from there and reach its "active-after" number too early.
    fs::remove(stub / "is-active.count");
    fs::remove(stub / "active-after");
    fs::remove(stub / "vanish-at");
    ::chmod((stub / "bin/systemctl").c_str(), 0755);
    if (c.active_after) set("active-after", std::to_string(*c.active_after));
    if (c.vanish_at) set("vanish-at", std::to_string(*c.vanish_at));
    slept.clear();
    // The sleeper doubles as the clock: after the 19th pause it makes the stub executable again.
    // That ends the outage of the row vanishing at 10, but comes too early to undo the one
    // vanishing at 59.
    auto sleeper = [&](std::chrono::milliseconds d) {
      slept.push_back(d);
      if (slept.size() == 19) ::chmod((stub / "bin/systemctl").c_str(), 0755);
    };
    auto waited = wait_until_daemon_active(sleeper);
    std::string got = waited ? "ok" : waited.error();
    // What follows the prefix is the reason systemctl couldn't be started, so only the fixed part
    // is compared.
    if (c.name == "60th check errs") {
      EXPECT_TRUE(got.starts_with("Couldn't verify the background service started: ")) << got;
    } else {
      EXPECT_EQ(got, c.result);
    }
    EXPECT_EQ(slept.size(), c.sleeps);
    for (auto d : slept) EXPECT_EQ(d, std::chrono::milliseconds(250));
  }
}

// The ExecStart line is compared exactly, quotes included; only a carriage return at its end is
// forgiven, while a trailing space is not.
TEST_F(SupervisionTest, UnitPointsAtTable) {
  const std::string exec = "ExecStart=" + platform::quote_exec_argument(sidecar.native());
  struct Case {
    std::string name;
    std::optional<std::string> text;
    bool points;
  };
  const Case cases[] = {
      {"exact line", "[Service]\n" + exec + "\nRestart=on-failure\n", true},
      {"carriage returns", "[Service]\r\n" + exec + "\r\n", true},
      {"trailing space", "[Service]\n" + exec + " \n", false},
      {"another path", "[Service]\nExecStart=\"/opt/other/scrivanta-plexod\"\n", false},
      {"unquoted", "[Service]\nExecStart=" + sidecar.string() + "\n", false},
      {"unreadable counts as pointing", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all, because the unit's path may hold a file or, after the unreadable case, a folder.
    fs::remove_all(unit());
    if (c.text) {
      write_file(unit(), *c.text);
    } else {
      fs::create_directories(unit());  // a folder cannot be read as text
    }
    auto points = unit_points_at(supervision.inputs_for(sidecar), sidecar);
    // This asserts that there is an answer at all; what the answer says is compared next. Even an
    // unreadable unit yields an answer, not an error.
    ASSERT_TRUE(points);
    EXPECT_EQ(*points, c.points);
  }
  fs::remove_all(unit());
}

// Inside an AppImage the unit must start the image with the passthrough flag, not the executable
// in the mounted folder. The two texts differ only in KillMode=mixed, so that line alone turns the
// answer from false to true.
TEST_F(SupervisionTest, AppImageUnitNeedsItsExtraLines) {
  fs::path appdir = home.root() / "mnt";
  fs::path image = home.root() / "Plexo.AppImage";
  write_file(image, "ELF");
  fs::path inside = appdir / "usr/bin/scrivanta-plexod";
  make_executable(inside);
  auto inputs = supervision.inputs_for(inside);
  // Set on the inputs directly, since SetUp removed both variables from the environment.
  inputs.appimage_variables = platform::AppImageVariables{image.string(), appdir.string()};
  const std::string exec = "ExecStart=" + platform::quote_exec_argument(image.native()) + " --run-scrivanta-plexod";
  write_file(unit(), exec + "\nUnsetEnvironment=APPIMAGE_EXTRACT_AND_RUN\n");
  EXPECT_EQ(unit_points_at(inputs, inside), false);
  write_file(unit(), exec + "\nKillMode=mixed\nUnsetEnvironment=APPIMAGE_EXTRACT_AND_RUN\n");
  EXPECT_EQ(unit_points_at(inputs, inside), true);
}

// Each row pins the systemctl runs and the log messages of one branch. An existing unit is first
// asked whether it is active; a missing one goes straight to reload and enable.
TEST_F(SupervisionTest, AutostartBranches) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> calls;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"not installed: install and verify",
       [&] { set("active-after", "1"); },
       {kReload, kEnable, kIsActive},
       {"installed + verified daemon autostart"}},
      {"installed and running and pointing here: left alone",
       [&] {
         install_correct_unit();
         set("active-after", "1");
       },
       {kIsActive},
       {"daemon autostart installed + daemon running; service manager owns it"}},
      {"installed but not running: repaired",
       [&] {
         // With "active-after" at 2 the first check finds the service down and triggers the
         // repair, and the second, made after enabling, finds it up.
         install_correct_unit();
         set("active-after", "2");
       },
       {kIsActive, kReload, kEnable, kIsActive},
       {"daemon autostart unit file exists but the daemon is not running; repairing",
        "installed + verified daemon autostart"}},
      {"pointing elsewhere: re-pointed",
       [&] {
         // The service answers active, yet the path differs, so being active alone doesn't save
         // the unit from being rewritten.
         write_file(unit(), "[Service]\nExecStart=\"/old/scrivanta-plexod\"\n");
         set("active-after", "1");
       },
       {kIsActive, kReload, kEnable, kIsActive},
       {"daemon autostart points at a different path; re-pointing to this app's daemon",
        "installed + verified daemon autostart"}},
      {"enable fails",
       [&] {
         set("exit-enable", "1");
         set("stderr-enable", "Failed to enable unit: access denied");
       },
       {kReload, kEnable},
       {"failed to install/start daemon autostart; UI will keep retrying"}},
      {"never ready", [&] {}, {kReload, kEnable}, {"daemon registration completed but health verification failed"}},
      {"no service beside the app", [&] { sidecar_missing = true; }, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto name : {"calls", "is-active.count", "active-after", "exit-enable", "stderr-enable"})
      fs::remove(stub / name);
    // Rows that install leave a unit behind; without this the next one would no longer start as
    // "not installed".
    fs::remove_all(home.home() / ".config");
    sidecar_missing = false;
    c.prepare();
    testing::LogCapture logs;
    supervision.ensure_daemon_autostart();
    auto got = calls();
    // One reload and one enable, then 60 unsuccessful checks. The list in the row holds only the
    // first two, so the count is compared instead.
    if (c.name == "never ready") {
      ASSERT_EQ(got.size(), 2u + 60u);
    } else {
      EXPECT_EQ(got, c.calls);
    }
    for (const auto& m : c.messages) EXPECT_EQ(logs.count(m), 1u) << m;
    // The cause reported by systemctl belongs in the event's "error" field, while the message
    // stays constant.
    if (c.name == "enable fails") {
      auto e = logs.with_message("failed to install/start daemon autostart; UI will keep retrying");
      ASSERT_EQ(e.size(), 1u);
      EXPECT_NE(e[0].field("error").find("access denied"), std::string::npos) << e[0].field("error");
    }
    // Without a service there is one warning and nothing else; the comparison above already showed
    // that systemctl wasn't run.
    if (c.name == "no service beside the app") {
      auto events = logs.events();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, platform::LogLevel::Warn);
      EXPECT_NE(events[0].message.find("not found next to the app"), std::string::npos);
    }
    if (c.name.starts_with("not installed") || c.name.starts_with("pointing")) {
      EXPECT_NE(file_text(unit()).find(platform::quote_exec_argument(sidecar.native())), std::string::npos);
    }
  }
}

// Unlike autostart, a repair doesn't ask first whether the service is healthy: it rewrites,
// reloads and enables even a correct, running unit. Outcomes are compared as JSON text, which pins
// the null action and the wording shown to the user.
TEST_F(SupervisionTest, RepairOutcomes) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string json;
  };
  const Case cases[] = {
      {"correct and running: rewritten, reloaded, enabled",
       [&] {
         install_correct_unit();
         set("active-after", "1");
       },
       R"({"action":null,"message":"Plexo's background service is running.","ok":true})"},
      {"missing service", [&] { sidecar_missing = true; },
       "{\"action\":\"reinstall\",\"message\":\"Couldn't find Plexo's background service next to the app. Reinstall "
       "Plexo \u2014 and on macOS make sure Plexo is in your Applications folder, not still in Downloads.\","
       "\"ok\":false}"},
      {"enable refused",
       [&] {
         set("exit-enable", "5");
         set("stderr-enable", "boom");
       },
       ""},
      {"installed but never active", [&] {},
       R"({"action":null,"message":"Plexo's background service starts but doesn't stay running. Restart your computer; if this keeps happening, reinstall Plexo.","ok":false})"},
      {"start-failure record", [&] { ASSERT_TRUE(platform::logs::write_start_failure_record("port in use", "1.0.1")); },
       "{\"action\":null,\"message\":\"Plexo\u2019s background service couldn\u2019t start: port in use.\","
       "\"ok\":false}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto name : {"calls", "is-active.count", "active-after", "exit-enable", "stderr-enable"})
      fs::remove(stub / name);
    // A record left by an earlier row would change the message of this one: it replaces the
    // general "doesn't stay running" text with its own reason.
    platform::logs::clear_start_failure_record();
    sidecar_missing = false;
    c.prepare();
    auto outcome = supervision.supervise_daemon_task();
    auto text = protocol::json::to_text(to_json(outcome));
    // The message mixes a fixed opening with the stub's error text, so the parts are checked and
    // the row's JSON stays empty.
    if (c.name == "enable refused") {
      EXPECT_FALSE(outcome.ok);
      EXPECT_FALSE(outcome.action);
      EXPECT_TRUE(outcome.message.starts_with("Couldn't start the background service: ")) << outcome.message;
      EXPECT_NE(outcome.message.find("boom"), std::string::npos) << outcome.message;
    } else {
      EXPECT_EQ(text, c.json);
    }
    if (c.name.starts_with("correct")) {
      EXPECT_EQ(calls(), (std::vector<std::string>{kReload, kEnable, kIsActive}));
      EXPECT_NE(file_text(unit()).find("Restart=on-failure"), std::string::npos);  // rewritten whole
    }
    // The lookup fails before anything is registered, so systemctl must not have run at all.
    if (c.name == "missing service") {
      EXPECT_TRUE(calls().empty());
    }
  }
  platform::logs::clear_start_failure_record();
}

// The first path was never created, so the answer is to reinstall and the given text "T" is not
// what the message opens with. The second path exists, so the given text is kept and general
// advice is appended.
TEST_F(SupervisionTest, FailureTextWhenTheServiceVanished) {
  auto inputs = supervision.inputs_for(home.root() / "gone/scrivanta-plexod");
  auto outcome = supervision.daemon_startup_failure_text(inputs, "T");
  EXPECT_EQ(outcome.action, RepairAction::reinstall);
  EXPECT_TRUE(outcome.message.starts_with("Plexo's background service executable disappeared while starting"));
  auto fallback = supervision.daemon_startup_failure_text(supervision.inputs_for(sidecar), "It failed.");
  EXPECT_EQ(fallback.message, "It failed. If this persists, restart your computer or reinstall Plexo.");
}

TEST_F(SupervisionTest, RestartWork) {
  set("active-after", "1");
  EXPECT_TRUE(supervision.restart_daemon_and_wait());
  EXPECT_EQ(calls(), (std::vector<std::string>{kRestart, kIsActive}));

  set("exit-restart", "1");
  set("stderr-restart", "unit not loaded");
  auto failed = supervision.restart_daemon_and_wait();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("unit not loaded"), std::string::npos) << failed.error();

  // With the failure switched off again, the next error can only come from the missing service.
  fs::remove(stub / "exit-restart");
  sidecar_missing = true;
  EXPECT_EQ(supervision.restart_daemon_and_wait().error(),
            "Plexo's bundled background service is missing; reinstall Plexo.");

  // Without systemctl at all the check is an error, not a "not active".
  home.set_env("PATH", "/nonexistent");
  EXPECT_FALSE(unit_is_active());
}

}  // namespace
}  // namespace scrivanta::plexo_ui
