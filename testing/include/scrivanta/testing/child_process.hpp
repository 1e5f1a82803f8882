#pragma once
// Runs a program of this build as a child process for a black-box test: its environment is
// exactly the one given (nothing of the host's session leaks in), standard input is /dev/null and
// standard output and error go to files the test reads afterwards.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "scrivanta/testing/files.hpp"

namespace scrivanta::testing {

// Polls a condition of another process (there is nothing to wait on); false once the limit passed.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

struct Finished {
  // The exit status, or 128 plus the signal that ended the process.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// While a test runs, the child processes it holds are known to the program: a test still running
// shortly before CTest's time limit (which kills its process, and with it every line the test
// would still have printed) prints the end of what each of them wrote so far, so that a test that
// hangs or crawls under load keeps its processes' output.
class ChildProcess {
 public:
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::vector<std::string>& environment, std::filesystem::path out, std::filesystem::path err);
  // A process still running is woken (it may be stopped) and killed.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // -1 when the program could not be started.
  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  bool running();
  std::string out() const { return file_text(out_); }
  std::string err() const { return file_text(err_); }

  // Waits for the end, killing the process once the limit passed.
  Finished wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // True once every thread of the process is stopped (SIGSTOP has fully taken effect).
  bool stopped() const;
  // True once the process catches SIGTERM.
  bool catches_sigterm() const;

 private:
  bool try_reap();
  void reap();
  // Kills the process, stopped or not, and reaps it.
  void kill_and_reap();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

}  // namespace scrivanta::testing
