#pragma once
// The user's choices about the desktop application's own updates: update-settings.json in the
// settings root (the config folder of ServiceDirs). The document belongs to the user, not to a
// service instance, so its name never carries the instance suffix.
//
// Nothing is cached: every call reads or writes the file. No lock guards a read-change-write
// cycle; a reader always sees a whole old or a whole new document because saves rename.
//
//   auto settings = settings::load();
//   if (!settings) return settings.error().display();   // "json: ... at line 3 column 14"
//   settings->channel = settings::UpdateChannel::Beta;
//   if (auto saved = settings::save(*settings); !saved) return saved.error().display();

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "scrivanta/platform/io_error.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/protocol/json/error.hpp"

namespace scrivanta::update_orchestrator::settings {

inline constexpr std::string_view kFileName = "update-settings.json";
inline constexpr std::string_view kMigratedFileName = "update-settings.json.migrated";
inline constexpr std::string_view kLogTarget = "scrivanta_update_orchestrator::settings";
// The application name an older build kept this file under (brand and product run together).
inline constexpr std::string_view kLegacyApplicationName = "ScrivantaPlexo";

// The update channel of the application, in this order.
enum class UpdateChannel : std::uint8_t { Alpha, Beta, Release };

// "alpha", "beta", "release".
std::string_view channel_name(UpdateChannel channel);
// The channel of exactly one of the three lower-case names.
std::optional<UpdateChannel> channel_from_name(std::string_view name);

class UpdateSettingsError {
 public:
  struct Io {
    platform::IoError error;
  };
  struct Json {
    protocol::json::Error error;
  };
  // No per-user folder could be determined; `text` is the folder resolver's own.
  struct Dirs {
    std::string text;
  };
  using Variant = std::variant<Io, Json, Dirs>;

  UpdateSettingsError(Variant v) : value_(std::move(v)) {}
  static UpdateSettingsError io(platform::IoError e) { return {Io{std::move(e)}}; }
  static UpdateSettingsError json(protocol::json::Error e) { return {Json{std::move(e)}}; }
  // The error of a missing home folder.
  static UpdateSettingsError unknown_home();

  const Variant& variant() const { return value_; }
  bool is_io() const { return std::holds_alternative<Io>(value_); }
  bool is_json() const { return std::holds_alternative<Json>(value_); }
  bool is_dirs() const { return std::holds_alternative<Dirs>(value_); }

  // "io: <I/O text>", "json: <reader message with line and column>",
  // "could not determine settings directory: <resolver text>".
  std::string display() const;

 private:
  Variant value_;
};

struct UpdateSettings {
  std::uint32_t schema_version = 1;  // neither checked nor changed: written back as read
  UpdateChannel channel = UpdateChannel::Release;
  bool notify_before_install = false;
  std::optional<std::string> deferred_until = std::nullopt;    // UTC text, taken as it is
  std::optional<std::string> first_offered_at = std::nullopt;  // carried over, never set here

  // Reads the document at `path`: a missing file is the defaults; any other read failure is Io;
  // anything but one JSON object of the known members' types (unknown members skipped, none
  // twice, nothing but white space after it) is Json.
  static std::expected<UpdateSettings, UpdateSettingsError> deserialize(const std::filesystem::path& path);

  friend bool operator==(const UpdateSettings&, const UpdateSettings&) = default;
};

// The document's text from bytes, as deserialize reads them (exposed for the readers' tests).
std::expected<UpdateSettings, protocol::json::Error> parse_settings(std::string_view text);
// The exact pretty text: five members in fixed order, two-space indent, no final line break.
std::string settings_text(const UpdateSettings& settings);

// The configuration folder of the legacy application name, or Dirs.
std::expected<std::filesystem::path, UpdateSettingsError> legacy_dir();

// Resolves ServiceDirs (Dirs on failure) and loads with the legacy move.
std::expected<UpdateSettings, UpdateSettingsError> load();
// Resolves ServiceDirs (Dirs on failure) and writes the file in its config folder.
std::expected<void, UpdateSettingsError> save(const UpdateSettings& settings);

// Moves a legacy file into `dirs` when the new file is missing and the two paths differ, then
// reads the new file. The legacy folder comes from `legacy` when given (tests), else legacy_dir().
std::expected<UpdateSettings, UpdateSettingsError> load_migrating(const platform::ServiceDirs& dirs);
std::expected<UpdateSettings, UpdateSettingsError> load_migrating(
    const platform::ServiceDirs& dirs, const std::expected<std::filesystem::path, UpdateSettingsError>& legacy);

// Creates the parent folders and replaces the file atomically (not private). No lock.
std::expected<void, UpdateSettingsError> write_settings(const std::filesystem::path& path,
                                                        const UpdateSettings& settings);

// The path of update-settings.json in the config folder of `dirs`.
std::filesystem::path settings_path(const platform::ServiceDirs& dirs);

// Seconds since 1970-01-01T00:00:00Z as "YYYY-MM-DDTHH:MM:SSZ" in the proleptic Gregorian
// calendar; the year signed and at least four digits ("-001", "10000").
std::string format_utc_seconds(std::int64_t seconds);

}  // namespace scrivanta::update_orchestrator::settings
