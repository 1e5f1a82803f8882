#include "scrivanta/testing/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace scrivanta::testing {

namespace fs = std::filesystem;

namespace {

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Early enough before CTest's limit that the report is out, however loaded the machine.
constexpr auto kReportAfter = std::chrono::seconds(SCRIVANTA_TEST_TIMEOUT_SECONDS - 30);
constexpr std::size_t kReportLines = 60;

struct HeldChild {
  std::string program;
  pid_t pid;
  fs::path out, err;
};

// The child processes of the ChildProcess objects that exist, and the test that runs. Never
// destroyed: the watching thread may outlive every static object of the program.
struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<const ChildProcess*, HeldChild> children;
  std::string test;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool watching = false;
};

Watch& watch() {
  static Watch* const state = new Watch;
  return *state;
}

void report(const std::string& test, const std::vector<HeldChild>& children) {
  std::string text = fmt::format(
      "\n{} still runs after {} s, near the limit at which CTest ends its process; the last {} lines of what "
      "each of its child processes wrote so far:\n",
      test, kReportAfter.count(), kReportLines);
  for (const HeldChild& child : children) {
    for (const auto& [stream, path] :
         {std::pair{"standard output", child.out}, std::pair{"standard error", child.err}}) {
      const std::string written = file_text(path);
      if (written.empty()) continue;
      text += fmt::format("---- {} (pid {}), {} ({}):\n{}", child.program, child.pid, stream, path.string(),
                          last_lines(written, kReportLines));
      if (text.back() != '\n') text += '\n';
    }
  }
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void watch_the_running_test() {
  Watch& w = watch();
  std::unique_lock lock(w.mutex);
  for (;;) {
    if (!w.deadline) {
      w.changed.wait(lock);
      continue;
    }
    const auto deadline = *w.deadline;
    if (w.changed.wait_until(lock, deadline, [&] { return w.deadline != deadline; })) continue;
    w.deadline.reset();  // once per test
    const std::string test = w.test;
    std::vector<HeldChild> children;
    for (const auto& [_, child] : w.children) children.push_back(child);
    lock.unlock();
    report(test, children);
    lock.lock();
  }
}

class ReportNearTheTimeLimit final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& test) override {
    Watch& w = watch();
    std::lock_guard lock(w.mutex);
    w.test = fmt::format("{}.{}", test.test_suite_name(), test.name());
    w.deadline = std::chrono::steady_clock::now() + kReportAfter;
    if (!w.watching) {
      std::thread(watch_the_running_test).detach();
      w.watching = true;
    }
    w.changed.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    Watch& w = watch();
    std::lock_guard lock(w.mutex);
    w.deadline.reset();
    w.changed.notify_all();
  }
};

// Every program that starts child processes through this file watches its tests.
[[maybe_unused]] const bool kWatching = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ReportNearTheTimeLimit);
  return true;
}();

}  // namespace

ChildProcess::ChildProcess(const fs::path& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& environment, fs::path out, fs::path err)
    : out_(std::move(out)), err_(std::move(err)) {
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The child starts with no signal blocked and the default action for the stopping ones, whatever
  // the parent holds: a simulated-device host blocks SIGTERM and SIGINT to take them in a wait,
  // and a service that inherited that mask would never see the SIGTERM that ends it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t stopping;
  sigemptyset(&stopping);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&stopping, sig);
  posix_spawnattr_setsigdefault(&attributes, &stopping);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ > 0) {
    Watch& w = watch();
    std::lock_guard lock(w.mutex);
    w.children.emplace(this, HeldChild{program.string(), pid_, out_, err_});
  }
}

ChildProcess::~ChildProcess() {
  {
    Watch& w = watch();
    std::lock_guard lock(w.mutex);
    w.children.erase(this);
  }
  if (running()) kill_and_reap();
  reap();
}

void ChildProcess::kill_and_reap() {
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGKILL);
  reap();
}

void ChildProcess::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool ChildProcess::running() { return pid_ > 0 && !try_reap(); }

bool ChildProcess::try_reap() {
  if (reaped_ || pid_ <= 0) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  status_ = exit_code_of(status);
  reaped_ = true;
  return true;
}

void ChildProcess::reap() {
  if (reaped_ || pid_ <= 0) return;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  status_ = exit_code_of(status);
  reaped_ = true;
}

Finished ChildProcess::wait(std::chrono::milliseconds limit) {
  if (!eventually([&] { return try_reap(); }, limit)) kill_and_reap();
  return {status_, out(), err()};
}

// Both read the process's entries in /proc, which vanish (or fail to read) as the process or one
// of its threads ends while they are looked at: what is gone is neither stopped nor catching.
bool ChildProcess::stopped() const {
  std::error_code ec;
  bool any = false;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string stat = file_text(it->path() / "stat");
    if (stat.empty()) continue;  // a thread that has just ended
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    if (state != 'T' && state != 't') return false;
    any = true;
  }
  return any && !ec;
}

bool ChildProcess::catches_sigterm() const {
  std::istringstream status(file_text("/proc/" + std::to_string(pid_) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) return (std::strtoull(line.c_str() + 7, nullptr, 16) >> (SIGTERM - 1)) & 1u;
  }
  return false;
}

}  // namespace scrivanta::testing
