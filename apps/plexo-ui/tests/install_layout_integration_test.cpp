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
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/service_process.hpp"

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
