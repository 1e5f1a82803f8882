// The release of a sleep inhibition against a stand-in `systemd-inhibit` that, like the real
// one, starts `sleep infinity` as its own child and waits for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/os/child_process.hpp"
#include "scrivanta/platform/os/inhibit_release.hpp"
#include "scrivanta/testing/dbusmock.hpp"
#include "scrivanta/testing/mount_fixture.hpp"

namespace {

using namespace scrivanta::platform;
using scrivanta::testing::ScopedEnv;
using scrivanta::testing::TempDir;
namespace fs = std::filesystem;

std::optional<pid_t> read_pid(const fs::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  if (in >> pid && pid > 0) return pid;
  return std::nullopt;
}

// Reaped: no longer our child, whatever state it was in.
bool reaped(pid_t pid) {
  int status;
  return ::waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

class InhibitReleaseTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::unique_ptr<ScopedEnv> path_env;
  std::vector<std::string> logged;

  void SetUp() override {
    // Orphans come back to this process, so the test can see how the grandchild ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    write_stub(false);
    const char* path = std::getenv("PATH");
    path_env = std::make_unique<ScopedEnv>("PATH", tmp.path().string() + ":" + (path ? path : ""));
    set_log_max_level(LogLevel::Trace);
    set_log_sink([this](const LogRecord& r) { logged.emplace_back(r.message); });
  }
  void TearDown() override {
    set_log_sink({});
    set_log_max_level(LogLevel::Info);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  void write_stub(bool exit_at_once) {
    fs::path stub = tmp.path() / "systemd-inhibit";
    std::ofstream out(stub);
    out << "#!/bin/sh\n"
        << "echo \"$@\" > '" << (tmp.path() / "args").string() << "'\n";
    if (exit_at_once) {
      out << "echo $$ > '" << (tmp.path() / "inhibit.pid").string() << "'\nexit 0\n";
    } else {
      out << "sleep infinity &\n"
          << "echo $! > '" << (tmp.path() / "sleep.pid.tmp").string() << "'\n"
          << "mv '" << (tmp.path() / "sleep.pid.tmp").string() << "' '" << (tmp.path() / "sleep.pid").string() << "'\n"
          << "wait\n";
    }
    out.close();
    fs::permissions(stub, fs::perms::owner_all);
  }

  pid_t start_stub() {
    ChildCommand cmd;
    cmd.program = "systemd-inhibit";
    cmd.arg("--what=sleep:idle")
        .arg("--who=Scrivanta Plexo")
        .arg("--why=x")
        .arg("--mode=block")
        .arg("sleep")
        .arg("infinity");
    auto pid = spawn_detached(cmd, ProcessGroup::OwnGroup);
    EXPECT_TRUE(pid.has_value());
    return pid.value_or(-1);
  }

  // Readiness of the stand-in (it has started its grandchild), not a timing assumption.
  // A grandchild comes back to this process (the subreaper) once its parent is gone, unless that
  // parent, killed at the same moment, reaped it first on its way out; either way it must be gone.
  static void expect_killed_and_gone(pid_t grandchild) {
    int status = 0;
    const pid_t waited = ::waitpid(grandchild, &status, 0);
    if (waited == grandchild) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
      EXPECT_EQ(errno, ECHILD);
      EXPECT_FALSE(fs::exists("/proc/" + std::to_string(grandchild))) << "the sleep it started is still running";
    }
  }

  pid_t wait_for_grandchild() {
    for (int i = 0; i < 2000; ++i) {
      if (auto p = read_pid(tmp.path() / "sleep.pid")) return *p;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }
};

TEST_F(InhibitReleaseTest, RunningChildIsKilledAndReapedWithAndWithoutDescriptor) {
  for (bool with_pidfd : {true, false}) {
    pid_t pid = start_stub();
    ASSERT_GT(pid, 0);
    pid_t grandchild = wait_for_grandchild();
    ASSERT_GT(grandchild, 0);
    int fd = with_pidfd ? sleep_inhibit::open_pidfd(pid) : -1;
    if (with_pidfd) {
      ASSERT_GE(fd, 0);
    }
    std::optional<sleep_inhibit::InhibitorChild> child = sleep_inhibit::InhibitorChild{pid, fd, true};

    sleep_inhibit::release(child);

    EXPECT_FALSE(child.has_value());
    EXPECT_TRUE(reaped(pid)) << "systemd-inhibit left as a zombie";
    if (with_pidfd) {
      EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "descriptor left open";
    }
    // The `sleep infinity` it started was killed as well, not left running.
    expect_killed_and_gone(grandchild);
    fs::remove(tmp.path() / "sleep.pid");
  }
  EXPECT_TRUE(logged.empty());
}

TEST_F(InhibitReleaseTest, ChildThatAlreadyExitedIsReaped) {
  write_stub(true);
  for (bool with_pidfd : {true, false}) {
    pid_t pid = start_stub();
    ASSERT_GT(pid, 0);
    int fd = with_pidfd ? sleep_inhibit::open_pidfd(pid) : -1;
    // It ends on its own and stays unreaped (a zombie) until the release.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    std::optional<sleep_inhibit::InhibitorChild> child = sleep_inhibit::InhibitorChild{pid, fd, true};
    sleep_inhibit::release(child);
    EXPECT_TRUE(reaped(pid));
  }
  EXPECT_TRUE(logged.empty());
}

TEST_F(InhibitReleaseTest, EmptyGuardDoesNothing) {
  std::optional<sleep_inhibit::InhibitorChild> none;
  sleep_inhibit::release(none);
  sleep_inhibit::release(none);  // an empty guard stays empty
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(logged.empty());
}

TEST_F(InhibitReleaseTest, StoppedWorkStillEndsTheInhibition) {
  pid_t pid = start_stub();
  ASSERT_GT(pid, 0);
  pid_t grandchild = wait_for_grandchild();
  // The guard lives in the run state of work that is abandoned part-way.
  struct RunState {
    std::optional<sleep_inhibit::InhibitorChild> guard;
    ~RunState() { sleep_inhibit::release(guard); }
  };
  try {
    RunState state{sleep_inhibit::InhibitorChild{pid, sleep_inhibit::open_pidfd(pid), true}};
    throw std::runtime_error("stopped");
  } catch (const std::runtime_error&) {}
  EXPECT_TRUE(reaped(pid));
  expect_killed_and_gone(grandchild);
}

TEST(InhibitReason, NamesTheModel) {
  EXPECT_EQ(sleep_inhibit::offline_update_reason("wendal"), "Sending an update to your wendal");
  EXPECT_EQ(sleep_inhibit::offline_update_reason("ostrel"), "Sending an update to your ostrel");
}

}  // namespace
