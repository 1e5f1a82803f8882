#include "scrivanta/testing/sim_host.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <thread>

extern char** environ;

namespace scrivanta::testing {

SimHost::SimHost() {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGTERM);
  sigaddset(&signals_, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
}

bool SimHost::parse(int argc, char** argv, const std::function<bool(std::string_view)>& own, std::string_view usage) {
  if (read_command(argc, argv, own)) return true;
  std::fprintf(stderr, "usage: %.*s --ready=FILE --out=FILE --err=FILE -- SERVICE [ARGS]\n",
               static_cast<int>(usage.size()), usage.data());
  return false;
}

bool SimHost::read_command(int argc, char** argv, const std::function<bool(std::string_view)>& own) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") break;
    if (a.starts_with("--ready=")) {
      ready_ = std::string(a.substr(8));
    } else if (a.starts_with("--out=")) {
      out_ = std::string(a.substr(6));
    } else if (a.starts_with("--err=")) {
      err_ = std::string(a.substr(6));
    } else if (!own(a)) {
      return false;
    }
  }
  if (i + 1 >= argc || ready_.empty() || out_.empty() || err_.empty()) return false;
  program_ = argv[i + 1];
  for (int k = i + 2; k < argc; ++k) args_.emplace_back(argv[k]);
  return true;
}

int SimHost::start() {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  service_ = std::make_unique<ChildProcess>(program_, args_, environment, out_, err_);
  if (service_->pid() < 0) return 3;
  while (!std::filesystem::exists(ready_)) {
    if (!service_->running()) return 4;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

int SimHost::serve(const std::function<void()>& tick) {
  timespec every{0, 200'000'000};
  for (;;) {
    siginfo_t info;
    if (sigtimedwait(&signals_, &info, &every) > 0) break;
    if (!service_->running()) return 5;
    tick();
  }
  service_->signal(SIGTERM);
  (void)service_->wait(std::chrono::seconds(20));
  return 0;
}

bool SimHost::read_count(std::string_view text, std::size_t& into) {
  if (text.empty() || text.size() > 6) return false;
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  into = value;
  return true;
}

bool SimHost::read_list(std::string_view list, const std::function<bool(std::string_view)>& take) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (!take(list.substr(0, comma))) return false;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return true;
}

}  // namespace scrivanta::testing
