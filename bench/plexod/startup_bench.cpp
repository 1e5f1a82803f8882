// The whole scrivanta-plexod process from exec to its "IPC listeners up" line, in a fresh private
// home each time (first start: every file is created), then its resident memory once started.
// Beside the wall time it counts the CPU the process spent up to that line (every thread's run
// time, read from /proc the moment the line appears, so a few hundred microseconds of polling
// slack are in it), the threads and shared objects at that moment, and once settled: resident
// memory, its anonymous and file-backed shares, the threads and the shared objects mapped.
// PLEXOD_BENCH_BINARY names another build of the service to time (rounds against an older build,
// interleaved with this one's); the bench's DBUS_SESSION_BUS_ADDRESS, when set, is the service's.
//
//   bench_plexod_startup --benchmark_repetitions=15 --benchmark_report_aggregates_only=true
//
// startup_rounds.py beside it runs it in rounds against another build, interleaved, without a
// session bus and with one that has a real gnome-keyring on it, and prints the medians.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scrivanta/testing/files.hpp"

namespace {

namespace fs = std::filesystem;

using scrivanta::testing::file_text;

double status_kib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size()));
  }
  return 0;
}

// The run time of every thread of process `pid` so far, in milliseconds.
double process_cpu_ms(pid_t pid) {
  std::uint64_t ns = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t on_cpu = 0;
    if (in >> on_cpu) ns += on_cpu;
  }
  return static_cast<double>(ns) / 1e6;
}

// The shared objects the process has mapped.
std::set<std::string> mapped_objects(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> out;
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) out.insert(line.substr(slash));
  }
  return out;
}

void StartToListenersUp(benchmark::State& state) {
  const bool warm = state.range(0) == 1;
  double rss_kib = 0;
  double peak_kib = 0;
  double anon_kib = 0;
  double file_kib = 0;
  double threads = 0;
  double cpu_ms = 0;
  double objects = 0;
  double threads_at_up = 0;
  double objects_at_up = 0;
  for (auto _ : state) {
    const scrivanta::testing::TempDir folder;
    const fs::path& root = folder.path();
    fs::create_directories(root / "home");
    std::vector<std::string> env_text{"PATH=/usr/bin:/bin", "HOME=" + (root / "home").string(),
                                      "SCRIVANTA_PLEXO_INSTANCE=bench", "TMPDIR=" + root.string()};
    // A desktop start has a session bus (and its keyring behind it): the bench's own, when it has one.
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      env_text.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    auto run_once = [&](bool measure) {
      const fs::path err = root / "err";
      std::vector<char*> envp;
      for (auto& e : env_text) envp.push_back(e.data());
      envp.push_back(nullptr);
      const char* other = std::getenv("PLEXOD_BENCH_BINARY");
      std::string binary = other != nullptr && *other != '\0' ? other : PLEXOD_BINARY;
      char* argv[] = {binary.data(), nullptr};
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const auto started = std::chrono::steady_clock::now();
      pid_t pid = -1;
      posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data());
      posix_spawn_file_actions_destroy(&actions);
      while (file_text(err).find("\"IPC listeners up\"") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      const auto up = std::chrono::steady_clock::now();
      if (measure) {
        cpu_ms = process_cpu_ms(pid);
        threads_at_up = status_kib(pid, "Threads:");
        objects_at_up = static_cast<double>(mapped_objects(pid).size());
        state.SetIterationTime(std::chrono::duration<double>(up - started).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // settle, then sample memory
        rss_kib = status_kib(pid, "VmRSS:");
        peak_kib = status_kib(pid, "VmHWM:");
        anon_kib = status_kib(pid, "RssAnon:");
        file_kib = status_kib(pid, "RssFile:") + status_kib(pid, "RssShmem:");
        threads = status_kib(pid, "Threads:");
        objects = static_cast<double>(mapped_objects(pid).size());
      }
      // Wait for the stop handler before stopping it.
      for (int i = 0; i < 1000 && status_kib(pid, "VmRSS:") > 0; ++i) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        bool catches = false;
        while (std::getline(status, line)) {
          if (line.rfind("SigCgt:", 0) == 0) catches = (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
        }
        if (catches) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::kill(pid, SIGTERM);
      int wstatus = 0;
      ::waitpid(pid, &wstatus, 0);
    };
    if (warm) run_once(false);  // the files exist already: an ordinary later start
    run_once(true);
  }
  state.counters["rss_MiB"] = rss_kib / 1024.0;
  state.counters["peak_rss_MiB"] = peak_kib / 1024.0;
  state.counters["anon_MiB"] = anon_kib / 1024.0;
  state.counters["file_MiB"] = file_kib / 1024.0;
  state.counters["cpu_ms"] = cpu_ms;
  state.counters["threads"] = threads;
  state.counters["shared_objects"] = objects;
  state.counters["threads_at_up"] = threads_at_up;
  state.counters["objects_at_up"] = objects_at_up;
}

BENCHMARK(StartToListenersUp)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("warm")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
