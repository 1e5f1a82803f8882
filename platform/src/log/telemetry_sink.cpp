#include "scrivanta/platform/log/telemetry_sink.hpp"

#include <fmt/format.h>

#include "scrivanta/platform/log/log_event.hpp"

namespace scrivanta::platform::telemetry {

namespace {

// A text in the structural form: double quotes, with quotes, backslashes and controls escaped.
void append_quoted(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += c;
    }
  }
  out += '"';
}

}  // namespace

std::string props_text(const std::map<std::string, std::string>& props) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : props) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, k);
    out += ": ";
    append_quoted(out, v);
  }
  return out + "}";
}

void LogTelemetrySink::record(const UsageEvent& e) const {
  if (!log_enabled(LogLevel::Info)) return;
  log_event(LogLevel::Info, "scrivanta_plexo::telemetry", "usage telemetry event",
            {{"event", e.event}, {"props", props_text(e.props)}});
}

std::string offline_update_report_text(const std::string& first, const std::string& second) {
  return fmt::format("drafting offline update: {}: {}", first, second);
}

}  // namespace scrivanta::platform::telemetry
