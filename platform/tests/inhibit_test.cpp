/*
 * Runs the sleep inhibitor against a shell script placed first on PATH, so the started process,
 * its arguments and its end can all be observed. The script saves its arguments in a file named
 * after its own process id, and the guard exposes the same id, which is how a test matches a call
 * to its record. Dropping a guard must leave its child already reaped, while a tool that cannot be
 * found must yield an empty guard and one debug event.
 */
#include "scrivanta/platform/os/inhibit.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "log_capture.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::platform {
namespace {

namespace fs = std::filesystem;

// A stand-in for systemd-inhibit that writes its arguments (one per line) to a file named after
// its process id, then waits like the real tool.
void install_stub(testing::TempHome& home) {
  const fs::path bin = home.root() / "bin";
  fs::create_directories(bin);
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // can be run. The script writes to a temporary name and renames it, so a poller never sees half
  // a record, and `exec` makes the sleep keep the recorded process id.
  std::ofstream(bin / "systemd-inhibit") << "#!/bin/sh\n"
                                            "out='"
                                         << (home.root() / "calls").string()
                                         << "'/$$\n"
                                            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\"\n"
                                            "mv \"$out.tmp\" \"$out\"\n"
                                            "exec sleep infinity\n";
  fs::permissions(bin / "systemd-inhibit", fs::perms::owner_all);
  fs::create_directories(home.root() / "calls");
  home.set_env("PATH", bin.string() + ":/usr/bin:/bin");
}

// Polls up to 500 times at 10 ms, about five seconds; if no record appears the result is an empty
// list.
std::vector<std::string> recorded_args(const testing::TempHome& home, pid_t pid) {
  const fs::path file = home.root() / "calls" / std::to_string(pid);
  // The stub records its call right after it starts; wait for that (bounded).
  for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A running child makes `waitpid` return 0 and an uncollected zombie returns its id, so only a
// child that was already collected gives true.
bool reaped(pid_t pid) {
  errno = 0;
  return ::waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

TEST(SleepInhibitor, StartsTheToolWithItsArgumentsAndEndsItOnRelease) {
  testing::TempHome home;
  install_stub(home);
  auto inhibitor = SleepInhibitor::create();
  std::optional<SleepInhibitGuard> first = inhibitor->inhibit("Sending an update to your rezirivuza");
  std::optional<SleepInhibitGuard> second = inhibitor->inhibit("second; $(not a shell)");
  ASSERT_TRUE(first->child());
  ASSERT_TRUE(second->child());
  const pid_t a = *first->child();
  const pid_t b = *second->child();
  EXPECT_NE(a, b);
  EXPECT_EQ(recorded_args(home, a), (std::vector<std::string>{"--what=sleep:idle", "--who=Scrivanta Plexo",
                                                              "--why=Sending an update to your rezirivuza",
                                                              "--mode=block", "sleep", "infinity"}));
  EXPECT_EQ(recorded_args(home, b)[2], "--why=second; $(not a shell)");
  // Released in the opposite order: each release ends exactly its own child.
  second.reset();
  EXPECT_TRUE(reaped(b));
  EXPECT_EQ(::kill(a, 0), 0) << "the first child still runs";
  first.reset();
  EXPECT_TRUE(reaped(a));
}

TEST(SleepInhibitor, MissingToolLogsOnceAndHoldsNothing) {
  testing::TempHome home;
  home.set_env("PATH", (home.root() / "nothing-here").string());
  test::LogCapture logs;
  {
    // The guard ends before the events are read, so the single event expected also shows that
    // releasing an empty guard logs nothing.
    SleepInhibitGuard guard = SleepInhibitor().inhibit("why");
    EXPECT_FALSE(guard.child());
  }
  auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, LogLevel::Debug);
  EXPECT_EQ(events[0].target, "scrivanta_platform::sleep_inhibit::imp");
  EXPECT_EQ(events[0].message, "systemd-inhibit unavailable; host may sleep");
  EXPECT_NE(events[0].field("error"), "<absent>");
}

}  // namespace
}  // namespace scrivanta::platform
