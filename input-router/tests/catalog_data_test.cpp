// The catalog folder the service ships (data/app-action-catalog), read by the real loader: it
// loads without a warning, gives every writer action a keystroke the injector can type, its
// identity table names exactly its applications, an application's file wins over the default
// for that application, and the hot reload of a copy sees an edit.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "scrivanta/input_router/catalog_reload.hpp"
#include "scrivanta/input_router/identities.hpp"
#include "scrivanta/input_router/injector.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/testing/child_process.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace scrivanta::input_router::catalog;
using scrivanta::input_router::identities::AppIdentities;
using scrivanta::platform::LogLevel;
using scrivanta::platform::focused_app::FocusedApp;
using scrivanta::protocol::Keystroke;
using scrivanta::testing::LogCapture;
using scrivanta::testing::TempDir;
using scrivanta::testing::write_file;
namespace x11 = scrivanta::input_router::injector::x11_backend;

const fs::path kShipped = fs::path(SCRIVANTA_TEST_SOURCE_DIR) / ".." / "data" / "app-action-catalog";

// Every writer action a keyboard can send to the computer for the application in front: the
// function row's thirteen and the editing and formatting ones.
constexpr std::string_view kWriterActions[] = {
    "writer.escape",      "writer.navigateBack",  "writer.navigateForward", "writer.find",
    "writer.replace",     "writer.reload",        "writer.documentTop",     "writer.documentBottom",
    "writer.paragraphUp", "writer.paragraphDown", "writer.print",           "writer.undo",
    "writer.redo",        "writer.bold",          "writer.italic",          "writer.underline",
    "writer.cut",         "writer.copy",          "writer.paste",           "writer.save",
    "writer.open",
};

std::vector<std::string> warnings(const LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& e : logs.events()) {
    if (e.level <= LogLevel::Warn) out.push_back(e.target + ": " + e.message);
  }
  return out;
}

Catalog load(const fs::path& dir, AppOs os) {
  auto loaded = load_catalog_dir(dir, std::nullopt, os);
  EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
  return loaded ? std::move(*loaded) : Catalog::empty(std::nullopt, os).value();
}

AppIdentities identities(const fs::path& dir) {
  auto text = scrivanta::platform::read_whole_file(dir / "_identities.toml");
  EXPECT_TRUE(text.has_value());
  auto table = AppIdentities::from_toml(text ? *text : "");
  EXPECT_TRUE(table.has_value()) << table.error();
  return table ? std::move(*table) : AppIdentities();
}

std::string shown(const std::optional<Keystroke>& k) { return k ? k->display_text() : "none"; }

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(ShippedCatalog, LoadsWithoutAWarningAndTheDefaultTypesEveryWriterAction) {
  LogCapture logs;
  for (AppOs os : {AppOs::linux, AppOs::windows, AppOs::macos}) {
    SCOPED_TRACE(static_cast<int>(os));
    const Catalog catalog = load(kShipped, os);
    EXPECT_EQ(catalog.default_app().name, "Default");
    const AppView defaults = catalog.app_view(catalog.default_app(), true);
    EXPECT_TRUE(defaults.unbound.empty()) << testing::PrintToString(defaults.unbound);
    for (std::string_view action : kWriterActions) {
      auto it = defaults.actions.find(std::string(action));
      ASSERT_NE(it, defaults.actions.end()) << action << " has no default keystroke";
      // The injector can type the key (the fallbacks of other systems use the same key names).
      EXPECT_TRUE(x11::resolve_key(it->second.key).has_value()) << action << ": " << it->second.display_text();
    }
    // Nothing in the default that no keyboard sends.
    EXPECT_EQ(defaults.actions.size(), std::size(kWriterActions));
  }
  EXPECT_EQ(warnings(logs), std::vector<std::string>{});
}

TEST(ShippedCatalog, EveryApplicationKeystrokeCanBeTypedOnLinux) {
  LogCapture logs;
  const Catalog catalog = load(kShipped, AppOs::linux);
  ASSERT_FALSE(catalog.apps().empty());
  for (const AppView& view : catalog.app_views()) {
    SCOPED_TRACE(view.key);
    EXPECT_NE(view.group, "default") << "a shipped application is listed as the catalog's own";
    EXPECT_EQ(view.platforms, std::vector<AppOs>{AppOs::linux});
    for (const auto& [action, keystroke] : view.actions) {
      EXPECT_TRUE(x11::resolve_key(keystroke.key).has_value()) << action << ": " << keystroke.display_text();
      EXPECT_NE(std::find(std::begin(kWriterActions), std::end(kWriterActions), action), std::end(kWriterActions))
          << action;
    }
    for (const std::string& action : view.unbound) {
      EXPECT_NE(std::find(std::begin(kWriterActions), std::end(kWriterActions), action), std::end(kWriterActions))
          << action;
    }
  }
  EXPECT_EQ(warnings(logs), std::vector<std::string>{});
}

TEST(ShippedCatalog, TheIdentityTableNamesExactlyTheCatalogsApplications) {
  LogCapture logs;
  const Catalog catalog = load(kShipped, AppOs::linux);
  const AppIdentities table = identities(kShipped);
  EXPECT_EQ(table.app_count(), catalog.apps().size());
  for (const auto& [key, app] : catalog.apps()) {
    // Asked for in capitals, an app key comes back as the table spells it: the table holds it.
    EXPECT_EQ(table.canonical_id(AppOs::linux, upper(key)), key);
  }
  EXPECT_EQ(warnings(logs), std::vector<std::string>{});
}

TEST(ShippedCatalog, AnApplicationsFileWinsOverTheDefaultForThatApplication) {
  const Catalog catalog = load(kShipped, AppOs::linux);
  const AppIdentities table = identities(kShipped);
  struct Case {
    const char* window_class;  // as the desktop reports it
    const char* action;
    std::string keystroke;  // "none": nothing is typed
    const char* source;     // the view that answered
  };
  const Case cases[] = {
      {"libreoffice-writer", "writer.redo", "Ctrl+Y", "libreoffice-writer"},
      {"libreoffice-writer", "writer.reload", "none", ""},  // F5 would open the Navigator
      {"libreoffice-writer", "writer.replace", "Ctrl+H", "_default"},
      {"AbiWord", "writer.redo", "Ctrl+Y", "abiword"},
      {"Gedit", "writer.italic", "none", ""},
      {"gedit", "writer.find", "Ctrl+F", "_default"},
      {"kate", "writer.replace", "Ctrl+R", "org.kde.kate"},
      {"org.kde.kate", "writer.underline", "none", ""},
      {"Emacs", "writer.undo", "Ctrl+/", "emacs"},
      {"emacs", "writer.escape", "Ctrl+G", "emacs"},
      {"emacs", "writer.replace", "Alt+%", "emacs"},
      {"emacs", "writer.save", "none", ""},
      {"emacs", "writer.documentTop", "Ctrl+Home", "_default"},
      {"an-editor-without-a-file", "writer.redo", "Ctrl+Shift+Z", "an-editor-without-a-file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.window_class, c.action));
    const FocusedApp focused{"app", table.canonical_id(AppOs::linux, c.window_class), 1};
    auto resolved = catalog.resolve_keystroke(focused, c.action);
    EXPECT_EQ(resolved ? resolved->keystroke.display_text() : "none", c.keystroke);
    EXPECT_EQ(resolved ? resolved->source_key : "", c.source);
  }
  // Without an application in front, the default answers.
  EXPECT_EQ(shown(catalog.keystroke_for(FocusedApp::unknown(), "writer.redo")), "Ctrl+Shift+Z");
}

TEST(ShippedCatalog, TheHotReloadOfACopySeesAnEdit) {
  LogCapture logs;
  TempDir tmp;
  const fs::path dir = tmp.path() / "app-action-catalog";
  fs::copy(kShipped, dir, fs::copy_options::recursive);
  auto shared = std::make_shared<SharedCatalog>(load(dir, AppOs::linux));
  const FocusedApp kate{"Kate", "org.kde.kate", 7};
  ASSERT_EQ(shown((*shared->read())->keystroke_for(kate, "writer.replace")), "Ctrl+R");
  {
    auto handle = start_hot_reload(dir, shared);
    ASSERT_TRUE(handle.has_value());
    auto text = scrivanta::platform::read_whole_file(dir / "org.kde.kate.toml");
    ASSERT_TRUE(text.has_value());
    const std::string from = R"("writer.replace" = { linux = "Ctrl+R" })";
    const auto at = text->find(from);
    ASSERT_NE(at, std::string::npos);
    text->replace(at, from.size(), R"("writer.replace" = { linux = "Ctrl+Shift+R" })");
    write_file(dir / "org.kde.kate.toml", *text);
    EXPECT_TRUE(scrivanta::testing::eventually(
        [&] { return shown((*shared->read())->keystroke_for(kate, "writer.replace")) == "Ctrl+Shift+R"; }));
  }
  EXPECT_EQ(logs.count("catalog hot-reload failed; keeping old state"), 0u);
  EXPECT_GE(logs.count("catalog hot-reloaded"), 1u);
}

}  // namespace
