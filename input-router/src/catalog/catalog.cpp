#include "scrivanta/input_router/catalog.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::input_router::catalog {

namespace {

constexpr std::string_view kDefaultKey = "_default";

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Copies every entry of `from` over `into`; with `marks`, records each id copied.
void overlay(ActionTable& into, const ActionTable& from, std::set<std::string>* marks) {
  for (const auto& [id, stroke] : from) {
    into[id] = stroke;
    if (marks) marks->insert(id);
  }
}

void split_into(AppView& view, const ActionTable& table) {
  for (const auto& [id, stroke] : table) {
    if (stroke)
      view.actions.emplace(id, *stroke);
    else
      view.unbound.push_back(id);
  }
}

}  // namespace

std::string_view app_os_api_name(AppOs os) {
  switch (os) {
    case AppOs::macos: return "mac-os";
    case AppOs::windows: return "windows";
    case AppOs::linux: return "linux";
  }
  return "linux";
}

std::string_view app_os_file_name(AppOs os) {
  switch (os) {
    case AppOs::macos: return "macos";
    case AppOs::windows: return "windows";
    case AppOs::linux: return "linux";
  }
  return "linux";
}

CatalogApp CatalogApp::empty_default() {
  CatalogApp app;
  app.key = std::string(kDefaultKey);
  app.name = "Default";
  app.group = "default";
  return app;
}

CatalogError CatalogError::at(Kind kind, std::filesystem::path path, std::string detail) {
  CatalogError e;
  e.kind = kind;
  e.path = std::move(path);
  e.detail = std::move(detail);
  return e;
}

CatalogError CatalogError::io(std::string detail) { return at(Kind::Io, {}, std::move(detail)); }

CatalogError CatalogError::watcher_failed(std::string detail) { return at(Kind::WatcherFailed, {}, std::move(detail)); }

CatalogError CatalogError::too_large(std::filesystem::path file, std::uintmax_t size) {
  CatalogError e = at(Kind::TooLarge, std::move(file));
  e.size = size;
  return e;
}

CatalogError CatalogError::invalid_keystroke(std::filesystem::path file, std::string keystroke, std::string action,
                                             std::string detail) {
  CatalogError e = at(Kind::InvalidKeystroke, std::move(file), std::move(detail));
  e.keystroke = std::move(keystroke);
  e.action = std::move(action);
  return e;
}

std::string CatalogError::display() const {
  switch (kind) {
    case Kind::DirUnreadable:
      return fmt::format("catalog directory `{}` does not exist or is not readable: {}", path.string(), detail);
    case Kind::DefaultMissing:
      return fmt::format("default catalog `_default.toml` is missing from `{}`", path.string());
    case Kind::Parse: return fmt::format("catalog file `{}` failed to parse: {}", path.string(), detail);
    case Kind::OverridesRead:
      return fmt::format("couldn't read the app catalog overrides at `{}`: {}", path.string(), detail);
    case Kind::OverridesUnusable:
      return fmt::format("the app catalog overrides at `{}` can't be used: {}", path.string(), detail);
    case Kind::OverridesSave:
      return fmt::format("couldn't save the app catalog overrides to `{}`: {}", path.string(), detail);
    case Kind::InvalidKeystroke:
      return fmt::format("catalog file `{}` has invalid keystroke `{}` for action `{}`: {}", path.string(), keystroke,
                         action, detail);
    case Kind::WatcherFailed: return fmt::format("filesystem watcher could not be created: {}", detail);
    case Kind::TooLarge:
      return fmt::format("catalog file `{}` is {} bytes, over the {}-byte limit; refusing to read", path.string(), size,
                         kMaxCatalogFileBytes);
    case Kind::Io: return detail;
  }
  return detail;
}

std::expected<std::optional<protocol::Keystroke>, protocol::KeystrokeParseError> parse_keystroke_text(
    std::string_view text) {
  const std::string_view trimmed = protocol::trim_unicode_white_space(text);
  if (ascii_iequals(trimmed, "none")) return std::optional<protocol::Keystroke>{};
  auto parsed = protocol::Keystroke::parse(trimmed);
  if (!parsed) return std::unexpected(parsed.error());
  return std::optional<protocol::Keystroke>{std::move(*parsed)};
}

Catalog::Catalog(AppOs os, CatalogApp default_app, std::map<std::string, CatalogApp> apps,
                 std::map<std::string, ActionTable> overrides, std::set<std::string> hidden)
    : default_app_(std::move(default_app)),
      apps_(std::move(apps)),
      overrides_(std::move(overrides)),
      hidden_(std::move(hidden)),
      os_(os) {
  apps_.erase(std::string(kDefaultKey));
}

AppView Catalog::app_view(const CatalogApp& app, bool is_default) const {
  ActionTable table = app.common;
  if (auto it = app.os_tables.find(os_); it != app.os_tables.end()) overlay(table, it->second, nullptr);
  AppView view;
  const std::string key = is_default ? std::string(kDefaultKey) : app.key;
  if (auto it = overrides_.find(key); it != overrides_.end()) overlay(table, it->second, &view.overridden);
  split_into(view, table);
  view.key = app.key;
  view.name = app.name;
  view.group = app.group;
  view.platforms = app.platforms;
  view.hidden = is_default ? false : hidden_.contains(app.key);
  return view;
}

AppView Catalog::app_view_for(std::string_view key) const {
  if (auto it = apps_.find(std::string(key)); it != apps_.end()) return app_view(it->second, false);
  ActionTable table = default_app_.common;
  if (auto it = default_app_.os_tables.find(os_); it != default_app_.os_tables.end())
    overlay(table, it->second, nullptr);
  if (auto it = overrides_.find(std::string(kDefaultKey)); it != overrides_.end()) overlay(table, it->second, nullptr);
  AppView view;
  if (auto it = overrides_.find(std::string(key)); it != overrides_.end()) overlay(table, it->second, &view.overridden);
  split_into(view, table);
  view.key = std::string(key);
  view.name = fmt::format("{} (default)", key);
  view.group = "default";
  view.platforms = default_app_.platforms;
  view.hidden = hidden_.contains(std::string(key));
  return view;
}

std::vector<AppView> Catalog::app_views() const {
  std::set<std::string> keys;
  for (const auto& [key, app] : apps_) keys.insert(key);
  for (const auto& [key, table] : overrides_)
    if (key != kDefaultKey) keys.insert(key);
  std::vector<AppView> views;
  views.reserve(keys.size());
  for (const auto& key : keys) views.push_back(app_view_for(key));
  return views;
}

std::optional<ResolvedKeystroke> Catalog::resolve_keystroke(const platform::focused_app::FocusedApp& focused,
                                                            std::string_view action_id) const {
  const std::string id(action_id);
  if (focused.bundle_id && !focused.bundle_id->empty()) {
    AppView view = app_view_for(*focused.bundle_id);
    if (auto it = view.actions.find(id); it != view.actions.end())
      return ResolvedKeystroke{std::move(it->second), std::move(view.key)};
    for (const auto& unbound : view.unbound)
      if (unbound == id) return std::nullopt;
  }
  AppView view = app_view(default_app_, true);
  if (auto it = view.actions.find(id); it != view.actions.end())
    return ResolvedKeystroke{std::move(it->second), std::string(kDefaultKey)};
  return std::nullopt;
}

std::optional<protocol::Keystroke> Catalog::keystroke_for(const platform::focused_app::FocusedApp& focused,
                                                          std::string_view action_id) const {
  auto resolved = resolve_keystroke(focused, action_id);
  if (!resolved) return std::nullopt;
  return std::move(resolved->keystroke);
}

std::optional<protocol::Keystroke> Catalog::default_keystroke(std::string_view action_id) const {
  AppView view = app_view(default_app_, true);
  if (auto it = view.actions.find(std::string(action_id)); it != view.actions.end()) return it->second;
  return std::nullopt;
}

void Catalog::take_tables_from(Catalog&& reloaded) {
  default_app_ = std::move(reloaded.default_app_);
  apps_ = std::move(reloaded.apps_);
}

std::expected<SharedCatalog::ReadGuard, std::string> SharedCatalog::read() const {
  std::shared_lock lock(mutex_);
  if (poisoned_) return std::unexpected(std::string(kPoisonText));
  return ReadGuard(std::move(lock), &catalog_);
}

std::expected<SharedCatalog::WriteGuard, std::string> SharedCatalog::write() {
  std::unique_lock lock(mutex_);
  if (poisoned_) return std::unexpected(std::string(kPoisonText));
  return WriteGuard(std::move(lock), &catalog_);
}

void SharedCatalog::poison() {
  // Called with or without the write lock held, so the flag is atomic rather than lock-guarded.
  poisoned_ = true;
}

std::expected<SharedCatalog::ReadGuard, std::string> read_guard(const SharedCatalog& shared) {
  auto guard = shared.read();
  if (!guard) return std::unexpected(fmt::format("catalog poisoned: {}", guard.error()));
  return guard;
}

HotReloadHandle::HotReloadHandle(std::unique_ptr<Watcher> watcher, std::thread thread,
                                 std::shared_ptr<std::optional<std::string>> thread_failure)
    : watcher_(std::move(watcher)), thread_(std::move(thread)), thread_failure_(std::move(thread_failure)) {}

HotReloadHandle::~HotReloadHandle() {
  if (watcher_) {
    watcher_->shutdown();
    watcher_.reset();
  }
  if (thread_.joinable()) {
    thread_.join();
    if (thread_failure_ && *thread_failure_)
      platform::log_event(platform::LogLevel::Warn, "scrivanta_input_router::catalog",
                          "catalog hot-reload thread panicked on shutdown", {{"e", **thread_failure_}});
  }
}

}  // namespace scrivanta::input_router::catalog
