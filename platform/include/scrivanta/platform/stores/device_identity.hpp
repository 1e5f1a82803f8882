#pragma once
// identity.json of one device: an open-ended object of per-device choices. No envelope, no
// version test; every member survives a read and a write unchanged (numbers keep their text).

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::platform::device_storage {

// Members by name in ascending byte order; a repeated name keeps its last value.
using DeviceIdentityDoc = std::map<std::string, protocol::json::Value>;

// none when the file does not exist; Io for any other read failure (invalid UTF-8 included);
// Malformed when the text is not one JSON object.
std::expected<std::optional<DeviceIdentityDoc>, MigrationError> read_identity(const std::filesystem::path& path);

// Creates the folder, then replaces the file atomically with a private (0600) file holding the
// pretty text; an empty map is written as "{}".
std::expected<void, MigrationError> write_identity(const std::filesystem::path& path, const DeviceIdentityDoc& doc);

// The pretty text write_identity stores.
std::string identity_text(const DeviceIdentityDoc& doc);

}  // namespace scrivanta::platform::device_storage
