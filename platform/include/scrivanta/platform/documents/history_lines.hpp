#pragma once
// The lines of a device's JSON Lines history files (history/backup.jsonl, history/keymap.jsonl):
// one compact entry per line, every line ending with a line feed.
//
// Reading forgives exactly one thing: the remains of an interrupted append, i.e. a last line that
// does not parse in a file that does not end with a line feed. Any other bad line refuses the
// whole file.
//
//   auto entries = history::read_entries(dir / "history" / "backup.jsonl");
//   if (!entries) log(entries.error().display());   // "file at ... is malformed JSON: ..."

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/platform/platform_errors.hpp"
#include "scrivanta/platform/stores/stored_codecs.hpp"
#include "scrivanta/protocol/json/type.hpp"
#include "scrivanta/protocol/keymap/keymap.hpp"

namespace scrivanta::platform::history {

// One line: members in this order; all four required on reading, others skipped. Also read from
// an array of exactly those four values.
template <class Payload>
struct HistoryLine {
  std::uint64_t timestamp_ms = 0;  // milliseconds since the Unix epoch
  std::string kind;                // "pre-update", "pre-restore", "manual", "keymap", ...
  std::string summary;
  Payload payload;
  bool operator==(const HistoryLine&) const = default;
};

// backup.jsonl
using HistoryEntry = HistoryLine<FullDeviceSettings>;
// keymap.jsonl
using KeymapHistoryEntry = HistoryLine<protocol::Keymap>;

// All entries in file order. A missing file is an empty list; any other read failure (text that
// is not UTF-8 included) is MigrationError::Io with the path; a bad line is Malformed with the
// path and the JSON error, whose position is relative to that line.
std::expected<std::vector<HistoryEntry>, MigrationError> read_entries(const std::filesystem::path& path);
std::expected<std::vector<KeymapHistoryEntry>, MigrationError> read_keymap_entries(const std::filesystem::path& path);

// The same, for history text already in memory (`path` only names the file in errors).
std::expected<std::vector<HistoryEntry>, MigrationError> parse_entries(std::string_view text,
                                                                       const std::filesystem::path& path);
std::expected<std::vector<KeymapHistoryEntry>, MigrationError> parse_keymap_entries(std::string_view text,
                                                                                    const std::filesystem::path& path);

// The backup history as its listing and its snapshot lookup read it: read_entries, except that
// a line whose one fault is a payload object without `device_id` (a snapshot that names no device)
// is passed over instead of refusing the file. The numbers (from 1) of the lines passed over go to
// `skipped`, so the caller can say so. Every other bad line still refuses the file.
std::expected<std::vector<HistoryEntry>, MigrationError> read_entries_passing_anonymous(
    const std::filesystem::path& path, std::vector<std::size_t>& skipped);
std::expected<std::vector<HistoryEntry>, MigrationError> parse_entries_passing_anonymous(
    std::string_view text, const std::filesystem::path& path, std::vector<std::size_t>& skipped);

// Appends the compact member that opens every line: "timestamp_ms":<decimal>.
void write_timestamp_ms_field(std::string& out, std::uint64_t timestamp_ms);
// Appends one whole line: the compact entry and its line feed.
void append_line_text(std::string& out, const HistoryEntry& entry);
void append_line_text(std::string& out, const KeymapHistoryEntry& entry);
// The same line for a keymap at hand as its compact text (protocol::Keymap::write_json).
void append_keymap_line_text(std::string& out, std::uint64_t timestamp_ms, std::string_view kind,
                             std::string_view summary, std::string_view compact_keymap);

const protocol::json::Type& json_type(protocol::json::TypeTag<HistoryEntry>);
const protocol::json::Type& json_type(protocol::json::TypeTag<KeymapHistoryEntry>);
}  // namespace scrivanta::platform::history
