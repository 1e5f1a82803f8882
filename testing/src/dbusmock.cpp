/*
 * Runs helper programs for tests, above all a private D-Bus daemon and a python-dbusmock service
 * on it. TestProcess owns one child by its pid and stops it on destruction; a pid of -1 means
 * there is nothing to stop. PrivateBus::start() must come first, since DbusMock::start() passes
 * the bus address to the mock and to the busctl probe that tells when it is ready. ScopedEnv
 * changes one variable of the test's own environment and puts it back.
 */
#include "scrivanta/testing/dbusmock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace scrivanta::testing {

namespace {

// Compares only the part before the equals sign. With A=1 and B=2 in the environment and A=9 in
// extra, the result is B=2, A=9, so the child doesn't see A twice.
std::vector<std::string> merged_env(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& x : extra)
      if (x.substr(0, x.find('=')) == key) replaced = true;
    if (!replaced) env.push_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Polls every 20 ms, so 100 tries are about two seconds. ECHILD also counts as done: the child was
// already waited for elsewhere.
bool reap_within(pid_t pid, int tries) {
  for (int i = 0; i < tries; ++i) {
    int status;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

// The source gives up its pid, or both destructors would signal the same process.
TestProcess::TestProcess(TestProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
TestProcess& TestProcess::operator=(TestProcess&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}
TestProcess::~TestProcess() { stop(); }

// The guard matters beyond saving work: kill with 0 would signal the caller's own process group,
// and with -1 every process it may signal. SIGTERM gets about two seconds to work before SIGKILL
// and a blocking wait, so no zombie is left.
void TestProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!reap_within(pid_, 100)) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
  }
  pid_ = -1;
}

std::optional<TestProcess> TestProcess::start(const std::vector<std::string>& argv_in,
                                              const std::vector<std::string>& extra_env, int* stdout_fd, bool quiet) {
  int p[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of spawned programs. The dup2 below gives the child a
  // descriptor 1 without that flag, so only its stdout stays connected.
  if (stdout_fd && ::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd) posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  if (quiet) {
    if (!stdout_fd) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> argv;
  // The pointers refer to the strings in argv_in, and those in envp to env, so both must stay
  // alive and unchanged until posix_spawnp returns.
  for (const auto& a : argv_in) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto env = merged_env(extra_env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end, or reading p[0] would never reach end of file after the
  // child exits. On success the caller owns p[0] and closes it.
  if (stdout_fd) ::close(p[1]);
  if (rc != 0) {
    if (stdout_fd) ::close(p[0]);
    return std::nullopt;
  }
  if (stdout_fd) *stdout_fd = p[0];
  TestProcess t;
  t.pid_ = pid;
  return t;
}

int run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  auto p = TestProcess::start(argv, extra_env, nullptr, true);
  if (!p) return -1;
  int status = 0;
  pid_t pid = p->pid();
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  // The child is already reaped, so the destructor must not signal a pid the system may have given
  // to another process.
  p->forget();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::unique_ptr<PrivateBus> PrivateBus::start(const std::filesystem::path& folder, std::string* why) {
  auto config = folder / "bus.conf";
  {
    std::ofstream c(config);
    c << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>system</type>\n"
      << "  <listen>unix:path=" << (folder / "system_bus_socket").string() << "</listen>\n"
      << "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow receive_sender=\"*\"/>\n    <allow eavesdrop=\"true\"/>\n"
         "  </policy>\n</busconfig>\n";
  }
  int out = -1;
  // With --nofork the spawned pid is the daemon itself, so stopping the TestProcess stops the bus.
  // The address arrives on descriptor 1, which is the pipe; the read below blocks until the line
  // ends or the daemon exits.
  auto daemon = TestProcess::start(
      {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=1"}, {}, &out,
      true);
  if (!daemon) {
    if (why) *why = "dbus-daemon did not start";
    return nullptr;
  }
  std::string line;
  char c;
  while (::read(out, &c, 1) == 1 && c != '\n') line += c;
  ::close(out);
  if (line.empty()) {
    if (why) *why = "dbus-daemon printed no address";
    return nullptr;
  }
  auto bus = std::make_unique<PrivateBus>();
  bus->daemon_ = std::move(*daemon);
  bus->address_ = line;
  return bus;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, as setenv may invalidate the pointer from getenv. An empty old_
  // records that the variable was not set, and the destructor then unsets it. Scopes for the same
  // name must end in reverse order to restore the first value.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}
ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

std::unique_ptr<DbusMock> DbusMock::start(const PrivateBus& bus, const std::filesystem::path& template_file,
                                          const std::string& parameters_json, const std::string& bus_name,
                                          const std::filesystem::path& log_file, std::string* why) {
  std::vector<std::string> env{"DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()};
  auto mock = TestProcess::start({"/usr/bin/python3", "-m", "dbusmock", "--system", "-t", template_file.string(), "-p",
                                  parameters_json, "-l", log_file.string()},
                                 env);
  if (!mock) {
    if (why) *why = "python3 -m dbusmock did not start";
    return nullptr;
  }
  // Readiness, not timing: poll until the service owns its name (or give up after a while).
  for (int i = 0; i < 400; ++i) {
    if (run_to_end({"busctl", "--address=" + bus.address(), "status", bus_name}) == 0) {
      auto m = std::make_unique<DbusMock>();
      m->mock_ = std::move(*mock);
      return m;
    }
    int status;
    // Tells a mock that died from a slow one, so the wait ends early. This waitpid has reaped it,
    // hence forget() before the destructor runs.
    if (::waitpid(mock->pid(), &status, WNOHANG) == mock->pid()) {
      if (why) *why = "dbusmock exited before owning " + bus_name;
      mock->forget();
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (why) *why = "dbusmock never owned " + bus_name;
  return nullptr;
}

}  // namespace scrivanta::testing
