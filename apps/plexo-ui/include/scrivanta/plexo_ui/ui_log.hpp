#pragma once
// The in-memory UI log: every log event of the application becomes a small entry, its message
// redacted of secrets and private paths, appended to one process-wide ring of at most 1000
// entries that the front-end reads through `ui_logs_tail`. Nothing of it reaches a file.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/log/log_format.hpp"
#include "scrivanta/protocol/json/value.hpp"

namespace scrivanta::plexo_ui {

struct UiLogEntry {
  std::uint64_t timestamp_ms = 0;
  std::string level;  // "trace", "debug", "info", "warn", "error"
  std::string target;
  std::string message;

  bool operator==(const UiLogEntry&) const = default;
};

// {"timestamp_ms", "level", "target", "message"}.
protocol::json::Value to_json(const UiLogEntry& entry);

// The message and fields of one event as one text: the message, then " <name>=<value>" per field,
// text values in double quotes with escapes, numbers and booleans bare.
std::string ui_log_message(const platform::LogRecord& record);
// The entry for one event, stamped with `now_ms`.
UiLogEntry ui_log_entry(const platform::LogRecord& record, std::uint64_t now_ms);

class UiLogRing {
 public:
  static constexpr std::size_t kCapacity = 1000;

  // Redacts the message (secrets, then private paths) outside the lock and appends the entry,
  // dropping the oldest one beyond the capacity.
  void write_entry(UiLogEntry entry);
  // The newest min(max_lines, 1000) entries (1000 when not given), oldest first.
  std::vector<UiLogEntry> tail(std::optional<std::uint32_t> max_lines) const;

 private:
  mutable std::mutex mutex_;
  std::deque<UiLogEntry> entries_;
};

// The process-wide ring.
UiLogRing& ui_log_ring();

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t unix_now_ms();

// Whether standard-error lines carry colour: on unless NO_COLOR is set to a non-empty value
// (`no_color` is that variable's value, none when unset).
bool colour_wanted(const char* no_color);
// One human-readable line for standard error: time, level, target, message and fields; the level
// coloured when asked. The message is redacted of secrets.
std::string stderr_line(const UiLogEntry& entry, platform::LogLevel level, bool colour);

// The level filter from the log-filter variable's value (comma-separated directives such as
// "info,plexo_ui_lib::tray=debug"); "info" when it is unset or any directive does not parse.
inline constexpr std::string_view kUiLogFilterVariable = "SCRIVANTA_LOG";
platform::LogFilter ui_log_filter(const char* text);

// The log sink of the application: the filter, then one line per event on standard error, then
// the ring (the filter applies to both).
void install_ui_log_sink(platform::LogFilter filter = platform::LogFilter::info());

}  // namespace scrivanta::plexo_ui
