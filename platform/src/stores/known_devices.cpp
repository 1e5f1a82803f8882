/*
 * Stores one boolean, `korrin`, in a versioned JSON document, and supplies the loop that accepts a
 * file or moves it out of the way. A reader gets one of three answers: a value, no value because
 * there is no usable document, or an error. known_devices_document ties the read and write
 * functions to a path below the config folder, so its users work with the boolean and not with the
 * file.
 */
#include "scrivanta/platform/stores/known_devices.hpp"

#include <fmt/format.h>

#include "documents/document_write.hpp"
#include "scrivanta/platform/documents/set_aside.hpp"
#include "scrivanta/platform/documents/sibling_lock.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::platform {

namespace fs = std::filesystem;
namespace json = protocol::json;

namespace {

MigrationError io(const fs::path& path, IoError error) {
  return MigrationError(MigrationError::Io{path, SystemError(std::move(error))});
}

}  // namespace

// Returns true once `parse` reports no problem, and false when there is no file or an unusable one
// was set aside. `parse` gives back the problem, so an empty result means success.
std::expected<bool, MigrationError> load_or_set_aside(const fs::path& path, const DocumentParse& parse) {
  for (int attempt = 0; attempt < kLoadOrSetAsideAttempts; ++attempt) {
    auto bytes = read_whole_file(path);
    if (!bytes) {
      if (bytes.error().kind == IoErrorKind::NotFound) return false;
      return std::unexpected(io(path, bytes.error()));
    }
    auto problem = parse(*bytes);
    if (!problem) return true;

    // The first read ran without the lock, so its verdict may be out of date. Reading and parsing
    // again under the lock keeps a file that another process has just repaired from being moved
    // away.
    auto lock = lock_sibling(path);
    if (!lock) return std::unexpected(io(path, lock.error()));
    auto again = read_whole_file(path);
    if (!again) {
      if (again.error().kind == IoErrorKind::NotFound) continue;  // replaced meanwhile: start over
      return std::unexpected(io(path, again.error()));
    }
    if (!parse(*again)) continue;  // repaired meanwhile: read it afresh
    auto set_aside = set_aside_and_rebuild(path, *problem, std::nullopt);
    if (!set_aside) return std::unexpected(io(path, set_aside.error()));
    return false;
  }
  // Reached when each attempt found a bad file first and then, under the lock, a missing or good
  // one.
  return std::unexpected(
      io(path, IoError::custom(IoErrorKind::Other, fmt::format("{} kept changing while being read", path_text(path)))));
}

namespace known_devices {

namespace {
constexpr std::string_view kTarget = "scrivanta_platform::known_devices";
}

const json::Type& json_type(json::TypeTag<KnownDevicesFile>) {
  static const json::RecordType type = json::record<KnownDevicesFile>("KnownDevicesFile")
                                           .field("schema_version", &KnownDevicesFile::schema_version)
                                           .field("korrin", &KnownDevicesFile::korrin, json::defaulted);
  return type;
}

std::expected<std::optional<bool>, MigrationError> read_known_devices(const fs::path& path) {
  auto file = SCRIVANTA_TRY(load_or_set_aside_as<KnownDevicesFile>(path));
  // An empty optional means no document, which callers can tell apart from a stored `false`.
  if (!file) return std::nullopt;
  // A higher version is logged but still used, since the typed parse has already succeeded.
  if (file->schema_version > kSchemaVersion)
    log_event(LogLevel::Warn, kTarget, "known-devices.json was written by a newer Plexo; reading it as-is",
              {{"file_schema_version", file->schema_version}, {"build_schema_version", kSchemaVersion}});
  return file->korrin;
}

std::string known_devices_text(bool korrin) {
  // The text carries this build's version, whatever version an earlier file had.
  return json::to_text(KnownDevicesFile{kSchemaVersion, korrin}, json::TextWriter::Style::pretty);
}

std::expected<void, MigrationError> write_known_devices(const fs::path& path, bool korrin) {
  return detail::write_bare_document(path, kSchemaVersion, known_devices_text(korrin));
}

std::shared_ptr<KnownDevicesDocument> known_devices_document(const fs::path& config, runtime::Clock& clock) {
  return KnownDevicesDocument::create(
      {.path = config / kFileName}, [](const persistence::DocumentContext& c) { return read_known_devices(c.path); },
      [](const persistence::DocumentContext& c, const bool& korrin) { return write_known_devices(c.path, korrin); },
      clock);
}

}  // namespace known_devices
}  // namespace scrivanta::platform
