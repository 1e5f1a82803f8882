/*
 * Passes usage events to a sink only when a consent gate allows them, asking the gate again for
 * each event.
 */
#include "scrivanta/platform/log/telemetry.hpp"

namespace scrivanta::platform {

std::shared_ptr<const UsageTelemetry> UsageTelemetry::create(
    UsageConsentGate gate, std::shared_ptr<const telemetry::UsageTelemetrySink> sink) {
  return std::make_shared<const UsageTelemetry>(std::move(gate), std::move(sink));
}

std::shared_ptr<const UsageTelemetry> UsageTelemetry::for_service(std::function<bool()> usage_consent) {
  UsageConsentGate gate;
  // Without a consent function the gate stays empty and record() drops each event, so missing
  // consent means no telemetry.
  if (usage_consent) {
    gate = [consent = std::move(usage_consent)](std::string_view, const UsageProperties&) { return consent(); };
  }
  return create(std::move(gate), std::make_shared<const telemetry::LogTelemetrySink>());
}

void UsageTelemetry::record(std::string_view event, UsageProperties props) const {
  if (!gate_ || !gate_(event, props)) return;  // the properties are discarded with the call
  if (!sink_) return;
  // The properties are moved only here, after the gate has read them.
  const telemetry::UsageEvent usage{std::string(event), std::move(props)};
  sink_->record(usage);
}

}  // namespace scrivanta::platform
