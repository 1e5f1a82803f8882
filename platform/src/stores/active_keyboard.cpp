/*
 * Keeps the chosen keyboard in a small versioned JSON file. Reading takes the bytes, checks that
 * they are UTF-8 and parses them; a failure at any of these steps gives an empty result, logged
 * unless the file is simply absent. Writing turns the choice into pretty JSON stamped with this
 * build's schema version. The document object joins the two as its read and write callbacks.
 */
#include "scrivanta/platform/stores/active_keyboard.hpp"

#include "documents/document_write.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/platform/log/log_event.hpp"
#include "utf8_text.hpp"

namespace scrivanta::platform::active_keyboard {

namespace fs = std::filesystem;
namespace json = protocol::json;

namespace {
constexpr std::string_view kTarget = "scrivanta_platform::active_keyboard";
}

// The record is built once, on first use, and its field names are the keys in the file, so
// renaming one stops existing files from matching.
const json::Type& json_type(json::TypeTag<ActiveKeyboardFile>) {
  static const json::RecordType type = json::record<ActiveKeyboardFile>("ActiveKeyboardFile")
                                           .field("schema_version", &ActiveKeyboardFile::schema_version)
                                           .field("chosen", &ActiveKeyboardFile::chosen);
  return type;
}

// The outer optional is empty when no usable file was found; an engaged result around an empty
// choice means the file was read and names no keyboard.
std::optional<ActiveChoice> read_active_keyboard(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) {
    if (bytes.error().kind != IoErrorKind::NotFound)
      log_event(LogLevel::Warn, kTarget, "could not read active-keyboard.json; no keyboard chosen",
                {{"error", bytes.error().text}});
    return std::nullopt;
  }
  if (!utf8::is_valid(*bytes)) {
    log_event(LogLevel::Warn, kTarget, "could not read active-keyboard.json; no keyboard chosen",
              {{"error", "stream did not contain valid UTF-8"}});
    return std::nullopt;
  }
  auto file = json::from_text<ActiveKeyboardFile>(*bytes);
  if (!file) {
    log_event(LogLevel::Warn, kTarget, "active-keyboard.json is malformed; no keyboard chosen",
              {{"error", file.error().text()}});
    return std::nullopt;
  }
  if (file->schema_version > kSchemaVersion)
    log_event(LogLevel::Warn, kTarget, "active-keyboard.json was written by a newer Plexo; reading its choice as-is",
              {{"file_schema_version", file->schema_version}, {"build_schema_version", kSchemaVersion}});
  // An empty string counts as no choice: a file whose chosen is "" gives an engaged result with
  // nothing chosen.
  if (file->chosen && file->chosen->empty()) file->chosen.reset();
  return ActiveChoice(std::move(file->chosen));
}

std::string active_keyboard_text(const ActiveChoice& chosen) {
  return json::to_text(ActiveKeyboardFile{kSchemaVersion, chosen}, json::TextWriter::Style::pretty);
}

std::expected<void, MigrationError> write_active_keyboard(const fs::path& path, const ActiveChoice& chosen) {
  return detail::write_bare_document(path, kSchemaVersion, active_keyboard_text(chosen));
}

std::shared_ptr<ActiveKeyboardDocument> active_keyboard_document(const fs::path& config, runtime::Clock& clock) {
  return ActiveKeyboardDocument::create(
      {.path = config / kFileName},
      [](const persistence::DocumentContext& c) -> std::expected<std::optional<ActiveChoice>, MigrationError> {
        // Read failures have already become an empty optional, so this callback never hands the
        // document an error.
        return read_active_keyboard(c.path);
      },
      [](const persistence::DocumentContext& c, const ActiveChoice& chosen) {
        return write_active_keyboard(c.path, chosen);
      },
      clock);
}

}  // namespace scrivanta::platform::active_keyboard
