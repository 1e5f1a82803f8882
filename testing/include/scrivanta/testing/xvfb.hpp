#pragma once
// An X display for one test: Xvfb, started with -displayfd so the server itself picks a display
// number nobody uses, optionally with openbox as its window manager. Both are ended with SIGTERM
// (so Xvfb removes its lock file) when the fixture goes.
//
//   scrivanta::testing::XvfbDisplay display;                       // in a folder of its own
//   ASSERT_TRUE(display.ok()) << display.error();
//   auto x = XvfbDisplay::start(dir.path(), {.window_manager = true});
//   env.push_back("DISPLAY=" + x->name());

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"

namespace scrivanta::testing {

class XvfbDisplay {
 public:
  struct Options {
    int width = 1600;
    int height = 1000;
    bool window_manager = false;  // run openbox on the display
  };

  // The server's output goes to a temporary folder of the fixture's own.
  XvfbDisplay() : XvfbDisplay(Options{}) {}
  explicit XvfbDisplay(Options options);
  // The server's output goes to `folder`. nullptr when no display came up; `why` says why.
  static std::unique_ptr<XvfbDisplay> start(const std::filesystem::path& folder, Options options,
                                            std::string* why = nullptr);
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool ok() const { return !name_.empty(); }
  const std::string& error() const { return error_; }
  // ":<number>".
  const std::string& name() const { return name_; }
  const std::string& display() const { return name_; }

 private:
  XvfbDisplay(const std::filesystem::path& folder, Options options);
  void launch(const std::filesystem::path& folder, const Options& options);

  std::optional<TempDir> own_dir_;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<ChildProcess> window_manager_;
  std::string name_;
  std::string error_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
int free_loopback_port();

}  // namespace scrivanta::testing
