#pragma once
// The service's side of the application catalog: finding the catalog folder, reading the identity
// table and the catalog once at start-up (an empty catalog when there is nothing usable), and the
// hot reload that keeps the catalog current while files in the folder change.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "scrivanta/input_router/catalog.hpp"
#include "scrivanta/input_router/identities.hpp"

namespace scrivanta::plexod {

// Where the catalog folder is looked for, in order: the environment's folder, the two folders
// beside the installed program, then the catalog folder of the checkout the program was built
// from, which counts only when the user owns it and nobody else may write to it.
struct CatalogSearch {
  std::optional<std::filesystem::path> env_dir = {};       // SCRIVANTA_CATALOG_DIR
  std::optional<std::filesystem::path> exe_dir = {};       // the folder of the running program
  std::optional<std::filesystem::path> checkout_dir = {};  // the checkout's data folder

  // From the environment, /proc/self/exe and the checkout's folder recorded at build time.
  static CatalogSearch from_process();
};

std::optional<std::filesystem::path> find_catalog_dir(const CatalogSearch& search);

// Never fails: an empty table (after a warning) when there is no folder or no usable
// _identities.toml.
std::shared_ptr<const input_router::identities::AppIdentities> load_app_identities(const CatalogSearch& search);

struct LoadedCatalog {
  std::shared_ptr<input_router::catalog::SharedCatalog> catalog;
  // Absent when the catalog is empty or the folder cannot be watched.
  std::optional<input_router::catalog::HotReloadHandle> hot_reload;
};

// The catalog for Linux with the user's overrides. Unusable catalog files give the empty catalog
// (after a warning); only an overrides file that cannot be read is an error.
std::expected<LoadedCatalog, input_router::catalog::CatalogError> load_catalog(
    const CatalogSearch& search, const std::filesystem::path& overrides_path);

}  // namespace scrivanta::plexod
