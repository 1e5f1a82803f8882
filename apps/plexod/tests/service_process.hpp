#pragma once
// Runs the real scrivanta-plexod in a private home: HOME and the XDG folders inside a fresh
// temporary folder, SCRIVANTA_PLEXO_INSTANCE set, standard error captured to a file.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scrivanta/testing/child_process.hpp"

namespace plexod_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using scrivanta::testing::eventually;
using scrivanta::testing::Finished;
using scrivanta::testing::read_file;

// A private home for one test; the process environment is built from it, never from the host's.
class ServiceHome {
 public:
  explicit ServiceHome(std::string instance = "t") : instance_(std::move(instance)) {
    char pattern[] = "/tmp/plexod-test-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::create_directories(home());
  }
  ~ServiceHome() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root() const { return root_; }
  fs::path home() const { return root_ / "home"; }
  fs::path config() const { return home() / ".config/scrivantaplexo"; }
  fs::path data() const { return home() / ".local/share/scrivantaplexo"; }
  fs::path logs() const { return home() / ".cache/scrivantaplexo/logs"; }
  fs::path socket() const { return data() / ("plexod-" + instance_ + ".sock"); }
  fs::path lock() const { return data() / ("plexod-" + instance_ + ".sock.lock"); }
  fs::path discovery() const { return data() / ("ipc-discovery-" + instance_ + ".json"); }
  fs::path start_failure() const { return data() / ("plexod-startup-failure-" + instance_ + ".json"); }
  void set(std::string name, std::string value) { extra_[std::move(name)] = std::move(value); }

  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    const char* path = std::getenv("PATH");
    env.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
    env.push_back("HOME=" + home().string());
    env.push_back("SCRIVANTA_PLEXO_INSTANCE=" + instance_);
    env.push_back("TMPDIR=" + root_.string());
    for (const auto& [k, v] : extra_) env.push_back(k + "=" + v);
    return env;
  }

  std::string log_text() const {
    std::string all;
    if (!fs::exists(logs())) return all;
    for (const auto& entry : fs::directory_iterator(logs())) all += read_file(entry.path());
    return all;
  }

 private:
  fs::path root_;
  std::string instance_;
  std::map<std::string, std::string> extra_;
};

// The real service under the home's environment, its output in files of the home.
class ServiceProcess : public scrivanta::testing::ChildProcess {
 public:
  ServiceProcess(const ServiceHome& home, const std::vector<std::string>& args, const std::string& tag = "svc")
      : ChildProcess(PLEXOD_BINARY, args, home.environment(), home.root() / (tag + ".out"),
                     home.root() / (tag + ".err")) {}
};

inline Finished run_to_end(const ServiceHome& home, std::vector<std::string> args, std::string tag = "run") {
  ServiceProcess p(home, std::move(args), std::move(tag));
  return p.wait();
}

// A Unix-socket connection that stays open: framed requests out, framed answers and
// notifications in, in the order the service wrote them.
class UdsConnection {
 public:
  explicit UdsConnection(const fs::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~UdsConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdsConnection(const UdsConnection&) = delete;
  UdsConnection& operator=(const UdsConnection&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool send(const std::string& body) {
    const std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < frame.size()) {
      const ssize_t n = ::write(fd_, frame.data() + sent, frame.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return sent == frame.size();
  }

  // The next message's body; none once the connection ends or nothing comes within the limit
  // (a guard against a hung service, not a measurement).
  std::optional<std::string> next(std::chrono::milliseconds limit = 20000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto header_end = in_.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        const auto cl = in_.find("Content-Length: ");
        const std::size_t length = std::stoul(in_.substr(cl + 16));
        if (in_.size() >= header_end + 4 + length) {
          std::string body = in_.substr(header_end + 4, length);
          in_.erase(0, header_end + 4 + length);
          return body;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (fd_ < 0 || left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string in_;
};

// One framed request over a fresh Unix-socket connection; the answer's body, or none.
inline std::optional<std::string> uds_call(const fs::path& socket_path, const std::string& body) {
  UdsConnection connection(socket_path);
  if (!connection.connected() || !connection.send(body)) return std::nullopt;
  return connection.next();
}

// Runs a command, answers its standard output and exit status.
inline std::pair<std::string, int> run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {out, -1};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = ::pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace plexod_test
