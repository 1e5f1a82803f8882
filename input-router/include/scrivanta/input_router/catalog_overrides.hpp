#pragma once
// The user's catalog overrides document, app-catalog-overrides.json: per application and action a
// keystroke text (or "none"), and the applications hidden from the catalog listing. Read strictly
// (a member twice, a wrong type or trailing text makes it unusable), written as exact pretty JSON.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "scrivanta/input_router/catalog.hpp"
#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/protocol/json/error.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::input_router::catalog {

struct OverrideFile {
  std::uint32_t schema_version = 1;
  std::map<std::string, std::map<std::string, std::string>> overrides;
  std::vector<std::string> hidden_apps;

  // Reads the file once.
  struct Missing {};
  struct Unusable {
    std::string problem;
  };
  using ReadOutcome = std::variant<OverrideFile, Missing, Unusable, platform::IoError>;
  static ReadOutcome from_json(const std::filesystem::path& path);

  // The document as a JSON value (for the settings sync), with the file reader's strictness.
  static std::expected<OverrideFile, protocol::json::Error> deserialize(const protocol::json::Value& value);
  static protocol::json::Value serialize(const OverrideFile& file);

  // The written form: two-space pretty JSON, members in map order, no final line break.
  std::string to_pretty_text() const;

  bool operator==(const OverrideFile&) const = default;
};

const protocol::json::Type& json_type(protocol::json::TypeTag<OverrideFile>);

using ReadOutcome = OverrideFile::ReadOutcome;

// "Ctrl+Shift+K": each modifier's name and "+", in the stored order, then the key; none as "none".
std::string render_keystroke(const std::optional<protocol::Keystroke>& keystroke);

struct ParsedOverrides {
  std::map<std::string, ActionTable> overrides;
  std::set<std::string> hidden;
};

// Texts to keystrokes; a text that does not parse is skipped with a warning, an application left
// without entries is left out.
ParsedOverrides parse_overrides(const OverrideFile& document);

// The in-memory state back as a document (schema_version 1, rendered texts, sorted hidden list).
OverrideFile overrides_snapshot(const std::map<std::string, ActionTable>& overrides,
                                const std::set<std::string>& hidden);

// The document to upload to the account: the in-memory state while an import is unsaved, else
// the file read again (which replaces the in-memory state), nothing without a file.
std::expected<std::optional<OverrideFile>, CatalogError> overrides_document(Catalog& catalog);

// The construction-time read of the overrides document with the one-read step supplied, so that a
// test can play a file that another writer keeps changing. Catalog::load_overrides_file uses
// OverrideFile::from_json.
using OverridesReader = std::function<ReadOutcome(const std::filesystem::path&)>;
std::expected<ParsedOverrides, CatalogError> read_overrides_for_load(const std::filesystem::path& path,
                                                                     const OverridesReader& read_once);

// Replaces the overrides and hidden applications wholesale with the document's; marks unsaved.
void replace_overrides(Catalog& catalog, const OverrideFile& document);

}  // namespace scrivanta::input_router::catalog
