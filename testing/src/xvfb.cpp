#include "scrivanta/testing/xvfb.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace scrivanta::testing {

namespace fs = std::filesystem;

XvfbDisplay::XvfbDisplay(Options options) : own_dir_(std::in_place) { launch(own_dir_->path(), options); }

XvfbDisplay::XvfbDisplay(const fs::path& folder, Options options) { launch(folder, options); }

std::unique_ptr<XvfbDisplay> XvfbDisplay::start(const fs::path& folder, Options options, std::string* why) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  auto display = std::unique_ptr<XvfbDisplay>(new XvfbDisplay(folder, options));
  if (display->ok()) return display;
  if (why) *why = display->error();
  return nullptr;
}

void XvfbDisplay::launch(const fs::path& folder, const Options& options) {
  const auto out = folder / "xvfb.displayfd";
  const auto err = folder / "xvfb.err";
  const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
  // -displayfd 1: the server writes the display number it chose to its standard output once it
  // accepts connections.
  server_ = std::make_unique<ChildProcess>(
      "/usr/bin/Xvfb",
      std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", screen, "-noreset"},
      std::vector<std::string>{"PATH=/usr/bin:/bin"}, out, err);
  if (server_->pid() < 0) {
    error_ = "Xvfb could not be started (is the xvfb package installed?)";
    return;
  }
  const bool announced = eventually(
      [&] {
        const std::string text = file_text(out);
        return (!text.empty() && text.back() == '\n') || !server_->running();
      },
      std::chrono::seconds(30));
  std::string number = file_text(out);
  if (!announced || number.empty() || number.back() != '\n') {
    error_ = "Xvfb did not announce a display: " + file_text(err);
    return;
  }
  number.pop_back();
  name_ = ":" + number;
  if (options.window_manager) {
    window_manager_ = std::make_unique<ChildProcess>(
        "/usr/bin/openbox", std::vector<std::string>{"--sm-disable"},
        std::vector<std::string>{"PATH=/usr/bin:/bin", "DISPLAY=" + name_, "HOME=" + folder.string()},
        folder / "openbox.out", folder / "openbox.err");
  }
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
