#pragma once
// preferences.json in the service's settings folder, under its sibling lock.
//
// Consent comes first: a missing file is created with crash reports and usage telemetry both
// off, and a file that does not read is set aside and rebuilt with no consent at all. A file
// from a newer build (schema_version above kPreferencesSchemaVersion) is used as it is but
// never saved over, and a file that exists but does not read is never overwritten by a save.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include "scrivanta/ipc_messages/preferences.hpp"
#include "scrivanta/platform/platform_errors.hpp"

namespace scrivanta::ipc_messages {

inline constexpr std::uint32_t kPreferencesSchemaVersion = 1;
inline constexpr const char* kPreferencesFileName = "preferences.json";

// The preferences a new file starts with: a 60-second typing test with the chime, the menu-bar
// reading on, theme system, and both consents off.
Preferences default_preferences();

// Why a save was refused or failed.
class PreferencesSaveError final : public platform::ErrorSource {
 public:
  // The file on disk does not read: "preferences.json does not parse; not overwriting it: {}".
  struct Unreadable {
    platform::JsonError error;
  };
  // NewerThanSupported (the file came from a newer build) or an I/O failure (MigrationError::Io).
  using Variant = std::variant<Unreadable, platform::MigrationError, platform::PreferencesStoreError>;

  PreferencesSaveError(Variant v) : v_(std::move(v)) {}
  const Variant& variant() const { return v_; }
  std::string display() const override;
  const platform::ErrorSource* cause() const override;
  std::string debug() const override;

 private:
  Variant v_;
};

// Loads the preferences (see above for the missing, unreadable and newer cases; the newer case
// logs "preferences.json was written by a newer Plexo; loading it as-is").
std::expected<PreferencesFile, platform::PreferencesStoreError> load_preferences(const std::filesystem::path& settings_dir);

// Writes the preferences by an atomic replace, keeping the other members of the current file
// and its schema_version (0 becomes 1).
std::expected<void, PreferencesSaveError> save_preferences(const std::filesystem::path& settings_dir,
                                                           const Preferences& preferences);

// The stored consent; both false when the file is missing, does not read or holds none.
TelemetryConsent read_telemetry_consent(const std::filesystem::path& settings_dir);

}  // namespace scrivanta::ipc_messages
