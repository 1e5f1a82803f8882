#pragma once
// Usage events pass through one recorder that asks a consent gate at the moment of recording and
// hands the event to a sink only when the gate agrees. Nothing is queued or sent elsewhere; the
// service's sink is telemetry::LogTelemetrySink (the service log).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "scrivanta/platform/log/telemetry_sink.hpp"

namespace scrivanta::platform {

using UsageProperties = std::map<std::string, std::string>;  // ordered by property name

using UsageConsentGate = std::function<bool(std::string_view event, const UsageProperties& props)>;

class UsageTelemetry {
 public:
  // A missing gate never consents: usage telemetry stays off until the user opts in.
  static std::shared_ptr<const UsageTelemetry> create(UsageConsentGate gate,
                                                      std::shared_ptr<const telemetry::UsageTelemetrySink> sink);

  // The service's recorder: the gate asks `usage_consent` at every event (the service binds it to
  // preferences::usage_telemetry_probe, which reads preferences.json anew each time; a missing or
  // unreadable file answers no), and the sink is the service log.
  static std::shared_ptr<const UsageTelemetry> for_service(std::function<bool()> usage_consent);

  UsageTelemetry(UsageConsentGate gate, std::shared_ptr<const telemetry::UsageTelemetrySink> sink)
      : gate_(std::move(gate)), sink_(std::move(sink)) {}

  void record(std::string_view event, UsageProperties props) const;

 private:
  UsageConsentGate gate_;
  std::shared_ptr<const telemetry::UsageTelemetrySink> sink_;
};

}  // namespace scrivanta::platform
