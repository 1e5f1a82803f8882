/*
 * Opens many loopback TCP connections, either as descriptors handed to the caller or as a flood
 * that a forked child keeps up. connect_loopback() returns exactly count descriptors or none, and
 * forks only to connect under another user id. ConnectionFlood talks to its child over two pipes:
 * the child reports its start and its reopened connections with one byte each, and closing the
 * control pipe tells it to exit.
 */
#include "scrivanta/testing/connection_flood.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace scrivanta::testing {

// Raises only the soft limit, and no further than the hard one. With soft 1024 and hard 4096, a
// count of 2256 sets 2256 and gives true, while 5000 sets 4096 and gives false.
bool allow_open_files(std::size_t count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < count) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? count : std::min<rlim_t>(limit.rlim_max, count);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  }
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= count;
}

namespace {

int connect_to(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes all of `text` (system calls only: a forked child uses it too).
bool send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE. A short send is
    // normal, so the loop drops what was taken and sends the rest.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A connection opened, and sent `first`; -1 when either fails.
int open_and_send(unsigned short port, std::string_view first) {
  const int fd = connect_to(port);
  if (fd < 0 || send_all(fd, first)) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

std::vector<int> connect_loopback(unsigned short port, int count, std::optional<uid_t> as_user,
                                  std::string_view first) {
  std::vector<int> fds;
  const auto close_all = [&fds] {
    for (int fd : fds) ::close(fd);
    fds.clear();
  };
  if (!allow_open_files(static_cast<std::size_t>(count) + 256)) return fds;
  if (!as_user) {
    for (int i = 0; i < count; ++i) {
      const int fd = open_and_send(port, first);
      if (fd < 0) {
        close_all();
        break;
      }
      fds.push_back(fd);
    }
    return fds;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return fds;
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls from here on: the parent's threads do not exist in the child. Each
    // connection goes to the parent as it is opened, so the child never holds more than one.
    ::close(pair[0]);
    // The group goes first, since after setuid an ordinary user may no longer change it. The user
    // id's number serves as the group id too.
    if (::setgid(*as_user) != 0 || ::setuid(*as_user) != 0) ::_exit(10);
    for (int i = 0; i < count; ++i) {
      int fd = open_and_send(port, first);
      if (fd < 0) ::_exit(11);
      // A stream socket needs at least one byte of ordinary data to carry the descriptor. The
      // parent receives its own copy, so closing fd afterwards leaves the connection open.
      char byte = 'c';
      iovec io{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
      if (::sendmsg(pair[1], &message, 0) != 1) ::_exit(12);
      ::close(fd);
    }
    ::_exit(0);
  }
  ::close(pair[1]);
  // With the parent's copy of pair[1] closed, a child that dies early makes recvmsg return 0
  // instead of blocking. A failed fork skips the loop.
  for (int i = 0; child > 0 && i < count; ++i) {
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(pair[0], &message, 0) != 1) break;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_type != SCM_RIGHTS) break;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    fds.push_back(fd);
  }
  ::close(pair[0]);
  int status = 0;
  // pair[0] is closed before this wait, so a child that is still sending fails instead of blocking
  // on a full socket. A partial set is closed, never returned.
  const bool done = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!done || fds.size() != static_cast<std::size_t>(count)) close_all();
  return fds;
}

ConnectionFlood::ConnectionFlood(unsigned short port, int count, std::optional<uid_t> as_user, std::string_view first) {
  int control[2], report[2];
  if (::pipe(control) != 0) return;
  if (::pipe(report) != 0) {
    ::close(control[0]);
    ::close(control[1]);
    return;
  }
  // Allocated before the fork, as the child must not use the heap. The extra last slot is for the
  // control pipe.
  std::vector<pollfd> polled(static_cast<std::size_t>(count) + 1);
  child_ = ::fork();
  if (child_ == 0) {
    // Only system calls from here on: the parent's threads do not exist in the child.
    ::close(control[1]);
    ::close(report[0]);
    ::fcntl(report[1], F_SETFL, O_NONBLOCK);  // a report that does not fit is dropped
    if (!allow_open_files(static_cast<std::size_t>(count) + 16)) ::_exit(12);
    if (as_user && (::setgid(*as_user) != 0 || ::setuid(*as_user) != 0)) ::_exit(10);
    const auto connect_one = [port, first] {
      const int fd = open_and_send(port, first);
      if (fd < 0) ::_exit(11);
      return fd;
    };
    for (int i = 0; i < count; ++i) polled[i] = {connect_one(), POLLIN | POLLRDHUP, 0};
    // Nothing is written to this pipe. The child has dropped its own write end, so when stop()
    // closes the parent's, poll reports a hang-up here.
    polled[count] = {control[0], POLLIN, 0};
    (void)::write(report[1], "c", 1);
    for (;;) {
      if (::poll(polled.data(), polled.size(), -1) < 0) continue;
      if (polled[count].revents != 0) ::_exit(0);  // the test is done
      for (int i = 0; i < count; ++i) {
        if (polled[i].revents == 0) continue;
        // An answer is taken and dropped; the connection goes when the server ends it.
        char answer[512];
        // The connection stays only if no hang-up or error flag is set and recv gives data. A recv
        // of 0 or below, or data that arrives together with POLLRDHUP, leads to a close and an
        // immediate reconnect.
        if ((polled[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0 &&
            ::recv(polled[i].fd, answer, sizeof answer, MSG_DONTWAIT) > 0) {
          continue;
        }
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

// The first call with 3 waits for 4 bytes, the start's and three more; a later call with 3 waits
// for 3. Reads are capped at what is still needed, so spare bytes stay in the pipe for the next
// call. The 60 seconds apply to each poll, not to the whole wait.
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

// Closing control_ must come before waitpid, or the child would stay in its loop. True means the
// child exited with 0, so a connection attempt that failed along the way, exit 11, gives false.
// The result is kept, so the destructor can call this again.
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
