#pragma once
// The user's overrides of the application catalog: for an application and one of its writer
// actions, the keystroke text injected instead of the catalog's. The keystroke texts are kept
// as written; the catalog parses them when it takes the overrides into use.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::api {

namespace json = protocol::json;

// Application key (bundle id) -> action id -> keystroke text, both levels in byte order.
using OverrideEntry = std::map<std::string, std::string>;
using CatalogOverrides = std::map<std::string, OverrideEntry>;

// "invalid type: <found>, expected a map" for a non-object at either level, "... expected a
// string" for an inner value that is not a string.
std::expected<CatalogOverrides, json::Error> overrides_from_value(const json::Value& value);

// app-catalog-overrides.json, also the app-catalog-overrides section the settings sync carries.
struct OverrideFile {
  std::uint32_t schema_version = 1;
  CatalogOverrides overrides;
  std::vector<std::string> hidden_apps;
  bool operator==(const OverrideFile&) const = default;
};
const json::Type& json_type(json::TypeTag<OverrideFile>);

// The account's section: a reading error comes back as "app catalog overrides from the
// account: <error>".
std::expected<OverrideFile, std::string> adopt_catalog_overrides_value(const json::Value& section);

}  // namespace scrivanta::api
