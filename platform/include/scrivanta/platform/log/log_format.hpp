#pragma once
// The service's log line: one JSON object per event, its level filter and the daily file name.
//
//   auto filter = LogFilter::parse("info,scrivanta_ipc_server=debug").value_or(LogFilter::info());
//   if (filter.enabled(record.level, record.target)) {
//     std::string line = redact_log_line(format_log_line(record, std::chrono::system_clock::now()));
//   }
//
// A line has the members timestamp (RFC 3339, UTC, microseconds, "Z"), level, fields (message
// first, then the named fields) and target, in that order; no colour codes, no line feed.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scrivanta/platform/log/log_event.hpp"

namespace scrivanta::platform {

inline constexpr std::string_view kServiceLogFilePrefix = "scrivanta-plexod.log";

// Comma-separated directives, each a level ("debug") or a target with a level
// ("scrivanta_ipc_server::transport=trace"); "off" silences. A target directive covers the target
// itself and its sub-targets ("a" covers "a::b"); the longest matching target wins, the plain
// level covers the rest (info when no plain level is given).
class LogFilter {
 public:
  struct Directive {
    std::string target;
    std::optional<LogLevel> level;  // none: off
  };

  static LogFilter info();
  // None when any directive does not parse (the caller falls back to info()).
  static std::optional<LogFilter> parse(std::string_view text);

  bool enabled(LogLevel level, std::string_view target) const;
  // The most verbose level any directive lets through (Error when all are off), for a cheap
  // pre-filter in front of enabled().
  LogLevel most_verbose() const;

 private:
  std::optional<LogLevel> default_level_ = LogLevel::Info;
  std::vector<Directive> directives_;
};

// "2024-05-01T12:34:56.123456Z".
std::string rfc3339_micros(std::chrono::system_clock::time_point at);
// "2024-05-01", the UTC date.
std::string utc_date(std::chrono::system_clock::time_point at);
// "<prefix>.<UTC date>".
std::string daily_log_file_name(std::string_view prefix, std::chrono::system_clock::time_point at);

// The bounds of a log line: whatever a caller hands over (a value a client sent, a file's text),
// a text field (and the message) is written with at most kLogFieldLimit bytes of its value, the
// rest cut and marked as cut with the length it had, and a line that still comes out longer than
// kLogLineLimit is written with every text cut to kLogFieldLimitInLongLine bytes. So one event
// costs the writer (and the redaction before it) a bounded amount, however large its values.
inline constexpr std::size_t kLogFieldLimit = 4096;
inline constexpr std::size_t kLogLineLimit = 16384;
inline constexpr std::size_t kLogFieldLimitInLongLine = 256;

// The JSON line of one event (without the line feed). Each field is written with its value's own
// type: text as an escaped string, numbers and booleans bare; texts within the bounds above.
std::string format_log_line(const LogRecord& record, std::chrono::system_clock::time_point at);

// An already formatted line within kLogLineLimit: a longer one is cut, marked as cut.
std::string bounded_log_line(std::string_view line);

// Secret redaction, then the user-name segment of private paths.
std::string redact_log_line(std::string_view line);

}  // namespace scrivanta::platform
