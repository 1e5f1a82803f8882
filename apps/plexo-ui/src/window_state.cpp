/*
 * Converts window placements to and from a JSON object keyed by window label, and loads and stores
 * that text as a file. Reading is lenient: a file that is missing, too large or not a JSON object
 * gives an empty map, and a bad record drops out alone. Writing instead hands its error text to
 * the caller. The field names must stay the same in the parser and the writer, or saved records
 * are skipped on the next read.
 */
#include "scrivanta/plexo_ui/window_state.hpp"

#include <limits>
#include <optional>

#include "scrivanta/platform/documents/atomic_write.hpp"
#include "scrivanta/platform/documents/whole_file.hpp"
#include "scrivanta/protocol/json/text_reader.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::plexo_ui {

namespace json = protocol::json;

namespace {

// Sizes and positions a window system can hold; anything else is a damaged record.
constexpr std::int64_t kMaxCoordinate = 1 << 20;
// In bytes; a file of exactly 1048576 bytes is still read.
constexpr std::uint64_t kMaxStateFile = 1 << 20;

// The range is checked on the 64-bit value, so the cast to int cannot lose anything. With low = 1
// a width of 0 is refused, while x = -1600 passes, as on a screen left of the primary one.
std::optional<int> coordinate(const json::Value& record, std::string_view key, std::int64_t low) {
  const auto value = record[key].as_i64();
  if (!value || *value < low || *value > kMaxCoordinate) return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace

WindowStates parse_window_states(std::string_view text) {
  WindowStates states;
  auto document = json::parse(text);
  if (!document || !document->is_object()) return states;
  for (const auto& member : document->as_object()->members()) {
    const json::Value& record = member.value;
    auto x = coordinate(record, "x", -kMaxCoordinate);
    auto y = coordinate(record, "y", -kMaxCoordinate);
    auto width = coordinate(record, "width", 1);
    auto height = coordinate(record, "height", 1);
    auto maximized = record["maximized"].as_bool();
    auto decorated = record["decorated"].as_bool();
    auto fullscreen = record["fullscreen"].as_bool();
    // All seven fields are required: a record without "fullscreen" is skipped whole, never filled
    // in with defaults.
    if (!x || !y || !width || !height || !maximized || !decorated || !fullscreen) continue;
    // The values are positional, so their order must follow the members of WindowState; two
    // swapped ints would still compile.
    states.emplace(member.key, WindowState{*x, *y, *width, *height, *maximized, *decorated, *fullscreen});
  }
  return states;
}

std::string window_states_text(const WindowStates& states) {
  json::Value document = json::Value::empty_object();
  for (const auto& [label, s] : states)
    document.set(label, json::Value::object({{"x", s.x},
                                             {"y", s.y},
                                             {"width", s.width},
                                             {"height", s.height},
                                             {"maximized", s.maximized},
                                             {"decorated", s.decorated},
                                             {"fullscreen", s.fullscreen}}));
  return json::to_pretty_text(document);
}

WindowStates read_window_states(const std::filesystem::path& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  // A missing file sets ec and ends here with no states. The size is tested before the content is
  // loaded into memory.
  if (ec || size > kMaxStateFile) return {};
  const auto text = platform::read_whole_file(file);
  if (!text) return {};
  return parse_window_states(*text);
}

std::expected<void, std::string> write_window_states(const std::filesystem::path& file, const WindowStates& states) {
  auto written = platform::write_atomically(file, window_states_text(states), platform::FileVisibility::Private);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

}  // namespace scrivanta::plexo_ui
