#pragma once
// The user's focus profiles as they are stored: the records, their JSON forms, the store of
// focus-profiles.json (with its history file beside it), the built-in profiles, and the two
// error enumerations of the focus subsystem.
//
//   FocusStore store(dirs.config);
//   auto doc = store.load();              // seeds, migrates or recovers as needed
//   doc->active_id = "default-deep-work";
//   auto saved = store.save(*doc);        // atomic replace, then one history line
//
// The store keeps no copy of the document and takes no in-process lock: its one owner (the focus
// manager) serialises saves. Validation of names, ids and the active profile is the owner's.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/platform/documents/versioned.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/error_cases.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::focus {

namespace json = protocol::json;

// The version of the stored envelope this build reads up to and writes.
inline constexpr std::uint32_t kProfilesSchemaVersion = 2;
// The version the built-in profiles carry on the profile itself.
inline constexpr std::uint32_t kProfileSchemaVersion = 2;

inline constexpr std::string_view kProfilesFileName = "focus-profiles.json";
inline constexpr std::string_view kProfilesHistoryFileName = "focus-profiles-history.jsonl";
// The `kind` of every history line.
inline constexpr std::string_view kProfilesHistoryKind = "focus-profiles";
// Every save adds a whole document to the history, and any client with write access can save
// as often as it likes: once an append takes the history past the limit, its oldest lines are
// dropped until the rest fits the kept size, as the keymap history is kept.
inline constexpr std::uint64_t kProfilesHistoryLimitBytes = 16ull << 20;
inline constexpr std::uint64_t kProfilesHistoryKeptBytes = 12ull << 20;

// Ids of the built-in profiles, in their order; the first is the one seeding makes active.
inline constexpr std::string_view kQuickSprintId = "default-quick-sprint";
inline constexpr std::string_view kDeepWorkId = "default-deep-work";
inline constexpr std::string_view kPomodoroId = "default-pomodoro";

// The web address of the maker's web writing application (a build setting): the launch of the
// Quick Sprint profile, also given to it by the step from version 1.
std::string_view web_writing_app_url();

// Switching the desktop's do-not-disturb on while the profile is engaged; every profile has it.
// Written as "toggle"; read from "toggle" or {"toggle": null}.
using DndEffect = protocol::DndEffect;

struct TimerEffect {
  std::uint32_t duration_secs = 0;
  bool operator==(const TimerEffect&) const = default;
};
const json::Type& json_type(json::TypeTag<TimerEffect>);

// The device's word counter.
struct TallyglassEffect {
  bool reset = false;
  std::uint32_t target = 0;  // 0 when the stored profile leaves it out; always written
  bool operator==(const TallyglassEffect&) const = default;
};
const json::Type& json_type(json::TypeTag<TallyglassEffect>);

// An application id or a URL, kept exactly as given; the manager decides what it launches.
struct AppLaunchEffect {
  std::string target;
  bool operator==(const AppLaunchEffect&) const = default;
};
const json::Type& json_type(json::TypeTag<AppLaunchEffect>);

struct ProfileEffects {
  DndEffect dnd = DndEffect::toggle;
  std::optional<TimerEffect> timer;            // null or missing: none; written only when set
  std::optional<TallyglassEffect> tallyglass;  // null or missing: none; written only when set
  std::vector<AppLaunchEffect> app_launches;   // missing: empty (null refused); written when not empty
  bool operator==(const ProfileEffects&) const = default;
};
const json::Type& json_type(json::TypeTag<ProfileEffects>);

struct FocusProfile {
  std::string id;
  std::string name;
  std::uint32_t schema_version = 0;  // the profile's own format version, kept as stored
  ProfileEffects effects;
  bool operator==(const FocusProfile&) const = default;
};
const json::Type& json_type(json::TypeTag<FocusProfile>);

struct FocusProfilesDoc {
  std::vector<FocusProfile> profiles;    // in the user's order
  std::optional<std::string> active_id;  // not checked against the profiles

  // The stored form as a JSON value: {"schema_version": 2, "data": {...}}, with the file's
  // omission rules. Null should the value ever fail to build.
  json::Value to_json() const;

  bool operator==(const FocusProfilesDoc&) const = default;
};
const json::Type& json_type(json::TypeTag<FocusProfilesDoc>);

// ---- Errors ----

namespace focus_error {
// A stored-document failure, shown as its own text.
struct Store {
  platform::MigrationError error;
  std::string display() const { return error.display(); }
  std::string diagnostic() const;  // Store(<the error's form>)
  const platform::ErrorSource* cause() const { return error.cause(); }
};
struct NotFound {
  std::string id;
  std::string display() const;  // "no such profile: <id>"
  std::string diagnostic() const;
};
// A request the focus methods reject; shown as the message alone.
struct Invalid {
  std::string message;
  std::string display() const { return message; }
  std::string diagnostic() const;
};
}  // namespace focus_error

class FocusError final
    : public platform::CaseErrorSource<focus_error::Store, focus_error::NotFound, focus_error::Invalid> {
 public:
  using Store = focus_error::Store;
  using NotFound = focus_error::NotFound;
  using Invalid = focus_error::Invalid;
  using CaseErrorSource::CaseErrorSource;

  static FocusError store(platform::MigrationError error) { return FocusError(Store{std::move(error)}); }
  static FocusError not_found(std::string id) { return FocusError(NotFound{std::move(id)}); }
  static FocusError invalid(std::string message) { return FocusError(Invalid{std::move(message)}); }
};

namespace os_toggle_error {
struct ShortcutNotInstalled {
  std::string name;
  std::string display() const;  // "macOS Focus shortcut `<name>` is not installed"
  std::string diagnostic() const;
};
struct WindowsUnavailable {
  std::string display() const;  // "no programmatic Windows Focus/DND toggle exists; user guidance required"
  std::string diagnostic() const { return "WindowsUnavailable"; }
};
struct CompositorUnsupported {
  std::string desktop;
  std::string display() const;  // "Linux Focus toggle unsupported on this compositor: <desktop>"
  std::string diagnostic() const;
};
struct Backend {
  std::string message;
  std::string display() const;  // "OS Focus toggle backend failed: <message>"
  std::string diagnostic() const;
};
}  // namespace os_toggle_error

// The error of the desktop do-not-disturb toggle.
class OsToggleError final
    : public platform::CaseErrorSource<os_toggle_error::ShortcutNotInstalled, os_toggle_error::WindowsUnavailable,
                                       os_toggle_error::CompositorUnsupported, os_toggle_error::Backend> {
 public:
  using ShortcutNotInstalled = os_toggle_error::ShortcutNotInstalled;
  using WindowsUnavailable = os_toggle_error::WindowsUnavailable;
  using CompositorUnsupported = os_toggle_error::CompositorUnsupported;
  using Backend = os_toggle_error::Backend;
  using CaseErrorSource::CaseErrorSource;

  static OsToggleError backend(std::string message) { return OsToggleError(Backend{std::move(message)}); }
  static OsToggleError compositor_unsupported(std::string desktop) {
    return OsToggleError(CompositorUnsupported{std::move(desktop)});
  }
};

// ---- The store ----

class FocusStore {
 public:
  // `dir` is the service's configuration folder.
  explicit FocusStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path path() const { return dir_ / kProfilesFileName; }
  std::filesystem::path history_path() const { return dir_ / kProfilesHistoryFileName; }

  // Reads the document. A missing file is seeded with the built-in profiles; a version-1 file is
  // migrated and written back; a file that does not decode (a newer build's included) is set
  // aside as "<name>.malformed[-n]" under the sibling lock and replaced by the built-in profiles.
  // Fails for I/O errors other than a missing file, a lock or set-aside failure, a failed write
  // of the seeded or migrated document, and after nine decode failures in a row.
  std::expected<FocusProfilesDoc, platform::MigrationError> load() const;

  // Writes the document atomically (private file, private folder) and appends one history line
  // (after cutting off what an interrupted append left, and trimming the history to its limit);
  // a failed append is only logged. Writes on every call.
  std::expected<void, platform::MigrationError> save(const FocusProfilesDoc& doc) const;

 private:
  std::filesystem::path dir_;
};

// The three built-in profiles: Quick Sprint, Deep Work, Pomodoro.
std::vector<FocusProfile> default_profiles();

// The built-in profiles with the first one active: the document seeding writes.
FocusProfilesDoc default_profiles_doc();

// The step from version 1 to 2 of the stored `data`: every "default-quick-sprint" profile whose
// effects have no non-empty `app_launches` array gets the web writing application's launch.
json::Value migrate_v1_to_v2(json::Value data);

// Entry n holds the step that starts at version n.
const platform::persistence::MigrationTable& profiles_migrations();

// Decodes a value in the stored form (any supported version) without touching a file; `dir`
// only names focus-profiles.json in errors.
std::expected<FocusProfilesDoc, platform::MigrationError> decode_profiles_value(const std::filesystem::path& dir,
                                                                                const json::Value& value);

// The value in the current stored form: migrated, unknown members dropped, defaults filled in.
std::expected<json::Value, FocusError> normalize_profiles_json(const FocusStore& store, const json::Value& value);

// The seeded document's stored form; no file is touched.
json::Value default_profiles_json();

// "<n> profiles (<active id or <none>> active)", the summary of a history line.
std::string history_summary(const FocusProfilesDoc& doc);

// The text of focus-profiles.json for a document (pretty, no final newline).
std::string render_profiles_file(const FocusProfilesDoc& doc);

}  // namespace scrivanta::focus
