#pragma once
// Recording stand-ins for the desktop's launch tools (gtk-launch and xdg-open, others on request):
// shell scripts in a folder of their own that append each call's arguments to a record file. Put
// folder() first on
// PATH; a tool can be told to fail with an exit status and a standard-error text, or be removed
// to stand for a desktop without it.
//
//   scrivanta::testing::LaunchToolStubs stubs;
//   stubs.fail("gtk-launch", 1, "gtk-launch: no such application foo");
//   ... run the launcher with PATH=stubs.folder() ...
//   EXPECT_EQ(stubs.calls(), (std::vector<LaunchToolCall>{{"gtk-launch", {"foo"}}}));

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/testing/files.hpp"

namespace scrivanta::testing {

struct LaunchToolCall {
  std::string tool;
  std::vector<std::string> args;
  bool operator==(const LaunchToolCall&) const = default;
};

class LaunchToolStubs {
 public:
  LaunchToolStubs();
  const std::filesystem::path& folder() const { return bin_; }

  // The tool exits with `status` after writing `error_text` to standard error.
  void fail(std::string_view tool, int status, std::string_view error_text);
  // The tool succeeds again.
  void succeed(std::string_view tool);
  // The tool is no longer on the folder.
  void remove(std::string_view tool);
  // One more recording tool on the folder (systemd-inhibit, ...).
  void add(std::string_view tool) { write_stub(tool); }

  // Every call so far, in order.
  std::vector<LaunchToolCall> calls() const;
  void clear_calls();

 private:
  void write_stub(std::string_view tool);

  TempDir dir_;
  std::filesystem::path bin_;
  std::filesystem::path record_;
};

}  // namespace scrivanta::testing
