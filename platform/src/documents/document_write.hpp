#pragma once
// Writing a small document that carries its own `schema_version`: folder, the newer-build check,
// then the atomic replace.

#include <expected>
#include <filesystem>
#include <string_view>

#include "scrivanta/platform/documents/atomic_write.hpp"
#include "scrivanta/platform/documents/versioned.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/platform/platform_errors.hpp"

namespace scrivanta::platform::detail {

// The documents live beside the user's private ones in the configuration folder and are made the
// same way (folders 0700, the file 0600), whatever the umask.
inline std::expected<void, MigrationError> write_bare_document(const std::filesystem::path& path, std::uint32_t current,
                                                               std::string_view text) {
  if (path.has_parent_path()) {
    if (auto made = create_missing_private_folders(path.parent_path()); !made)
      return std::unexpected(
          MigrationError(MigrationError::Io{path, SystemError(IoError::from_errno(made.error().os_error))}));
  }
  // A newer build's file keeps its members and number: this build would drop both.
  if (auto newer = persistence::refuse_newer_document(path, current); !newer) return newer;
  if (auto wrote = write_atomically(path, text, FileVisibility::Private); !wrote)
    return std::unexpected(MigrationError(MigrationError::Io{path, SystemError(std::move(wrote.error()))}));
  return {};
}

}  // namespace scrivanta::platform::detail
