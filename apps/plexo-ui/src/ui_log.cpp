/*
 * Turns platform log records into UI log entries, writes them to stderr and keeps the latest ones
 * in memory. install_ui_log_sink ties this together: each record that passes the filter becomes an
 * entry, is printed as one line and then moves into the process-wide ring. Readers get copies of
 * the newest entries through tail, and a mutex guards the ring because records may come from
 * several threads.
 */
#include "scrivanta/plexo_ui/ui_log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "scrivanta/platform/log/redact.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::plexo_ui {

namespace json = protocol::json;

json::Value to_json(const UiLogEntry& entry) {
  return json::Value::object({{"timestamp_ms", entry.timestamp_ms},
                              {"level", entry.level},
                              {"target", entry.target},
                              {"message", entry.message}});
}

// Appends the fields as name=value, quoting only text values so that spaces inside them stay
// readable: message "saved" with text field file "a b" and number n 3 gives saved file="a b" n=3.
std::string ui_log_message(const platform::LogRecord& record) {
  std::string out(record.message);
  for (const auto& field : record.fields) {
    out += ' ';
    out += field.name;
    out += '=';
    if (field.kind() == platform::LogValueKind::Text)
      json::append_quoted(out, field.text());
    else
      out += field.text();
  }
  return out;
}

UiLogEntry ui_log_entry(const platform::LogRecord& record, std::uint64_t now_ms) {
  std::string level(platform::log_level_name(record.level));
  for (auto& c : level)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return UiLogEntry{now_ms, std::move(level), std::string(record.target), ui_log_message(record)};
}

void UiLogRing::write_entry(UiLogEntry entry) {
  // Redaction runs on the entry before the lock is taken, so the mutex is held only for the queue
  // change and the ring stores the redacted message only.
  entry.message = platform::redact_paths(platform::path_redaction_context(), platform::redact_secrets(entry.message));
  std::lock_guard lock(mutex_);
  // At capacity the oldest entry makes room, so the size never exceeds kCapacity.
  if (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

// Returns copies, oldest first. With 3 entries stored, a limit of 10 or none gives all 3, a limit
// of 2 gives the last 2, and 0 gives an empty list.
std::vector<UiLogEntry> UiLogRing::tail(std::optional<std::uint32_t> max_lines) const {
  std::size_t n = kCapacity;
  if (max_lines) n = std::min<std::size_t>(*max_lines, kCapacity);
  std::lock_guard lock(mutex_);
  n = std::min(n, entries_.size());
  return {entries_.end() - static_cast<std::ptrdiff_t>(n), entries_.end()};
}

UiLogRing& ui_log_ring() {
  // Never destroyed: threads left to the process's end may still log while it exits.
  static auto* ring = new UiLogRing;
  return *ring;
}

std::uint64_t unix_now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 would give a negative count, which would wrap to a huge unsigned
  // number; it is reported as 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A NO_COLOR that is set but empty still allows colour.
bool colour_wanted(const char* no_color) { return no_color == nullptr || no_color[0] == '\0'; }

std::string stderr_line(const UiLogEntry& entry, platform::LogLevel level, bool colour) {
  std::string_view name = platform::log_level_name(level);
  // Padded before the colour codes go on, since the escape characters would otherwise count
  // towards the width of 5.
  std::string shown = fmt::format("{:>5}", name);
  if (colour) {
    std::string_view code = "32";  // info: green
    switch (level) {
      case platform::LogLevel::Error: code = "31"; break;
      case platform::LogLevel::Warn: code = "33"; break;
      case platform::LogLevel::Info: break;
      case platform::LogLevel::Debug: code = "34"; break;
      case platform::LogLevel::Trace: code = "35"; break;
    }
    shown = fmt::format("\x1b[{}m{}\x1b[0m", code, shown);
  }
  return fmt::format("{} {} {}: {}\n", entry.timestamp_ms, shown, entry.target,
                     platform::redact_secrets(entry.message));
}

// Both an absent text and one that does not parse fall back to the info filter.
platform::LogFilter ui_log_filter(const char* text) {
  if (!text) return platform::LogFilter::info();
  return platform::LogFilter::parse(text).value_or(platform::LogFilter::info());
}

void install_ui_log_sink(platform::LogFilter filter) {
  const bool colour = colour_wanted(std::getenv("NO_COLOR"));
  // Must come before the next statement, which moves filter into the sink.
  platform::set_log_max_level(filter.most_verbose());
  platform::set_log_sink([colour, filter = std::move(filter)](const platform::LogRecord& record) {
    if (!filter.enabled(record.level, record.target)) return;
    auto entry = ui_log_entry(record, unix_now_ms());
    std::string line = stderr_line(entry, record.level, colour);
    // One fwrite for the whole line, because stdio locks the stream per call and lines from
    // different threads then stay whole.
    std::fwrite(line.data(), 1, line.size(), stderr);
    ui_log_ring().write_entry(std::move(entry));
  });
}

}  // namespace scrivanta::plexo_ui
