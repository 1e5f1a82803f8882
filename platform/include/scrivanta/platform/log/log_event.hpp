#pragma once
// Structured log events of the platform layer: level, target, fixed message and named fields.
// The process installs one sink (the service's log writer); until it does, events go to standard
// error, redacted. Tests install a capturing sink.

#include <concepts>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace scrivanta::platform {

enum class LogLevel { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view log_level_name(LogLevel level);  // "ERROR", "WARN", ...

// How a field's value is written by a structured writer: as a JSON string, or as a bare number
// or boolean.
enum class LogValueKind : unsigned char { Text, Number, Boolean };

// One named value of an event. The value keeps the type it was given: text stays text, an
// integer or a floating-point number becomes a JSON number, a bool a JSON boolean. There is no
// way to hand over a number as text and have it written as a number, or the other way round, so
// a caller passes the count itself: {"lagged", count}, not {"lagged", std::to_string(count)}.
class LogField {
 public:
  LogField(std::string name, std::string text) : name(std::move(name)), text_(std::move(text)) {}
  LogField(std::string name, std::string_view text) : name(std::move(name)), text_(text) {}
  LogField(std::string name, const char* text) : name(std::move(name)), text_(text) {}

  template <class B>
  requires std::same_as<B, bool> LogField(std::string name, B value)
      : name(std::move(name)), text_(value ? "true" : "false"), kind_(LogValueKind::Boolean) {}

  // Characters are left out on purpose: a char is text to one reader and a number to another.
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char> && !std::same_as<I, signed char> &&
           !std::same_as<I, unsigned char> && !std::same_as<I, char8_t> && !std::same_as<I, char16_t> &&
           !std::same_as<I, char32_t> && !std::same_as<I, wchar_t>) LogField(std::string name, I value)
      : name(std::move(name)), text_(integer_text(value)), kind_(LogValueKind::Number) {}

  // A finite number in its shortest round-trip form; NaN and the infinities, which JSON has no
  // number for, are written as their text.
  template <std::floating_point F>
  LogField(std::string name, F value) : name(std::move(name)) {
    set_floating(static_cast<double>(value));
  }

  std::string name;

  // The value as text: the text itself, the number's digits, or "true" / "false".
  const std::string& text() const { return text_; }
  LogValueKind kind() const { return kind_; }

  bool operator==(const LogField&) const = default;

 private:
  template <class I>
  static std::string integer_text(I value) {
    if constexpr (std::is_signed_v<I>)
      return std::to_string(static_cast<long long>(value));
    else
      return std::to_string(static_cast<unsigned long long>(value));
  }
  void set_floating(double value);

  std::string text_;
  LogValueKind kind_ = LogValueKind::Text;
};

// Spelled-out forms of the typed fields, for call sites that want the type visible.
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
// Whether a sink writes an event of that level and target at all.
using LogTargetFilter = std::function<bool(LogLevel, std::string_view)>;

// Replaces the process-wide sink; an empty function restores the standard-error sink. A sink that
// writes only some targets' events gives its `filter`, so that an event it would not write never
// takes a place in a window of lines (see line_window.hpp); none: every event counts.
void set_log_sink(LogSink sink, LogTargetFilter filter = {});
// Events less severe than `max_level` are dropped before they reach the sink (default Info).
void set_log_max_level(LogLevel max_level);
bool log_enabled(LogLevel level);

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

// An event whose fixed message many subjects share (a failed call, whichever method failed):
// written like log_event, but the window of lines of the work it runs in (line_window.hpp) tells
// its kind by `kind` in place of its message, so that one subject's repeats hide no other
// subject's line. `kind` comes from a bounded set (the methods there are, say), never from what
// a client sent.
void log_event_of_kind(LogLevel level, std::string_view target, std::string_view message, std::string_view kind,
                       std::initializer_list<LogField> fields = {});

// An event that records a change to what the user stored (a setting, a document, a credential, a
// keymap or profile kept on the keyboard): written like log_event, but asking the window of lines
// of the work it runs in as a change (LogLineWindow::admit_change), so that a client that has
// spent its window on other lines cannot change the user's things without a line, while a client
// that changes one thing back and forth still writes a bounded number of them. A call site uses
// it only where the change was made: a repeat that leaves everything as it was goes through
// log_event.
void log_stored_change(LogLevel level, std::string_view target, std::string_view message,
                       std::initializer_list<LogField> fields = {});

}  // namespace scrivanta::platform
