#include "scrivanta/testing/xvfb.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace scrivanta::testing {

namespace fs = std::filesystem;

std::unique_ptr<XvfbDisplay> XvfbDisplay::start(const fs::path& folder, Options options, std::string* why) {
  fs::create_directories(folder);
  // Display numbers from 90 up: a number whose lock or socket exists belongs to another server;
  // one that another test takes at the same moment fails to start, and the next is tried.
  for (int n = 90 + (::getpid() % 50); n < 400; ++n) {
    const fs::path lock = "/tmp/.X" + std::to_string(n) + "-lock";
    const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(n);
    std::error_code ec;
    if (fs::exists(lock, ec) || fs::exists(socket, ec)) continue;
    auto display = std::unique_ptr<XvfbDisplay>(new XvfbDisplay());
    display->display_ = ":" + std::to_string(n);
    const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
    display->server_ = std::make_unique<ChildProcess>(
        "/usr/bin/Xvfb", std::vector<std::string>{display->display_, "-screen", "0", screen, "-nolisten", "tcp"},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, folder / ("xvfb" + std::to_string(n) + ".out"),
        folder / ("xvfb" + std::to_string(n) + ".err"));
    if (display->server_->pid() < 0) {
      if (why) *why = "cannot start /usr/bin/Xvfb";
      return nullptr;
    }
    bool up = eventually([&] { return fs::exists(socket) || !display->server_->running(); }, std::chrono::seconds(20));
    if (!up || !display->server_->running()) {
      display->server_->wait(std::chrono::seconds(5));
      continue;
    }
    if (options.window_manager) {
      display->window_manager_ = std::make_unique<ChildProcess>(
          "/usr/bin/openbox", std::vector<std::string>{"--sm-disable"},
          std::vector<std::string>{"PATH=/usr/bin:/bin", "DISPLAY=" + display->display_, "HOME=" + folder.string()},
          folder / "openbox.out", folder / "openbox.err");
    }
    return display;
  }
  if (why) *why = "no free X display number";
  return nullptr;
}

XvfbDisplay::~XvfbDisplay() {
  if (window_manager_) {
    window_manager_->signal(SIGTERM);
    window_manager_->wait(std::chrono::seconds(10));
  }
  if (server_) {
    server_->signal(SIGTERM);
    server_->wait(std::chrono::seconds(10));
  }
}

int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

}  // namespace scrivanta::testing
