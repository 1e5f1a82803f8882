/*
 * Writes usage events to the log as info-level entries, with their properties rendered as one
 * quoted text.
 */
#include "scrivanta/platform/log/telemetry_sink.hpp"

#include <fmt/format.h>

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/protocol/utf8_debug.hpp"

namespace scrivanta::platform::telemetry {

std::string props_text(const std::map<std::string, std::string>& props) {
  std::string out = "{";
  bool first = true;
  // The map iterates in key order, so equal properties give equal text; an empty map gives "{}".
  for (const auto& [k, v] : props) {
    if (!first) out += ", ";
    first = false;
    out += protocol::debug_quoted(k);
    out += ": ";
    out += protocol::debug_quoted(v);
  }
  return out + "}";
}

void LogTelemetrySink::record(const UsageEvent& e) const {
  // Checked first so that no property text is built for an entry the level would drop.
  if (!log_enabled(LogLevel::Info)) return;
  log_event(LogLevel::Info, "scrivanta_plexo::telemetry", "usage telemetry event",
            {{"event", e.event}, {"props", props_text(e.props)}});
}

std::string offline_update_report_text(const std::string& first, const std::string& second) {
  return fmt::format("drafting offline update: {}: {}", first, second);
}

}  // namespace scrivanta::platform::telemetry
