/*
 * Reads and writes history texts that hold one JSON object per line, with device settings or a
 * keymap as the payload. Reading a file checks it for UTF-8, splits it into lines and parses each
 * by the record type of its payload; the parse functions start from a text in memory and leave out
 * the file and UTF-8 steps. One bad line fails the whole read, except for an unfinished last line
 * and, in the variants that pass over anonymous entries, a line that only lacks its device id.
 */
#include "scrivanta/platform/documents/history_lines.hpp"

#include <charconv>

#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"
#include "scrivanta/protocol/utf8.hpp"

namespace scrivanta::platform::history {

namespace fs = std::filesystem;
namespace json = protocol::json;

namespace {

// One field list serves both payload kinds, for reading as well as writing.
// append_keymap_line_text spells the same four names by hand, so a change here has to be made
// there too.
template <class Payload>
json::RecordType line_type(std::string_view name) {
  using Line = HistoryLine<Payload>;
  return json::record<Line>(name)
      .field("timestamp_ms", &Line::timestamp_ms)
      .field("kind", &Line::kind)
      .field("summary", &Line::summary)
      .field("payload", &Line::payload);
}

bool only_white_space(std::string_view line) { return line.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Decides whether a line that did not read may be passed over; none refuses every such line.
using PassOver = bool (*)(std::string_view line);

// A backup line whose payload is an object without `device_id`, and that reads once one is put in.
bool names_no_device(std::string_view line) {
  // Puts an empty device_id into the parsed copy and reads that as an entry. If it succeeds, the
  // missing id was all that was wrong; a line with a second fault is still refused.
  auto value = json::parse(line);
  if (!value || !value->is_object()) return false;
  json::Value* payload = value->as_object()->find("payload");
  if (!payload || !payload->is_object() || payload->as_object()->contains("device_id")) return false;
  payload->set("device_id", json::Value(std::string()));
  return json::from_value<HistoryEntry>(*value).has_value();
}

// pass_over is asked only about lines that failed to read, and passed collects the one-based
// numbers of those it accepts. Blank lines count: with a blank second line, a passed third line is
// reported as 3.
template <class Payload>
std::expected<std::vector<HistoryLine<Payload>>, MigrationError> parse_lines(
    std::string_view text, const fs::path& path, PassOver pass_over = nullptr,
    std::vector<std::size_t>* passed = nullptr) {
  // A text that does not end with a line feed may end in the remains of an interrupted append.
  const bool complete = text.empty() || text.back() == '\n';
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }

  std::vector<HistoryLine<Payload>> entries;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (only_white_space(lines[i])) continue;
    HistoryLine<Payload> entry;
    if (auto s = json::read_from_text(json::type_of<HistoryLine<Payload>>(), lines[i], &entry); !s) {
      // Only the last line of a text without a closing line feed may be dropped like this. If it
      // reads, it is kept as an entry; the same damage followed by a line feed is an error. The
      // test comes before pass_over, so a cut-off line is not reported as passed.
      if (i + 1 == lines.size() && !complete) break;
      if (pass_over && pass_over(lines[i])) {
        if (passed) passed->push_back(i + 1);
        continue;
      }
      return std::unexpected(MigrationError(MigrationError::Malformed{path, JsonError(s.error().text())}));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

template <class Payload>
std::expected<std::vector<HistoryLine<Payload>>, MigrationError> read_lines(
    const fs::path& path, PassOver pass_over = nullptr, std::vector<std::size_t>* passed = nullptr) {
  auto bytes = read_whole_file(path);
  if (!bytes) {
    // A file that does not exist is an empty history; other read failures are reported.
    if (bytes.error().kind == IoErrorKind::NotFound) return std::vector<HistoryLine<Payload>>{};
    return std::unexpected(MigrationError(MigrationError::Io{path, SystemError(bytes.error())}));
  }
  // validate_utf8 yields something when it finds invalid bytes, so a true result is the failure.
  if (protocol::validate_utf8(*bytes)) {
    return std::unexpected(MigrationError(MigrationError::Io{
        path, SystemError(IoError::custom(IoErrorKind::InvalidData, "stream did not contain valid UTF-8"))}));
  }
  return parse_lines<Payload>(*bytes, path, pass_over, passed);
}

template <class Line>
void append_line(std::string& out, const Line& entry) {
  // Compact style, since a line feed inside an entry would split it in two for parse_lines.
  json::TextWriter w(json::TextWriter::Style::compact);
  json::write(w, entry);
  out += w.text();
  out += '\n';
}

}  // namespace

const json::Type& json_type(json::TypeTag<HistoryEntry>) {
  static const json::RecordType type = line_type<FullDeviceSettings>("HistoryEntry");
  return type;
}

const json::Type& json_type(json::TypeTag<KeymapHistoryEntry>) {
  static const json::RecordType type = line_type<protocol::Keymap>("HistoryEntry");
  return type;
}

std::expected<std::vector<HistoryEntry>, MigrationError> read_entries(const fs::path& path) {
  return read_lines<FullDeviceSettings>(path);
}

std::expected<std::vector<KeymapHistoryEntry>, MigrationError> read_keymap_entries(const fs::path& path) {
  return read_lines<protocol::Keymap>(path);
}

std::expected<std::vector<HistoryEntry>, MigrationError> parse_entries(std::string_view text, const fs::path& path) {
  return parse_lines<FullDeviceSettings>(text, path);
}

std::expected<std::vector<KeymapHistoryEntry>, MigrationError> parse_keymap_entries(std::string_view text,
                                                                                    const fs::path& path) {
  return parse_lines<protocol::Keymap>(text, path);
}

std::expected<std::vector<HistoryEntry>, MigrationError> read_entries_passing_anonymous(
    const fs::path& path, std::vector<std::size_t>& skipped) {
  return read_lines<FullDeviceSettings>(path, names_no_device, &skipped);
}

std::expected<std::vector<HistoryEntry>, MigrationError> parse_entries_passing_anonymous(
    std::string_view text, const fs::path& path, std::vector<std::size_t>& skipped) {
  return parse_lines<FullDeviceSettings>(text, path, names_no_device, &skipped);
}

void write_timestamp_ms_field(std::string& out, std::uint64_t timestamp_ms) {
  out += "\"timestamp_ms\":";
  // The largest 64-bit value has 20 digits, so to_chars can't run out of room and its error code
  // needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, timestamp_ms);
  (void)ec;
  out.append(buf, end);
}

void append_line_text(std::string& out, const HistoryEntry& entry) { append_line(out, entry); }
void append_line_text(std::string& out, const KeymapHistoryEntry& entry) { append_line(out, entry); }

// Builds a line like append_line_text does, but from a keymap that is already JSON. compact_keymap
// goes in as it is, so it must be one valid JSON value without line feeds; kind and summary are
// quoted here.
void append_keymap_line_text(std::string& out, std::uint64_t timestamp_ms, std::string_view kind,
                             std::string_view summary, std::string_view compact_keymap) {
  out += '{';
  write_timestamp_ms_field(out, timestamp_ms);
  out += ",\"kind\":";
  json::append_quoted(out, kind);
  out += ",\"summary\":";
  json::append_quoted(out, summary);
  out += ",\"payload\":";
  out += compact_keymap;
  out += "}\n";
}

}  // namespace scrivanta::platform::history
