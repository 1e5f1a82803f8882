#include "scrivanta/testing/connection_flood.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace scrivanta::testing {

bool allow_open_files(std::size_t count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < count) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? count : std::min<rlim_t>(limit.rlim_max, count);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  }
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= count;
}

ConnectionFlood::ConnectionFlood(unsigned short port, int count, std::optional<uid_t> as_user) {
  int control[2], report[2];
  if (::pipe(control) != 0) return;
  if (::pipe(report) != 0) {
    ::close(control[0]);
    ::close(control[1]);
    return;
  }
  std::vector<pollfd> polled(static_cast<std::size_t>(count) + 1);
  child_ = ::fork();
  if (child_ == 0) {
    // Only system calls from here on: the parent's threads do not exist in the child.
    ::close(control[1]);
    ::close(report[0]);
    ::fcntl(report[1], F_SETFL, O_NONBLOCK);  // a report that does not fit is dropped
    if (!allow_open_files(static_cast<std::size_t>(count) + 16)) ::_exit(12);
    if (as_user && (::setgid(*as_user) != 0 || ::setuid(*as_user) != 0)) ::_exit(10);
    const auto connect_one = [port] {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(11);
      return fd;
    };
    for (int i = 0; i < count; ++i) polled[i] = {connect_one(), POLLIN | POLLRDHUP, 0};
    polled[count] = {control[0], POLLIN, 0};
    (void)::write(report[1], "c", 1);
    for (;;) {
      if (::poll(polled.data(), polled.size(), -1) < 0) continue;
      if (polled[count].revents != 0) ::_exit(0);  // the test is done
      for (int i = 0; i < count; ++i) {
        if (polled[i].revents == 0) continue;
        ::close(polled[i].fd);
        polled[i] = {connect_one(), POLLIN | POLLRDHUP, 0};
        (void)::write(report[1], "r", 1);
      }
    }
  }
  ::close(control[0]);
  ::close(report[1]);
  control_ = control[1];
  report_ = report[0];
}

ConnectionFlood::~ConnectionFlood() { stop(); }

bool ConnectionFlood::reopened(int n) {
  if (report_ < 0) return false;
  if (!started_) ++n;  // the start's own byte
  started_ = true;
  for (int seen = 0; seen < n;) {
    pollfd p{report_, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return false;
    char buf[256];
    const ssize_t got = ::read(report_, buf, std::min<std::size_t>(sizeof buf, static_cast<std::size_t>(n - seen)));
    if (got <= 0) return false;
    seen += static_cast<int>(got);
  }
  return true;
}

bool ConnectionFlood::stop() {
  if (stopped_) return *stopped_;
  if (child_ <= 0) return *(stopped_ = false);
  ::close(control_);
  int status = 0;
  const bool reaped = ::waitpid(child_, &status, 0) == child_;
  ::close(report_);
  stopped_ = reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return *stopped_;
}

}  // namespace scrivanta::testing
