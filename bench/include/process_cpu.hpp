#pragma once
// The CPU time processes have used, read from /proc, for benches whose goal is read on the CPU a
// piece of work costs rather than on the wall clock, which moves with the machine's load.
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace scrivanta::bench {

// The time every thread of process `pid` has spent on a CPU so far, in nanoseconds (the first
// field of each thread's schedstat); 0 when it cannot be read.
inline std::uint64_t cpu_ns_of_process(pid_t pid) {
  std::uint64_t ns = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t on_cpu = 0;
    if (in >> on_cpu) ns += on_cpu;
  }
  return ns;
}

// The processes started, directly or further down, by process `pid` (this process by default),
// as they are now.
inline std::vector<pid_t> descendants_of(pid_t pid = ::getpid()) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (process, its parent)
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The fields after the command name (in parentheses, which may hold spaces): state, ppid.
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 4 > stat.size()) continue;
    const pid_t parent = static_cast<pid_t>(std::atol(stat.c_str() + stat.find(' ', end + 2) + 1));
    parents.emplace_back(static_cast<pid_t>(std::atol(name.c_str())), parent);
  }
  std::vector<pid_t> found{pid};
  for (std::size_t k = 0; k < found.size(); ++k) {
    for (const auto& [child, parent] : parents) {
      if (parent == found[k]) found.push_back(child);
    }
  }
  found.erase(found.begin());
  return found;
}

// The CPU time of all of `processes` so far, in nanoseconds.
inline std::uint64_t cpu_ns_of_processes(const std::vector<pid_t>& processes) {
  std::uint64_t ns = 0;
  for (const pid_t pid : processes) ns += cpu_ns_of_process(pid);
  return ns;
}

// The CPU time of the calling thread so far, in nanoseconds.
inline std::uint64_t cpu_ns_of_this_thread() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

}  // namespace scrivanta::bench
