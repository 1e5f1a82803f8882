#pragma once
// The real scrivanta-plexod of this build, started in a private home (its own instance name and
// XDG folders, as the integration tests start it) for benches that talk to it over its Unix
// socket exactly as an outside client does. Stopped when the object goes.
//
//   scrivanta::bench::PlexodService service("bench-calls");
//   if (!service.up()) { std::fprintf(stderr, "%s", service.err().c_str()); return; }
//   UdsConnection client(service.socket());
//
// Given another build's binary (an older one, for an old/new comparison) that one is started in
// the same kind of home instead.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/uds_connection.hpp"

namespace scrivanta::bench {

class PlexodService {
 public:
  explicit PlexodService(std::string instance, const std::string& other_binary = {})
      : home_(std::move(instance), testing::ServiceFolders::Xdg),
        process_(other_binary.empty() ? testing::ServiceProcess(home_, {})
                                      : testing::ServiceProcess(home_, launcher_of(other_binary), {}, "svc")) {
    up_ = process_.wait_until_up() && process_.running();
  }

  bool up() const { return up_; }
  // Whether the service is still running (false once it ended, whatever it was doing).
  bool running() { return process_.running(); }
  std::string err() const { return process_.err(); }
  std::filesystem::path socket() const { return home_.socket(); }
  pid_t pid() const { return process_.pid(); }
  // The CPU time the service has used so far (user and system, all its threads), in seconds;
  // 0 when it cannot be read.
  double cpu_seconds() const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command name (in parentheses, which may hold spaces): utime and
    // stime are the 12th and 13th of them.
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(end + 1));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int k = 1; k <= 13 && fields >> field; ++k) {
      if (k == 12) utime = std::stoull(field);
      if (k == 13) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // Every log line the service wrote so far.
  std::string log_text() const { return home_.log_text(); }
  // How many of the service's log lines so far carry `message`.
  std::size_t log_lines_with(std::string_view message) const {
    const std::string text = log_text();
    std::size_t count = 0;
    for (std::size_t at = text.find(message); at != std::string::npos; at = text.find(message, at + 1)) ++count;
    return count;
  }

 private:
  // The service's launcher is handed this build's binary first: the shell drops it and runs the
  // other build with the rest.
  static std::vector<std::string> launcher_of(const std::string& binary) {
    return {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", binary};
  }

  testing::ServiceHome home_;
  testing::ServiceProcess process_;
  bool up_ = false;
};

// A connection of the service past the handshake of a command-line client (which is granted the
// Developer capability); false when the service did not grant it.
inline bool handshake(testing::UdsConnection& connection) {
  const std::string answer = connection.call(
      testing::rpc_request(1, "system.handshake", R"({"client_version":"1.0.1","client_kind":"plexoctl"})"));
  return answer.find("\"result\"") != std::string::npos;
}

}  // namespace scrivanta::bench
