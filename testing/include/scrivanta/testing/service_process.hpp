#pragma once
// The real scrivanta-plexod for black-box tests: a private home (HOME, and with
// ServiceFolders::Xdg every XDG folder, inside one temporary folder, and an instance name of its
// own, so a test never meets the user's own service), the process started under an environment
// built from that home alone, and a wait for its discovery file. Tests then talk to it over its
// real socket (UdsConnection) or WebSocket.
//
//   ServiceHome home("life");
//   ServiceProcess service(home, {});
//   ASSERT_TRUE(service.wait_until_up()) << service.err();
//   auto answer = uds_call(home.socket(), R"({"jsonrpc":"2.0","id":1,"method":"system.version"})");

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/uds_connection.hpp"

namespace scrivanta::testing {

class ScopedEnv;

// The built service program.
std::filesystem::path service_binary();

enum class ServiceFolders {
  // Only HOME is set; every folder derives from it.
  UnderHome,
  // XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME and XDG_RUNTIME_DIR are set
  // too, each to a private folder of its own.
  Xdg,
};

class ServiceHome {
 public:
  explicit ServiceHome(std::string instance = "t", ServiceFolders folders = ServiceFolders::UnderHome);
  ~ServiceHome();
  ServiceHome(const ServiceHome&) = delete;
  ServiceHome& operator=(const ServiceHome&) = delete;

  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  const std::string& instance() const { return instance_; }
  std::filesystem::path config() const;
  std::filesystem::path data() const;
  std::filesystem::path cache() const;
  std::filesystem::path logs() const { return cache() / "logs"; }
  std::filesystem::path socket() const { return data() / ("plexod-" + instance_ + ".sock"); }
  std::filesystem::path lock() const { return data() / ("plexod-" + instance_ + ".sock.lock"); }
  std::filesystem::path discovery() const { return data() / ("ipc-discovery-" + instance_ + ".json"); }
  std::filesystem::path start_failure() const { return data() / ("plexod-startup-failure-" + instance_ + ".json"); }

  // A further variable of the service's environment (PATH replaces the test's own).
  void set(std::string name, std::string value) { extra_[std::move(name)] = std::move(value); }
  // The service's environment: PATH, the home's folders and the variables set; nothing else of
  // the host's session (no session bus, no display).
  std::vector<std::string> environment() const;

  // Points this test process's own HOME, XDG variables and instance at the home until it goes,
  // so that code running inside the test (the client library's discovery) finds the service as
  // the desktop application would.
  void share_with_this_process();

  // Every log file of the service, one after the other.
  std::string log_text() const;
  // Whether `text` stands `times` times or more in the service's log within `limit`: the service
  // writes its file from a thread of its own, so a line logged before an answer may reach the
  // file after it.
  bool logged(std::string_view text, std::size_t times = 1,
              std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  std::vector<std::pair<std::string, std::string>> folder_variables() const;

  TempDir root_;
  std::string instance_;
  ServiceFolders folders_;
  std::map<std::string, std::string> extra_;
  std::vector<std::unique_ptr<ScopedEnv>> shared_;
};

// The real service under the home's environment, its output in files <tag>.out and <tag>.err
// of the home's root.
class ServiceProcess : public ChildProcess {
 public:
  ServiceProcess(const ServiceHome& home, const std::vector<std::string>& args, const std::string& tag = "svc");
  // Started through `launcher` (a program and its first arguments, which then run the service
  // with `args`), such as without_sock_diag(): the same process once the launcher has executed
  // the service.
  ServiceProcess(const ServiceHome& home, const std::vector<std::string>& launcher,
                 const std::vector<std::string>& args, const std::string& tag);

  // Waits until the service is up (its discovery file written and SIGTERM handled) or has
  // ended; false only when neither happened within the limit.
  bool wait_until_up(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  std::filesystem::path discovery_;
};

// A launcher for ServiceProcess under which the kernel's socket table cannot be asked (sock_diag
// refused, as by a sandbox's filter of system calls); everything else works as usual.
std::vector<std::string> without_sock_diag();

// Runs the service with `args` to its end.
Finished run_to_end(const ServiceHome& home, std::vector<std::string> args, std::string tag = "run");

}  // namespace scrivanta::testing
