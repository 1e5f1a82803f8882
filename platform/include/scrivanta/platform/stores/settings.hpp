#pragma once
// settings.json: the small per-user file of switches that the service and the desktop application
// share (developer mode, the first-run flag, the four global hotkeys, the replica switch). Nothing
// is cached: every operation goes to the file. Members this build does not know are kept and
// written back, so a file from a newer build survives a rewrite by an older one.
//
//   auto settings = settings::load_or_create(dirs);            // creates the file when missing
//   auto after = settings::UserSettings::update(dirs, [](settings::UserSettings& s) {
//     s.developer_mode = true;                                  // written only when it changed
//   });

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/platform/stores/hotkeys.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::platform::settings {

inline constexpr std::string_view kFileName = "settings.json";
// The layout version this build writes and understands.
inline constexpr std::uint32_t kSchemaVersion = 1;

namespace settings_error {
// No folder could be determined (no I/O error), or creating the folders failed.
struct Dirs {
  std::optional<SystemError> source;
  // "could not determine user directories for the current platform", or the I/O text.
  std::string display() const;
  // Paths(UnknownHome) or Paths(Io(..)): the folder error it stands for.
  std::string diagnostic() const;
  const ErrorSource* cause() const { return source ? &*source : nullptr; }
};
struct Io {
  SystemError source;
  std::string display() const { return source.display(); }
  std::string diagnostic() const;  // Io(..)
  const ErrorSource* cause() const { return &source; }
};
// The JSON reader's (or writer's) description of the problem.
struct Json {
  JsonError source;
  std::string display() const;     // "settings file is malformed JSON: <reader's message>"
  std::string diagnostic() const;  // Malformed(..)
  const ErrorSource* cause() const { return &source; }
};
}  // namespace settings_error

// Logged with the case names every per-user file error shares (Paths, Io, Malformed), so a log
// reader sees one vocabulary across settings.json, ble-devices.json and device-bonds.json.
class SettingsError final : public CaseErrorSource<settings_error::Dirs, settings_error::Io, settings_error::Json> {
 public:
  using Dirs = settings_error::Dirs;
  using Io = settings_error::Io;
  using Json = settings_error::Json;
  using CaseErrorSource::CaseErrorSource;
  static SettingsError no_directories() { return SettingsError(Dirs{}); }

  bool is_json() const { return std::holds_alternative<Json>(variant()); }
  // An Io error whose cause is a missing file.
  bool is_missing_file() const;
};

struct UserSettings {
  std::uint32_t schema_version = kSchemaVersion;
  bool developer_mode = false;
  bool onboarding_complete = false;
  HotkeyBindings hotkeys = HotkeyBindings::defaults();
  bool replica_sync = false;
  // Every other top-level member, by name in ascending byte order, values unchanged.
  std::map<std::string, protocol::json::Value> unrecognised;
  // Members of `hotkeys` this build does not know. They are written back only into a file from a
  // newer build (schema_version above this build's), whose own hotkeys must survive a rewrite by
  // this one; in a file of this build's version they are dropped.
  std::map<std::string, protocol::json::Value> hotkeys_unrecognised;

  struct Read;

  // The content of a newly created file.
  static UserSettings defaults() { return UserSettings{}; }

  // settings.json in the config folder. A missing file is an Io error (is_missing_file()).
  // Warns once per read when the file comes from a newer build.
  static std::expected<Read, SettingsError> read_file(const ServiceDirs& dirs);
  // The same reading rules applied to the file's bytes.
  static std::expected<Read, SettingsError> read_text(std::string_view text);

  // Pretty JSON, members in declared order then the unrecognised ones; no final newline.
  std::expected<std::string, SettingsError> write_pretty_json() const;
  // Replaces the file atomically as a private (0600) file. Takes no lock: writers go through
  // update() so that changes made meanwhile by the other program are not lost.
  std::expected<void, SettingsError> save(const ServiceDirs& dirs) const;

  // Under the sibling lock: reads the file (or starts from the defaults when there is none),
  // applies `change` to a copy and writes it when anything differs, when the file did not exist
  // or when legacy members were dropped. A malformed file is left untouched and fails the update.
  static std::expected<UserSettings, SettingsError> update(const ServiceDirs& dirs,
                                                           const std::function<void(UserSettings&)>& change);

  bool operator==(const UserSettings&) const = default;
};

struct UserSettings::Read {
  UserSettings settings;
  // The file held members that now live in preferences.json (typing_test, typing_speed, theme,
  // telemetry); they were not kept.
  bool legacy_dropped = false;
};

std::filesystem::path settings_path(const ServiceDirs& dirs);

// Reads the settings, creating the file with the defaults when it is missing, and setting an
// unusable file aside (settings.json.malformed, ...) before writing the defaults in its place.
std::expected<UserSettings, SettingsError> load_or_create(const ServiceDirs& dirs);

}  // namespace scrivanta::platform::settings
