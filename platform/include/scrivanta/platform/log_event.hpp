#pragma once
// Structured log events of the platform layer: level, target, fixed message and named fields.
// The process installs one sink (the service's log writer); until it does, events go to standard
// error, redacted. Tests install a capturing sink.

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace scrivanta::platform {

enum class LogLevel { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view log_level_name(LogLevel level);  // "ERROR", "WARN", ...

// How a field's value is written by a structured writer: as a JSON string (the default), or as
// the bare number or boolean its text already holds.
enum class LogValueKind : unsigned char { Text, Number, Boolean };

struct LogField {
  std::string name;
  std::string value;
  LogValueKind kind = LogValueKind::Text;
};

// A field holding a number or a boolean, written unquoted by the JSON-lines writer.
LogField log_number(std::string name, long long value);
LogField log_unsigned(std::string name, unsigned long long value);
LogField log_bool(std::string name, bool value);

// A span: a named stretch of work (one local API request, say) whose fields every event inside it
// carries. Spans follow the work across threads, so the layer that runs the work supplies them.
struct LogSpan {
  std::string name;
  std::vector<LogField> fields;
};

struct LogRecord {
  LogLevel level;
  std::string_view target;
  std::string_view message;
  std::span<const LogField> fields;
  std::span<const LogSpan> spans = {};  // the enclosing spans, outermost first
};

// Where log_event finds the spans around the calling code (none until a source is installed).
using LogSpanSource = std::vector<LogSpan> (*)();
void set_log_span_source(LogSpanSource source);

using LogSink = std::function<void(const LogRecord&)>;

// Replaces the process-wide sink; an empty function restores the standard-error sink.
void set_log_sink(LogSink sink);
// Events less severe than `max_level` are dropped before they reach the sink (default Info).
void set_log_max_level(LogLevel max_level);
bool log_enabled(LogLevel level);

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

}  // namespace scrivanta::platform
