#pragma once
// keymap.json of one device: the keymap in the versioned envelope, and the read and write steps
// its document worker runs.
//
// A write that replaces an existing keymap first appends the keymap it replaces to the device's
// keymap history (history/keymap.jsonl), and only then replaces keymap.json. So the replaced keymap
// is always in one of the two files, whatever moment a crash or a failed step interrupts the save:
// a failed append fails the save with keymap.json untouched.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "scrivanta/platform/documents/document.hpp"
#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"

namespace scrivanta::platform::device_storage {

inline constexpr std::uint32_t kKeymapDocumentVersion = 1;

// What a save hands to the worker; the worker writes the newest request only, so a history line
// carries the summary and time of the save that was actually written.
struct KeymapSaveRequest {
  protocol::Keymap keymap;
  std::string summary;  // "keymap.set", "keymap.get reconcile", "factory document", ...
  std::chrono::system_clock::time_point requested_at;
};

using KeymapDocument = persistence::StoredDocument<KeymapSaveRequest>;

// The read step: none when the file does not exist; the stored keymap after the one-time refresh of
// stale defaults (not written back). A read comes back as a request with an empty summary.
// `text_read`, when given, receives the file's bytes that were read.
std::expected<std::optional<protocol::Keymap>, MigrationError> read_keymap_file(
    const persistence::DocumentContext& context, std::string* text_read = nullptr);
// The write step for one request (see the header comment for the order of its steps).
std::expected<void, MigrationError> write_keymap_file(const persistence::DocumentContext& context,
                                                      const KeymapSaveRequest& request);

// The write step of a keymap document, which remembers the last keymap.json it wrote.
//
// A save needs the keymap it replaces, for the history line. While keymap.json still holds
// exactly the bytes this writer last put there, that keymap is the one it wrote then, and its
// line is made from those bytes without decoding the file again. Anything else at the path
// (another writer's keymap, a newer build's document, a removed or cut-short file) is read and
// checked as write_keymap_file does. Only a file that reads back as the keymap it was written from
// is remembered: not one whose text is not UTF-8 (reading refuses it), nor one with stale defaults
// (reading refreshes them).
//
// A writer belongs to one document, whose worker runs one job at a time.
class KeymapFileWriter {
 public:
  std::expected<void, MigrationError> write(const persistence::DocumentContext& context,
                                            const KeymapSaveRequest& request);
  // Whether the text of the last file written is held for the next save.
  bool remembers_last_file() const { return last_text_.has_value(); }

 private:
  std::optional<std::string> last_text_;
};

// The pretty text of keymap.json for a keymap; `size_hint` as render_versioned takes it.
std::string keymap_file_text(const protocol::Keymap& keymap, std::size_t size_hint = 0);

// A keymap document for the file and history file of the context (not cached; DeviceStorage keeps
// one per device).
std::shared_ptr<KeymapDocument> make_keymap_document(persistence::DocumentContext context,
                                                     runtime::Clock& clock = runtime::steady_clock());

}  // namespace scrivanta::platform::device_storage
