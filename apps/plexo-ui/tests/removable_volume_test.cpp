// Opening folders of removable volumes, against real /media, /mnt and /run/media trees: each case
// runs in a child process with a private mount namespace in which those folders are fresh tmpfs
// mounts the test fills, so the host's own folders are neither read nor changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "scrivanta/plexo_ui/utility_commands.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/launch_stubs.hpp"

namespace scrivanta::plexo_ui {
namespace {

namespace fs = std::filesystem;
namespace json = protocol::json;
using testing::LaunchToolCall;

constexpr int kNoNamespace = 77;

bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// In the child: a mount namespace of its own whose mounts never propagate back, with tmpfs over
// /media, /mnt and /run. False when this machine does not allow it.
bool enter_private_mounts() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return false;
  }
  // First of all: nothing mounted from here on may reach the host.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const char* root : {"/media", "/mnt", "/run"}) {
    struct stat info {};
    if (::stat(root, &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if (::mount("tmpfs", root, "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0) return false;
  }
  return true;
}

// The volumes as the test lays them out, inside the namespace.
void lay_out_volumes(const fs::path& home) {
  fs::create_directories("/media/plexo-usb/photos");
  std::ofstream("/media/plexo-usb/notes.txt") << "notes";
  fs::create_symlink("/media/plexo-usb/photos", "/media/plexo-usb/inner");
  fs::create_symlink("/media/loop", "/media/loop");
  fs::create_directories("/mnt/plexo-disk");
  fs::create_symlink(home, "/mnt/home-link");
  fs::create_symlink("/etc", "/mnt/etc-link");
  fs::create_symlink("/media/plexo-usb", "/mnt/to-media");
  fs::create_directories("/run/media/plexo-ann/DISK");
}

struct Case {
  std::string path;
  std::string answer;                 // "null" or the error text
  std::optional<std::string> opened;  // what xdg-open was handed
};

TEST(RemovableVolumes, FoldersAreResolvedThenCheckedAgain) {
  testing::LaunchToolStubs stubs;
  testing::TempDir home;
  const std::string outside = "refusing to open a path outside a removable volume";
  const std::vector<Case> cases = {
      {"/media/plexo-usb", "null", "/media/plexo-usb"},
      {"/media/plexo-usb/", "null", "/media/plexo-usb"},
      {"/media", "null", "/media"},
      {"/media/plexo-usb/photos/../photos/.", "null", "/media/plexo-usb/photos"},
      {"/media/plexo-usb/inner", "null", "/media/plexo-usb/photos"},  // a link that stays on the volume
      {"/mnt/to-media", "null", "/media/plexo-usb"},                  // and one to another volume root
      {"/mnt/plexo-disk", "null", "/mnt/plexo-disk"},
      {"/run/media/plexo-ann/DISK", "null", "/run/media/plexo-ann/DISK"},
      {"/media/plexo-usb/../../etc", outside, std::nullopt},
      {"/mnt/home-link", outside, std::nullopt},
      {"/mnt/etc-link", outside, std::nullopt},
      {"/media/..", outside, std::nullopt},
      {"/media/plexo-usb/notes.txt", "refusing to open a non-directory path", std::nullopt},
      {"/media/plexo-usb/missing", "path not accessible: No such file or directory (os error 2)", std::nullopt},
      {"/media/plexo-usb/notes.txt/x", "path not accessible: Not a directory (os error 20)", std::nullopt},
      {"/media/loop", "path not accessible: Too many levels of symbolic links (os error 40)", std::nullopt},
      {std::string("/media/plexo-usb\0/../../etc", 27),
       "path not accessible: file name contained an unexpected NUL byte", std::nullopt},
  };

  int answers[2];
  ASSERT_EQ(::pipe2(answers, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(answers[0]);
    if (!enter_private_mounts()) ::_exit(kNoNamespace);
    lay_out_volumes(home.path());
    ::setenv("PATH", stubs.folder().c_str(), 1);
    auto context = std::make_shared<CommandContext>();
    context->spawn = [](std::function<void()> task) { task(); };
    CommandHandler handler(context);
    register_utility_commands(handler, UtilityCommands{});
    std::string out;
    std::size_t opened = 0;
    for (const auto& c : cases) {
      std::string args = R"({"path":)";
      json::append_quoted(args, c.path);
      auto parsed = json::parse(args + "}");
      std::string shown = "no answer";
      handler.dispatch("ipc_open_path", *parsed, [&](CommandAnswer a) { shown = a ? json::to_text(*a) : a.error(); });
      // One opener at a time: the stand-in's record is not written in one piece.
      if (shown == "null") ++opened;
      testing::eventually([&] { return stubs.calls().size() >= opened; });
      json::append_quoted(out, shown);
      out += '\n';
    }
    const bool written = ::write(answers[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(answers[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(answers[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(answers[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no private mount namespace on this machine";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  std::vector<std::string> shown;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    auto line = json::parse(text.substr(start, end - start));
    ASSERT_TRUE(line && line->as_string());
    shown.push_back(*line->as_string());
    start = end + 1;
  }
  ASSERT_EQ(shown.size(), cases.size());
  std::vector<LaunchToolCall> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(shown[i], cases[i].answer) << cases[i].path;
    if (cases[i].opened) expected.push_back({"xdg-open", {*cases[i].opened}});
  }
  // The openers were started without waiting and may record in any order.
  auto sorted_calls = [&] {
    auto calls = stubs.calls();
    std::sort(calls.begin(), calls.end(), [](const auto& a, const auto& b) { return a.args < b.args; });
    return calls;
  };
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.args < b.args; });
  EXPECT_TRUE(testing::eventually([&] { return sorted_calls().size() >= expected.size(); }));
  EXPECT_EQ(sorted_calls(), expected);
  // The host's folders are as they were (the test's names are its own).
  EXPECT_FALSE(fs::exists("/media/plexo-usb"));
  EXPECT_FALSE(fs::exists("/mnt/plexo-disk"));
  EXPECT_FALSE(fs::exists("/run/media/plexo-ann"));
}

}  // namespace
}  // namespace scrivanta::plexo_ui
