#pragma once
// The versioned envelope of the stored documents: {"schema_version": N, "data": {...}}, read with
// forward migrations and written with the build's version.
//
//   auto keymap = persistence::read_versioned<Keymap>(path, 1, table);   // none: no file
//   persistence::write_versioned(path, 1, keymap);
//
// Reading never changes the file. A document from a newer build (a larger schema_version, or one
// that does not fit in 32 bits) is refused on reading, and a save never replaces it either: the
// writer looks at the stored version first, so a newer build's data cannot be lost by a downgrade.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::platform::persistence {

// One forward step: the `data` of version n (null when it was missing) to the `data` of n + 1.
using MigrationStep = std::function<protocol::json::Value(protocol::json::Value)>;
// Entry n holds the step that starts at version n; an empty function, or a table shorter than
// n + 1, means no step is registered for n.
using MigrationTable = std::vector<MigrationStep>;

template <class T>
struct Versioned {
  std::uint32_t schema_version = 0;
  T data{};
};

template <class T>
const protocol::json::Type& json_type(protocol::json::TypeTag<Versioned<T>>) {
  static const protocol::json::RecordType type = protocol::json::record<Versioned<T>>("Versioned")
                                                     .field("schema_version", &Versioned<T>::schema_version)
                                                     .field("data", &Versioned<T>::data);
  return type;
}

// The message of a missing, non-integer or out-of-range `schema_version`.
inline constexpr std::string_view kNonIntegerVersion = "missing or non-integer `schema_version`";

// Brings a parsed envelope to `current`: checks the version (digits only, at most 32 bits), refuses
// a newer one, then applies the steps. `path` only names the document in errors.
std::expected<protocol::json::Value, MigrationError> migrate_versioned(protocol::json::Value document,
                                                                       const std::filesystem::path& path,
                                                                       std::uint32_t current,
                                                                       const MigrationTable& table);

// The stored `schema_version` of a JSON document: none when the file does not exist, does not parse
// or carries no integer version (a number beyond 64 bits reads as the largest 64-bit value). Any
// other read failure is the I/O error.
std::expected<std::optional<std::uint64_t>, IoError> peek_schema_version(const std::filesystem::path& path);

// Fails with what reading would give when the stored document was written by a newer build than
// `current` knows (NewerThanSupported, or Malformed for a version beyond 32 bits), or with Io when
// the file exists but cannot be read (so whether it is newer cannot be told).
std::expected<void, MigrationError> refuse_newer_document(const std::filesystem::path& path, std::uint32_t current);

// Type-erased halves of read_versioned and write_versioned.
// Reads the envelope into `out` (an object of `envelope_type`); false when the file is absent.
// `text_read`, when given, receives the bytes a successful read decoded.
std::expected<bool, MigrationError> read_versioned_into(const std::filesystem::path& path, std::uint32_t current,
                                                        const MigrationTable& table,
                                                        const protocol::json::Type& envelope_type, void* out,
                                                        std::string* text_read = nullptr);
// Writes already rendered envelope text: folder, newer-document check, temporary sibling, flush,
// rename, folder flush.
//
// `read_text` is for a writer that has just read the document with read_versioned (which refuses
// what the newer-document check refuses): the bytes that read took. While the file still holds
// exactly those bytes its version is already known to be acceptable, so it is not parsed again;
// a file that changed in between (or cannot be read back) gets the full check.
//
// `before_replace`, when given, runs once the new text is on the disk and before it replaces the
// file; a failure it gives fails the write with the file unchanged (and the temporary file left,
// as after any failure before the rename).
std::expected<void, MigrationError> write_versioned_text(
    const std::filesystem::path& path, std::uint32_t current, std::string_view text,
    const std::string* read_text = nullptr,
    const std::function<std::expected<void, MigrationError>()>& before_replace = {});

// The replacing half of write_versioned_text (temporary sibling, flush, `before_replace`, rename,
// folder flush) without its newer-document check, for a writer whose own read has just accepted
// the file at `path`: reading it a second time would only repeat that verdict. The folder must
// exist.
std::expected<void, MigrationError> replace_versioned_text(
    const std::filesystem::path& path, std::string_view text,
    const std::function<std::expected<void, MigrationError>()>& before_replace = {});

// The pretty text of a document; `size_hint`, when known (the size of the text it replaces), is
// room made for it up front.
template <class T>
std::string render_versioned(std::uint32_t current, const T& payload, std::size_t size_hint = 0) {
  protocol::json::TextWriter w(protocol::json::TextWriter::Style::pretty);
  if (size_hint) w.reserve(size_hint + size_hint / 8);
  w.begin_object();
  w.key("schema_version");
  w.unsigned_integer(current);
  w.key("data");
  protocol::json::write(w, payload);
  w.end_object();
  return w.take();
}

template <class T>
std::expected<std::optional<T>, MigrationError> read_versioned(const std::filesystem::path& path, std::uint32_t current,
                                                               const MigrationTable& table,
                                                               std::string* text_read = nullptr) {
  Versioned<T> envelope;
  auto found = read_versioned_into(path, current, table, protocol::json::type_of<Versioned<T>>(), &envelope, text_read);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::nullopt;
  return std::optional<T>(std::move(envelope.data));
}

template <class T>
std::expected<void, MigrationError> write_versioned(const std::filesystem::path& path, std::uint32_t current,
                                                    const T& payload) {
  return write_versioned_text(path, current, render_versioned(current, payload));
}

}  // namespace scrivanta::platform::persistence
