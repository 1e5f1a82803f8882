/*
 * Runs the service binary as a child process inside a throwaway home. ServiceHome creates the
 * folders and builds the environment that points the service at them, and ServiceProcess passes
 * both to ChildProcess with output files named after a tag. share_with_this_process() applies the
 * same settings to the test process, so client code running there finds the same service.
 */
#include "scrivanta/testing/service_process.hpp"

#include <cstdlib>
#include <system_error>

#include "scrivanta/testing/dbusmock.hpp"

namespace scrivanta::testing {
namespace fs = std::filesystem;
namespace {

constexpr const char* kProductFolder = "scrivantaplexo";

// Variables of the test process that would point the client elsewhere than the home.
constexpr const char* kClearedInTestProcess[] = {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                                                 "XDG_STATE_HOME",  "XDG_BIN_HOME",   "XDG_RUNTIME_DIR",
                                                 "XDG_DATA_DIRS",   "APPIMAGE",       "APPDIR"};

}  // namespace

fs::path service_binary() { return SCRIVANTA_PLEXOD_BINARY; }

ServiceHome::ServiceHome(std::string instance, ServiceFolders folders)
    : instance_(std::move(instance)), folders_(folders) {
  fs::create_directories(home());
  for (const auto& [name, folder] : folder_variables()) {
    fs::create_directories(folder);
    // Replacing the permissions gives mode 0700 whatever the umask; the XDG specification requires
    // that of the runtime directory.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  }
}

// The loop is explicit because a vector's own destructor does not promise an order.
ServiceHome::~ServiceHome() {
  // Newest first, so a variable set twice ends at the value it had before the home.
  while (!shared_.empty()) shared_.pop_back();
}

// Empty when the folders live under the home, where HOME alone decides. config(), data() and
// cache() repeat these paths and must change along with them.
std::vector<std::pair<std::string, std::string>> ServiceHome::folder_variables() const {
  if (folders_ == ServiceFolders::UnderHome) return {};
  const fs::path xdg = root() / "xdg";
  return {{"XDG_CONFIG_HOME", (xdg / "config").string()},
          {"XDG_DATA_HOME", (xdg / "data").string()},
          {"XDG_CACHE_HOME", (xdg / "cache").string()},
          {"XDG_STATE_HOME", (xdg / "state").string()},
          {"XDG_RUNTIME_DIR", (xdg / "runtime").string()}};
}

fs::path ServiceHome::config() const {
  return (folders_ == ServiceFolders::Xdg ? root() / "xdg/config" : home() / ".config") / kProductFolder;
}
fs::path ServiceHome::data() const {
  return (folders_ == ServiceFolders::Xdg ? root() / "xdg/data" : home() / ".local/share") / kProductFolder;
}
fs::path ServiceHome::cache() const {
  return (folders_ == ServiceFolders::Xdg ? root() / "xdg/cache" : home() / ".cache") / kProductFolder;
}

// The list is the child's environment; apart from PATH nothing is copied from the test process
// here.
std::vector<std::string> ServiceHome::environment() const {
  std::vector<std::string> env;
  // A PATH set on the home (recording stand-ins for desktop tools first) replaces the test's own.
  if (!extra_.contains("PATH")) {
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    const char* path = std::getenv("PATH");
    env.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  }
  env.push_back("HOME=" + home().string());
  env.push_back("SCRIVANTA_PLEXO_INSTANCE=" + instance_);
  env.push_back("TMPDIR=" + root().string());
  for (const auto& [name, folder] : folder_variables()) env.push_back(name + "=" + folder);
  for (const auto& [name, value] : extra_) env.push_back(name + "=" + value);
  return env;
}

// Clearing comes first, so in Xdg mode XDG_CONFIG_HOME is first unset and then set to the home's
// folder. That leaves two entries for one name, which the destructor unwinds in reverse.
void ServiceHome::share_with_this_process() {
  for (const char* name : kClearedInTestProcess) shared_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  shared_.push_back(std::make_unique<ScopedEnv>("HOME", home().string()));
  shared_.push_back(std::make_unique<ScopedEnv>("SCRIVANTA_PLEXO_INSTANCE", instance_));
  for (const auto& [name, folder] : folder_variables()) shared_.push_back(std::make_unique<ScopedEnv>(name, folder));
}

std::string ServiceHome::log_text() const {
  std::string all;
  std::error_code ec;
  // With the error_code forms, a log folder that does not exist yet gives empty text instead of an
  // exception. Files are joined in directory order, which is unspecified.
  for (auto it = fs::directory_iterator(logs(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    all += file_text(it->path());
  }
  return all;
}

bool ServiceHome::logged(std::string_view text, std::size_t times, std::chrono::milliseconds limit) const {
  return eventually(
      [&] {
        const std::string all = log_text();
        std::size_t seen = 0;
        // Searching on from at + 1 counts overlapping matches, so "aa" occurs twice in "aaa".
        // Counting stops once enough are seen.
        for (auto at = all.find(text); at != std::string::npos && seen < times; at = all.find(text, at + 1)) ++seen;
        return seen >= times;
      },
      limit);
}

// Processes sharing a home need different tags to keep their output files apart.
ServiceProcess::ServiceProcess(const ServiceHome& home, const std::vector<std::string>& args, const std::string& tag)
    : ChildProcess(service_binary(), args, home.environment(), home.root() / (tag + ".out"),
                   home.root() / (tag + ".err")),
      discovery_(home.discovery()) {}

namespace {
// The launcher must hold at least its program. With launcher {python3, script.py} and args {--x},
// the result is {script.py, the service binary, --x}; python3 itself is passed separately as the
// program.
std::vector<std::string> launched_args(const std::vector<std::string>& launcher, const std::vector<std::string>& args) {
  std::vector<std::string> all(launcher.begin() + 1, launcher.end());
  all.push_back(service_binary().string());
  all.insert(all.end(), args.begin(), args.end());
  return all;
}
}  // namespace

ServiceProcess::ServiceProcess(const ServiceHome& home, const std::vector<std::string>& launcher,
                               const std::vector<std::string>& args, const std::string& tag)
    : ChildProcess(launcher.at(0), launched_args(launcher, args), home.environment(), home.root() / (tag + ".out"),
                   home.root() / (tag + ".err")),
      discovery_(home.discovery()) {}

// A launcher for the constructor above, which adds the service binary and its arguments.
std::vector<std::string> without_sock_diag() {
  return {"/usr/bin/python3", SCRIVANTA_TESTING_SCRIPTS "/without_sock_diag.py"};
}

// Also returns true when the process has ended, so a crash at startup does not use up the whole
// limit; callers must check running() to tell the two apart. The SIGTERM condition matters because
// a signal sent before the handler is installed would kill the process outright.
bool ServiceProcess::wait_until_up(std::chrono::milliseconds limit) {
  return eventually([&] { return (fs::exists(discovery_) && catches_sigterm()) || !running(); }, limit);
}

Finished run_to_end(const ServiceHome& home, std::vector<std::string> args, std::string tag) {
  ServiceProcess p(home, std::move(args), std::move(tag));
  return p.wait();
}

}  // namespace scrivanta::testing
