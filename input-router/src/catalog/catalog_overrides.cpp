// app-catalog-overrides.json: reading it (with retries while another writer changes it, and
// setting an unusable one aside), turning its texts into keystrokes, and writing it back.

#include "scrivanta/input_router/catalog_overrides.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>

#include "scrivanta/platform/documents/atomic_write.hpp"
#include "scrivanta/platform/documents/set_aside.hpp"
#include "scrivanta/platform/documents/sibling_lock.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::input_router::catalog {

namespace json = protocol::json;

namespace {

constexpr std::string_view kTarget = "scrivanta_input_router::catalog";
constexpr int kLoadAttempts = 8;

CatalogError overrides_error(CatalogError::Kind kind, const std::filesystem::path& path, std::string detail) {
  return CatalogError::at(kind, path, std::move(detail));
}

}  // namespace

const json::Type& json_type(json::TypeTag<OverrideFile>) {
  static const json::RecordType type = json::record<OverrideFile>("OverrideFile")
                                           .field("schema_version", &OverrideFile::schema_version, json::defaulted)
                                           .field("overrides", &OverrideFile::overrides, json::defaulted)
                                           .field("hidden_apps", &OverrideFile::hidden_apps, json::defaulted);
  return type;
}

OverrideFile::ReadOutcome OverrideFile::from_json(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return Missing{};
    return platform::IoError::from_errno(err);
  }
  const auto size = static_cast<std::uintmax_t>(st.st_size);
  if (size > kMaxCatalogFileBytes)
    return Unusable{fmt::format("{} bytes, over the {}-byte limit", size, kMaxCatalogFileBytes)};
  auto bytes = platform::read_whole_file(path);
  if (!bytes) {
    if (bytes.error().kind == platform::IoErrorKind::NotFound) return Missing{};
    return bytes.error();
  }
  if (bytes->size() > kMaxCatalogFileBytes)
    return Unusable{fmt::format("{} bytes, over the {}-byte limit", bytes->size(), kMaxCatalogFileBytes)};
  auto parsed = json::from_text<OverrideFile>(*bytes);
  if (!parsed) return Unusable{parsed.error().text()};
  return std::move(*parsed);
}

std::expected<OverrideFile, json::Error> OverrideFile::deserialize(const json::Value& value) {
  return json::from_value<OverrideFile>(value);
}

json::Value OverrideFile::serialize(const OverrideFile& file) { return json::to_value(file); }

std::string OverrideFile::to_pretty_text() const { return json::to_text(*this, json::TextWriter::Style::pretty); }

std::string render_keystroke(const std::optional<protocol::Keystroke>& keystroke) {
  if (!keystroke) return "none";
  std::string out;
  for (const auto m : keystroke->modifiers) {
    out += protocol::modifier_display_name(m);
    out += '+';
  }
  out += keystroke->key;
  return out;
}

ParsedOverrides parse_overrides(const OverrideFile& document) {
  ParsedOverrides out;
  for (const auto& [bundle, actions] : document.overrides) {
    ActionTable table;
    for (const auto& [action, text] : actions) {
      auto parsed = parse_keystroke_text(text);
      if (!parsed) {
        platform::log_event(
            platform::LogLevel::Warn, kTarget, "skipping invalid override keystroke",
            {{"bundle", bundle}, {"action", action}, {"keystroke", text}, {"error", parsed.error().message()}});
        continue;
      }
      table.emplace(action, std::move(*parsed));
    }
    if (!table.empty()) out.overrides.emplace(bundle, std::move(table));
  }
  out.hidden.insert(document.hidden_apps.begin(), document.hidden_apps.end());
  return out;
}

OverrideFile overrides_snapshot(const std::map<std::string, ActionTable>& overrides,
                                const std::set<std::string>& hidden) {
  OverrideFile file;
  file.schema_version = 1;
  for (const auto& [bundle, table] : overrides) {
    auto& texts = file.overrides[bundle];
    for (const auto& [action, stroke] : table) texts.emplace(action, render_keystroke(stroke));
  }
  file.hidden_apps.assign(hidden.begin(), hidden.end());
  return file;
}

std::expected<ParsedOverrides, CatalogError> read_overrides_for_load(const std::filesystem::path& path,
                                                                     const OverridesReader& read_once) {
  for (int attempt = 0; attempt < kLoadAttempts; ++attempt) {
    ReadOutcome first = read_once(path);
    if (auto* err = std::get_if<platform::IoError>(&first))
      return std::unexpected(overrides_error(CatalogError::Kind::OverridesRead, path, err->text));
    if (std::holds_alternative<OverrideFile::Missing>(first)) return ParsedOverrides{};
    if (auto* doc = std::get_if<OverrideFile>(&first)) return parse_overrides(*doc);
    const std::string problem = std::get<OverrideFile::Unusable>(first).problem;
    auto lock = platform::lock_sibling(path);
    if (!lock) return std::unexpected(overrides_error(CatalogError::Kind::OverridesRead, path, lock.error().text));
    ReadOutcome again = read_once(path);
    if (auto* err = std::get_if<platform::IoError>(&again))
      return std::unexpected(overrides_error(CatalogError::Kind::OverridesRead, path, err->text));
    if (std::holds_alternative<OverrideFile::Unusable>(again)) {
      auto aside = platform::set_aside_and_rebuild(path, problem, std::nullopt);
      if (!aside) return std::unexpected(overrides_error(CatalogError::Kind::OverridesRead, path, aside.error().text));
      return ParsedOverrides{};
    }
    // Another writer replaced the file between the two reads: release the lock and read afresh.
  }
  return std::unexpected(overrides_error(CatalogError::Kind::OverridesRead, path, "it kept changing while being read"));
}

std::expected<Catalog, CatalogError> Catalog::empty(std::optional<std::filesystem::path> overrides_path, AppOs os) {
  return load_overrides_file(os, CatalogApp::empty_default(), {}, std::move(overrides_path));
}

std::expected<Catalog, CatalogError> Catalog::load_overrides_file(AppOs os, CatalogApp default_app,
                                                                  std::map<std::string, CatalogApp> apps,
                                                                  std::optional<std::filesystem::path> overrides_path) {
  ParsedOverrides state;
  if (overrides_path) {
    auto read = read_overrides_for_load(*overrides_path, &OverrideFile::from_json);
    if (!read) return std::unexpected(std::move(read.error()));
    state = std::move(*read);
  }
  Catalog catalog(os, std::move(default_app), std::move(apps), std::move(state.overrides), std::move(state.hidden));
  catalog.overrides_path_ = std::move(overrides_path);
  catalog.unsaved_ = false;
  return catalog;
}

std::expected<void, CatalogError> Catalog::save_overrides() {
  if (!overrides_path_) return {};
  const std::string text = overrides_snapshot(overrides_, hidden_).to_pretty_text();
  // The user's own choices, beside their other settings and as private.
  auto written = platform::write_atomically(*overrides_path_, text, platform::FileVisibility::Private);
  if (!written)
    return std::unexpected(overrides_error(CatalogError::Kind::OverridesSave, *overrides_path_, written.error().text));
  unsaved_ = false;
  return {};
}

std::expected<void, CatalogError> Catalog::save_overrides_locked() {
  if (!overrides_path_) return {};
  auto lock = platform::lock_sibling(*overrides_path_);
  if (!lock)
    return std::unexpected(overrides_error(CatalogError::Kind::OverridesSave, *overrides_path_, lock.error().text));
  return save_overrides();
}

std::expected<std::optional<OverrideFile>, CatalogError> overrides_document(Catalog& catalog) {
  if (catalog.unsaved()) return overrides_snapshot(catalog.overrides(), catalog.hidden());
  if (!catalog.overrides_path()) return std::optional<OverrideFile>{};
  const std::filesystem::path path = *catalog.overrides_path();
  ReadOutcome read = OverrideFile::from_json(path);
  if (auto* unusable = std::get_if<OverrideFile::Unusable>(&read))
    return std::unexpected(overrides_error(CatalogError::Kind::OverridesUnusable, path, unusable->problem));
  if (auto* err = std::get_if<platform::IoError>(&read))
    return std::unexpected(overrides_error(CatalogError::Kind::OverridesRead, path, err->text));
  if (std::holds_alternative<OverrideFile::Missing>(read)) {
    catalog.mutable_overrides().clear();
    catalog.mutable_hidden().clear();
    return std::optional<OverrideFile>{};
  }
  ParsedOverrides parsed = parse_overrides(std::get<OverrideFile>(read));
  catalog.mutable_overrides() = std::move(parsed.overrides);
  catalog.mutable_hidden() = std::move(parsed.hidden);
  return overrides_snapshot(catalog.overrides(), catalog.hidden());
}

void replace_overrides(Catalog& catalog, const OverrideFile& document) {
  ParsedOverrides parsed = parse_overrides(document);
  catalog.mutable_overrides() = std::move(parsed.overrides);
  catalog.mutable_hidden() = std::move(parsed.hidden);
  catalog.set_unsaved(true);
}

}  // namespace scrivanta::input_router::catalog
