#include "scrivanta/platform/documents/versioned.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "scrivanta/platform/documents/atomic_write.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/paths.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/runtime/try.hpp"

namespace scrivanta::platform::persistence {

namespace fs = std::filesystem;
namespace json = protocol::json;

namespace {

MigrationError malformed(const fs::path& path, std::string message) {
  return MigrationError(MigrationError::Malformed{path, JsonError(std::move(message))});
}

MigrationError io(const fs::path& path, IoError error) {
  return MigrationError(MigrationError::Io{path, SystemError(std::move(error))});
}

enum class VersionText { Absent, Integer, Overflow };

// `schema_version` as decimal digits only; Overflow when they do not fit in 64 bits.
VersionText read_version(const json::Value& document, std::uint64_t& out) {
  const json::Object* object = document.as_object();
  if (!object) return VersionText::Absent;
  const json::Value* member = object->find("schema_version");
  if (!member) return VersionText::Absent;
  const json::Number* number = member->as_number();
  if (!number || number->text().empty()) return VersionText::Absent;
  for (char c : number->text())
    if (c < '0' || c > '9') return VersionText::Absent;
  auto value = number->as_u64();
  if (!value) return VersionText::Overflow;
  out = *value;
  return VersionText::Integer;
}

}  // namespace

std::expected<json::Value, MigrationError> migrate_versioned(json::Value document, const fs::path& path,
                                                             std::uint32_t current, const MigrationTable& table) {
  std::uint64_t stored = 0;
  // A version beyond 32 bits is refused rather than cut to its low bits: cutting would turn a far
  // newer document into an old one and let this build read (and later rewrite) it.
  if (read_version(document, stored) != VersionText::Integer || stored > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(malformed(path, std::string(kNonIntegerVersion)));
  auto version = static_cast<std::uint32_t>(stored);
  if (version > current)
    return std::unexpected(MigrationError(MigrationError::NewerThanSupported{path, version, current}));
  json::Object& envelope = *document.as_object();
  while (version < current) {
    if (version >= table.size() || !table[version])
      return std::unexpected(MigrationError(MigrationError::MissingMigration{path, version, current}));
    json::Value data;
    if (json::Value* found = envelope.find("data")) {
      data = std::move(*found);
      envelope.erase("data");
    }
    envelope.set("data", table[version](std::move(data)));
    ++version;
    envelope.set("schema_version", json::Value(version));
  }
  return document;
}

std::expected<std::optional<std::uint64_t>, IoError> peek_schema_version(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) {
    if (bytes.error().kind == IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(bytes.error());
  }
  auto value = json::parse(*bytes);
  if (!value) return std::nullopt;
  std::uint64_t version = 0;
  switch (read_version(*value, version)) {
    case VersionText::Absent: return std::nullopt;
    case VersionText::Overflow: return std::numeric_limits<std::uint64_t>::max();
    case VersionText::Integer: break;
  }
  return version;
}

std::expected<void, MigrationError> refuse_newer_document(const fs::path& path, std::uint32_t current) {
  auto stored = peek_schema_version(path);
  if (!stored) return std::unexpected(io(path, stored.error()));
  if (!*stored || **stored <= current) return {};
  if (**stored > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(malformed(path, std::string(kNonIntegerVersion)));
  return std::unexpected(
      MigrationError(MigrationError::NewerThanSupported{path, static_cast<std::uint32_t>(**stored), current}));
}

std::expected<bool, MigrationError> read_versioned_into(const fs::path& path, std::uint32_t current,
                                                        const MigrationTable& table, const json::Type& envelope_type,
                                                        void* out, std::string* text_read) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(io(path, bytes.error()));
  auto parsed = json::parse(*bytes);
  if (!parsed) return std::unexpected(malformed(path, parsed.error().text()));
  std::uint64_t stored = 0;
  const bool steps_needed = read_version(*parsed, stored) == VersionText::Integer && stored < current;
  auto migrated = SCRIVANTA_TRY(migrate_versioned(std::move(*parsed), path, current, table));
  // Without a step the text itself is decoded, so that a member given twice (which the parsed value
  // no longer shows) is refused with its position.
  json::Status decoded = steps_needed ? json::read_from_value(envelope_type, migrated, out)
                                      : json::read_from_text(envelope_type, *bytes, out);
  if (!decoded)
    return std::unexpected(MigrationError(MigrationError::PostMigrationParse{path, JsonError(decoded.error().text())}));
  if (text_read) *text_read = std::move(*bytes);
  return true;
}

namespace {

// Whether the file still holds exactly `read_text`, which a read has accepted moments ago.
bool still_holds(const fs::path& path, const std::string& read_text) {
  auto bytes = read_whole_file(path);
  return bytes && *bytes == read_text;
}

}  // namespace

std::expected<void, MigrationError> write_versioned_text(
    const fs::path& path, std::uint32_t current, std::string_view text, const std::string* read_text,
    const std::function<std::expected<void, MigrationError>()>& before_replace) {
  if (path.has_parent_path()) {
    // A device's folder is made as private as the documents in it.
    if (auto made = create_missing_private_folders(path.parent_path()); !made)
      return std::unexpected(io(path.parent_path(), IoError::from_errno(made.error().os_error)));
  }
  if (!read_text || !still_holds(path, *read_text)) {
    if (auto newer = refuse_newer_document(path, current); !newer) return newer;
  }
  return replace_versioned_text(path, text, before_replace);
}

std::expected<void, MigrationError> replace_versioned_text(
    const fs::path& path, std::string_view text,
    const std::function<std::expected<void, MigrationError>()>& before_replace) {
  // The documents hold the user's keymaps and rules: private, whatever the umask says.
  auto temp = create_temp_sibling(path, FileVisibility::Private);
  if (!temp) return std::unexpected(io(temp_sibling_path(path), std::move(temp.error())));
  const fs::path& tmp = temp->path();
  auto wrote = write_all(temp->fd(), text);
  int sync_rc = 0;
  int sync_err = 0;
  if (wrote) {
    while ((sync_rc = ::fsync(temp->fd())) != 0 && errno == EINTR) {}
    sync_err = errno;
  }
  const int close_err = temp->close_for_writing();
  if (!wrote) return std::unexpected(io(tmp, wrote.error()));
  if (sync_rc != 0) return std::unexpected(io(tmp, IoError::from_errno(sync_err)));
  if (close_err != 0) return std::unexpected(io(tmp, IoError::from_errno(close_err)));
  // Like any failure before the rename, a refusal here leaves the temporary file where it is.
  if (before_replace) SCRIVANTA_TRY(before_replace());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(io(path, IoError::from_errno(errno)));
  sync_parent_dir(path);
  return {};
}

}  // namespace scrivanta::platform::persistence
