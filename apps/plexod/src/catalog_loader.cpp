#include "scrivanta/plexod/catalog_loader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "scrivanta/input_router/catalog_reload.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/utf8.hpp"

#ifndef SCRIVANTA_CATALOG_DATA_DIR
#define SCRIVANTA_CATALOG_DATA_DIR ""
#endif

namespace scrivanta::plexod {

namespace fs = std::filesystem;
namespace ic = input_router::catalog;
using platform::LogLevel;

namespace {

constexpr std::string_view kTarget = "scrivanta_plexod::catalog";
constexpr std::string_view kIdentitiesTarget = "scrivanta_input_router::identities";

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The checkout's catalog folder is trusted only when it is the user's own and closed to
// others' writes: anyone who can write there could change what the keys type.
bool is_private_dir(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

CatalogSearch CatalogSearch::from_process() {
  CatalogSearch search;
  if (const char* env = std::getenv("SCRIVANTA_CATALOG_DIR")) search.env_dir = fs::path(env);
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) search.exe_dir = exe.parent_path();
  if (std::string_view(SCRIVANTA_CATALOG_DATA_DIR).size() > 0)
    search.checkout_dir = fs::path(SCRIVANTA_CATALOG_DATA_DIR);
  return search;
}

std::optional<fs::path> find_catalog_dir(const CatalogSearch& search) {
  if (search.env_dir && is_dir(*search.env_dir)) return *search.env_dir;
  if (search.exe_dir) {
    for (const char* product : {"Scrivanta Plexo", "Scrivanta Plexo (INTERNAL)"}) {
      const fs::path candidate = *search.exe_dir / ".." / "lib" / product / "app-action-catalog";
      if (is_dir(candidate)) return candidate;
    }
  }
  if (search.checkout_dir && is_private_dir(*search.checkout_dir)) return *search.checkout_dir;
  return std::nullopt;
}

std::shared_ptr<const input_router::identities::AppIdentities> load_app_identities(const CatalogSearch& search) {
  using input_router::identities::AppIdentities;
  auto table = std::make_shared<AppIdentities>();
  auto finish = [&] {
    platform::log_event(LogLevel::Info, kTarget, "loaded app identity table",
                        {platform::log_unsigned("apps", table->app_count())});
    return table;
  };
  const auto dir = find_catalog_dir(search);
  if (!dir) return finish();
  const fs::path file = *dir / "_identities.toml";
  auto unreadable = [&](const std::string& error) {
    platform::log_event(LogLevel::Warn, kIdentitiesTarget, "no app identity table to read; app ids stay per-OS",
                        {{"file", file.string()}, {"error", error}});
    return finish();
  };
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return unreadable(platform::IoError::from_errno(errno).text);
  if (static_cast<std::uintmax_t>(st.st_size) > ic::kMaxCatalogFileBytes)
    return unreadable(ic::CatalogError::too_large(file, static_cast<std::uintmax_t>(st.st_size)).display());
  auto text = platform::read_whole_file(file);
  if (!text) return unreadable(text.error().text);
  if (text->size() > ic::kMaxCatalogFileBytes)
    return unreadable(ic::CatalogError::too_large(file, text->size()).display());
  if (protocol::validate_utf8(*text)) return unreadable("stream did not contain valid UTF-8");
  auto parsed = AppIdentities::from_toml(*text);
  if (!parsed) {
    platform::log_event(LogLevel::Warn, kIdentitiesTarget, "app identity table failed to parse; app ids stay per-OS",
                        {{"file", file.string()}, {"error", parsed.error()}});
    return finish();
  }
  *table = std::move(*parsed);
  return finish();
}

std::expected<LoadedCatalog, ic::CatalogError> load_catalog(const CatalogSearch& search,
                                                            const fs::path& overrides_path) {
  auto empty = [&]() -> std::expected<LoadedCatalog, ic::CatalogError> {
    auto catalog = ic::Catalog::empty(overrides_path, ic::AppOs::linux);
    if (!catalog) return std::unexpected(std::move(catalog.error()));
    return LoadedCatalog{std::make_shared<ic::SharedCatalog>(std::move(*catalog)), std::nullopt};
  };
  const auto dir = find_catalog_dir(search);
  if (!dir) {
    platform::log_event(LogLevel::Warn, kTarget,
                        "no catalog directory found; serving an empty catalog (set SCRIVANTA_CATALOG_DIR or run from a "
                        "workspace checkout)");
    return empty();
  }
  platform::log_event(LogLevel::Info, kTarget, "loading per-app keystroke catalog", {{"catalog_dir", dir->string()}});
  auto loaded = ic::load_catalog_dir(*dir, overrides_path, ic::AppOs::linux);
  if (!loaded) {
    if (loaded.error().kind == ic::CatalogError::Kind::OverridesRead) return std::unexpected(std::move(loaded.error()));
    platform::log_event(LogLevel::Warn, kTarget,
                        "failed to load catalog; serving an empty catalog so the daemon keeps running",
                        {{"error", loaded.error().display()}});
    return empty();
  }
  auto shared = std::make_shared<ic::SharedCatalog>(std::move(*loaded));
  auto reload = ic::start_hot_reload(*dir, shared);
  return LoadedCatalog{std::move(shared), std::move(reload)};
}

}  // namespace scrivanta::plexod
