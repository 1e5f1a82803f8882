// The build tree installed with cmake --install into a fresh prefix whose name holds a space, as
// a packager or a user would: the application and the service side by side in bin/ (the
// application finds its service there), the desktop entry for the scrivanta-plexo: scheme naming
// the installed program, the icons, and the keystroke catalog where the installed service finds it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <map>
#include <sstream>

#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/dbus_session.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/service_process.hpp"
#include "scrivanta/testing/temp_home.hpp"
#include "scrivanta/testing/xvfb.hpp"

namespace scrivanta::plexo_ui {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::file_text;

const std::vector<std::string> kPath{"PATH=/usr/bin:/bin"};

class InstallLayout : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_root = new testing::TempDir;
    ChildProcess install(PLEXO_CMAKE_COMMAND, {"--install", PLEXO_BUILD_DIR, "--prefix", prefix().string()}, kPath,
                         prefix_root->path() / "install.out", prefix_root->path() / "install.err");
    installed = install.wait(std::chrono::minutes(2));
  }
  static void TearDownTestSuite() {
    delete prefix_root;
    prefix_root = nullptr;
  }
  void SetUp() override { ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err; }

  static fs::path prefix() { return prefix_root->path() / "Plexo prefix"; }

  static inline testing::TempDir* prefix_root = nullptr;
  static inline testing::Finished installed;
};

TEST_F(InstallLayout, TheApplicationAndTheServiceSitSideBySideInBin) {
  for (const char* name : {"scrivanta-plexo", "scrivanta-plexod"}) {
    SCOPED_TRACE(name);
    const fs::path program = prefix() / "bin" / name;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(program))) << program;
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  }
  // The installed application becomes the service it finds beside itself.
  ChildProcess passthrough(prefix() / "bin/scrivanta-plexo", {"--run-scrivanta-plexod", "--dump-methods"}, kPath,
                           prefix_root->path() / "pass.out", prefix_root->path() / "pass.err");
  auto through_app = passthrough.wait();
  ChildProcess direct(testing::service_binary(), {"--dump-methods"}, kPath, prefix_root->path() / "direct.out",
                      prefix_root->path() / "direct.err");
  auto built = direct.wait();
  EXPECT_EQ(through_app.exit_code, 0) << through_app.err;
  ASSERT_EQ(built.exit_code, 0) << built.err;
  EXPECT_FALSE(built.out.empty());
  EXPECT_EQ(through_app.out, built.out);
}

// The entry's keys, in the [Desktop Entry] group.
std::map<std::string, std::string> desktop_entry(const fs::path& file) {
  std::map<std::string, std::string> keys;
  std::istringstream in(file_text(file));
  std::string line;
  bool group = false;
  while (std::getline(in, line)) {
    if (line.starts_with("[")) {
      group = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (group && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

TEST_F(InstallLayout, TheDesktopEntryHandsSchemeLinksToTheInstalledApplication) {
  const fs::path file = prefix() / "share/applications/com.kestrovia.scrivanta-plexo.desktop";
  ASSERT_TRUE(fs::is_regular_file(file)) << installed.out;
  auto keys = desktop_entry(file);
  EXPECT_EQ(keys["Type"], "Application");
  EXPECT_EQ(keys["Name"], "Scrivanta Plexo");
  // The prefix's space stays inside the quoted program; the link follows as one argument.
  EXPECT_EQ(keys["Exec"], "\"" + (prefix() / "bin/scrivanta-plexo").string() + "\" %u");
  EXPECT_EQ(keys["MimeType"], "x-scheme-handler/scrivanta-plexo;");
  EXPECT_EQ(keys["Icon"], "scrivanta-plexo");
  EXPECT_EQ(keys["Terminal"], "false");
}

// The arguments a running process was started with; none for a process that has ended (its
// entry may vanish, or fail to read, while it is looked at).
std::vector<std::string> command_line(const fs::path& process) {
  const std::string text = file_text(process / "cmdline");
  std::vector<std::string> args;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\0', at);
    args.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return args;
}

// The processes that run started as exactly `args`.
std::vector<pid_t> processes_started_as(const std::vector<std::string>& args) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (command_line(it->path()) == args) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// A link opened the way a bare X session opens one, with the installation first in XDG_DATA_DIRS
// and a fresh home: xdg-open, with no desktop environment, reads the desktop entries itself and
// takes the Exec's first word as the program; GLib's launcher (gtk-launch) undoes the quotes of a
// path that needs them. The installed entry starts the installed application with the link; while
// it runs, the next link reaches it and the second launch ends (xdg-open then takes the entry the
// application registered in the home). Each entry passes desktop-file-validate.
TEST_F(InstallLayout, ALinkOpenedInABareXSessionReachesTheInstalledApplication) {
  struct Case {
    std::string name;
    fs::path prefix;
    std::vector<std::string> opener;
  };
  // xdg-open splits the data folders and the Exec at spaces, so its prefix is one without.
  const fs::path plain = prefix_root->path() / "plain";
  ChildProcess install(PLEXO_CMAKE_COMMAND, {"--install", PLEXO_BUILD_DIR, "--prefix", plain.string()}, kPath,
                       prefix_root->path() / "install-plain.out", prefix_root->path() / "install-plain.err");
  const auto installed_plain = install.wait(std::chrono::minutes(2));
  ASSERT_EQ(installed_plain.exit_code, 0) << installed_plain.out << installed_plain.err;
  const Case cases[] = {
      {"xdg-open, a plain prefix", plain, {"/usr/bin/xdg-open"}},
      {"GLib's launcher, a prefix with a space", prefix(), {"/usr/bin/gtk-launch", "com.kestrovia.scrivanta-plexo"}},
  };
  const std::string link = "scrivanta-plexo://typing-test";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    std::string why;
    auto bus = testing::PrivateSessionBus::start(home.root(), &why);
    ASSERT_TRUE(bus) << why;
    auto x = testing::XvfbDisplay::start(home.root() / "x", {}, &why);
    ASSERT_TRUE(x) << why;
    fs::create_directories(home.root() / "stub/bin");
    fs::copy_file(fs::path(SCRIVANTA_TEST_SOURCE_DIR) / "systemctl_stub.sh", home.root() / "stub/bin/systemctl");
    fs::create_directories(home.home());
    fs::create_directories(home.root() / "run");
    fs::permissions(home.root() / "run", fs::perms::owner_all);
    const std::vector<std::string> env{
        "HOME=" + home.home().string(), "DISPLAY=" + x->display(), "DBUS_SESSION_BUS_ADDRESS=" + bus->address(),
        "PATH=" + (home.root() / "stub/bin").string() + ":/usr/bin:/bin",
        "SYSTEMCTL_STUB=" + (home.root() / "stub").string(), "XDG_RUNTIME_DIR=" + (home.root() / "run").string(),
        "XDG_DATA_DIRS=" + (c.prefix / "share").string() + ":/usr/share", "WEBKIT_DISABLE_COMPOSITING_MODE=1",
        "LIBGL_ALWAYS_SOFTWARE=1", "NO_AT_BRIDGE=1",
        // Update checks go to a loopback port where nothing listens, never to the build's servers.
        "SCRIVANTA_PLEXO_UPDATE_BASE=https://127.0.0.1:" + std::to_string(testing::free_loopback_port())};
    const fs::path installed_entry = c.prefix / "share/applications/com.kestrovia.scrivanta-plexo.desktop";
    const fs::path registered_entry = home.home() / ".local/share/applications/scrivanta-plexo-handler.desktop";
    const std::vector<std::string> started{(c.prefix / "bin/scrivanta-plexo").string(), link};
    auto open_link = [&](const std::string& name) {
      std::vector<std::string> args(c.opener.begin() + 1, c.opener.end());
      args.push_back(link);
      return std::make_unique<ChildProcess>(c.opener[0], args, env, home.root() / (name + ".out"),
                                            home.root() / (name + ".err"));
    };
    auto validate = [&](const fs::path& entry) {
      ChildProcess check("/usr/bin/desktop-file-validate", {entry.string()}, kPath, home.root() / "validate.out",
                         home.root() / "validate.err");
      const auto checked = check.wait();
      EXPECT_EQ(checked.exit_code, 0) << entry << "\n" << checked.out << checked.err;
    };
    validate(installed_entry);

    auto first = open_link("first");
    std::vector<pid_t> running;
    EXPECT_TRUE(testing::eventually([&] { return (running = processes_started_as(started)).size() == 1; },
                                    std::chrono::seconds(60)))
        << "the opener did not start the installed application with the link\n"
        << first->out() << first->err() << file_text(installed_entry);
    if (running.size() != 1) continue;
    EXPECT_TRUE(testing::eventually([&] { return fs::exists(registered_entry); }, std::chrono::seconds(60)));
    validate(registered_entry);
    // A second launch hands its link to the running application and ends.
    auto second = open_link("second");
    const auto handed = second->wait(std::chrono::seconds(60));
    EXPECT_EQ(handed.exit_code, 0) << handed.out << handed.err << file_text(registered_entry);
    EXPECT_TRUE(
        testing::eventually([&] { return processes_started_as(started) == running; }, std::chrono::seconds(60)));
    ::kill(running.front(), SIGTERM);
    EXPECT_TRUE(testing::eventually([&] { return processes_started_as(started).empty(); }, std::chrono::seconds(30)));
    first->wait();
  }
}

TEST_F(InstallLayout, TheIconsOfTheBundleAreInTheHicolorTheme) {
  struct Icon {
    const char* folder;
    std::uint32_t pixels;
  };
  for (const Icon& icon : {Icon{"32x32", 32}, Icon{"128x128", 128}, Icon{"128x128@2", 256}}) {
    SCOPED_TRACE(icon.folder);
    const auto size = testing::png_size(prefix() / "share/icons/hicolor" / icon.folder / "apps/scrivanta-plexo.png");
    ASSERT_TRUE(size);
    EXPECT_EQ(size->first, icon.pixels);
    EXPECT_EQ(size->second, icon.pixels);
  }
}

// The installed service, started from bin/ with none of the build's own folders named to it, says
// which catalog folder it loads.
TEST_F(InstallLayout, TheInstalledServiceFindsTheInstalledCatalog) {
  const fs::path source = fs::path(SCRIVANTA_SOURCE_DIR) / "input-router/data/app-action-catalog";
  const fs::path catalog = prefix() / "lib/Scrivanta Plexo/app-action-catalog";
  if (!fs::is_directory(source)) {
    EXPECT_FALSE(fs::exists(catalog));
    GTEST_SKIP() << "the checkout holds no catalog folder, so the installation holds none";
  }
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const fs::path copy = catalog / fs::relative(entry.path(), source);
    EXPECT_EQ(file_text(copy), file_text(entry.path())) << copy;
  }
  EXPECT_GT(files, 0u);

  testing::ServiceHome home("install");
  ChildProcess service(prefix() / "bin/scrivanta-plexod", {}, home.environment(), home.root() / "svc.out",
                       home.root() / "svc.err");
  ASSERT_TRUE(
      testing::eventually([&] { return fs::exists(home.discovery()) || !service.running(); }, std::chrono::seconds(60)))
      << service.err();
  service.signal(SIGTERM);
  auto done = service.wait();
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_NE(done.err.find("\"message\":\"loading per-app keystroke catalog\""), std::string::npos) << done.err;
  EXPECT_NE(done.err.find("\"catalog_dir\":\"" + (prefix() / "bin/../lib/Scrivanta Plexo/app-action-catalog").string() +
                          "\""),
            std::string::npos)
      << done.err;
}

}  // namespace
}  // namespace scrivanta::plexo_ui
