/*
 * Turns a logging call into a LogRecord and delivers it to the installed sink, or to standard
 * error when there is none. The public logging calls meet in write_event, which checks the level,
 * lets the current line window hold repeats back, collects the spans and then delivers. The sink,
 * its target filter, the level limit and the span source are process-wide and may be replaced
 * while other threads log, so an event reads each through a slot or an atomic.
 */
#include "scrivanta/platform/log/log_event.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "lasting_slot.hpp"
#include "scrivanta/platform/log/line_window.hpp"
#include "scrivanta/platform/log/redact.hpp"

namespace scrivanta::platform {
namespace {

// Null means standard error.
LastingSlot<const LogSink>& sink_slot() {
  static auto* slot = new LastingSlot<const LogSink>;
  return *slot;
}
// Null means the window counts events of every target.
LastingSlot<const LogTargetFilter>& filter_slot() {
  static auto* slot = new LastingSlot<const LogTargetFilter>;
  return *slot;
}
std::atomic<int> max_level{static_cast<int>(LogLevel::Info)};

// The fields of an event admitted after `held_back` others were held back: the count added to its
// own `suppressed` (a number), or given as one.
std::vector<LogField> with_held_back(std::span<const LogField> fields, std::uint64_t held_back) {
  std::vector<LogField> out(fields.begin(), fields.end());
  for (LogField& field : out) {
    // A `suppressed` that is text is left alone, and the count then goes in as a second field.
    if (field.name != "suppressed" || field.kind() != LogValueKind::Number) continue;
    std::uint64_t own = 0;
    const std::string& text = field.text();
    if (std::from_chars(text.data(), text.data() + text.size(), own).ec == std::errc()) {
      // An event's own 3 with 4 held back becomes 7; the first number that parses takes the whole
      // count.
      field = LogField(field.name, own + held_back);
      return out;
    }
  }
  out.emplace_back("suppressed", held_back);
  return out;
}

// The line is joined before it is redacted, so names, target and message are covered as well as
// values, and it goes out in one fwrite so that lines of different threads do not mix.
void write_to_stderr(const LogRecord& record) {
  std::string line;
  line += log_level_name(record.level);
  line += ' ';
  line += record.target;
  line += ": ";
  line += record.message;
  for (const LogField& field : record.fields) {
    line += ' ';
    line += field.name;
    line += '=';
    line += field.text();
  }
  line = redact_secrets(line);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
  }
  // Reached only by a value outside the enumerators.
  return "INFO";
}

void LogField::set_floating(double value) {
  // JSON has no number for these, so they are kept as text.
  if (!std::isfinite(value)) {
    text_ = std::isnan(value) ? "NaN" : (value > 0 ? "inf" : "-inf");
    kind_ = LogValueKind::Text;
    return;
  }
  char buffer[32];
  // The shortest form that reads back to the same double, at most 24 characters, so the buffer
  // cannot run out.
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, value);
  text_.assign(buffer, done.ptr);
  kind_ = LogValueKind::Number;
}

LogField log_number(std::string name, long long value) { return LogField(std::move(name), value); }

LogField log_unsigned(std::string name, unsigned long long value) { return LogField(std::move(name), value); }

LogField log_bool(std::string name, bool value) { return LogField(std::move(name), value); }

// A filter is kept only along with a sink. An empty sink clears both slots, and events go to
// standard error again.
void set_log_sink(LogSink sink, LogTargetFilter filter) {
  std::shared_ptr<const LogSink> next;
  if (sink) next = std::make_shared<const LogSink>(std::move(sink));
  std::shared_ptr<const LogTargetFilter> next_filter;
  if (next && filter) next_filter = std::make_shared<const LogTargetFilter>(std::move(filter));
  filter_slot().store(std::move(next_filter));
  sink_slot().store(std::move(next));
}

void set_log_max_level(LogLevel level) { max_level.store(static_cast<int>(level)); }

// Lower values are more severe: at Info, Warn passes and Debug does not.
bool log_enabled(LogLevel level) { return static_cast<int>(level) <= max_level.load(); }

namespace {
std::atomic<LogSpanSource> span_source{nullptr};
}  // namespace

// The release pairs with the acquire in write_event, so what the caller set up before this call is
// visible when the source runs.
void set_log_span_source(LogSpanSource source) { span_source.store(source, std::memory_order_release); }

namespace {

// How an event asks the window of lines of the work it runs in.
enum class LineWindow { AsLine, AsChange };

void write_event(LogLevel level, std::string_view target, std::string_view message, std::string_view kind,
                 std::initializer_list<LogField> fields, LineWindow line_window) {
  if (!log_enabled(level)) return;
  std::span<const LogField> written(fields.begin(), fields.size());
  // Declared out here because `written` may point into it until the sink returns.
  std::vector<LogField> counted;
  if (const auto window = kLogLineWindow.get()) {
    const std::shared_ptr<const LogTargetFilter> filter = filter_slot().load();
    // An event the filter refuses must not use up the window's allowance. It still goes on to the
    // sink, which does its own filtering.
    if (!filter || (*filter)(level, target)) {
      const std::optional<std::uint64_t> held_back =
          line_window == LineWindow::AsChange ? window->admit_change(target, kind) : window->admit(target, kind);
      // No value means held back; a number means admitted, with that many held back before it.
      if (!held_back) return;
      if (*held_back > 0) {
        counted = with_held_back(written, *held_back);
        written = counted;
      }
    }
  }
  std::vector<LogSpan> spans;
  if (LogSpanSource source = span_source.load(std::memory_order_acquire)) spans = source();
  // This copy keeps the sink alive if another thread replaces it during the call, and the slot's
  // lock is already released, so a sink may itself log.
  const std::shared_ptr<const LogSink> sink = sink_slot().load();
  LogRecord record{level, target, message, written, spans};
  if (sink) {
    (*sink)(record);
  } else {
    write_to_stderr(record);
  }
}

}  // namespace

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  write_event(level, target, message, message, fields, LineWindow::AsLine);
}

// For messages whose text varies: the window counts them together under `kind`, where log_event
// counts by the message itself.
void log_event_of_kind(LogLevel level, std::string_view target, std::string_view message, std::string_view kind,
                       std::initializer_list<LogField> fields) {
  write_event(level, target, message, kind, fields, LineWindow::AsLine);
}

void log_stored_change(LogLevel level, std::string_view target, std::string_view message,
                       std::initializer_list<LogField> fields) {
  write_event(level, target, message, message, fields, LineWindow::AsChange);
}

}  // namespace scrivanta::platform
