// Reading catalog files and folders: the fixture folders of real TOML files beside this test, and
// single files written into a temporary folder for the shapes and limits.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "scrivanta/input_router/catalog.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using scrivanta::input_router::catalog::AppOs;
using scrivanta::input_router::catalog::Catalog;
using scrivanta::input_router::catalog::CatalogError;
using scrivanta::input_router::catalog::load_catalog_dir;
using scrivanta::input_router::catalog::parse_catalog_file;
using scrivanta::platform::focused_app::FocusedApp;
using scrivanta::protocol::Keystroke;
using scrivanta::testing::LogCapture;
using scrivanta::testing::TempDir;
using scrivanta::testing::write_file;

const fs::path kFixtures = fs::path(SCRIVANTA_TEST_SOURCE_DIR) / "fixtures" / "catalog";

Keystroke ks(std::string_view text) { return Keystroke::parse(text).value(); }
FocusedApp app(std::string id) { return FocusedApp{"x", std::move(id), 1}; }

std::vector<std::string> keys(const Catalog& c) {
  std::vector<std::string> out;
  for (const auto& [key, a] : c.apps()) out.push_back(key);
  return out;
}

TEST(CatalogFolder, ValidFixtureLoadsOnlyApplicationFilesForTheHost) {
  LogCapture logs;
  auto loaded = load_catalog_dir(kFixtures / "valid", std::nullopt, AppOs::linux);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  // _identities, _notes, _Default, .word.toml, word.TOML and word.toml.bak are not applications;
  // mac-only is not for linux; x.y keeps its dot; Capital keeps its case.
  EXPECT_EQ(keys(*loaded), (std::vector<std::string>{"Capital", "word", "x.y"}));
  EXPECT_EQ(loaded->default_app().key, "_default");
  EXPECT_EQ(loaded->os(), AppOs::linux);

  const Catalog& c = *loaded;
  EXPECT_EQ(c.keystroke_for(app("word"), "writer.bold"), ks("ctrl+shift+b"));
  EXPECT_EQ(c.keystroke_for(app("word"), "writer.comment"), std::nullopt);  // "  NONE  "
  EXPECT_EQ(c.keystroke_for(app("word"), "writer.undo"), std::nullopt);     // linux none over default
  EXPECT_EQ(c.keystroke_for(app("word"), "writer.redo"), std::nullopt);     // no linux entry, nor default
  EXPECT_EQ(c.keystroke_for(app("Capital"), "writer.undo"), ks("ctrl+z"));  // default's linux entry
  EXPECT_EQ(c.keystroke_for(app("x.y"), "writer.bold"), ks("meta+b"));
  EXPECT_EQ(c.keystroke_for(app("word"), "writer.strike"), std::nullopt);

  const auto& word = c.apps().at("word");
  EXPECT_EQ(word.name, "Word Processor");
  EXPECT_EQ(word.group, "writing");
  EXPECT_EQ(word.platforms, (std::vector<AppOs>{AppOs::linux, AppOs::windows}));
  EXPECT_EQ(c.apps().at("Capital").group, "default");
  EXPECT_TRUE(word.os_tables.at(AppOs::macos).contains("writer.redo"));
  EXPECT_FALSE(word.os_tables.contains(AppOs::linux) && word.os_tables.at(AppOs::linux).contains("writer.redo"));

  auto unknown_os = logs.with_message("ignoring unknown OS table");
  ASSERT_EQ(unknown_os.size(), 1u);
  EXPECT_EQ(unknown_os[0].field("unknown_os"), "freebsd");
  EXPECT_EQ(unknown_os[0].target, "scrivanta_input_router::catalog");
  EXPECT_EQ(unknown_os[0].field("file"), (kFixtures / "valid" / "word.toml").string());
  std::set<std::string> unknown_platforms;
  for (const auto& e : logs.with_message("ignoring unknown platform"))
    unknown_platforms.insert(e.field("unknown_platform"));
  EXPECT_EQ(unknown_platforms, std::set<std::string>{"beos"});
  EXPECT_EQ(logs.count("ignoring unknown platform"), 2u);  // word and x.y
}

TEST(CatalogFolder, MacHostSeesTheMacOnlyApplication) {
  auto loaded = load_catalog_dir(kFixtures / "valid", std::nullopt, AppOs::macos);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(keys(*loaded), (std::vector<std::string>{"Capital", "mac-only", "x.y"}));
  EXPECT_EQ(loaded->keystroke_for(app("Capital"), "writer.undo"), ks("cmd+z"));
}

TEST(CatalogFolder, MalformedFixtureFailsTheWholeLoad) {
  auto loaded = load_catalog_dir(kFixtures / "malformed", std::nullopt, AppOs::linux);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind, CatalogError::Kind::Parse);
  const std::string prefix =
      "catalog file `" + (kFixtures / "malformed" / "broken.toml").string() + "` failed to parse: ";
  EXPECT_EQ(loaded.error().display().substr(0, prefix.size()), prefix);
}

TEST(CatalogFolder, FolderErrors) {
  TempDir tmp;
  write_file(tmp.path() / "word.toml", "[meta]\nname = \"Word\"\n");
  auto no_default = load_catalog_dir(tmp.path(), std::nullopt, AppOs::linux);
  ASSERT_FALSE(no_default.has_value());
  EXPECT_EQ(no_default.error().display(),
            "default catalog `_default.toml` is missing from `" + tmp.path().string() + "`");

  auto missing = load_catalog_dir(tmp.path() / "nope", std::nullopt, AppOs::linux);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            "catalog directory `" + (tmp.path() / "nope").string() +
                "` does not exist or is not readable: No such file or directory (os error 2)");

  // A folder named like a catalog file reaches the reader and fails with the system's reason.
  write_file(tmp.path() / "_default.toml", "[meta]\nname = \"D\"\n");
  fs::create_directory(tmp.path() / "folder.toml");
  auto dir_entry = load_catalog_dir(tmp.path(), std::nullopt, AppOs::linux);
  ASSERT_FALSE(dir_entry.has_value());
  EXPECT_EQ(dir_entry.error().kind, CatalogError::Kind::Io);
  EXPECT_EQ(dir_entry.error().display(), "Is a directory (os error 21)");
}

TEST(CatalogFolder, OnlyDefaultLoadsWithNoApplications) {
  TempDir tmp;
  write_file(tmp.path() / "_default.toml", "[meta]\nname = \"D\"\n[actions]\n\"writer.bold\" = \"ctrl+b\"\n");
  auto loaded = load_catalog_dir(tmp.path(), std::nullopt, AppOs::linux);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded->apps().empty());
  EXPECT_EQ(loaded->keystroke_for(app("anything"), "writer.bold"), ks("ctrl+b"));
  EXPECT_EQ(loaded->default_keystroke("writer.bold"), ks("ctrl+b"));
}

struct FileCase {
  const char* label;
  const char* text;
  // Empty: the file parses. Otherwise the display text after the "catalog file `<path>` " part
  // (or the whole display text when it does not start with that).
  std::string expected_error;
};

TEST(CatalogFileShape, RefusedAndAcceptedShapes) {
  const FileCase cases[] = {
      {"minimal", "[meta]\nname = \"A\"\n", ""},
      {"no meta", "[actions]\n\"writer.bold\" = \"ctrl+b\"\n", "failed to parse: missing field `meta`"},
      {"meta without name", "[meta]\ngroup = \"g\"\n", "failed to parse: missing field `name` at line 1 column 1"},
      {"name not a string", "[meta]\nname = 3\n",
       "failed to parse: invalid type: an integer, expected a string at line 2 column 8"},
      {"number action", "[meta]\nname = \"A\"\n[actions]\n\"writer.bold\" = 5\n",
       "failed to parse: data did not match any variant of untagged enum RawActionValue at line 4 column 17"},
      {"array action", "[meta]\nname = \"A\"\n[actions]\n\"writer.bold\" = [\"ctrl+b\"]\n",
       "failed to parse: data did not match any variant of untagged enum RawActionValue at line 4 column 17"},
      {"table with non-text", "[meta]\nname = \"A\"\n[actions]\n\"writer.bold\" = { linux = 1 }\n",
       "failed to parse: data did not match any variant of untagged enum RawActionValue at line 4 column 17"},
      {"key twice", "[meta]\nname = \"A\"\nname = \"B\"\n", "failed to parse: "},
      {"bad keystroke", "[meta]\nname = \"A\"\n[actions]\n\"writer.bold\" = \"ctrl+bogus+b\"\n",
       "has invalid keystroke `ctrl+bogus+b` for action `writer.bold`: unknown modifier `bogus` (allowed: Cmd, Ctrl, "
       "Alt/Option, Shift, Meta/Super/Win)"},
      {"bad keystroke in os table", "[meta]\nname = \"A\"\n[actions]\n\"writer.bold\" = { linux = \"ctrl+\" }\n",
       "has invalid keystroke `ctrl+` for action `writer.bold`: missing key — got only modifiers in `ctrl+`"},
      {"bad keystroke in unknown os table is ignored",
       "[meta]\nname = \"A\"\n[actions]\n\"w\" = { Linux = \"ctrl+\" }\n", ""},
      {"other keys ignored", "top = 1\n[meta]\nname = \"A\"\nextra = [1]\n", ""},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path file = tmp.path() / "case.toml";
    write_file(file, c.text);
    auto parsed = parse_catalog_file(file, "case");
    if (c.expected_error.empty()) {
      EXPECT_TRUE(parsed.has_value()) << parsed.error().display();
      continue;
    }
    ASSERT_FALSE(parsed.has_value());
    const std::string prefix = "catalog file `" + file.string() + "` ";
    const std::string text = parsed.error().display();
    ASSERT_EQ(text.substr(0, prefix.size()), prefix);
    EXPECT_EQ(text.substr(prefix.size(), c.expected_error.size()), c.expected_error) << text;
  }
}

TEST(CatalogFileShape, NoneInAnyCaseIsAnExplicitUnbinding) {
  TempDir tmp;
  write_file(tmp.path() / "a.toml",
             "[meta]\nname = \"A\"\n[actions]\nx = \" NoNe \"\ny = { linux = \"NONE\" }\nz = \"ctrl+none\"\n");
  auto parsed = parse_catalog_file(tmp.path() / "a.toml", "a");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->common.at("z"), ks("ctrl+none"));  // a key named none is a keystroke
  EXPECT_EQ(parsed->common.at("x"), std::nullopt);
  EXPECT_EQ(parsed->os_tables.at(AppOs::linux).at("y"), std::nullopt);
}

TEST(CatalogFileLimits, SizeCapIsCheckedBeforeReading) {
  TempDir tmp;
  const std::string head = "[meta]\nname = \"A\"\n";
  const fs::path file = tmp.path() / "big.toml";
  // Exactly at the cap: read (a comment fills it up).
  std::string text = head + "#" + std::string(4194304 - head.size() - 2, 'x') + "\n";
  ASSERT_EQ(text.size(), 4194304u);
  write_file(file, text);
  EXPECT_TRUE(parse_catalog_file(file, "big").has_value());
  // One byte over: refused, and not read: an unreadable file of that size gives the same error.
  write_file(file, text + "\n");
  ::chmod(file.c_str(), 0);
  auto refused = parse_catalog_file(file, "big");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "catalog file `" + file.string() + "` is 4194305 bytes, over the 4194304-byte limit; refusing to read");
}

TEST(CatalogFileLimits, UnreadableAndNonUtf8FilesAreIoErrors) {
  TempDir tmp;
  const fs::path file = tmp.path() / "bad.toml";
  write_file(file, "[meta]\nname = \"\xff\"\n");
  auto not_utf8 = parse_catalog_file(file, "bad");
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error().kind, CatalogError::Kind::Io);
  EXPECT_EQ(not_utf8.error().display(), "stream did not contain valid UTF-8");
  auto missing = parse_catalog_file(tmp.path() / "gone.toml", "gone");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");
}

TEST(CatalogErrorText, EveryVariantDisplaysItsText) {
  using K = CatalogError::Kind;
  const std::pair<CatalogError, std::string> cases[] = {
      {CatalogError::at(K::DirUnreadable, "/c", "E"), "catalog directory `/c` does not exist or is not readable: E"},
      {CatalogError::at(K::DefaultMissing, "/c"), "default catalog `_default.toml` is missing from `/c`"},
      {CatalogError::at(K::Parse, "/c/a.toml", "E"), "catalog file `/c/a.toml` failed to parse: E"},
      {CatalogError::at(K::OverridesRead, "/o.json", "E"), "couldn't read the app catalog overrides at `/o.json`: E"},
      {CatalogError::at(K::OverridesUnusable, "/o.json", "E"),
       "the app catalog overrides at `/o.json` can't be used: E"},
      {CatalogError::at(K::OverridesSave, "/o.json", "E"), "couldn't save the app catalog overrides to `/o.json`: E"},
      {CatalogError::invalid_keystroke("/c/a.toml", "k", "a", "E"),
       "catalog file `/c/a.toml` has invalid keystroke `k` for action `a`: E"},
      {CatalogError::watcher_failed("E"), "filesystem watcher could not be created: E"},
      {CatalogError::too_large("/c/a.toml", 9),
       "catalog file `/c/a.toml` is 9 bytes, over the 4194304-byte limit; refusing to read"},
      {CatalogError::io("E"), "E"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

}  // namespace
