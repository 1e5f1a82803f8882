/*
 * Runs secure_web_view_folders on data and cache paths inside a temporary directory, then reads
 * the modes back from disk. One test repeats this for fresh and already wide trees under different
 * umasks; the other gives the data folder a foreign owner and expects one problem string. Both
 * rely on mode_of for the comparison.
 */
#include "scrivanta/plexo_ui/web_view_folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/temp_home.hpp"

namespace scrivanta::plexo_ui {
namespace {

namespace fs = std::filesystem;

// Masking with 07777 drops the file type but keeps the setuid, setgid and sticky bits, so a stray
// one also fails a comparison with 0700.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The web view's folders come out private under any umask, and wide ones it left are narrowed.
TEST(WebViewFolders, ArePrivateWhateverTheUmask) {
  struct Case {
    std::string name;
    mode_t umask;
    bool existing_wide;  // the web view ran before, under umask 022
  };
  const Case cases[] = {
      {"new, umask 022", 022, false},
      {"new, umask 000", 0, false},
      {"left wide before, umask 000", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path data = dir.path() / "share/scrivanta-plexo";
    const fs::path cache = dir.path() / "cache/scrivanta-plexo";
    if (c.existing_wide) {
      // The explicit chmod calls fix the starting modes, since create_directories is subject to
      // the umask the test runs under.
      for (const fs::path& folder : {data / "storage", cache / "WebKitCache", cache / "CacheStorage"}) {
        fs::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
      }
      ::chmod(data.c_str(), 0755);
      ::chmod(cache.c_str(), 0755);
      testing::write_file(data / "hsts-storage.sqlite", "");
      ::chmod((data / "hsts-storage.sqlite").c_str(), 0644);
    }
    // The umask is process-wide, so it is changed just for the call and restored before any check
    // runs. A directory requested as 0777 would come out 0755 under 022 and 0777 under 0, never
    // 0700.
    const mode_t saved = ::umask(c.umask);
    const auto problems = secure_web_view_folders(data, cache);
    ::umask(saved);
    // front() is evaluated only if the check fails, when the list has an entry.
    EXPECT_TRUE(problems.empty()) << problems.front();
    for (const fs::path& folder : {data, data / "storage", cache, cache / "WebKitCache", cache / "CacheStorage"}) {
      EXPECT_EQ(mode_of(folder), 0700u) << folder;
    }
    // In the wide case the setup above made "share" itself, so its mode says nothing about the
    // call.
    if (!c.existing_wide) {
      EXPECT_EQ(mode_of(dir.path() / "share"), 0700u) << "a base folder made on the way";
    }
    // In the new cases the test never writes this file, so the call has to create it; if it is
    // absent, stat fails in mode_of.
    EXPECT_EQ(mode_of(data / "hsts-storage.sqlite"), 0600u);
  }
}

// A folder of another user is named and left alone; the other folder is still secured.
TEST(WebViewFolders, AFolderOfAnotherUserIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "creating another user's folder needs root";
  testing::TempDir dir;
  const fs::path data = dir.path() / "share/scrivanta-plexo";
  const fs::path cache = dir.path() / "cache/scrivanta-plexo";
  fs::create_directories(data);
  ::chmod(data.c_str(), 0777);
  ASSERT_EQ(::chown(data.c_str(), 54321, 54321), 0);
  const auto problems = secure_web_view_folders(data, cache);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find(data.string() + " belongs to another user (uid 54321)"), std::string::npos) << problems[0];
  // Root could have changed this mode, so an unchanged 0777 shows the folder was skipped because
  // of its owner, not because a chmod was refused.
  EXPECT_EQ(mode_of(data), 0777u);
  EXPECT_FALSE(fs::exists(data / "hsts-storage.sqlite"));
  EXPECT_EQ(mode_of(cache / "WebKitCache"), 0700u);
}

}  // namespace
}  // namespace scrivanta::plexo_ui
