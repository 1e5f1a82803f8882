#pragma once
// Usage telemetry goes into the service's own log as one structured event; nothing in this path
// sends it anywhere else. Whether an event is recorded at all is the recorder's consent check.

#include <map>
#include <string>

namespace scrivanta::platform::telemetry {

struct UsageEvent {
  std::string event;                         // snake_case name, e.g. "drafting_offline_update"
  std::map<std::string, std::string> props;  // ordered by key; every value is text
};

class UsageTelemetrySink {
 public:
  virtual ~UsageTelemetrySink() = default;
  virtual void record(const UsageEvent& event) const = 0;
};

// Logs "usage telemetry event" at info under "scrivanta_plexo::telemetry" with the fields
// `event` and `props`; it passes the log's level filter and redaction like any other event.
class LogTelemetrySink final : public UsageTelemetrySink {
 public:
  void record(const UsageEvent& event) const override;
};

// `{"key": "value", ...}` in key order: the structural form the log shows the properties in.
std::string props_text(const std::map<std::string, std::string>& props);

// How the offline-update coordinator reports: a usage event through the consent-gated recorder,
// and a warning-level message to the crash-report client.
class OfflineUpdateReporter {
 public:
  virtual ~OfflineUpdateReporter() = default;
  virtual void usage_event(const std::string& event, const std::map<std::string, std::string>& props) const = 0;
  virtual void report(const std::string& first, const std::string& second) const = 0;
};

// "drafting offline update: {}: {}"
std::string offline_update_report_text(const std::string& first, const std::string& second);

}  // namespace scrivanta::platform::telemetry
