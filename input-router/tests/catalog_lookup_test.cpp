// Keystroke lookups and views over catalogs built in memory: which table answers for a focused
// application, how explicit unbindings stop the fall-back to the default, and how overrides mark
// the views.

#include <gtest/gtest.h>

#include <thread>

#include "scrivanta/input_router/catalog.hpp"

namespace {

using scrivanta::input_router::catalog::ActionTable;
using scrivanta::input_router::catalog::AppOs;
using scrivanta::input_router::catalog::Catalog;
using scrivanta::input_router::catalog::CatalogApp;
using scrivanta::input_router::catalog::ResolvedKeystroke;
using scrivanta::input_router::catalog::SharedCatalog;
using scrivanta::platform::focused_app::FocusedApp;
using scrivanta::protocol::Keystroke;

Keystroke ks(std::string_view text) { return Keystroke::parse(text).value(); }

CatalogApp app(std::string key, ActionTable common, std::map<AppOs, ActionTable> os_tables = {}) {
  CatalogApp a;
  a.key = std::move(key);
  a.name = a.key + " app";
  a.group = "writing";
  a.common = std::move(common);
  a.os_tables = std::move(os_tables);
  return a;
}

// _default binds bold, italic, undo; "word" rebinds bold, unbinds italic on linux only;
// "mac-only" has a macos table only. The user overrides "word" undo, "_default" redo and the
// uncatalogued "notes" bold.
Catalog sample_catalog() {
  CatalogApp def = app("_default", {{"writer.bold", ks("ctrl+b")},
                                    {"writer.italic", ks("ctrl+i")},
                                    {"writer.undo", ks("ctrl+z")},
                                    {"writer.strike", std::nullopt}});
  std::map<std::string, CatalogApp> apps;
  apps.emplace(
      "word", app("word", {{"writer.bold", ks("ctrl+shift+b")}, {"writer.italic", ks("alt+i")}},
                  {{AppOs::linux, {{"writer.italic", std::nullopt}}}, {AppOs::macos, {{"writer.bold", ks("cmd+b")}}}}));
  apps.emplace("mac-only", app("mac-only", {}, {{AppOs::macos, {{"writer.bold", ks("cmd+b")}}}}));
  std::map<std::string, ActionTable> overrides;
  overrides["word"] = {{"writer.undo", ks("ctrl+alt+z")}};
  overrides["_default"] = {{"writer.redo", ks("ctrl+y")}};
  overrides["notes"] = {{"writer.bold", ks("meta+b")}};
  return Catalog(AppOs::linux, std::move(def), std::move(apps), std::move(overrides), {"word", "hidden-only"});
}

}  // namespace

namespace scrivanta::input_router::catalog {
void PrintTo(const ResolvedKeystroke& r, std::ostream* os) {
  *os << r.keystroke.diagnostic() << " from " << r.source_key;
}
}  // namespace scrivanta::input_router::catalog

namespace {

FocusedApp focused(std::optional<std::string> bundle) { return FocusedApp{"x", std::move(bundle), 42}; }

struct LookupCase {
  const char* label;
  std::optional<std::string> bundle;
  const char* action;
  std::optional<ResolvedKeystroke> expected;
};

TEST(CatalogLookup, KeystrokeForResolvesOverrideEntryOrDefault) {
  const Catalog catalog = sample_catalog();
  const LookupCase cases[] = {
      {"app's own common entry", "word", "writer.bold", ResolvedKeystroke{ks("ctrl+shift+b"), "word"}},
      {"linux none beats common entry, no fall-back", "word", "writer.italic", std::nullopt},
      {"user override of the app", "word", "writer.undo", ResolvedKeystroke{ks("ctrl+alt+z"), "word"}},
      {"default's override reaches a catalogued app via the default", "word", "writer.redo",
       ResolvedKeystroke{ks("ctrl+y"), "_default"}},
      {"unmapped action falls back to default", "mac-only", "writer.bold", ResolvedKeystroke{ks("ctrl+b"), "_default"}},
      {"no bundle id", std::nullopt, "writer.bold", ResolvedKeystroke{ks("ctrl+b"), "_default"}},
      {"empty bundle id", std::string(), "writer.undo", ResolvedKeystroke{ks("ctrl+z"), "_default"}},
      // Not trimmed or folded: "WORD" is an uncatalogued key whose view derives from the default.
      {"id not trimmed or folded", "WORD", "writer.bold", ResolvedKeystroke{ks("ctrl+b"), "WORD"}},
      {"uncatalogued app with overrides wins", "notes", "writer.bold", ResolvedKeystroke{ks("meta+b"), "notes"}},
      {"uncatalogued app: other actions from its derived view", "notes", "writer.italic",
       ResolvedKeystroke{ks("ctrl+i"), "notes"}},
      {"explicit none in default", "unknown.app", "writer.strike", std::nullopt},
      {"action nobody maps", "word", "writer.nothing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(catalog.resolve_keystroke(focused(c.bundle), c.action), c.expected);
    std::optional<Keystroke> plain;
    if (c.expected) plain = c.expected->keystroke;
    EXPECT_EQ(catalog.keystroke_for(focused(c.bundle), c.action), plain);
  }
}

TEST(CatalogLookup, HiddenSetDoesNotChangeLookups) {
  Catalog catalog = sample_catalog();
  const auto before = catalog.keystroke_for(focused("word"), "writer.bold");
  catalog.mutable_hidden().clear();
  EXPECT_EQ(catalog.keystroke_for(focused("word"), "writer.bold"), before);
  EXPECT_EQ(before, ks("ctrl+shift+b"));
}

TEST(CatalogLookup, DefaultKeystrokeIsTheDefaultViewsBinding) {
  const Catalog catalog = sample_catalog();
  EXPECT_EQ(catalog.default_keystroke("writer.bold"), ks("ctrl+b"));
  EXPECT_EQ(catalog.default_keystroke("writer.redo"), ks("ctrl+y"));  // from the _default override
  EXPECT_EQ(catalog.default_keystroke("writer.strike"), std::nullopt);
  EXPECT_EQ(catalog.default_keystroke("writer.none-such"), std::nullopt);
}

TEST(CatalogViews, CatalogedViewMarksOnlyItsOwnOverrides) {
  const Catalog catalog = sample_catalog();
  const auto view = catalog.app_view_for("word");
  EXPECT_EQ(view.name, "word app");
  EXPECT_EQ(view.group, "writing");
  EXPECT_TRUE(view.hidden);
  EXPECT_EQ(view.actions.size(), 2u);
  EXPECT_EQ(view.actions.at("writer.bold"), ks("ctrl+shift+b"));
  EXPECT_EQ(view.actions.at("writer.undo"), ks("ctrl+alt+z"));
  EXPECT_EQ(view.unbound, std::vector<std::string>{"writer.italic"});
  EXPECT_EQ(view.overridden, std::set<std::string>{"writer.undo"});
}

TEST(CatalogViews, UncataloguedKeyIsDerivedFromTheDefault) {
  const Catalog catalog = sample_catalog();
  const auto view = catalog.app_view_for("notes");
  EXPECT_EQ(view.key, "notes");
  EXPECT_EQ(view.name, "notes (default)");
  EXPECT_EQ(view.group, "default");
  EXPECT_FALSE(view.hidden);
  EXPECT_EQ(view.actions.at("writer.bold"), ks("meta+b"));
  EXPECT_EQ(view.actions.at("writer.redo"), ks("ctrl+y"));
  EXPECT_EQ(view.unbound, std::vector<std::string>{"writer.strike"});
  // The _default override is not marked: only the key's own.
  EXPECT_EQ(view.overridden, std::set<std::string>{"writer.bold"});
}

TEST(CatalogViews, ListHoldsCataloguedAndOverriddenKeysButNotDefaultOrHiddenOnly) {
  const Catalog catalog = sample_catalog();
  std::vector<std::string> keys;
  for (const auto& v : catalog.app_views()) keys.push_back(v.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"mac-only", "notes", "word"}));
  const auto def = catalog.app_view(catalog.default_app(), true);
  EXPECT_FALSE(def.hidden);
  EXPECT_EQ(def.overridden, std::set<std::string>{"writer.redo"});
}

TEST(SharedCatalogLock, PoisonedLockIsReportedNotCrashed) {
  SharedCatalog shared(sample_catalog());
  {
    auto guard = scrivanta::input_router::catalog::read_guard(shared);
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ((*guard)->keystroke_for(focused("word"), "writer.bold"), ks("ctrl+shift+b"));
  }
  shared.poison();
  auto guard = scrivanta::input_router::catalog::read_guard(shared);
  ASSERT_FALSE(guard.has_value());
  EXPECT_EQ(guard.error(), "catalog poisoned: poisoned lock: another task failed inside");
  // The lock was released before the error came back: a writer can still take it.
  std::thread writer([&] { EXPECT_FALSE(shared.write().has_value()); });
  writer.join();
}

}  // namespace
