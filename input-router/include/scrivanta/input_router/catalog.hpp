#pragma once
// The application catalog: which keystroke each writer action produces in which desktop
// application. It is built from a folder of TOML files (one per application plus the required
// `_default.toml`), with the user's per-application overrides and hidden applications on top.
// One Catalog lives in the service behind a read-write lock (SharedCatalog); the router, the
// catalog methods and the keymap's fallback fill read it, catalog.set, the settings sync and the
// hot reload write it.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/platform/os/focused_app.hpp"
#include "scrivanta/protocol/keymap/keystroke.hpp"

namespace scrivanta::input_router::catalog {

// The desktop system of a catalog or identity entry. The service always uses linux.
enum class AppOs : std::uint8_t { macos = 0, windows = 1, linux = 2 };

// "mac-os", "windows", "linux": the names the local API shows.
std::string_view app_os_api_name(AppOs os);
// "macos", "windows", "linux": the names the catalog files use.
std::string_view app_os_file_name(AppOs os);

// A file larger than this many bytes is refused before it is read.
inline constexpr std::uintmax_t kMaxCatalogFileBytes = 4194304;

// Action id -> keystroke, or nullopt for an explicit "none" (unbound, no fallback to the default).
using ActionTable = std::map<std::string, std::optional<protocol::Keystroke>>;

// One parsed catalog file.
struct CatalogApp {
  std::string key;    // the file stem ("_default" for the default application)
  std::string name;   // meta.name
  std::string group;  // meta.group, "default" when absent
  std::vector<AppOs> platforms;
  std::map<AppOs, ActionTable> os_tables;
  ActionTable common;

  // The built-in default application of an empty catalog.
  static CatalogApp empty_default();
  bool operator==(const CatalogApp&) const = default;
};

// The effective state of one application, computed on demand.
struct AppView {
  std::string key;
  std::string name;
  std::string group;
  std::vector<AppOs> platforms;
  std::map<std::string, protocol::Keystroke> actions;
  std::vector<std::string> unbound;  // action-id order
  std::set<std::string> overridden;
  bool hidden = false;
  bool operator==(const AppView&) const = default;
};

// A keystroke found for a focused application, and the key of the view that supplied it (the
// focused application's id, or "_default").
struct ResolvedKeystroke {
  protocol::Keystroke keystroke;
  std::string source_key;
  bool operator==(const ResolvedKeystroke&) const = default;
};

struct CatalogError {
  enum class Kind {
    DirUnreadable,      // path = folder, detail = I/O error
    DefaultMissing,     // path = folder
    Parse,              // path = file, detail = the TOML reader's text
    OverridesRead,      // path = overrides file, detail = I/O error
    OverridesUnusable,  // path = overrides file, detail = problem text
    OverridesSave,      // path = overrides file, detail = I/O error
    InvalidKeystroke,   // path = file, keystroke = text as written, action, detail = parse error
    WatcherFailed,      // detail = the watcher's error
    TooLarge,           // path = file, size
    Io,                 // detail = I/O error text
  };
  Kind kind = Kind::Io;
  std::filesystem::path path;
  std::string detail;
  std::string keystroke;
  std::string action;
  std::uintmax_t size = 0;

  static CatalogError at(Kind kind, std::filesystem::path path, std::string detail = {});
  static CatalogError io(std::string detail);
  static CatalogError watcher_failed(std::string detail);
  static CatalogError too_large(std::filesystem::path file, std::uintmax_t size);
  static CatalogError invalid_keystroke(std::filesystem::path file, std::string keystroke, std::string action,
                                        std::string detail);

  std::string display() const;
  bool operator==(const CatalogError&) const = default;
};

class Catalog {
 public:
  // The catalog of an empty or unusable folder: only the built-in default application, finished
  // with the overrides document like a loaded catalog.
  static std::expected<Catalog, CatalogError> empty(std::optional<std::filesystem::path> overrides_path, AppOs os);

  // Assembles a catalog from its parts; with a path it reads the user's overrides and hidden
  // applications from that document (retrying while it changes, setting an unusable one aside).
  static std::expected<Catalog, CatalogError> load_overrides_file(AppOs os, CatalogApp default_app,
                                                                  std::map<std::string, CatalogApp> apps,
                                                                  std::optional<std::filesystem::path> overrides_path);

  // A catalog from parts already in memory, without any overrides file.
  Catalog(AppOs os, CatalogApp default_app, std::map<std::string, CatalogApp> apps,
          std::map<std::string, ActionTable> overrides = {}, std::set<std::string> hidden = {});

  // The view of a catalogued application, or of the default application when is_default.
  AppView app_view(const CatalogApp& app, bool is_default) const;
  // The view of any key: the catalogued application, else one derived from the default.
  AppView app_view_for(std::string_view key) const;
  // Every catalogued key and every key with overrides (but `_default`), in byte order.
  std::vector<AppView> app_views() const;

  // The keystroke the focused application gives an action: its own view first (an explicit
  // "none" there ends the search), then the default application's.
  std::optional<protocol::Keystroke> keystroke_for(const platform::focused_app::FocusedApp& focused,
                                                   std::string_view action_id) const;
  // The same, with the key of the view that supplied the keystroke.
  std::optional<ResolvedKeystroke> resolve_keystroke(const platform::focused_app::FocusedApp& focused,
                                                     std::string_view action_id) const;
  // The default application's keystroke for an action (none also when explicitly "none").
  std::optional<protocol::Keystroke> default_keystroke(std::string_view action_id) const;

  // Overrides: the document app-catalog-overrides.json.
  std::expected<void, CatalogError> save_overrides();
  std::expected<void, CatalogError> save_overrides_locked();

  // Replaces the default application and the applications with those of a reloaded catalog,
  // keeping this catalog's overrides state and system.
  void take_tables_from(Catalog&& reloaded);

  AppOs os() const { return os_; }
  const CatalogApp& default_app() const { return default_app_; }
  const std::map<std::string, CatalogApp>& apps() const { return apps_; }
  const std::map<std::string, ActionTable>& overrides() const { return overrides_; }
  const std::set<std::string>& hidden() const { return hidden_; }
  const std::optional<std::filesystem::path>& overrides_path() const { return overrides_path_; }
  bool unsaved() const { return unsaved_; }

  std::map<std::string, ActionTable>& mutable_overrides() { return overrides_; }
  std::set<std::string>& mutable_hidden() { return hidden_; }
  void set_unsaved(bool unsaved) { unsaved_ = unsaved; }

 private:
  friend struct CatalogOverridesAccess;

  CatalogApp default_app_;
  std::optional<std::filesystem::path> overrides_path_;
  std::map<std::string, CatalogApp> apps_;
  std::map<std::string, ActionTable> overrides_;
  std::set<std::string> hidden_;
  bool unsaved_ = false;
  AppOs os_ = AppOs::linux;
};

// Reads one catalog file: the size cap before reading, UTF-8, the TOML shape, the keystroke texts.
std::expected<CatalogApp, CatalogError> parse_catalog_file(const std::filesystem::path& path, std::string key);

// Reads a catalog folder for a host system and finishes it with the overrides document.
std::expected<Catalog, CatalogError> load_catalog_dir(const std::filesystem::path& dir,
                                                      std::optional<std::filesystem::path> overrides_path, AppOs host);

// The recognised platform names of a catalog file's `platforms`, ASCII case ignored; any other
// name is dropped with a warning naming the file.
std::vector<AppOs> platforms_from_names(const std::vector<std::string>& names, const std::filesystem::path& file);

// The keystroke-text rule of catalog files and overrides: trimmed; "none" in any ASCII case is an
// explicit unbinding (nullopt); anything else must parse.
std::expected<std::optional<protocol::Keystroke>, protocol::KeystrokeParseError> parse_keystroke_text(
    std::string_view text);

// The shared catalog: one Catalog behind a read-write lock. A writer that fails half-way marks
// the lock poisoned; readers then get the poison text instead of the catalog, never a crash.
class SharedCatalog {
 public:
  explicit SharedCatalog(Catalog catalog) : catalog_(std::move(catalog)) {}

  class ReadGuard {
   public:
    const Catalog& operator*() const { return *catalog_; }
    const Catalog* operator->() const { return catalog_; }

   private:
    friend class SharedCatalog;
    ReadGuard(std::shared_lock<std::shared_mutex> lock, const Catalog* catalog)
        : lock_(std::move(lock)), catalog_(catalog) {}
    std::shared_lock<std::shared_mutex> lock_;
    const Catalog* catalog_;
  };

  class WriteGuard {
   public:
    Catalog& operator*() const { return *catalog_; }
    Catalog* operator->() const { return catalog_; }

   private:
    friend class SharedCatalog;
    WriteGuard(std::unique_lock<std::shared_mutex> lock, Catalog* catalog)
        : lock_(std::move(lock)), catalog_(catalog) {}
    std::unique_lock<std::shared_mutex> lock_;
    Catalog* catalog_;
  };

  // The poison text "poisoned lock: another task failed inside" when a writer failed half-way.
  std::expected<ReadGuard, std::string> read() const;
  std::expected<WriteGuard, std::string> write();
  // Called by a writer that could not finish its change.
  void poison();

 private:
  mutable std::shared_mutex mutex_;
  Catalog catalog_;
  std::atomic<bool> poisoned_ = false;
};

inline constexpr std::string_view kPoisonText = "poisoned lock: another task failed inside";

// The read guard, or "catalog poisoned: <poison text>".
std::expected<SharedCatalog::ReadGuard, std::string> read_guard(const SharedCatalog& shared);

// The hot reload of the catalog folder, kept by the service from start-up to its stop: the folder
// watcher and the reload thread. Destroying it stops the watch and joins the thread.
class HotReloadHandle {
 public:
  class Watcher {
   public:
    virtual ~Watcher() = default;
    // Stops the watch; the reload thread's event channel closes once this returns.
    virtual void shutdown() = 0;
  };

  // `thread_failure`, when given, is where the thread leaves the text of an exception that ended
  // it; the destructor reports it after the join.
  HotReloadHandle(std::unique_ptr<Watcher> watcher, std::thread thread,
                  std::shared_ptr<std::optional<std::string>> thread_failure = {});
  HotReloadHandle(HotReloadHandle&&) noexcept = default;
  HotReloadHandle& operator=(HotReloadHandle&&) = delete;
  ~HotReloadHandle();

 private:
  std::unique_ptr<Watcher> watcher_;
  std::thread thread_;
  std::shared_ptr<std::optional<std::string>> thread_failure_;
};

}  // namespace scrivanta::input_router::catalog
