#pragma once
// A private D-Bus daemon per test and python3-dbusmock services on it, so tests never touch the
// host's buses. Both processes are killed and reaped when their handle goes.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace scrivanta::testing {

// A child process of the test, killed (SIGTERM, then SIGKILL) and reaped on destruction.
class TestProcess {
 public:
  TestProcess() = default;
  TestProcess(TestProcess&& other) noexcept;
  TestProcess& operator=(TestProcess&& other) noexcept;
  ~TestProcess();

  // Starts `argv` (no shell) with the current environment plus `extra_env` ("NAME=value").
  // When `stdout_fd` is given it receives the read end of a pipe on the child's output; `quiet`
  // puts the other output streams on the null device.
  static std::optional<TestProcess> start(const std::vector<std::string>& argv,
                                          const std::vector<std::string>& extra_env = {}, int* stdout_fd = nullptr,
                                          bool quiet = false);
  pid_t pid() const { return pid_; }
  void stop();
  // The caller reaped the process itself.
  void forget() { pid_ = -1; }

 private:
  pid_t pid_ = -1;
};

// dbus-daemon with a permissive system-bus style configuration listening in `folder`.
class PrivateBus {
 public:
  // nullopt when the daemon cannot be started; `why` says what failed.
  static std::unique_ptr<PrivateBus> start(const std::filesystem::path& folder, std::string* why = nullptr);
  const std::string& address() const { return address_; }

 private:
  TestProcess daemon_;
  std::string address_;
};

// Sets an environment variable for the lifetime of the guard, restoring the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// `/usr/bin/python3 -m dbusmock` with a template file on the private bus (as its system bus).
// Waits until `bus_name` is owned on the bus.
class DbusMock {
 public:
  static std::unique_ptr<DbusMock> start(const PrivateBus& bus, const std::filesystem::path& template_file,
                                         const std::string& parameters_json, const std::string& bus_name,
                                         const std::filesystem::path& log_file, std::string* why = nullptr);

 private:
  TestProcess mock_;
};

// Runs `argv` to its end, output discarded; its exit status (-1 when it could not start).
int run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});

}  // namespace scrivanta::testing
