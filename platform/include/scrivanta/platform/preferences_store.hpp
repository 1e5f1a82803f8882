#pragma once
// preferences.json: the typing test, the typing-speed display, the theme and the consent to crash
// reports and usage telemetry.
//
// Members this build does not know are kept with their values and written back after the known
// ones (by name); a file from a newer build keeps its schema_version through this build's saves.
//
//   auto [prefs, origin] = *load_preferences(dirs);   // File, Created or RecoveredFromMalformed
//   auto [crash, usage] = read_telemetry_consent(dirs); // never fails; any problem: (false, false)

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
#include "scrivanta/platform/stored_codecs.hpp"
#include "scrivanta/protocol/enums.hpp"
#include "scrivanta/protocol/json/error.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::platform::preferences {

inline constexpr std::string_view kFileName = "preferences.json";
inline constexpr std::uint32_t kSchemaVersion = 1;

struct TypingTestSettings {
  std::uint32_t duration_s = 60;  // 30, 60 or 180 are meaningful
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

// The top-level object of the file.
struct PreferencesFile {
  std::uint32_t schema_version = kSchemaVersion;
  TypingTestSettings typing_test;
  TypingSpeedSettings typing_speed;
  Theme theme = Theme::system;
  std::optional<TelemetryConsent> telemetry;               // none: no consent recorded
  std::map<std::string, protocol::json::Value> retained;   // members this build does not know
  bool operator==(const PreferencesFile&) const = default;
};

// What the rest of the service sees: no version, no retained members.
struct Preferences {
  TypingTestSettings typing_test;
  TypingSpeedSettings typing_speed;
  Theme theme = Theme::system;
  std::optional<TelemetryConsent> telemetry;
  bool operator==(const Preferences&) const = default;
};

enum class PreferencesOrigin { File, Created, RecoveredFromMalformed };

const protocol::json::Type& json_type(protocol::json::TypeTag<TypingTestSettings>);
const protocol::json::Type& json_type(protocol::json::TypeTag<TypingSpeedSettings>);
const protocol::json::Type& json_type(protocol::json::TypeTag<TelemetryConsent>);
// Objects only at the top level; unknown members retained.
const protocol::json::Type& json_type(protocol::json::TypeTag<PreferencesFile>);

struct FileMissing {};
struct FileUnreadable {
  IoError error;
};
struct FileMalformed {
  protocol::json::Error error;
};
using FileRead = std::variant<FileMissing, FileUnreadable, FileMalformed, PreferencesFile>;

FileRead read_preferences_file(const std::filesystem::path& path);
std::expected<std::string, protocol::json::Error> write_preferences_json(
    const Preferences& preferences, std::uint32_t schema_version,
    const std::map<std::string, protocol::json::Value>& retained);
// Duration 30, 60 or 180 (else 60); history newest first, at most ten; the rest unchanged.
Preferences preferences_from_file(const PreferencesFile& file);

// Defaults for a missing file (both consents recorded as off: nothing leaves the machine before the
// user says so) and for a rebuilt one (no consent recorded).
Preferences created_defaults();
Preferences recovered_defaults();

// Creates the folders, holds the sibling lock throughout, and creates or rebuilds the file.
std::expected<std::pair<Preferences, PreferencesOrigin>, PreferencesStoreError> load_preferences(const ServiceDirs& dirs);
// The caller holds the sibling lock of preferences.json.
std::expected<void, PreferencesStoreError> save_preferences(const ServiceDirs& dirs, const Preferences& preferences);

// (crash reports allowed, usage telemetry allowed); no lock, no folders created, never fails.
std::pair<bool, bool> read_telemetry_consent(const ServiceDirs& dirs);
// Each call answers the usage-telemetry half of read_telemetry_consent.
std::function<bool()> usage_telemetry_probe(ServiceDirs dirs);

}  // namespace scrivanta::platform::preferences
