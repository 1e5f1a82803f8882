#pragma once
// known-devices.json (whether a Korrin-family keyboard was ever met on this computer) and the
// tolerant "load or set aside" reading it shares with client-tokens.json.
//
//   {
//     "schema_version": 1,
//     "korrin": true
//   }
//
// A malformed file is set aside beside itself (under its sibling lock) and reads as no document.
// A file from a newer build is read as it is after a warning, but never written over: a write then
// fails with NewerThanSupported and the newer file stays.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "scrivanta/platform/documents/document.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/protocol/json/error.hpp"
#include "scrivanta/protocol/json/type.hpp"

namespace scrivanta::platform {

// Attempts before a file that keeps changing under the reader fails the load.
inline constexpr int kLoadOrSetAsideAttempts = 8;

// Parses the bytes into the caller's document and answers none, or answers the parse problem.
using DocumentParse = std::function<std::optional<std::string>(std::string_view bytes)>;

// True when a document was parsed, false for "no document" (missing, or malformed and set aside).
// Io for a read failure, a lock or set-aside failure, or "<path> kept changing while being read".
std::expected<bool, MigrationError> load_or_set_aside(const std::filesystem::path& path, const DocumentParse& parse);

template <class T>
std::expected<std::optional<T>, MigrationError> load_or_set_aside_as(const std::filesystem::path& path) {
  std::optional<T> out;
  auto found = load_or_set_aside(path, [&](std::string_view bytes) -> std::optional<std::string> {
    auto parsed = protocol::json::from_text<T>(bytes);
    if (!parsed) return parsed.error().text();
    out = std::move(*parsed);
    return std::nullopt;
  });
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  return out;
}

namespace known_devices {

inline constexpr std::string_view kFileName = "known-devices.json";
inline constexpr std::uint32_t kSchemaVersion = 1;

struct KnownDevicesFile {
  std::uint32_t schema_version = kSchemaVersion;
  bool korrin = false;
  bool operator==(const KnownDevicesFile&) const = default;
};
const protocol::json::Type& json_type(protocol::json::TypeTag<KnownDevicesFile>);

// None for "no document", else the stored flag.
std::expected<std::optional<bool>, MigrationError> read_known_devices(const std::filesystem::path& path);
std::expected<void, MigrationError> write_known_devices(const std::filesystem::path& path, bool korrin);
// The text write_known_devices stores.
std::string known_devices_text(bool korrin);

using KnownDevicesDocument = persistence::StoredDocument<bool>;
// A document handle for <config>/known-devices.json (the start-up makes one for the service).
std::shared_ptr<KnownDevicesDocument> known_devices_document(const std::filesystem::path& config,
                                                             runtime::Clock& clock = runtime::steady_clock());

}  // namespace known_devices
}  // namespace scrivanta::platform
