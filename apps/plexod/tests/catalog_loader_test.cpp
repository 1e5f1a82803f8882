// Finding the catalog folder among its candidates, and the start-up loads of the identity table
// and the catalog with their fall-backs.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "scrivanta/plexod/catalog_loader.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using scrivanta::plexod::CatalogSearch;
using scrivanta::plexod::find_catalog_dir;
using scrivanta::plexod::load_app_identities;
using scrivanta::plexod::load_catalog;
using scrivanta::testing::LogCapture;
using scrivanta::testing::TempDir;
using scrivanta::testing::write_file;

// Runs the folder search and the two start-up loaders on folders built under a temporary root, so
// nothing installed on the machine takes part. A test fills a CatalogSearch with the candidates it
// wants tried and leaves the rest unset. The search answers with a path or nothing, and the
// loaders take the same CatalogSearch. Log text is checked as well as results, because an empty
// table looks the same whether its file was absent, refused or malformed.
class CatalogSearchTest : public ::testing::Test {
 protected:
  // Permissions are set in a second step because the mode of a newly created folder depends on the
  // process umask. Only the last folder gets them; parents made on the way keep the default. The
  // default, owner_all, leaves group and others without write access, which the checkout candidate
  // needs.
  fs::path make_dir(const fs::path& p, fs::perms perms = fs::perms::owner_all) {
    fs::create_directories(p);
    fs::permissions(p, perms);
    return p;
  }
  fs::path installed(std::string_view product) {
    return make_dir(root() / "install" / "lib" / product / "app-action-catalog");
  }
  fs::path root() const { return tmp.path(); }
  TempDir tmp;
};

TEST_F(CatalogSearchTest, CandidatesInOrder) {
  const fs::path exe_dir = make_dir(root() / "install" / "bin");
  const fs::path checkout = root() / "ws" / "input-router" / "data" / "app-action-catalog";
  write_file(root() / "env-file", "not a folder");

  CatalogSearch search{.env_dir = root() / "env-file", .exe_dir = exe_dir, .checkout_dir = checkout};
  // Nothing qualifies yet: the environment's path is a regular file, and neither an installed
  // folder nor the checkout's folder exists.
  EXPECT_EQ(find_catalog_dir(search), std::nullopt);

  // The checkout's folder counts only while it is the user's own and closed to others' writes.
  make_dir(checkout);
  EXPECT_EQ(find_catalog_dir(search), checkout);
  // Each write bit is tried alone, as modes 0720 and 0702, so a check that looked at just one of
  // them would fail here.
  for (fs::perms open : {fs::perms::group_write, fs::perms::others_write}) {
    fs::permissions(checkout, fs::perms::owner_all | open);
    EXPECT_EQ(find_catalog_dir(search), std::nullopt);
  }
  // Mode 0755: read and search access for others does no harm, and the folder counts again.
  fs::permissions(checkout, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(find_catalog_dir(search), checkout);

  // Beside the installed program, the internal build's folder, then the product's, win.
  const fs::path internal = installed("Scrivanta Plexo (INTERNAL)");
  // The expected path keeps the ".." because fs::path compares its elements without resolving
  // them. The path returned by installed() names the same folder but would not compare equal.
  EXPECT_EQ(find_catalog_dir(search), exe_dir / ".." / "lib" / "Scrivanta Plexo (INTERNAL)" / "app-action-catalog");
  (void)internal;
  installed("Scrivanta Plexo");
  EXPECT_EQ(find_catalog_dir(search), exe_dir / ".." / "lib" / "Scrivanta Plexo" / "app-action-catalog");

  // The environment's folder first, when it is one.
  const fs::path env = make_dir(root() / "env-dir");
  // By now all the other candidates exist too, so this answer shows precedence and not mere
  // availability.
  search.env_dir = env;
  EXPECT_EQ(find_catalog_dir(search), env);
}

TEST_F(CatalogSearchTest, OnlyTheCheckoutsOwnFolderIsTried) {
  // A data folder beside or above the recorded one is not a catalog folder.
  const fs::path checkout = root() / "ws" / "input-router" / "data" / "app-action-catalog";
  make_dir(root() / "ws" / "data");
  make_dir(root() / "ws" / "input-router" / "data");
  EXPECT_EQ(find_catalog_dir(CatalogSearch{.checkout_dir = checkout}), std::nullopt);
  // A file in its place is no folder.
  write_file(checkout, "[meta]\n");
  // The parent folder exists by now, so what rules the candidate out is the kind of the entry
  // itself.
  EXPECT_EQ(find_catalog_dir(CatalogSearch{.checkout_dir = checkout}), std::nullopt);
}

TEST_F(CatalogSearchTest, TheProcessSearchRecordsThisCheckoutsCatalog) {
  const CatalogSearch search = CatalogSearch::from_process();
  ASSERT_TRUE(search.checkout_dir.has_value());
  EXPECT_EQ(*search.checkout_dir, fs::path(SCRIVANTA_CATALOG_DATA_DIR));
  // Checks that the recorded path leads to real catalog data, which the comparison with the
  // build-time macro alone would not show.
  EXPECT_TRUE(fs::exists(*search.checkout_dir / "_default.toml")) << *search.checkout_dir;
}

TEST_F(CatalogSearchTest, IdentityTableSizeCapAndFallbacks) {
  LogCapture logs;
  const fs::path dir = make_dir(root() / "catalog");
  const CatalogSearch search{.env_dir = dir};
  const std::string body = "[word]\nlinux = [\"w\"]\n";
  // The padding is a TOML comment, so it changes the size and not the content. The body has 21
  // bytes, and 21 + 1 for the "#" + 4194282 fillers is exactly 4194304, the largest size accepted.
  // The next write has one filler more and is refused.
  write_file(dir / "_identities.toml", body + "#" + std::string(4194304 - body.size() - 1, 'x'));
  EXPECT_EQ(load_app_identities(search)->app_count(), 1u);
  write_file(dir / "_identities.toml", body + "#" + std::string(4194305 - body.size() - 1, 'x'));
  EXPECT_EQ(load_app_identities(search)->app_count(), 0u);
  auto refused = logs.with_message("no app identity table to read; app ids stay per-OS");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].target, "scrivanta_input_router::identities");
  EXPECT_NE(refused[0].field("error").find("is 4194305 bytes, over the 4194304-byte limit"), std::string::npos);

  // Well-formed TOML of the wrong shape: an app key must hold a table. It ends in the same empty
  // table as an unreadable file, but under a different message.
  write_file(dir / "_identities.toml", "word = 3\n");
  EXPECT_EQ(load_app_identities(search)->app_count(), 0u);
  EXPECT_EQ(logs.count("app identity table failed to parse; app ids stay per-OS"), 1u);

  auto loaded = logs.with_message("loaded app identity table");
  // One record for each of the three loads, the two fall-backs included, so the app count tells
  // them apart.
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0].field("apps"), "1");
  EXPECT_EQ(loaded[2].field("apps"), "0");
}

TEST_F(CatalogSearchTest, NoFolderAtAllServesTheEmptyCatalog) {
  LogCapture logs;
  const CatalogSearch nothing{};
  EXPECT_EQ(load_app_identities(nothing)->app_count(), 0u);
  EXPECT_EQ(logs.with_message("loaded app identity table").at(0).field("apps"), "0");
  // No overrides file exists at this path, and that is no error; the next test puts a folder there
  // to make the read fail.
  auto loaded = load_catalog(nothing, root() / "o.json");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->hot_reload.has_value());
  EXPECT_TRUE((*loaded->catalog->read())->apps().empty());
  EXPECT_EQ((*loaded->catalog->read())->default_app().name, "Default");
  EXPECT_EQ(logs.count("no catalog directory found; serving an empty catalog (set SCRIVANTA_CATALOG_DIR or run from "
                       "a workspace checkout)"),
            1u);
}

TEST_F(CatalogSearchTest, AnUnreadableOverridesFileIsAnErrorEvenForTheEmptyCatalog) {
  const fs::path overrides = make_dir(root() / "o.json");  // a folder cannot be read as the file
  // Covers both ways to an empty catalog: no folder found, and a folder with no files in it.
  for (const CatalogSearch& search : {CatalogSearch{}, CatalogSearch{.env_dir = make_dir(root() / "empty-catalog")}}) {
    auto loaded = load_catalog(search, overrides);
    ASSERT_FALSE(loaded.has_value());
    // rfind with position 0 can match only at the start, so this is a prefix test; the path and
    // the system's reason follow it.
    EXPECT_EQ(loaded.error().display().rfind("couldn't read the app catalog overrides at ", 0), 0u);
  }
}

}  // namespace
