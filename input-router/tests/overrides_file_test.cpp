// app-catalog-overrides.json: the strict reader, the load-time retries and set-aside, the exact
// written form, and export and import. Every check compares whole files byte for byte.

#include <gtest/gtest.h>

#include <fstream>

#include "scrivanta/input_router/catalog.hpp"
#include "scrivanta/input_router/catalog_overrides.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace scrivanta::input_router::catalog;
using scrivanta::protocol::Keystroke;
using scrivanta::testing::file_text;
using scrivanta::testing::LogCapture;
using scrivanta::testing::TempDir;
using scrivanta::testing::write_file;

Keystroke ks(std::string_view text) { return Keystroke::parse(text).value(); }

std::expected<Catalog, CatalogError> load(const fs::path& path) {
  return Catalog::load_overrides_file(AppOs::linux, CatalogApp::empty_default(), {}, path);
}

constexpr std::string_view kEmptySaved = "{\n  \"schema_version\": 1,\n  \"overrides\": {},\n  \"hidden_apps\": []\n}";

struct ReadCase {
  const char* label;
  std::string text;
  // Empty: a document; otherwise the start of the problem text.
  std::string problem;
};

TEST(OverridesReader, StrictShapes) {
  const ReadCase cases[] = {
      {"object", R"({"schema_version": 7, "overrides": {"a": {"x": "ctrl+b"}}, "hidden_apps": ["h"]})", ""},
      {"only overrides", R"({"overrides": {}})", ""},
      {"empty array", " [] ", ""},
      {"array of three", R"([1, {"a": {"x": "none"}}, ["h"]])", ""},
      {"unknown member ignored", R"({"other": [1, 2]})", ""},
      {"array of four", R"([1, {}, [], 4])", "trailing characters"},
      {"member twice", R"({"hidden_apps": [], "hidden_apps": []})", "duplicate field `hidden_apps`"},
      {"null", R"({"overrides": null})", "invalid type: unit value"},
      {"wrong type", R"({"schema_version": "1"})", "invalid type: string"},
      {"trailing text", R"({} x)", "trailing characters"},
      {"empty file", "", "EOF while parsing"},
      {"white space only", "  \n ", "EOF while parsing"},
      {"a bare string", R"("x")", "invalid type: string"},
      // An ignored member is passed over without building it (and without recursion), whatever
      // its depth; the typed members never nest deeper than the document's own shape.
      {"deep ignored member", R"({"x": )" + std::string(200, '[') + std::string(200, ']') + "}", ""},
      {"deep nesting filling the file", R"({"x": )" + std::string(4000000, '['), "EOF while parsing a list"},
  };
  TempDir tmp;
  const fs::path path = tmp.path() / "app-catalog-overrides.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(path, c.text);
    auto outcome = OverrideFile::from_json(path);
    if (c.problem.empty()) {
      EXPECT_TRUE(std::holds_alternative<OverrideFile>(outcome));
      if (auto* u = std::get_if<OverrideFile::Unusable>(&outcome)) ADD_FAILURE() << u->problem;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<OverrideFile::Unusable>(outcome));
    const auto& problem = std::get<OverrideFile::Unusable>(outcome).problem;
    EXPECT_EQ(problem.substr(0, c.problem.size()), c.problem) << problem;
    EXPECT_NE(problem.find(" at line "), std::string::npos) << problem;
  }
}

TEST(OverridesReader, DefaultsAndArrayForm) {
  TempDir tmp;
  const fs::path path = tmp.path() / "o.json";
  write_file(path, R"([3, {"a": {"x": "ctrl+b"}}])");
  auto outcome = OverrideFile::from_json(path);
  ASSERT_TRUE(std::holds_alternative<OverrideFile>(outcome));
  const auto& doc = std::get<OverrideFile>(outcome);
  EXPECT_EQ(doc.schema_version, 3u);
  EXPECT_EQ(doc.overrides.at("a").at("x"), "ctrl+b");
  EXPECT_TRUE(doc.hidden_apps.empty());
  EXPECT_TRUE(std::holds_alternative<OverrideFile::Missing>(OverrideFile::from_json(tmp.path() / "none.json")));
  fs::create_directory(tmp.path() / "dir.json");
  auto dir = OverrideFile::from_json(tmp.path() / "dir.json");
  ASSERT_TRUE(std::holds_alternative<scrivanta::platform::IoError>(dir));
}

TEST(OverridesReader, SizeCapBeforeReading) {
  TempDir tmp;
  const fs::path path = tmp.path() / "o.json";
  const std::string body = R"({"overrides": {}})";
  write_file(path, body + std::string(4194304 - body.size(), ' '));
  EXPECT_TRUE(std::holds_alternative<OverrideFile>(OverrideFile::from_json(path)));
  write_file(path, body + std::string(4194305 - body.size(), ' '));
  auto outcome = OverrideFile::from_json(path);
  ASSERT_TRUE(std::holds_alternative<OverrideFile::Unusable>(outcome));
  EXPECT_EQ(std::get<OverrideFile::Unusable>(outcome).problem, "4194305 bytes, over the 4194304-byte limit");
}

TEST(OverridesLoad, NoFileStartsEmptyAndTheFirstSaveCreatesIt) {
  TempDir tmp;
  const fs::path path = tmp.path() / "o.json";
  auto catalog = load(path);
  ASSERT_TRUE(catalog.has_value());
  EXPECT_TRUE(catalog->overrides().empty());
  EXPECT_FALSE(fs::exists(path));
  ASSERT_TRUE(catalog->save_overrides_locked().has_value());
  EXPECT_EQ(file_text(path), kEmptySaved);
}

TEST(OverridesLoad, UnusableFilesAreSetAsideAndTheCatalogStartsEmpty) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"white space", "   \n"},
      {"over the cap", std::string(4194305, ' ')},
      {"null member", R"({"hidden_apps": null})"},
  };
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    TempDir tmp;
    const fs::path path = tmp.path() / "o.json";
    write_file(path, text);
    auto catalog = load(path);
    ASSERT_TRUE(catalog.has_value()) << catalog.error().display();
    EXPECT_TRUE(catalog->overrides().empty());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(file_text(tmp.path() / "o.json.malformed"), text);
  }
}

TEST(OverridesLoad, AnUnreadableFileIsAReadError) {
  TempDir tmp;
  const fs::path path = tmp.path() / "o.json";
  fs::create_directory(path);
  auto catalog = load(path);
  ASSERT_FALSE(catalog.has_value());
  EXPECT_EQ(catalog.error().kind, CatalogError::Kind::OverridesRead);
  EXPECT_EQ(catalog.error().display(),
            "couldn't read the app catalog overrides at `" + path.string() + "`: Is a directory (os error 21)");
}

TEST(OverridesLoad, InvalidTextsAreSkippedWithOneWarningEach) {
  TempDir tmp;
  const fs::path path = tmp.path() / "o.json";
  write_file(path, R"({"schema_version": 7, "overrides": {
      "word": {"writer.bold": " ctrl+shift+b ", "writer.italic": "ctrl+nope+i", "writer.x": "NONE"},
      "gone": {"writer.bold": "shift+"},
      "empty": {}
    }, "hidden_apps": ["z", "a", "z"]})");
  LogCapture logs;
  auto catalog = load(path);
  ASSERT_TRUE(catalog.has_value());
  const ActionTable word = {{"writer.bold", ks("ctrl+shift+b")}, {"writer.x", std::nullopt}};
  EXPECT_EQ(catalog->overrides(), (std::map<std::string, ActionTable>{{"word", word}}));
  EXPECT_EQ(catalog->hidden(), (std::set<std::string>{"a", "z"}));
  auto warned = logs.with_message("skipping invalid override keystroke");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].field("bundle"), "gone");
  EXPECT_EQ(warned[0].field("keystroke"), "shift+");
  EXPECT_EQ(warned[1].field("bundle"), "word");
  EXPECT_EQ(warned[1].field("action"), "writer.italic");
  EXPECT_EQ(warned[1].field("error"),
            "unknown modifier `nope` (allowed: Cmd, Ctrl, Alt/Option, Shift, Meta/Super/Win)");

  // Written back: schema_version 1, rendered texts, sorted hidden list, no final line break.
  ASSERT_TRUE(catalog->save_overrides().has_value());
  EXPECT_EQ(file_text(path), R"({
  "schema_version": 1,
  "overrides": {
    "word": {
      "writer.bold": "Ctrl+Shift+B",
      "writer.x": "none"
    }
  },
  "hidden_apps": [
    "a",
    "z"
  ]
})");
}

TEST(OverridesLoad, RendersModifiersByNameInStoredOrder) {
  Keystroke k;
  k.modifiers = {scrivanta::protocol::Modifier::Shift, scrivanta::protocol::Modifier::Cmd,
                 scrivanta::protocol::Modifier::Meta, scrivanta::protocol::Modifier::Alt};
  k.key = "F5";
  EXPECT_EQ(render_keystroke(k), "Shift+Cmd+Meta+Alt+F5");
  EXPECT_EQ(render_keystroke(ks("ctrl+shift+k")), "Ctrl+Shift+K");
  EXPECT_EQ(render_keystroke(std::nullopt), "none");
}

// A reader that answers unusable, then (under the lock) a document, again and again: another
// writer that keeps replacing the file.
TEST(OverridesLoad, AFileThatKeepsChangingFailsAfterEightAttempts) {
  TempDir tmp;
  const fs::path path = tmp.path() / "o.json";
  int reads = 0;
  auto alternating = [&](const fs::path&) -> ReadOutcome {
    ++reads;
    if (reads % 2 == 1) return OverrideFile::Unusable{"EOF while parsing a value at line 1 column 0"};
    return OverrideFile{};
  };
  auto result = read_overrides_for_load(path, alternating);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(reads, 16);
  EXPECT_EQ(result.error().display(),
            "couldn't read the app catalog overrides at `" + path.string() + "`: it kept changing while being read");

  // Settling on the last attempt is a success.
  reads = 0;
  auto settles = [&](const fs::path&) -> ReadOutcome {
    ++reads;
    if (reads <= 14 && reads % 2 == 1) return OverrideFile::Unusable{"x"};
    if (reads <= 14) return OverrideFile::Missing{};
    OverrideFile doc;
    doc.hidden_apps = {"h"};
    return doc;
  };
  auto settled = read_overrides_for_load(path, settles);
  ASSERT_TRUE(settled.has_value()) << settled.error().display();
  EXPECT_EQ(settled->hidden, std::set<std::string>{"h"});
}

TEST(OverridesSave, FailureKeepsTheStateAndTheUnsavedMark) {
  TempDir tmp;
  const fs::path path = tmp.path() / "missing-folder" / "o.json";
  auto catalog = Catalog::load_overrides_file(AppOs::linux, CatalogApp::empty_default(), {}, path);
  ASSERT_TRUE(catalog.has_value());
  OverrideFile doc;
  doc.overrides["a"]["x"] = "ctrl+b";
  replace_overrides(*catalog, doc);
  auto saved = catalog->save_overrides();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, CatalogError::Kind::OverridesSave);
  EXPECT_EQ(saved.error().display().substr(0, 47 + path.string().size()),
            "couldn't save the app catalog overrides to `" + path.string() + "`: ");
  EXPECT_TRUE(catalog->unsaved());
  EXPECT_EQ(catalog->overrides().at("a").at("x"), ks("ctrl+b"));
}

TEST(OverridesExport, ImportIsExportedWithoutReadingUntilSaved) {
  TempDir tmp;
  const fs::path path = tmp.path() / "o.json";
  write_file(path, R"({"overrides": {"file": {"x": "ctrl+f"}}})");
  auto catalog = load(path);
  ASSERT_TRUE(catalog.has_value());

  OverrideFile imported;
  imported.overrides["imp"]["x"] = "alt+i";
  imported.overrides["imp"]["bad"] = "alt+";
  imported.hidden_apps = {"h2", "h1"};
  replace_overrides(*catalog, imported);
  EXPECT_TRUE(catalog->unsaved());
  EXPECT_FALSE(catalog->overrides().contains("file"));  // replaced wholesale

  write_file(path, "garbage");  // not read while the import is unsaved
  auto exported = overrides_document(*catalog);
  ASSERT_TRUE(exported.has_value());
  ASSERT_TRUE(exported->has_value());
  EXPECT_EQ((*exported)->overrides,
            (std::map<std::string, std::map<std::string, std::string>>{{"imp", {{"x", "Alt+I"}}}}));
  EXPECT_EQ((*exported)->hidden_apps, (std::vector<std::string>{"h1", "h2"}));

  ASSERT_TRUE(catalog->save_overrides_locked().has_value());
  EXPECT_FALSE(catalog->unsaved());

  // Saved: the export reads the file again and takes its content.
  write_file(path, R"({"overrides": {"other": {"y": "ctrl+y"}}, "hidden_apps": []})");
  exported = overrides_document(*catalog);
  ASSERT_TRUE(exported.has_value());
  ASSERT_TRUE(exported->has_value());
  EXPECT_EQ((*exported)->overrides.at("other").at("y"), "Ctrl+Y");
  EXPECT_TRUE(catalog->overrides().contains("other"));
  EXPECT_TRUE(catalog->hidden().empty());

  write_file(path, "[1, {}, [], 4]");
  auto unusable = overrides_document(*catalog);
  ASSERT_FALSE(unusable.has_value());
  EXPECT_EQ(unusable.error().kind, CatalogError::Kind::OverridesUnusable);
  EXPECT_TRUE(catalog->overrides().contains("other"));  // unchanged

  fs::remove(path);
  exported = overrides_document(*catalog);
  ASSERT_TRUE(exported.has_value());
  EXPECT_FALSE(exported->has_value());
  EXPECT_TRUE(catalog->overrides().empty());
}

TEST(OverridesExport, WithoutAPathNothingIsWrittenOrExportedUnlessImported) {
  auto catalog = Catalog::empty(std::nullopt, AppOs::linux);
  ASSERT_TRUE(catalog.has_value());
  EXPECT_TRUE(catalog->save_overrides().has_value());
  auto exported = overrides_document(*catalog);
  ASSERT_TRUE(exported.has_value());
  EXPECT_FALSE(exported->has_value());
  OverrideFile doc;
  doc.hidden_apps = {"x"};
  replace_overrides(*catalog, doc);
  EXPECT_TRUE(catalog->save_overrides_locked().has_value());
  EXPECT_TRUE(catalog->unsaved());  // nothing was written, so nothing was saved
  exported = overrides_document(*catalog);
  ASSERT_TRUE(exported.has_value() && exported->has_value());
  EXPECT_EQ((*exported)->hidden_apps, std::vector<std::string>{"x"});
}

TEST(OverridesDocument, JsonValueFormRoundTripsWithTheReadersStrictness) {
  OverrideFile doc;
  doc.overrides["a"]["x"] = "Ctrl+B";
  doc.hidden_apps = {"h"};
  const auto value = OverrideFile::serialize(doc);
  auto back = OverrideFile::deserialize(value);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, doc);
  EXPECT_FALSE(OverrideFile::deserialize(scrivanta::protocol::json::Value("x")).has_value());
  EXPECT_EQ(overrides_snapshot({}, {}).to_pretty_text(), kEmptySaved);
}

}  // namespace
