#pragma once
// preferences.json: the typing test, the typing-speed display, the theme and the consent to crash
// reports and usage telemetry. These are the one set of preferences records: the service, the
// local API's preferences documents and the desktop application all use them, and this module is
// the file's only reader and writer.
//
// Members this build does not know are kept with their values and written back after the known
// ones (by name). A file from a newer build is used as it is but never saved over, and a file that
// exists but does not read is never overwritten by a save (it is set aside only at load).
//
//   auto [prefs, origin] = *load_preferences(dirs);   // File, Created or RecoveredFromMalformed
//   save_preferences(dirs, prefs.normalized());       // under the file's sibling lock
//   auto after = update_preferences(dirs, [](const Preferences& on_disk) -> std::optional<Preferences> {
//     Preferences next = on_disk;                      // read, changed and written under one lock
//     next.theme = Theme::dark;
//     return next;                                     // nothing: keep what the file holds
//   });
//   auto [crash, usage] = read_telemetry_consent(dirs); // never fails; any problem: (false, false)

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/platform/stores/stored_codecs.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/error.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::platform::preferences {

inline constexpr std::string_view kFileName = "preferences.json";
inline constexpr std::uint32_t kSchemaVersion = 1;

// Typing tests last 30, 60 or 180 seconds; the history keeps the newest ten results.
inline constexpr std::uint32_t kDefaultTypingTestSeconds = 60;
inline constexpr std::size_t kTypingTestHistoryLimit = 10;

struct TypingTestSettings {
  std::uint32_t duration_s = kDefaultTypingTestSeconds;  // 30, 60 or 180 are meaningful
  std::vector<TypingTestResult> history;
  bool chime = true;
  bool operator==(const TypingTestSettings&) const = default;
};

struct TypingSpeedSettings {
  bool widget = false;
  bool menu_bar = true;
  bool operator==(const TypingSpeedSettings&) const = default;
};

struct TelemetryConsent {
  bool crash_reports = false;
  bool usage_telemetry = false;
  bool operator==(const TelemetryConsent&) const = default;
};

using protocol::Theme;

struct Preferences {
  TypingTestSettings typing_test;
  TypingSpeedSettings typing_speed;
  Theme theme = Theme::system;
  std::optional<TelemetryConsent> telemetry;  // none while no consent is stored

  // The same preferences in normal form: duration 30, 60 or 180 (else 60); history newest first
  // by finished_at_ms (equal times in their given order), at most ten.
  Preferences normalized() const;
  bool operator==(const Preferences&) const = default;
};

// 30, 60 and 180 stay; anything else becomes 60.
constexpr std::uint32_t normalized_typing_test_duration(std::uint32_t seconds) {
  return seconds == 30 || seconds == 60 || seconds == 180 ? seconds : kDefaultTypingTestSeconds;
}

// The top-level object of the file. Reading needs an object (no array form) with schema_version.
struct PreferencesFile {
  std::uint32_t schema_version = kSchemaVersion;
  Preferences preferences;
  // Every other top-level member, kept as read and written back after the known ones.
  std::map<std::string, protocol::json::Value> other_members;

  // The indented text written to disk ("telemetry" left out when there is no consent).
  std::string to_text() const;
  bool operator==(const PreferencesFile&) const = default;
};

const protocol::json::Type& json_type(protocol::json::TypeTag<TypingTestSettings>);
const protocol::json::Type& json_type(protocol::json::TypeTag<TypingSpeedSettings>);
const protocol::json::Type& json_type(protocol::json::TypeTag<TelemetryConsent>);
// Every member, telemetry as null when none is stored.
const protocol::json::Type& json_type(protocol::json::TypeTag<Preferences>);
const protocol::json::Type& json_type(protocol::json::TypeTag<PreferencesFile>);

struct FileMissing {};
struct FileUnreadable {
  IoError error;
};
struct FileMalformed {
  protocol::json::Error error;
};
using FileRead = std::variant<FileMissing, FileUnreadable, FileMalformed, PreferencesFile>;

// Reads the file as it is: no lock, no folders, nothing set aside.
FileRead read_preferences_file(const std::filesystem::path& path);

enum class PreferencesOrigin { File, Created, RecoveredFromMalformed };

// Defaults for a missing file (both consents recorded as off: nothing leaves the machine before the
// user says so) and for a rebuilt one (no consent recorded).
Preferences created_defaults();
Preferences recovered_defaults();

// Creates the folders, holds the sibling lock throughout, and creates or rebuilds the file. The
// preferences come in normal form; a newer file is loaded as it is after a warning.
std::expected<std::pair<Preferences, PreferencesOrigin>, PreferencesStoreError> load_preferences(
    const ServiceDirs& dirs);

// Writes the preferences by an atomic replace under the sibling lock, keeping the other members of
// the current file and its schema_version (0 becomes 1). Refused, with the file left as it is, when
// the file does not read (Unreadable, or Io for a read failure) or comes from a newer build
// (MigrationError NewerThanSupported).
std::expected<void, PreferencesStoreError> save_preferences(const ServiceDirs& dirs, const Preferences& preferences);

// What a read-modify-write left on disk: the preferences in normal form (those the file now holds,
// or would hold), and whether the change asked for anything.
struct PreferencesUpdated {
  Preferences preferences;
  bool changed = false;
  bool operator==(const PreferencesUpdated&) const = default;
};

// Given the preferences as read from the file, the new ones, or none to keep them.
using PreferencesChange = std::function<std::optional<Preferences>(const Preferences&)>;

// Creates the folders, then, under the sibling lock for the whole sequence: reads the file (no file:
// the defaults, with no consent recorded), applies `change`, brings the result into normal form and
// writes it by the save rules only when it differs from what was read, so an update that changes
// nothing never touches the file while a file out of normal form is rewritten in it. A file that
// does not read fails the update untouched (Unreadable: "preferences.json does not parse; not
// overwriting it: ..."), as does a change to a newer build's file (Migration); that file's own
// values out of this build's normal form are answered normalised but not written.
std::expected<PreferencesUpdated, PreferencesStoreError> update_preferences(const ServiceDirs& dirs,
                                                                            const PreferencesChange& change);

// (crash reports allowed, usage telemetry allowed); no lock, no folders created, never fails.
std::pair<bool, bool> read_telemetry_consent(const ServiceDirs& dirs);
// Each call answers the usage-telemetry half of read_telemetry_consent.
std::function<bool()> usage_telemetry_probe(ServiceDirs dirs);

}  // namespace scrivanta::platform::preferences
