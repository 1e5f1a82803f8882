// The whole scrivanta-plexod process from exec to its "IPC listeners up" line, in a fresh private
// home each time (first start: every file is created), then its resident memory once started.
//
//   bench_plexod_startup --benchmark_repetitions=15 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

void StartToListenersUp(benchmark::State& state) {
  const bool warm = state.range(0) == 1;
  double rss_kib = 0;
  double peak_kib = 0;
  for (auto _ : state) {
    const scrivanta::testing::TempDir folder;
    const fs::path& root = folder.path();
    fs::create_directories(root / "home");
    std::vector<std::string> env_text{"PATH=/usr/bin:/bin", "HOME=" + (root / "home").string(),
                                      "SCRIVANTA_PLEXO_INSTANCE=bench", "TMPDIR=" + root.string()};
    auto run_once = [&](bool measure) {
      const fs::path err = root / "err";
      std::vector<char*> envp;
      for (auto& e : env_text) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::string binary = PLEXOD_BINARY;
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
        state.SetIterationTime(std::chrono::duration<double>(up - started).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // settle, then sample memory
        rss_kib = status_kib(pid, "VmRSS:");
        peak_kib = status_kib(pid, "VmHWM:");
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
