#pragma once
// Makes the kernel refuse every open of one file while it lives, so a reader meets the same
// "Operation not permitted" a real failure gives, at exactly the open the test aims at (even for
// root, whom file modes do not stop). It watches the file's folder through fanotify permission
// events and allows every other open there. Kernels or containers without fanotify permission
// events give none.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

namespace scrivanta::ipc_server::firmware::test {

class OpenDenial {
 public:
  // Denies opens of `file`, which lies in an existing folder; null where fanotify is refused.
  static std::unique_ptr<OpenDenial> of(const std::filesystem::path& given) {
    std::error_code ec;
    const auto folder = std::filesystem::canonical(given.parent_path(), ec);
    if (ec) return nullptr;
    const auto file = folder / given.filename();
    const int watch = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (watch < 0) return nullptr;
    if (::fanotify_mark(watch, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                        file.parent_path().c_str()) != 0) {
      ::close(watch);
      return nullptr;
    }
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    if (stop < 0) {
      ::close(watch);
      return nullptr;
    }
    return std::unique_ptr<OpenDenial>(new OpenDenial(watch, stop, file));
  }

  // Whether this kernel lets the test deny opens at all.
  static bool available() {
    const int watch = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (watch < 0) return false;
    ::close(watch);
    return true;
  }

  OpenDenial(const OpenDenial&) = delete;
  OpenDenial& operator=(const OpenDenial&) = delete;

  ~OpenDenial() {
    const std::uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    thread_.join();
    // Closing the group answers any open still waiting with "allow".
    ::close(watch_);
    ::close(stop_);
  }

  // Opens of the file refused so far.
  int denied() const { return denied_.load(); }

 private:
  OpenDenial(int watch, int stop, std::filesystem::path file)
      : watch_(watch), stop_(stop), file_(std::move(file)), thread_([this] { serve(); }) {}

  void serve() {
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{watch_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t got = ::read(watch_, buffer, sizeof buffer);
      if (got <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      ssize_t left = got;
      for (; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->fd < 0) continue;
        fanotify_response response{event->fd, FAN_ALLOW};
        if ((event->mask & FAN_OPEN_PERM) != 0 && opened_path(event->fd) == file_) {
          response.response = FAN_DENY;
          denied_.fetch_add(1);
        }
        (void)::write(watch_, &response, sizeof response);
        ::close(event->fd);
      }
    }
  }

  static std::filesystem::path opened_path(int fd) {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? std::filesystem::path() : path;
  }

  int watch_;
  int stop_;
  std::filesystem::path file_;
  std::atomic<int> denied_{0};
  std::thread thread_;
};

}  // namespace scrivanta::ipc_server::firmware::test
