/*
 * Loads and saves a device's identity as pretty-printed JSON, keeping a missing file apart from a
 * damaged one. Reading goes from raw bytes through a UTF-8 check to the JSON parser; writing
 * creates the parent folders first and then replaces the file atomically. Failures leave as a
 * MigrationError that carries the path concerned.
 */
#include "scrivanta/platform/stores/device_identity.hpp"

#include <fstream>
#include <iterator>

#include "scrivanta/platform/documents/atomic_write.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "utf8_text.hpp"

namespace scrivanta::platform::device_storage {

namespace fs = std::filesystem;
namespace json = protocol::json;

namespace {

std::expected<std::optional<std::string>, IoError> read_optional_text(const fs::path& path) {
  auto read = read_whole_file(path);
  if (!read) {
    // A missing file is a success holding an empty optional, so callers can tell that nothing is
    // stored yet from a real read failure.
    if (read.error().kind == IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(read.error());
  }
  std::string& text = *read;
  if (!utf8::is_valid(text))
    return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

// Unreadable or non-UTF-8 content is reported as Io, while text that does not parse as the
// document is Malformed.
std::expected<std::optional<DeviceIdentityDoc>, MigrationError> read_identity(const fs::path& path) {
  auto text = read_optional_text(path);
  if (!text) return std::unexpected(MigrationError(MigrationError::Io{path, text.error()}));
  if (!*text) return std::nullopt;
  // One JSON object of named values; a repeated name keeps its last value.
  auto doc = json::from_text<DeviceIdentityDoc>(**text);
  if (!doc) return std::unexpected(MigrationError(MigrationError::Malformed{path, JsonError(doc.error().text())}));
  return std::move(*doc);
}

std::string identity_text(const DeviceIdentityDoc& doc) { return json::to_text(doc, json::TextWriter::Style::pretty); }

std::expected<void, MigrationError> write_identity(const fs::path& path, const DeviceIdentityDoc& doc) {
  // A bare file name such as identity.json has no parent, so there is no folder to create.
  if (path.has_parent_path()) {
    if (auto made = create_missing_private_folders(path.parent_path()); !made)
      return std::unexpected(
          MigrationError(MigrationError::Io{path.parent_path(), IoError::from_errno(made.error().os_error)}));
  }
  if (auto w = write_atomically(path, identity_text(doc), FileVisibility::Private); !w)
    return std::unexpected(MigrationError(MigrationError::Io{path, w.error()}));
  return {};
}

}  // namespace scrivanta::platform::device_storage
