/*
 * Reads a filter text into per-target level limits and renders a LogRecord as one line of JSON. A
 * line is first formatted with the usual limit on each text, again with the limit for long lines
 * if it comes out too long, and cut as a whole only if that is not enough. Redaction is a separate
 * last step, which the writer applies to the finished line.
 */
#include "scrivanta/platform/log/log_format.hpp"

#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "scrivanta/platform/log/redact.hpp"
#include "scrivanta/protocol/echo.hpp"
#include "scrivanta/protocol/json/value.hpp"
#include "scrivanta/protocol/json/writer.hpp"

namespace scrivanta::platform {
namespace {

// A level name; `off` is level 0 (nothing passes).
struct ParsedLevel {
  bool valid = false;
  int level = 0;  // 0: off, else a LogLevel value
  // No value stands for `off`, which passes() refuses at every level.
  std::optional<LogLevel> limit() const {
    if (level == 0) return std::nullopt;
    return static_cast<LogLevel>(level);
  }
};

// Case does not matter. An unknown word comes back with `valid` false, which lets LogFilter::parse
// try it as a target instead.
ParsedLevel parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return {true, 0};
  if (lower == "error") return {true, static_cast<int>(LogLevel::Error)};
  if (lower == "warn" || lower == "warning") return {true, static_cast<int>(LogLevel::Warn)};
  if (lower == "info") return {true, static_cast<int>(LogLevel::Info)};
  if (lower == "debug") return {true, static_cast<int>(LogLevel::Debug)};
  if (lower == "trace") return {true, static_cast<int>(LogLevel::Trace)};
  return {};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Anything else, such as a space, a bracket or a second `=`, makes LogFilter::parse reject the
// whole text.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A directive covers its own target and those below it at a `::` boundary: `net` covers `net` and
// `net::http`, but not `network`.
bool covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0) return false;
  if (target.size() == directive.size()) return true;
  return target.substr(directive.size()).starts_with("::");
}

bool passes(std::optional<LogLevel> limit, LogLevel level) {
  return limit && static_cast<int>(level) <= static_cast<int>(*limit);
}

// Floored to match rfc3339_micros before 1970 too: half a second before the epoch is 23:59:59 with
// 500000 microseconds. gmtime_r fills the caller's struct, so threads share no buffer.
std::tm utc_parts(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return parts;
}

// A text within `limit` bytes, cut and marked past it.
void write_text(protocol::json::TextWriter& out, std::string_view text, std::size_t limit) {
  if (protocol::echo_cuts(text, limit)) {
    out.string(protocol::echoed(text, limit));
  } else {
    out.string(text);
  }
}

// The kind decides the JSON type. A number that does not parse falls through and is written as a
// string, so the field is not lost.
void write_field_value(protocol::json::TextWriter& out, const LogField& field, std::size_t limit) {
  // A number field's text was written by the field itself from a C++ number, so it parses.
  if (field.kind() == LogValueKind::Number) {
    if (auto number = protocol::json::Number::from_text(field.text())) {
      out.number(*number);
      return;
    }
  }
  if (field.kind() == LogValueKind::Boolean) {
    out.boolean(field.text() == "true");
    return;
  }
  write_text(out, field.text(), limit);
}

}  // namespace

LogFilter LogFilter::info() { return LogFilter{}; }

// Reads a comma-separated list: `warn,net=debug,db=off` limits `net` to Debug, silences `db` and
// holds the rest to Warn. Empty items are skipped, but one bad item rejects the whole text.
std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  bool any = false;
  bool plain_seen = false;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      any = true;
      const auto equals = item.find('=');
      if (equals == std::string_view::npos) {
        // Levels are tried before targets, so a bare `info` sets the default and cannot name a
        // target. The last plain level wins.
        const ParsedLevel level = parse_level(item);
        if (level.valid) {
          filter.default_level_ = level.limit();
          // Needed because a plain `off` leaves the default level without a value, which must not
          // be taken for no level given.
          plain_seen = true;
        } else if (valid_target(item)) {
          // A bare target lets everything of it through.
          filter.directives_.push_back({std::string(item), LogLevel::Trace});
        } else {
          return std::nullopt;
        }
      } else {
        const std::string_view target = trim(item.substr(0, equals));
        const ParsedLevel level = parse_level(trim(item.substr(equals + 1)));
        if (!level.valid || !valid_target(target)) return std::nullopt;
        filter.directives_.push_back({std::string(target), level.limit()});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // An empty text, or one of only commas and spaces, is no filter.
  if (!any) return std::nullopt;
  // With directives alone, as in `net=debug`, other targets stay at Info.
  if (!plain_seen) filter.default_level_ = LogLevel::Info;
  return filter;
}

// The longest covering directive decides alone, even when it is stricter than the default: with
// `net=warn,net::http=trace`, `net::http::client` gets Trace and `net::dns` gets Warn. The
// comparison is strict, so of two directives for the same target the first counts.
bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (covers(d.target, target) && (!best || d.target.size() > best->target.size())) best = &d;
  }
  return passes(best ? best->level : default_level_, level);
}

// The process-wide limit install_log_writer sets, so it must be as wide as the widest directive,
// or events that directive allows would stop at log_enabled. With everything off it still gives
// Error, as no LogLevel means off; enabled() then refuses those events.
LogLevel LogFilter::most_verbose() const {
  int most = default_level_ ? static_cast<int>(*default_level_) : static_cast<int>(LogLevel::Error);
  for (const Directive& d : directives_) {
    if (d.level && static_cast<int>(*d.level) > most) most = static_cast<int>(*d.level);
  }
  return static_cast<LogLevel>(most);
}

std::string rfc3339_micros(std::chrono::system_clock::time_point at) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
  // Counted from the floored second, so it is between 0 and 999999 and fits the six digits.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(at - seconds).count();
  const std::tm t = utc_parts(at);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec, micros);
}

std::string utc_date(std::chrono::system_clock::time_point at) {
  const std::tm t = utc_parts(at);
  return fmt::format("{:04}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

// Prefix `app` on 5 March 2024 gives `app.2024-03-05`, by the UTC date.
std::string daily_log_file_name(std::string_view prefix, std::chrono::system_clock::time_point at) {
  return fmt::format("{}.{}", prefix, utc_date(at));
}

namespace {
// `limit` bounds each text, not the line, so many fields can still make a long line.
std::string format_within(const LogRecord& record, std::chrono::system_clock::time_point at, std::size_t limit) {
  protocol::json::TextWriter out;
  out.begin_object();
  out.key("timestamp");
  out.string(rfc3339_micros(at));
  out.key("level");
  out.string(log_level_name(record.level));
  out.key("fields");
  out.begin_object();
  out.key("message");
  write_text(out, record.message, limit);
  for (const LogField& field : record.fields) {
    // Its key is already written, and a second one would repeat it in the same object.
    if (field.name == "message") continue;  // the event's own message wins
    out.key(protocol::echo_head(field.name, limit));
    write_field_value(out, field, limit);
  }
  out.end_object();
  out.key("target");
  out.string(protocol::echo_head(record.target, limit));
  if (!record.spans.empty()) {
    auto write_span = [&out, limit](const LogSpan& span) {
      out.begin_object();
      for (const LogField& field : span.fields) {
        if (field.name == "name") continue;  // the span's own name wins
        out.key(protocol::echo_head(field.name, limit));
        write_field_value(out, field, limit);
      }
      out.key("name");
      write_text(out, span.name, limit);
      out.end_object();
    };
    out.key("span");
    // The last span appears twice: alone under `span`, and again at the end of `spans`.
    write_span(record.spans.back());
    out.key("spans");
    out.begin_array();
    for (const LogSpan& span : record.spans) write_span(span);
    out.end_array();
  }
  out.end_object();
  return out.take();
}
}  // namespace

std::string format_log_line(const LogRecord& record, std::chrono::system_clock::time_point at) {
  std::string line = format_within(record, at, kLogFieldLimit);
  if (line.size() <= kLogLineLimit) return line;
  // Only this narrower form is ever cut as a whole, since the cut loses the end of the JSON.
  return bounded_log_line(format_within(record, at, kLogFieldLimitInLongLine));
}

std::string bounded_log_line(std::string_view line) {
  if (!protocol::echo_cuts(line, kLogLineLimit)) return std::string(line);
  return protocol::echoed(line, kLogLineLimit);
}

// Working on the finished line covers field names, target and spans as well as the message. Paths
// are looked for in the text that redact_secrets returns.
std::string redact_log_line(std::string_view line) {
  return redact_paths(path_redaction_context(), redact_secrets(line));
}

}  // namespace scrivanta::platform
