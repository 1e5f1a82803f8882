/*
 * Runs a real gnome-keyring-daemon on a private bus for tests, and reaches it through the
 * command-line tools secret-tool and dbus-send. PrivateKeyring starts the bus and then the daemon,
 * both in one temporary folder; KeyringDaemon::start returns only once the daemon owns its bus
 * name or has failed. All child processes go through spawn(), which gives them just the
 * environment passed in. Whoever spawns a child must close its pipe ends and reap it. The daemon's
 * log goes to a file, so it can still be read after the process has gone.
 */
#include "scrivanta/testing/keyring_daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace scrivanta::testing {
namespace fs = std::filesystem;
namespace {

constexpr const char* kPassword = "scrivanta-test-password";

// A pid of -1 means that nothing was started. A descriptor is -1 unless its pipe was asked for;
// otherwise it belongs to the caller, who closes it.
struct Spawned {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
};

// `stderr_path` empty: standard error goes nowhere; else to that file (created or truncated).
Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool pipe_stdin,
              bool pipe_stdout, const std::string& stderr_path = {}) {
  Spawned out;
  int in[2] = {-1, -1};
  int so[2] = {-1, -1};
  // Close-on-exec keeps the parent's pipe ends out of this child and of others started meanwhile.
  // The dup2 actions below make copies without that flag, so the child keeps just its standard
  // streams.
  if (pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) return out;
  if (pipe_stdout && ::pipe2(so, O_CLOEXEC) != 0) return out;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipe_stdin) {
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (pipe_stdout) {
    posix_spawn_file_actions_adddup2(&fa, so[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  if (stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // These arrays only borrow the strings of argv and env, which outlive the call. Both must end
  // with a null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int rc = ::posix_spawnp(&out.pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The child has its own copies by now. If the parent kept the write end of the output pipe,
  // reading it would never come to an end.
  if (pipe_stdin) ::close(in[0]);
  if (pipe_stdout) ::close(so[1]);
  if (rc != 0) {
    out.pid = -1;
    if (pipe_stdin) ::close(in[1]);
    if (pipe_stdout) ::close(so[0]);
    return out;
  }
  if (pipe_stdin) out.stdin_fd = in[1];
  if (pipe_stdout) out.stdout_fd = so[0];
  return out;
}

// Asks politely first, then polls 100 times at 20 ms, about 2 seconds, before it kills. It returns
// only when the child is reaped or is no longer a child of this process (ECHILD).
void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

// Children inherit no environment, so PATH has to be handed on explicitly.
std::string path_env() {
  const char* p = std::getenv("PATH");
  return std::string("PATH=") + (p ? p : "/usr/bin:/bin");
}

}  // namespace

namespace {

// Takes over the descriptor and closes it. An interrupted read is tried again; any other error
// ends the loop with what has arrived so far.
std::string read_all(int fd) {
  std::string output;
  char buffer[512];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return output;
}

// Turns a raw wait status into words: an exit with code 1 gives "exit status 1", a segmentation
// fault with a dump gives "signal SEGV, core dumped".
std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string text = std::string("signal ") + ::sigabbrev_np(WTERMSIG(status));
    if (WCOREDUMP(status)) text += ", core dumped";
    return text;
  }
  return "status " + std::to_string(status);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The end of a daemon log: with its debug messages on it runs to thousands of lines, and the
// test's own failure printed before it must stay in the tail a CI run keeps of its output.
constexpr std::size_t kLogTail = 40;

std::string log_tail(const std::string& log) {
  const std::string tail = last_lines(log, kLogTail);
  // last_lines returns either the whole text or a shorter end of it, so equal sizes mean that
  // nothing was cut.
  if (tail.size() == log.size()) return log;
  return "[... its last " + std::to_string(kLogTail) + " lines]\n" + tail;
}

int reap_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // A child ended by a signal has no exit code; -1 keeps it apart from every real one, and callers
  // that compare with 0 see a failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> secret_tool_env(const std::string& bus_address) {
  return {path_env(), "DBUS_SESSION_BUS_ADDRESS=" + bus_address};
}

}  // namespace

// The result is exactly what the tool printed, with nothing trimmed. A tool that can't be started
// or exits with a non-zero status gives nullopt, so a missing secret and a failed call look the
// same here.
std::optional<std::string> secret_tool_lookup(const std::string& bus_address,
                                              const std::vector<std::pair<std::string, std::string>>& attributes) {
  std::vector<std::string> argv = {"secret-tool", "lookup"};
  for (const auto& [name, value] : attributes) {
    argv.push_back(name);
    argv.push_back(value);
  }
  Spawned s = spawn(argv, secret_tool_env(bus_address), false, true);
  if (s.pid < 0) return std::nullopt;
  // Output is drained before the wait: a child that has filled the pipe would block in its write
  // and never exit.
  std::string output = read_all(s.stdout_fd);
  if (reap_status(s.pid) != 0) return std::nullopt;
  return output;
}

// The secret goes through standard input and so stays out of the argument list. The pipe is closed
// before the wait, because a tool that reads to the end of its input would otherwise never finish.
// A partial write counts as failure even if the tool exits with 0.
bool secret_tool_store(const std::string& bus_address, const std::string& label, const std::string& secret,
                       const std::vector<std::pair<std::string, std::string>>& attributes) {
  std::vector<std::string> argv = {"secret-tool", "store", "--label=" + label};
  for (const auto& [name, value] : attributes) {
    argv.push_back(name);
    argv.push_back(value);
  }
  Spawned s = spawn(argv, secret_tool_env(bus_address), true, false);
  if (s.pid < 0) return false;
  bool written = ::write(s.stdin_fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size());
  ::close(s.stdin_fd);
  return reap_status(s.pid) == 0 && written;
}

// Asks the bus itself, so the call doesn't need the named service to answer. Only a printed
// "boolean true" counts; a failed start or a bus that can't be reached gives false, which lets
// start() below simply ask again.
bool bus_name_has_owner(const std::string& bus_address, const std::string& name) {
  Spawned s = spawn({"dbus-send", "--bus=" + bus_address, "--print-reply", "--dest=org.freedesktop.DBus", "/",
                     "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                    {path_env()}, false, true);
  if (s.pid < 0) return false;
  std::string output;
  char buffer[512];
  while (true) {
    const ssize_t n = ::read(s.stdout_fd, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(s.stdout_fd);
  int status = 0;
  while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {}
  return output.find("boolean true") != std::string::npos;
}

// On failure returns null and, if why is given, stores the reason there. HOME and the XDG folders
// point into the given folder, so the daemon doesn't use the keyrings of the user who runs the
// tests.
std::unique_ptr<KeyringDaemon> KeyringDaemon::start(const std::string& bus_address, const fs::path& folder,
                                                    std::string* why) {
  const fs::path home = folder / "keyring-home";
  const fs::path runtime = folder / "keyring-runtime";
  std::error_code ec;
  fs::create_directories(home, ec);
  fs::create_directories(runtime, ec);
  ::chmod(runtime.c_str(), 0700);
  const fs::path log = folder / "keyring-daemon.log";
  // With its debug messages on, the log says why the daemon went ("dbus connection closed",
  // "received signal") when it goes early.
  Spawned s =
      spawn({"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"},
            {path_env(), "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
             "XDG_DATA_HOME=" + (home / ".local/share").string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
             "DBUS_SESSION_BUS_ADDRESS=" + bus_address, "G_MESSAGES_DEBUG=all"},
            true, false, log.string());
  if (s.pid < 0) {
    if (why) *why = "gnome-keyring-daemon could not be started";
    return nullptr;
  }
  // From here on the object owns the process, so the return after a timeout also stops the daemon,
  // through the destructor.
  auto daemon = std::unique_ptr<KeyringDaemon>(new KeyringDaemon());
  daemon->pid_ = s.pid;
  daemon->log_ = log;
  // --unlock reads the login password from standard input up to its end.
  const std::string password = kPassword;
  [[maybe_unused]] const ssize_t written = ::write(s.stdin_fd, password.data(), password.size());
  ::close(s.stdin_fd);
  // Waits 400 times 25 ms, so at least 10 seconds in all; the dbus-send runs come on top.
  for (int attempt = 0; attempt < 400; ++attempt) {
    if (bus_name_has_owner(bus_address, "org.freedesktop.secrets")) return daemon;
    int status = 0;
    if (::waitpid(s.pid, &status, WNOHANG) == s.pid) {
      // The process is reaped and its number may be given to another one, so the destructor must
      // not signal it.
      daemon->pid_ = -1;
      if (why) {
        *why = "gnome-keyring-daemon ended (" + describe_status(status) + ") before it took its bus name; its log:\n" +
               read_file(log);
      }
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (why) *why = "gnome-keyring-daemon did not take its bus name";
  return nullptr;
}

// waitpid reports the end of a child only once, so the first answer is kept in ended_ for later
// calls. While the daemon runs the result is nullopt.
std::optional<std::string> KeyringDaemon::ended() {
  if (pid_ <= 0) return std::nullopt;
  if (!ended_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) ended_ = describe_status(status);
  }
  return ended_;
}

std::string KeyringDaemon::log() const { return read_file(log_); }

// A daemon that went before the test let it go is a fault of the run whatever the test saw, so its
// end and its log are printed then; a failed test prints the log of a daemon that lived too.
KeyringDaemon::~KeyringDaemon() {
  if (pid_ <= 0) return;
  const bool failed = ::testing::Test::HasFailure();
  if (auto how = ended()) {
    std::fprintf(stderr, "gnome-keyring-daemon %d ended before its test let it go (%s); its log:\n%s\n",
                 static_cast<int>(pid_), how->c_str(), log_tail(log()).c_str());
    // ended() has reaped the process already, so stop() must not be called with its number.
    return;
  }
  // Stopping comes before the log is read, so the printed tail includes what the daemon wrote
  // while shutting down.
  stop(pid_);
  if (failed) {
    std::fprintf(stderr, "gnome-keyring-daemon %d log:\n%s\n", static_cast<int>(pid_), log_tail(log()).c_str());
  }
}

// The bus comes first because the daemon needs its address. If either step fails, the half-built
// keyring is destroyed on return, which also ends a bus already started.
std::unique_ptr<PrivateKeyring> PrivateKeyring::start(std::string* why) {
  auto keyring = std::unique_ptr<PrivateKeyring>(new PrivateKeyring());
  keyring->bus_ = PrivateSessionBus::start(keyring->dir_.path(), why);
  if (!keyring->bus_) return nullptr;
  keyring->daemon_ = KeyringDaemon::start(keyring->bus_->address(), keyring->dir_.path(), why);
  if (!keyring->daemon_) return nullptr;
  return keyring;
}

// The daemon stops before the bus it is on.
PrivateKeyring::~PrivateKeyring() {
  daemon_.reset();
  bus_.reset();
}

// Relies on bus_ being set, which holds for every keyring that start() hands out.
const std::string& PrivateKeyring::bus_address() const { return bus_->address(); }

}  // namespace scrivanta::testing
