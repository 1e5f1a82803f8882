#pragma once
// What the programs that run the service with a simulated device plugged in below libusb share
// (for the front-end's browser suites: Node cannot host umockdev's preloaded testbed itself). Such
// a program holds the testbed and the device and starts the service inside it, so the service
// inherits the preload and the testbed's folder. It ends the service and itself on SIGTERM or
// SIGINT, and ends when the service does.
//
//   int main(int argc, char** argv) {
//     run_under_umockdev_preload();
//     SimHost host;                      // before any thread: the signals are taken here only
//     if (!host.parse(argc, argv, own_option, "scrivanta-sim-x-host [--option]")) return 2;
//     UmockdevTestbed bed;
//     ...
//     if (int failed = host.start()) return failed;   // the service is up and watching
//     ... plug the device in ...
//     return host.serve([&] { ... every 200 ms ... });
//   }
//
// The command line ends with --ready=<discovery file> --out=<file> --err=<file> -- <service>
// [service arguments]; the device is plugged in once the discovery file exists.

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/testing/child_process.hpp"

namespace scrivanta::testing {

class SimHost {
 public:
  // Blocks SIGTERM and SIGINT in this thread and every thread started after it.
  SimHost();

  // Reads the command line; an argument before "--" that is none of the common ones goes to
  // `own`, which answers whether it took it. On anything it cannot read it prints "usage: "
  // followed by `usage` and the common part, and gives false.
  bool parse(int argc, char** argv, const std::function<bool(std::string_view)>& own, std::string_view usage);

  // Starts the service and waits for its discovery file: 0 once it exists, 3 when the service
  // could not be started, 4 when it ended first.
  int start();
  // The started service's process id (its hot-plug listeners are in the testbed too).
  pid_t service_pid() const { return service_->pid(); }

  // Waits for a signal, calling `tick` every 200 ms, then ends the service: 0, or 5 when the
  // service ended by itself.
  int serve(const std::function<void()>& tick);

  // Reads a decimal count of at most six digits.
  static bool read_count(std::string_view text, std::size_t& into);
  // Splits "a,b,c" and hands each name to `take`; false when it refuses one.
  static bool read_list(std::string_view list, const std::function<bool(std::string_view)>& take);

 private:
  bool read_command(int argc, char** argv, const std::function<bool(std::string_view)>& own);

  sigset_t signals_{};
  std::filesystem::path ready_, out_, err_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
  std::unique_ptr<ChildProcess> service_;
};

}  // namespace scrivanta::testing
