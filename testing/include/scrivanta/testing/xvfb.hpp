#pragma once
// An X display for one test: Xvfb on a display number no other server holds, optionally with
// openbox as its window manager. Both are ended (Xvfb with SIGTERM, so it removes its lock file)
// when the fixture goes.
//
//   auto x = XvfbDisplay::start(dir.path(), {.window_manager = true});
//   env.push_back("DISPLAY=" + x->display());

#include <filesystem>
#include <memory>
#include <string>

#include "scrivanta/testing/child_process.hpp"

namespace scrivanta::testing {

class XvfbDisplay {
 public:
  struct Options {
    int width = 1600;
    int height = 1000;
    bool window_manager = false;  // run openbox on the display
  };
  // nullptr when no display could be started; `why` says what failed.
  static std::unique_ptr<XvfbDisplay> start(const std::filesystem::path& folder, Options options,
                                            std::string* why = nullptr);
  ~XvfbDisplay();

  const std::string& display() const { return display_; }  // ":<n>"

 private:
  XvfbDisplay() = default;
  std::string display_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> window_manager_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
int free_loopback_port();

}  // namespace scrivanta::testing
