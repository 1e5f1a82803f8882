// The account sections over their real owners (the shared catalog with its overrides file, the
// focus manager over focus-profiles.json) and the layer-rules section over the real device
// storage: each apply is a compare-and-set against the value the pass read.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "scrivanta/focus/manager.hpp"
#include "scrivanta/input_router/catalog_overrides.hpp"
#include "scrivanta/ipc_server/layer_rules.hpp"
#include "scrivanta/ipc_server/parcelon_sync/section_handlers.hpp"
#include "scrivanta/ipc_server/preferences_service.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/runtime/runtime.hpp"
#include "scrivanta/testing/files.hpp"
#include "scrivanta/testing/focus_fakes.hpp"

namespace scrivanta::ipc_server::parcelon_sync {
namespace {

namespace fs = std::filesystem;
namespace ic = input_router::catalog;
using protocol::json::to_text;

json::Value parse(std::string_view text) {
  auto value = protocol::json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

template <class T>
T run(runtime::Runtime& rt, asio::awaitable<T> op) {
  auto r = rt.block_on(std::move(op));
  if (!r) throw std::runtime_error("the operation did not finish");
  return std::move(*r);
}

const SyncSection& find(const SectionList& list, std::string_view key) {
  for (const SyncSection& section : list) {
    if (section.key == key) return section;
  }
  throw std::runtime_error("no such section");
}

class AccountSections : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(config());
    auto catalog =
        ic::Catalog::load_overrides_file(ic::AppOs::linux, ic::CatalogApp::empty_default(), {}, overrides_path());
    ASSERT_TRUE(catalog);
    catalog_ = std::make_shared<ic::SharedCatalog>(std::move(*catalog));
    auto focus = focus::FocusManager::create(
        config(), focus::FocusManager::Parts{std::make_shared<testing::ScriptedOsToggle>(),
                                             std::make_shared<testing::RecordingFocusEffects>()});
    ASSERT_TRUE(focus) << focus.error().display();
    focus_ = *focus;
    sections_ = account_sections(AccountSectionParts{nullptr, catalog_, focus_, config()});
  }
  fs::path config() const { return dir_.path() / "config"; }
  fs::path overrides_path() const { return config() / "app-catalog-overrides.json"; }
  const SectionHandler& handler(std::string_view key) const { return *find(sections_, key).handler; }

  testing::TempDir dir_;
  runtime::Runtime rt_{{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<ic::SharedCatalog> catalog_;
  std::shared_ptr<focus::FocusManager> focus_;
  SectionList sections_;
};

TEST_F(AccountSections, CatalogueOrderKeysAndTitles) {
  ASSERT_EQ(sections_.size(), 3u);
  EXPECT_EQ(sections_[0].key, "telemetry");
  EXPECT_EQ(sections_[0].title, "Telemetry consent");
  EXPECT_EQ(sections_[1].key, "app_catalog_overrides");
  EXPECT_EQ(sections_[1].title, "App catalog overrides");
  EXPECT_EQ(sections_[2].key, "focus_profiles");
  EXPECT_EQ(sections_[2].title, "Focus profiles");
}

TEST_F(AccountSections, CatalogOverridesFromNoFileToTheAccountsDocument) {
  const SectionHandler& overrides = handler("app_catalog_overrides");
  auto none = run(rt_, overrides.snapshot());
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  const json::Value account =
      parse(R"({"schema_version": 1, "overrides": {"word": {"writer.bold": "ctrl+b"}}, "hidden_apps": ["x"]})");
  auto canonical = overrides.canonicalize(account);
  ASSERT_TRUE(canonical) << canonical.error();

  // Expected a value while none is stored: the local side moved.
  auto changed = run(rt_, overrides.apply(account, *overrides.fresh_value()));
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, ApplyOutcome::ChangedHere);
  EXPECT_FALSE(fs::exists(overrides_path()));

  auto adopted = run(rt_, overrides.apply(account, std::nullopt));
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_EQ(*adopted, ApplyOutcome::Adopted);
  ASSERT_TRUE(fs::exists(overrides_path()));
  auto now = run(rt_, overrides.snapshot());
  ASSERT_TRUE(now && *now);
  EXPECT_EQ(**now, *canonical);

  auto refused = run(rt_, overrides.apply(json::Value("text"), std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("app catalog overrides from the account: ")) << refused.error();
  auto unreadable = overrides.canonicalize(json::Value(3));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("app catalog overrides: ")) << unreadable.error();
}

TEST_F(AccountSections, APoisonedCatalogIsTheLockText) {
  catalog_->poison();
  auto snapshot = run(rt_, handler("app_catalog_overrides").snapshot());
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error(), "poisoned lock: another task failed inside");
}

TEST_F(AccountSections, FocusProfilesAdoptOnlyOverTheValueThePassRead) {
  const SectionHandler& profiles = handler("focus_profiles");
  auto local = run(rt_, profiles.snapshot());
  ASSERT_TRUE(local && *local);
  EXPECT_EQ(**local, *profiles.fresh_value());

  json::Value account = **local;
  account.set("data", parse(R"({"profiles": [], "active_id": null})"));
  auto canonical = profiles.canonicalize(account);
  ASSERT_TRUE(canonical) << canonical.error();

  auto changed = run(rt_, profiles.apply(account, parse(R"({"schema_version": 2, "data": {"profiles": []}})")));
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, ApplyOutcome::ChangedHere);

  auto adopted = run(rt_, profiles.apply(account, **local));
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_EQ(*adopted, ApplyOutcome::Adopted);
  auto now = run(rt_, profiles.snapshot());
  ASSERT_TRUE(now && *now);
  EXPECT_EQ(**now, *canonical);

  json::Value newer = account;
  newer.set("schema_version", 99);
  auto refused = run(rt_, profiles.apply(newer, **now));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("focus-profiles.json"), std::string::npos) << refused.error();
  EXPECT_EQ(**run(rt_, profiles.snapshot()), *canonical);
  auto unreadable = profiles.canonicalize(json::Value(3));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("focus profiles: ")) << unreadable.error();
}

TEST(TelemetrySectionGlue, NoConsentIsNoneAndTheAccountsConsentIsAdoptedOverIt) {
  testing::TempDir dir;
  runtime::Runtime rt{{.worker_threads = 2}};
  const platform::ServiceDirs dirs{dir.path() / "config", dir.path() / "cache", dir.path() / "logs"};
  testing::write_file(dirs.config / "preferences.json", R"({"schema_version":1})");
  auto service = preferences::PreferencesService::create({}, preferences::file_persister(dirs));
  const SectionList sections = account_sections(AccountSectionParts{service, nullptr, nullptr, dirs.config});
  const SectionHandler& telemetry = *find(sections, "telemetry").handler;

  auto none = run(rt, telemetry.snapshot());
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  auto canonical = telemetry.canonicalize(parse("[true]"));
  ASSERT_TRUE(canonical) << canonical.error();
  EXPECT_EQ(to_text(*canonical), R"({"crash_reports":true,"usage_telemetry":false})");

  // The user decided meanwhile: the account's consent does not replace it.
  const json::Value account = parse(R"({"crash_reports": true, "usage_telemetry": true})");
  auto changed = run(rt, telemetry.apply(account, parse(R"({"crash_reports": false, "usage_telemetry": false})")));
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, ApplyOutcome::ChangedHere);
  auto adopted = run(rt, telemetry.apply(account, std::nullopt));
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_EQ(*adopted, ApplyOutcome::Adopted);
  auto now = run(rt, telemetry.snapshot());
  ASSERT_TRUE(now && *now);
  EXPECT_EQ(to_text(**now), R"({"crash_reports":true,"usage_telemetry":true})");
}

class LayerRules : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = std::make_shared<platform::device_storage::DeviceStorage>(dir_.path());
    parts_.storage = storage_;
    parts_.layer_rules = layer_rules::device_storage_store(storage_);
    sections_ = device_sections(parts_, "S1");
  }
  testing::TempDir dir_;
  runtime::Runtime rt_{{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<platform::device_storage::DeviceStorage> storage_;
  DeviceSectionParts parts_;
  SectionList sections_;
};

TEST_F(LayerRules, DeviceCatalogueAndTheDefaultDocument) {
  ASSERT_EQ(sections_.size(), 3u);
  EXPECT_EQ(sections_[0].key, "keymap");
  EXPECT_EQ(sections_[0].title, "Keymap & macros");
  EXPECT_EQ(sections_[1].key, "slot_profiles");
  EXPECT_EQ(sections_[1].title, "Slot profiles");
  EXPECT_EQ(sections_[2].key, "layer_rules");
  EXPECT_EQ(sections_[2].title, "Per-app layer rules");

  const SectionHandler& rules = *sections_[2].handler;
  auto stored = run(rt_, rules.snapshot());
  ASSERT_TRUE(stored && *stored) << (stored ? "" : stored.error());
  EXPECT_EQ(**stored, *rules.fresh_value());

  const json::Value account = parse(R"({"rules": [
      {"selector": {"kind": "exact", "value": "org.gnome.gedit"}, "target_layer": 2}], "groups": []})");
  auto changed = run(rt_, rules.apply(account, parse(R"({"rules": [], "groups": []})")));
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, ApplyOutcome::ChangedHere);
  auto adopted = run(rt_, rules.apply(account, **stored));
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_EQ(*adopted, ApplyOutcome::Adopted);
  auto now = run(rt_, rules.snapshot());
  ASSERT_TRUE(now && *now);
  EXPECT_EQ(**now, *rules.canonicalize(account));

  auto undefined = run(rt_, rules.apply(parse(R"({"rules": [
      {"selector": {"kind": "group", "value": "Nope"}, "target_layer": 1}], "groups": []})"),
                                        **now));
  ASSERT_FALSE(undefined);
  EXPECT_EQ(undefined.error(), "layer rules: rules name undefined groups: Nope");
}

TEST_F(LayerRules, KeymapOfADetachedKeyboardWaitsOrSeesTheLocalChange) {
  const SectionHandler& keymap = *sections_[0].handler;
  const json::Value account = *keymap.fresh_value();
  auto waiting = run(rt_, keymap.apply(account, std::nullopt));
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_EQ(*waiting, ApplyOutcome::NotReady);
  auto changed = run(rt_, keymap.apply(account, account));
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, ApplyOutcome::ChangedHere);
  EXPECT_FALSE(fs::exists(dir_.path() / "devices/S1/keymap.json"));

  json::Value newer = account;
  newer.set("schema_version", 2);
  auto refused = run(rt_, keymap.apply(newer, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "keymap: written by a newer Plexo (schema 2); update Plexo");
  auto strict = canonicalize_document(json::Value::object({{"keymap", newer}}), sections_, Leniency::strict);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(),
            "the account's keymap & macros can't be read here: keymap: written by a newer Plexo (schema 2); update "
            "Plexo");
}

// An account copy with one unreadable section: the strict form fails with the section's own text
// under its lower-case title, the lenient form drops only that member.
TEST(CanonicalScopeDocument, EachSectionsRefusalText) {
  testing::TempDir dir;
  SectionList sections = account_sections(AccountSectionParts{nullptr, nullptr, nullptr, dir.path()});
  for (SyncSection& section : device_sections(DeviceSectionParts{}, "S1")) sections.push_back(std::move(section));
  protocol::Keymap crowded = protocol::Keymap::factory_default("S1");
  for (int m = 0; m <= 256; ++m) crowded.macros.push_back(protocol::MacroDefinition{"m" + std::to_string(m), {}, {}});
  json::Value newer = keymap_to_value(protocol::Keymap::factory_default("S1")).value();
  newer.set("schema_version", 2);
  const std::string focus_file = (dir.path() / "focus-profiles.json").string();
  const struct {
    std::string_view key;
    json::Value value;
    std::string error;
  } cases[] = {
      {"telemetry", json::Value("yes"),
       "the account's telemetry consent can't be read here: invalid type: string \"yes\", expected struct "
       "TelemetryConsent"},
      {"app_catalog_overrides", json::Value(5),
       "the account's app catalog overrides can't be read here: app catalog overrides: invalid type: number, "
       "expected struct OverrideFile"},
      {"focus_profiles", json::Value(5),
       "the account's focus profiles can't be read here: focus profiles: file at " + focus_file +
           " is malformed JSON: missing or non-integer `schema_version`"},
      {"keymap", json::Value(5),
       "the account's keymap & macros can't be read here: keymap: invalid type: number, expected struct Keymap"},
      {"keymap", parse(R"({"schema_version": 2})"),
       "the account's keymap & macros can't be read here: keymap: missing field `device_id`"},
      {"keymap", newer,
       "the account's keymap & macros can't be read here: keymap: written by a newer Plexo (schema 2); update Plexo"},
      {"keymap", keymap_to_value(crowded).value(),
       "the account's keymap & macros can't be read here: keymap: too many macros: 257 exceeds the maximum of 256"},
      {"slot_profiles", json::Value(5),
       "the account's slot profiles can't be read here: slot profiles: invalid type: number, expected struct "
       "StoredSlotProfiles"},
      {"layer_rules", json::Value(5),
       "the account's per-app layer rules can't be read here: layer rules: invalid type: number, expected "
       "struct LayerRulesDocument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    json::Value document = json::Value::object({{"schema_version", 1}});
    for (const SyncSection& section : sections) {
      if (section.key != c.key) document.set(section.key, section.handler->fresh_value().value());
    }
    document.set(c.key, c.value);
    auto strict = canonicalize_document(document, sections, Leniency::strict);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error(), c.error);
    auto lenient = canonicalize_document(document, sections, Leniency::lenient);
    ASSERT_TRUE(lenient) << lenient.error();
    EXPECT_FALSE(lenient->as_object()->contains(c.key));
    EXPECT_EQ(lenient->as_object()->size(), sections.size());  // the other five and schema_version
  }
}

}  // namespace
}  // namespace scrivanta::ipc_server::parcelon_sync
