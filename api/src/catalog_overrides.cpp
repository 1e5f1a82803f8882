/*
 * Reads app catalog overrides from JSON values that are already parsed, either the overrides alone
 * or the whole file record, and hands the result or the error to the caller without storing
 * anything.
 */
#include "scrivanta/api/catalog_overrides.hpp"

namespace scrivanta::api {

std::expected<CatalogOverrides, json::Error> overrides_from_value(const json::Value& value) {
  return json::from_value<CatalogOverrides>(value);
}

const json::Type& json_type(json::TypeTag<OverrideFile>) {
  static const json::RecordType type = json::record<OverrideFile>("OverrideFile")
                                           .field("schema_version", &OverrideFile::schema_version, json::defaulted)
                                           .field("overrides", &OverrideFile::overrides, json::defaulted)
                                           .field("hidden_apps", &OverrideFile::hidden_apps, json::defaulted);
  return type;
}

std::expected<OverrideFile, std::string> adopt_catalog_overrides_value(const json::Value& section) {
  auto file = json::from_value<OverrideFile>(section);
  // The error type here is plain text, so the prefix is what tells a reader of the message that
  // the account's copy was refused.
  if (!file) return std::unexpected("app catalog overrides from the account: " + file.error().text());
  // The returned expected has another error type, so a new one is built; std::move spares a copy
  // of the whole record.
  return std::move(*file);
}

}  // namespace scrivanta::api
