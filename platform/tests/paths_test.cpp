/*
 * Checks where the service keeps its folders and files, how it makes them private and whose files
 * it believes, and how it strips AppImage settings from child environments and user folders from
 * texts. The resolving functions take no environment as an argument, so tests set variables
 * through a TempHome before calling them. Folder tests then act on real directories below that
 * home and read the resulting modes back from the file system. Where logging is part of the
 * contract, a LogCapture is set up before the call under test. Checks that need a foreign owner
 * run only as root, since changing owners is refused to others.
 */
#include "scrivanta/platform/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "scrivanta/platform/instance_name.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray special
// bit also fails a comparison with 0700. stat follows symbolic links, so for a link this is the
// mode of its target.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// An empty raw value leaves the variable unset; an empty expected value means that no instance is
// named.
struct InstanceCase {
  std::optional<std::string> raw;
  std::optional<std::string> expected;
};

TEST(InstanceName, SanitisesTheEnvironmentValue) {
  const std::string forty(40, 'a');
  // Cleaning comes before the comparison with "default": "de_fault" loses its underscore, becomes
  // "default" and so names no instance. "Beta 2" is lower-cased and loses its space, while the
  // hyphen of "QA-1" survives. Forty letters are cut to 32. Non-ASCII letters are dropped one by
  // one, but invalid UTF-8 rejects the whole value. Some literals are split because a hex escape
  // would otherwise swallow following letters such as the "c" of "code".
  const InstanceCase cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"default", std::nullopt},
      {"DEFAULT", std::nullopt},
      {"  Default  ", std::nullopt},
      {"de_fault", std::nullopt},
      {"de fault", std::nullopt},
      {"Beta 2", "beta2"},
      {"QA-1", "qa-1"},
      {"\xC3\xBCn\xC3\xAF"
       "code",
       "ncode"},
      {forty, std::string(32, 'a')},
      {"a/b.c", "abc"},
      {"\u3000beta\u00a0", "beta"},
      {"\xFF"
       "beta",
       std::nullopt},  // not UTF-8
  };
  TempHome home;
  for (const auto& c : cases) {
    home.set_env("SCRIVANTA_PLEXO_INSTANCE", c.raw);
    EXPECT_EQ(instance_name(), c.expected) << (c.raw ? *c.raw : "<unset>");
  }
}

TEST(ProductFolderName, JoinsLowerCasedWords) {
  EXPECT_EQ(product_folder_name("Scrivanta Plexo"), "scrivantaplexo");
  // U+2003 is an em space, so words are split at Unicode white space as well as at ASCII blanks
  // and tabs.
  EXPECT_EQ(product_folder_name(" A\tB\u2003C "), "abc");
}

struct PathCase {
  std::string variable;
  std::optional<std::string> value;
  std::string expected_config;  // relative to home when it does not start with '/'
};

// A relative or empty value counts as unset and gives the default below the home. Cache and logs
// are checked in every case to show that the config variable doesn't move them.
TEST(ServiceDirs, XdgConfigHomeIsUsedOnlyWhenAbsolute) {
  const PathCase cases[] = {
      {"XDG_CONFIG_HOME", std::nullopt, ".config/scrivantaplexo"},
      {"XDG_CONFIG_HOME", "relative/dir", ".config/scrivantaplexo"},
      {"XDG_CONFIG_HOME", "", ".config/scrivantaplexo"},
      {"XDG_CONFIG_HOME", "/x", "/x/scrivantaplexo"},
  };
  for (const auto& c : cases) {
    TempHome home;
    home.set_env(c.variable, c.value);
    auto dirs = ServiceDirs::resolve();
    ASSERT_TRUE(dirs);
    const fs::path expected =
        c.expected_config[0] == '/' ? fs::path(c.expected_config) : home.home() / c.expected_config;
    EXPECT_EQ(dirs->config, expected);
    EXPECT_EQ(dirs->cache, home.home() / ".cache/scrivantaplexo");
    EXPECT_EQ(dirs->logs, home.home() / ".cache/scrivantaplexo/logs");
  }
}

TEST(BaseFolders, DefaultsAndAbsoluteOverrides) {
  TempHome home;
  home.set_env("XDG_STATE_HOME", "/s");
  // A relative override is ignored, which is why the executables folder is still expected at its
  // default below.
  home.set_env("XDG_BIN_HOME", "bin");
  auto base = base_folders();
  ASSERT_TRUE(base);
  EXPECT_EQ(base->home, home.home());
  EXPECT_EQ(base->cache, home.home() / ".cache");
  EXPECT_EQ(base->data, home.home() / ".local/share");
  EXPECT_EQ(base->state, fs::path("/s"));
  EXPECT_EQ(base->executables, home.home() / ".local/bin");
  EXPECT_FALSE(base->runtime) << "no fallback runtime folder";
  // Set only after the first lookup, so the next one has to read the environment again to see it.
  // The product's folder name is then appended to the runtime folder.
  home.set_env("XDG_RUNTIME_DIR", "/run/user/77");
  auto product = product_folders(kQualifier, kOrganisation, kApplicationName);
  ASSERT_TRUE(product);
  EXPECT_EQ(product->runtime, fs::path("/run/user/77/scrivantaplexo"));
  EXPECT_EQ(product->local_data, product->data);
}

// An empty HOME is treated as missing, but any other value is taken as it stands, even a relative
// one. That differs from the XDG variables, where a relative path is ignored.
TEST(HomeFolder, EmptyHomeFallsBackToThePasswordDatabase) {
  TempHome home;
  home.set_env("HOME", "");
  auto found = home_folder();
  ASSERT_TRUE(found);  // root's entry has a home folder on every test machine
  EXPECT_NE(*found, fs::path());
  home.set_env("HOME", "not/absolute");
  EXPECT_EQ(home_folder(), fs::path("not/absolute"));
}

struct FileCase {
  std::optional<std::string> instance;
  std::string socket, discovery, failure;
};

// The suffix is the cleaned instance name: "Beta 2" becomes "beta2" and gives plexod-beta2.sock.
// Without an instance there is no hyphen either. The current and the legacy discovery path are
// expected to be the same here.
TEST(InstanceFiles, NamesCarryTheInstance) {
  const FileCase cases[] = {
      {std::nullopt, "plexod.sock", "ipc-discovery.json", "plexod-startup-failure.json"},
      {"beta", "plexod-beta.sock", "ipc-discovery-beta.json", "plexod-startup-failure-beta.json"},
      {"Beta 2", "plexod-beta2.sock", "ipc-discovery-beta2.json", "plexod-startup-failure-beta2.json"},
  };
  for (const auto& c : cases) {
    TempHome home;
    home.set_env("SCRIVANTA_PLEXO_INSTANCE", c.instance);
    const fs::path data = home.home() / ".local/share/scrivantaplexo";
    EXPECT_EQ(socket_path(), data / c.socket);
    EXPECT_EQ(discovery_file_path(), data / c.discovery);
    EXPECT_EQ(legacy_discovery_file_path(), data / c.discovery);
    EXPECT_EQ(startup_failure_path(), data / c.failure);
    // Stored documents stay per user.
    EXPECT_EQ(ServiceDirs::resolve()->config, home.home() / ".config/scrivantaplexo");
  }
}

TEST(ServiceDirs, CreateAllRestrictsConfigAndCache) {
  TempHome home;
  auto dirs = *ServiceDirs::resolve();
  fs::create_directories(dirs.config);
  ::chmod(dirs.config.c_str(), 0755);
  // Capturing starts after the config folder was opened up to 0755, and cache and logs don't exist
  // yet. The single warning expected below can therefore only concern a folder that was already
  // there and too open.
  test::LogCapture logs;
  ASSERT_TRUE(dirs.create_all());
  EXPECT_EQ(mode_of(dirs.config), 0700u);
  EXPECT_EQ(mode_of(dirs.cache), 0700u);
  EXPECT_EQ(mode_of(dirs.logs), 0700u);
  // The config folder others could enter is narrowed with a warning; nothing else is logged.
  auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "narrowing folder permissions to 0700");
  EXPECT_EQ(events[0].field("path"), dirs.config.string());
  EXPECT_EQ(events[0].field("mode"), "0755");
  logs.clear();
  ASSERT_TRUE(dirs.create_all()) << "repeated calls succeed";
  EXPECT_TRUE(logs.events().empty()) << "a private folder is left as it is";
}

// The folders the service makes on a new account, base folders included, are private whatever
// the umask; base folders that were there already are left as they are.
TEST(ServiceDirs, CreatedFoldersArePrivateUnderAnyUmask) {
  struct Case {
    std::string name;
    mode_t umask;
    bool local_exists;  // ~/.local made beforehand, 0755
  };
  // A plain mkdir with mode 0777 would give 0755 under umask 022 and 0777 under umask 0, so
  // neither case passes unless the code sets the mode itself.
  const Case cases[] = {
      {"umask 022", 022, false},
      {"umask 000", 0, false},
      {"umask 000, ~/.local already there", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.local_exists) {
      fs::create_directories(home.home() / ".local");
      ::chmod((home.home() / ".local").c_str(), 0755);
    }
    auto dirs = *ServiceDirs::resolve();
    // The umask belongs to the whole process, and a failing ASSERT leaves the test at once. Both
    // results are therefore kept and checked only after the old mask is back, or later tests would
    // run under the wrong one.
    const mode_t saved = ::umask(c.umask);
    const auto created = dirs.create_all();
    const auto data = create_own_folder(home.home() / ".local/share/scrivantaplexo");
    ::umask(saved);
    ASSERT_TRUE(created) << created.error().text;
    ASSERT_TRUE(data) << data.error().text;
    for (const char* folder : {".config", ".cache", ".local/share", ".config/scrivantaplexo", ".cache/scrivantaplexo",
                               ".cache/scrivantaplexo/logs", ".local/share/scrivantaplexo"}) {
      EXPECT_EQ(mode_of(home.home() / folder), 0700u) << folder;
    }
    // Only ~/.local can exist beforehand. Its share folder is new in every case and must be 0700
    // even below a parent that stays at 0755.
    EXPECT_EQ(mode_of(home.home() / ".local"), c.local_exists ? 0755u : 0700u);
  }
}

// Whoever owns a folder of the service can plant files in it that the service believes; one of
// another user fails the call, naming the folder. Changing owners needs root, which the tests
// have here and in CI.
TEST(ServiceDirs, AFolderOfAnotherUserFailsTheCall) {
  if (::geteuid() != 0) GTEST_SKIP() << "creating another user's folder needs root";
  constexpr uid_t kOther = 54321;
  struct Case {
    const char* name;
    bool config;  // else cache
    bool as_link;
  };
  for (const Case c : {Case{"config", true, false}, Case{"cache", false, false}, Case{"link to own", true, true}}) {
    SCOPED_TRACE(c.name);
    TempHome home;
    auto dirs = *ServiceDirs::resolve();
    const fs::path& folder = c.config ? dirs.config : dirs.cache;
    fs::create_directories(folder.parent_path());
    if (c.as_link) {
      // The user's own folder, reached through a link another user made.
      const fs::path own = folder.parent_path() / "elsewhere";
      fs::create_directory(own);
      fs::create_directory_symlink(own, folder);
      // lchown changes the owner of the link and not of its target. The target still belongs to
      // the user, so a check that only followed the link would accept this folder.
      ASSERT_EQ(::lchown(folder.c_str(), kOther, kOther), 0);
    } else {
      fs::create_directory(folder);
      ::chmod(folder.c_str(), 0777);
      ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
    }
    // Ownership has to be checked before any narrowing: the foreign folder must still have mode
    // 0777 afterwards, although root could have changed it.
    auto created = dirs.create_all();
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind, IoErrorKind::PermissionDenied);
    EXPECT_EQ(created.error().text, folder.string() +
                                        " belongs to another user (uid 54321); Plexo keeps its files only in "
                                        "folders of its own user");
    // For a link, mode_of would report the user's own target folder, whose mode follows the umask
    // and has no fixed value to compare.
    if (!c.as_link) {
      EXPECT_EQ(mode_of(folder), 0777u) << "another user’s folder is not touched";
    }
  }
}

TEST(ServiceDirs, SecureOwnFolder) {
  TempHome home;
  const fs::path own = home.home() / "own";
  fs::create_directory(own);
  // The mode always ends at 0700, but the warning depends on the group and other bits. 0500 & 077
  // is 0, so the missing owner write bit is added silently; 0701 & 077 is 1, so that folder is
  // narrowed with a warning.
  for (const mode_t mode : {0700u, 0500u, 0750u, 0777u, 0701u}) {
    SCOPED_TRACE(mode);
    ::chmod(own.c_str(), mode);
    test::LogCapture logs;
    ASSERT_TRUE(secure_own_folder(own));
    EXPECT_EQ(mode_of(own), 0700u);
    EXPECT_EQ(logs.count("narrowing folder permissions to 0700"), (mode & 077) != 0 ? 1u : 0u);
  }
  std::ofstream(home.home() / "file") << "x";
  // A regular file is refused with ENOTDIR, and a missing folder is reported as not found instead
  // of being created.
  EXPECT_EQ(secure_own_folder(home.home() / "file").error().os_error, ENOTDIR);
  EXPECT_EQ(secure_own_folder(home.home() / "missing").error().kind, IoErrorKind::NotFound);
}

// Files in the service's folders are believed only when they are the user's own regular files
// that no one else may write.
TEST(UntrustedFileRefusal, OnlyTheUsersOwnPrivateFilesAreBelieved) {
  TempHome home;
  const fs::path file = home.home() / "client-tokens.json";
  const std::string shown = file.string();
  std::ofstream(file) << "{}";
  struct Case {
    mode_t mode;
    std::optional<std::string> refusal;
  };
  // Only write access for group or others matters, not read access: 0644 & 022 is 0 and passes,
  // while 0620 leaves 020 and 0602 leaves 002. An empty refusal means the file is believed.
  const Case cases[] = {
      {0600, std::nullopt},
      {0644, std::nullopt},
      {0620, "refusing client tokens file " + shown + ": it is writable by other users"},
      {0602, "refusing client tokens file " + shown + ": it is writable by other users"},
  };
  for (const Case& c : cases) {
    ::chmod(file.c_str(), c.mode);
    EXPECT_EQ(untrusted_file_refusal(file, "client tokens file"), c.refusal) << std::oct << c.mode;
  }
  EXPECT_EQ(untrusted_file_refusal(home.home(), "settings"),
            "refusing settings " + home.home().string() + ": it is not a regular file");
  // A file that can't be examined gets its own wording, so a missing file can be told from one
  // that was refused.
  EXPECT_EQ(untrusted_file_refusal(home.home() / "gone", "settings"),
            "cannot examine settings " + (home.home() / "gone").string() + ": No such file or directory");
  // The loop leaves the file at 0602. It goes back to 0600 first, so that ownership is the only
  // ground left for a refusal.
  if (::geteuid() == 0) {
    ::chmod(file.c_str(), 0600);
    ASSERT_EQ(::chown(file.c_str(), 54321, 54321), 0);
    EXPECT_EQ(untrusted_file_refusal(file, "client tokens file"),
              "refusing client tokens file " + shown + ": it is not owned by the current user");
  }
}

// Unlike a foreign owner, a refused mode change doesn't fail the call: create_all succeeds and
// leaves one warning behind. The link is made by the test's own user, so the ownership check
// doesn't get in first.
TEST(ServiceDirs, FailedPermissionChangeIsLoggedNotReturned) {
  TempHome home;
  auto dirs = *ServiceDirs::resolve();
  fs::create_directories(dirs.config.parent_path());
  // procfs refuses every mode change, also to root.
  fs::create_directory_symlink("/proc/self/fd", dirs.config);
  test::LogCapture logs;
  ASSERT_TRUE(dirs.create_all());
  auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, LogLevel::Warn);
  EXPECT_EQ(events[0].target, "scrivanta_platform::paths");
  EXPECT_EQ(events[0].message, "failed to restrict dir to 0700");
  EXPECT_EQ(events[0].field("path"), dirs.config.string());
  // Only the presence of the error field is checked, not its wording.
  EXPECT_NE(events[0].field("error"), "<absent>");
}

TEST(ServiceDirs, CreationFailureNamesTheFolder) {
  TempHome home;
  auto dirs = *ServiceDirs::resolve();
  fs::create_directories(dirs.config.parent_path());
  // The parent folder has to exist already, or the stream couldn't create the file that blocks the
  // config folder.
  std::ofstream(dirs.config) << "a file in the way";
  auto result = dirs.create_all();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text.starts_with(dirs.config.string() + ": ")) << result.error().text;
}

// An empty expected value means the variable is removed from the child's environment, which
// differs from keeping it with an empty value.
struct FilterCase {
  std::string name, value;
  std::optional<std::string> expected;
};

TEST(AppImageEnvironment, FiltersEntriesInsideTheMount) {
  const std::string appdir = "/tmp/.mount_ab";
  // Entries inside the mount are dropped, and a variable with none left is removed. Once something
  // is dropped, empty entries go too: "/tmp/.mount_ab/usr/share::/usr/share" becomes "/usr/share".
  // A list with nothing inside the mount keeps its double colon. APPDIR, APPIMAGE, ARGV0 and OWD
  // stay although they point into the mount, while the GTK and GDK settings go whatever their
  // value.
  const FilterCase cases[] = {
      {"PATH", "/tmp/.mount_ab/usr/bin:/usr/bin", "/usr/bin"},
      {"LD_LIBRARY_PATH", "/tmp/.mount_ab/usr/lib", std::nullopt},
      {"XDG_DATA_DIRS", "/tmp/.mount_ab/usr/share::/usr/share", "/usr/share"},
      {"PATH", "/usr/bin::/bin", "/usr/bin::/bin"},
      {"PATH", "/tmp/.mount_abc/bin", "/tmp/.mount_abc/bin"},
      {"PATH", "/tmp/.mount_ab", std::nullopt},
      {"APPDIR", "/tmp/.mount_ab", "/tmp/.mount_ab"},
      {"APPIMAGE", "/tmp/.mount_ab/x", "/tmp/.mount_ab/x"},
      {"ARGV0", "/tmp/.mount_ab/AppRun", "/tmp/.mount_ab/AppRun"},
      {"OWD", "/tmp/.mount_ab", "/tmp/.mount_ab"},
      {"GTK_THEME", "Adwaita", std::nullopt},
      {"GDK_BACKEND", "x11", std::nullopt},
      {"APPIMAGE_GTK_THEME", "x", std::nullopt},
      {"EMPTY", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter_appimage_path_entries(c.name, c.value, appdir), c.expected) << c.name << "=" << c.value;
  }
}

TEST(AppImageEnvironment, OutsideAnAppImageTheEnvironmentIsInherited) {
  TempHome home;
  const fs::path folder = home.root() / "Apps";
  fs::create_directories(folder);
  std::ofstream(folder / "Tool.AppImage") << "x";
  // This variable is removed by name, so its absence at the end shows that the environment really
  // was filtered.
  home.set_env("GTK_THEME", "Adwaita");
  struct Case {
    std::string appimage;
    std::string appdir;
  };
  // Each case breaks one condition. The first three use "/" as APPDIR, which contains any
  // executable, so only the APPIMAGE value can be the reason. The last one has a proper file but a
  // mount that doesn't hold the running program.
  const Case cases[] = {
      {"relative/Tool.AppImage", "/"},                                 // relative
      {folder.string(), "/"},                                          // a folder
      {(folder / "missing").string(), "/"},                            // missing
      {(folder / "Tool.AppImage").string(), "/tmp/.mount_elsewhere"},  // executable outside APPDIR
  };
  for (const auto& c : cases) {
    home.set_env("APPIMAGE", c.appimage);
    home.set_env("APPDIR", c.appdir);
    ChildCommand command = scrub_appimage_env("systemctl");
    EXPECT_EQ(command.program, "systemctl");
    // No environment in the command means that the child inherits the parent's unchanged.
    EXPECT_FALSE(command.environment) << c.appimage;
  }
  // Inside: APPDIR "/" holds every executable.
  home.set_env("APPIMAGE", (folder / "Tool.AppImage").string());
  home.set_env("APPDIR", "/");
  ChildCommand inside = scrub_appimage_env("systemctl");
  ASSERT_TRUE(inside.environment);
  for (const auto& [name, value] : *inside.environment) EXPECT_NE(name, "GTK_THEME");
}

// Doubled slashes, "." components and a trailing slash make no difference, and a folder counts as
// inside itself. ".mount_abc" merely begins with ".mount_ab" and is outside, as is a relative path
// against an absolute folder.
TEST(PathIsInside, ComparesWholeComponents) {
  EXPECT_TRUE(path_is_inside("/tmp/.mount_ab/usr", "/tmp/.mount_ab"));
  EXPECT_TRUE(path_is_inside("/tmp/.mount_ab", "/tmp/.mount_ab/"));
  EXPECT_TRUE(path_is_inside("/tmp//.mount_ab/./x", "/tmp/.mount_ab"));
  EXPECT_FALSE(path_is_inside("/tmp/.mount_abc/bin", "/tmp/.mount_ab"));
  EXPECT_FALSE(path_is_inside("tmp/.mount_ab", "/tmp/.mount_ab"));
}

// An answer for a client keeps which file failed and drops where the user's folders are: every
// path inside the home or an XDG folder, whatever else the text says around it; a path elsewhere
// and a folder whose name merely starts like one of them stay as they are.
TEST(WithoutUserPaths, KeepsTheFileNameAndDropsTheFolders) {
  TempHome home;
  // The space in this folder name means that paths can't be found by splitting the text at blanks;
  // the known folders themselves must be searched for.
  home.set_env("XDG_STATE_HOME", "/xdg state");
  home.set_env("XDG_RUNTIME_DIR", "/run/user/77");
  const std::string h = home.home().string();
  struct Case {
    std::string text;
    std::string shown;
  };
  // A match needs a boundary behind the folder but none in front: home followed by "2/x" stays,
  // while "x" directly before the home path is kept and the path after it still shortened. The
  // path ends at a blank, comma, colon or quote, so home plus "/a," becomes ".../a,". With no file
  // name left, as for the home itself with or without a slash, only "..." remains.
  const std::vector<Case> cases = {
      {"the stored document at " + h + "/.config/scrivanta-plexo/devices/KO-1/identity.json couldn't be read within 5s",
       "the stored document at .../identity.json couldn't be read within 5s"},
      {"load channel: io error reading or writing " + h + "/.local/share/x/identity.json: Is a directory (os error 21)",
       "load channel: io error reading or writing .../identity.json: Is a directory (os error 21)"},
      {"Io { path: \"" + h + "/.cache/a.json\", source: x }", "Io { path: \".../a.json\", source: x }"},
      {"two: " + h + "/a, /xdg state/b and /run/user/77/plexod.sock", "two: .../a, .../b and .../plexod.sock"},
      {"the folder " + h + " itself, and " + h + "/", "the folder ... itself, and ..."},
      {"elsewhere: /etc/hosts and " + h + "2/x", "elsewhere: /etc/hosts and " + h + "2/x"},
      {"nothing to drop", "nothing to drop"},
      {h + " " + h + "/a " + h + "/b/c.json " + h, "... .../a .../c.json ..."},
      {"x" + h + "/a/b and /run/user/77x/y", "x.../b and /run/user/77x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_user_paths(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace scrivanta::platform
