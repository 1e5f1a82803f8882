/*
 * Checks the steps that make the daemon start at login: choosing what the systemd user unit runs,
 * quoting that path, rendering the unit text, then writing the file and calling systemctl. The
 * render and choice tests compare plain values, and one hands a rendered unit to systemd-analyze
 * where that tool is installed. The install and uninstall tests work in a temporary home with a
 * stub systemctl first on PATH, so the stub has to be set up before the call under test. Its log
 * then shows which commands ran and in what order.
 */
#include "scrivanta/platform/os/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "scrivanta/platform/os/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::platform {
namespace {

namespace fs = std::filesystem;
using scrivanta::testing::file_text;
using testing::TempHome;

// Gives the first line that starts with "ExecStart=", without its newline. A unit with no such
// line gives an empty string, so the caller's comparison fails with a readable message.
std::string exec_start_line(const std::string& unit) {
  std::istringstream in(unit);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("ExecStart=")) return line;
  }
  return {};
}

// `path` holds the raw bytes of a file name; `expected` includes the surrounding double quotes.
struct QuoteCase {
  std::string path;
  std::string expected;
};

// The table fixes these rules: a percent sign is doubled, because systemd expands % specifiers; a
// double quote or backslash gets a backslash; control bytes, 0x7F and non-ASCII bytes become \x
// and two lowercase hex digits, byte by byte, so the two-byte é turns into \xc3\xa9. Spaces,
// dollar signs and semicolons stay as they are inside the quotes.
TEST(QuoteExecArgument, EscapesForTheUnitFile) {
  const QuoteCase cases[] = {
      {"/opt/sp/scrivanta-plexod", R"("/opt/sp/scrivanta-plexod")"},
      {"/a b/x", R"("/a b/x")"},
      {"/100%/x", R"("/100%%/x")"},
      {"/say\"hi\"/x", R"("/say\"hi\"/x")"},
      {"/back\\slash", R"("/back\\slash")"},
      {"/caf\xC3\xA9", R"("/caf\xc3\xa9")"},
      {"/$HOME/x", R"("/$HOME/x")"},
      {"/semi;colon", R"("/semi;colon")"},
      {"/tab\there\x7F", R"("/tab\x09here\x7f")"},
      {"/p a%\"\\\xC3\xA9", R"("/p a%%\"\\\xc3\xa9")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_exec_argument(c.path), c.expected) << c.path;
}

TEST(RenderUnit, PlainTarget) {
  const std::string unit = render_unit(PlainTarget{"/opt/sp/scrivanta-plexod"});
  // The whole text is compared, so an added, dropped or reordered directive fails here. With these
  // limits systemd gives up after 5 starts within 60 seconds, and a stop may take 15 minutes after
  // SIGTERM before the daemon is killed.
  const std::string expected =
      "[Unit]\n"
      "Description=Scrivanta Plexo daemon (user-level)\n"
      "Documentation=https://www.kestrovia.com/scrivanta-plexo\n"
      "After=default.target\n"
      "StartLimitIntervalSec=60\n"
      "StartLimitBurst=5\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart=\"/opt/sp/scrivanta-plexod\"\n"
      "Restart=on-failure\n"
      "RestartSec=2\n"
      "TimeoutStopSec=15min\n"
      "KillSignal=SIGTERM\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n";
  EXPECT_EQ(unit, expected);
}

TEST(RenderUnit, AppImageTargets) {
  const std::string mounted = render_unit(AppImageTarget{"/home/u/Apps/Tool.AppImage", false});
  EXPECT_EQ(exec_start_line(mounted), "ExecStart=\"/home/u/Apps/Tool.AppImage\" --run-scrivanta-plexod");
  // KillMode=mixed sends SIGTERM to the main process alone and the final SIGKILL to whatever
  // remains in the control group. Unsetting the variable keeps an inherited value from turning a
  // mounted start into an extracted one. The searched text runs on to [Install], so nothing else
  // may stand between.
  EXPECT_NE(mounted.find("KillSignal=SIGTERM\nKillMode=mixed\nUnsetEnvironment=APPIMAGE_EXTRACT_AND_RUN\n\n[Install]"),
            std::string::npos);
  // With the flag true the variable is set instead, and KillMode is left at systemd's default,
  // which signals the whole control group.
  const std::string extracted = render_unit(AppImageTarget{"/home/u/Apps/Tool.AppImage", true});
  EXPECT_NE(extracted.find("KillSignal=SIGTERM\nEnvironment=APPIMAGE_EXTRACT_AND_RUN=1\n\n[Install]"),
            std::string::npos);
  EXPECT_EQ(extracted.find("KillMode=mixed"), std::string::npos);
}

// The AppImage is chosen when its variable holds an absolute path to an existing regular file and
// the running executable lies inside the AppDir. Each PlainTarget row breaks one condition:
// executable elsewhere, relative path, empty path, a folder, a missing file, or one variable
// unset.
TEST(ExecTarget, AppImageOnlyWhenEverythingHolds) {
  TempHome home;
  const fs::path image = home.root() / "Tool.AppImage";
  std::ofstream(image) << "x";
  // This path is never created, so the check that it lies inside the AppDir has to work without
  // the file being there.
  const fs::path exe = "/tmp/.mount_Tool1/usr/bin/scrivanta-plexod";
  struct Case {
    std::optional<std::string> appimage;
    std::optional<std::string> appdir;
    ExecTarget expected;
  };
  const Case cases[] = {
      {image.string(), "/tmp/.mount_Tool1", AppImageTarget{image, false}},
      {image.string(), "/tmp/appimage_extracted_0a1b2c", PlainTarget{exe}},  // exe not inside
      {"Tool.AppImage", "/tmp/.mount_Tool1", PlainTarget{exe}},
      {"", "/tmp/.mount_Tool1", PlainTarget{exe}},
      {home.root().string(), "/tmp/.mount_Tool1", PlainTarget{exe}},
      {(home.root() / "missing").string(), "/tmp/.mount_Tool1", PlainTarget{exe}},
      {image.string(), std::nullopt, PlainTarget{exe}},
      {std::nullopt, "/tmp/.mount_Tool1", PlainTarget{exe}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exec_target(exe, AppImageVariables{c.appimage, c.appdir}), c.expected)
        << c.appimage.value_or("<none>") << " " << c.appdir.value_or("<none>");
  }
  // Same image, but the executable now runs from an appimage_extracted_ folder instead of a
  // .mount_ one, and that turns the target's flag to true.
  const fs::path extracted_exe = "/tmp/appimage_extracted_0a1b2c/usr/bin/scrivanta-plexod";
  EXPECT_EQ(exec_target(extracted_exe, AppImageVariables{image.string(), "/tmp/appimage_extracted_0a1b2c"}),
            ExecTarget(AppImageTarget{image, true}));
}

TEST(RenderUnit, PassesSystemdAnalyzeVerify) {
  if (!fs::exists("/usr/bin/systemd-analyze") && !fs::exists("/bin/systemd-analyze")) {
    GTEST_SKIP() << "systemd-analyze is not installed; the unit text cannot be verified here";
  }
  testing::TempDir dir;
  // A path with the characters the quoting changes or must leave alone, made a real executable.
  // (The manager refuses executables whose path holds a double quote or a backslash, however
  // they are escaped, so those two are covered by the quoting table above only.)
  const fs::path folder = dir.path() / "odd $dir 100% semi;colon caf\xC3\xA9";
  fs::create_directories(folder);
  const fs::path exe = folder / "scrivanta-plexod";
  // The temporary stream closes at the end of the statement, so the script is on disk before its
  // mode is changed and before it is verified. The unit below is written the same way.
  std::ofstream(exe) << "#!/bin/sh\nexit 0\n";
  // The verifier also checks that the ExecStart program can be executed, so the file needs its
  // execute bit.
  fs::permissions(exe, fs::perms::owner_all);
  const fs::path units = dir.path() / "units";
  fs::create_directories(units);
  const fs::path unit = units / std::string(kUnitName);
  std::ofstream(unit) << render_unit(PlainTarget{exe});
  ChildCommand verify{"systemd-analyze", {"verify", "--man=no", unit.string()}, std::nullopt};
  auto outcome = run_and_capture(verify);
  ASSERT_TRUE(outcome) << outcome.error().text;
  EXPECT_TRUE(outcome->success()) << outcome->standard_output << outcome->standard_error;
  // A complaint about a single directive can come with a zero exit status, so the error output is
  // searched for the unit's name as well.
  EXPECT_EQ(outcome->standard_error.find("scrivanta-plexod.service:"), std::string::npos) << outcome->standard_error;
}

// Replaces `systemctl` on PATH by a script that records each call and exits with the code the
// test chose.
class StubSystemctl {
 public:
  // The script logs its arguments before it looks at them, so a failing call is recorded too. The
  // pattern *enable* matches "--user enable --now ..." but neither "daemon-reload" nor "disable",
  // so `enable_exit` affects the enable step alone.
  StubSystemctl(TempHome& home, int enable_exit) : log_(home.root() / "systemctl.log") {
    const fs::path bin = home.root() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "systemctl") << "#!/bin/sh\n"
                                        "echo \"$*\" >> '"
                                     << log_.string()
                                     << "'\n"
                                        "case \"$*\" in *enable*) echo 'Failed to enable unit: denied' >&2; exit "
                                     << enable_exit << ";; esac\nexit 0\n";
    fs::permissions(bin / "systemctl", fs::perms::owner_all);
    // The stub's folder comes first and hides a real systemctl; the system folders stay on PATH
    // for other tools.
    home.set_env("PATH", bin.string() + ":/usr/bin:/bin");
  }
  // Reads the log afresh on each call and returns every call since the stub was made, not those
  // since the last look. If the stub never ran there is no log, and the result is empty.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  fs::path log_;
};

TEST(InstallAutostart, WritesTheUnitThenReloadsAndEnables) {
  TempHome home;
  StubSystemctl stub(home, 0);
  AutostartInputs inputs{home.home(), fs::path("/opt/sp/scrivanta-plexod"), AppImageVariables{}};
  auto result = install_autostart(inputs);
  ASSERT_TRUE(result) << result.error().display();
  const fs::path unit = home.home() / ".config/systemd/user/scrivanta-plexod.service";
  EXPECT_EQ(file_text(unit), render_unit(PlainTarget{"/opt/sp/scrivanta-plexod"}));
  EXPECT_FALSE(fs::exists(home.home() / ".config/systemd/user/scrivanta-plexod.tmp-autostart"));
  // The order matters: the manager has to reload its units before it can enable the file just
  // written.
  EXPECT_EQ(stub.calls(),
            (std::vector<std::string>{"--user daemon-reload", "--user enable --now scrivanta-plexod.service"}));
}

TEST(InstallAutostart, EnableFailureIsReportedWithItsOutput) {
  TempHome home;
  StubSystemctl stub(home, 1);
  auto result = install_autostart({home.home(), fs::path("/opt/sp/scrivanta-plexod"), AppImageVariables{}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), AutostartError::Kind::Command);
  EXPECT_EQ(result.error().display(),
            "autostart command `systemctl` failed (exit Some(1)): Failed to enable unit: denied\n");
  EXPECT_TRUE(fs::exists(home.home() / ".config/systemd/user/scrivanta-plexod.service")) << "the unit stays written";
}

TEST(InstallAutostart, MissingSystemctlAndMissingHome) {
  TempHome home;
  // This folder is never created, so systemctl can't be found or started. There is no exit code to
  // report, hence "exit None".
  home.set_env("PATH", (home.root() / "empty").string());
  auto missing = install_autostart({home.home(), fs::path("/opt/x"), AppImageVariables{}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().starts_with("autostart command `systemctl` failed (exit None): "))
      << missing.error().display();

  home.set_env("HOME", std::nullopt);
  // Without HOME the password database decides; an explicit empty home cannot be passed, so
  // check the error text itself.
  EXPECT_EQ(AutostartError::no_home().display(), "could not resolve home directory for the current user");
}

TEST(InstallAutostart, UnwritableFolderIsAFilesystemError) {
  TempHome home;
  StubSystemctl stub(home, 0);
  fs::create_directories(home.home() / ".config/systemd");
  // A regular file where the unit folder belongs makes creating that folder fail even for root,
  // which a permission change would not.
  std::ofstream(home.home() / ".config/systemd/user") << "a file in the way";
  auto result = install_autostart({home.home(), fs::path("/opt/x"), AppImageVariables{}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), AutostartError::Kind::Filesystem);
  EXPECT_TRUE(result.error().display().starts_with("filesystem error at " +
                                                   (home.home() / ".config/systemd/user").string() + ": "));
  EXPECT_TRUE(stub.calls().empty()) << "no systemctl step after a failed write";
}

TEST(UninstallAutostart, DisablesOnlyAnExistingUnit) {
  TempHome home;
  StubSystemctl stub(home, 0);
  AutostartInputs inputs{home.home(), fs::path("/opt/x"), AppImageVariables{}};
  // With no unit file there is nothing to disable, yet the call succeeds and still reloads the
  // manager.
  ASSERT_TRUE(uninstall_autostart(inputs));
  EXPECT_EQ(stub.calls(), (std::vector<std::string>{"--user daemon-reload"}));

  const fs::path unit = home.home() / ".config/systemd/user/scrivanta-plexod.service";
  ASSERT_TRUE(write_unit_file(unit, "x"));
  ASSERT_TRUE(uninstall_autostart(inputs));
  EXPECT_FALSE(fs::exists(unit));
  // The log is cumulative: the first entry comes from the earlier uninstall, the other two from
  // this one.
  EXPECT_EQ(stub.calls(),
            (std::vector<std::string>{"--user daemon-reload", "--user disable --now scrivanta-plexod.service",
                                      "--user daemon-reload"}));
  // Removing a unit that is already gone is a normal outcome, not an error.
  EXPECT_EQ(remove_unit_file(unit), UnitRemoval::NotPresent);
}

}  // namespace
}  // namespace scrivanta::platform
