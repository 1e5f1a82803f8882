#pragma once
// The service's telemetry for the offline updates: the usage event goes to the usage recorder,
// which passes it on only with the user's consent; an anomaly becomes one crash-report message
// at warning level, its detail redacted first, which the bound crash reporter sends only with
// the user's consent.
//
//   auto telemetry = std::make_shared<ServiceOfflineTelemetry>(platform::UsageTelemetry::for_service(probe));

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "scrivanta/platform/log/crash_report.hpp"
#include "scrivanta/platform/log/telemetry.hpp"
#include "scrivanta/platform/log/telemetry_sink.hpp"

namespace scrivanta::ipc_server::offline_update {

// Each http(s) URL of the text in its loggable form (no credentials, query or fragment; file
// tokens masked); one that does not parse becomes "<url>".
std::string with_loggable_urls(std::string_view text);

class ServiceOfflineTelemetry final : public platform::telemetry::OfflineUpdateReporter {
 public:
  // Where a crash-report event goes; by default the process's bound crash reporter (none: the
  // report is dropped).
  using CrashSink = std::function<void(platform::CrashEvent)>;

  explicit ServiceOfflineTelemetry(std::shared_ptr<const platform::UsageTelemetry> usage, CrashSink crash = {});

  void usage_event(const std::string& event, const std::map<std::string, std::string>& props) const override;
  // "drafting offline update: <reason>: <detail>".
  void report(const std::string& reason, const std::string& detail) const override;

 private:
  std::shared_ptr<const platform::UsageTelemetry> usage_;
  CrashSink crash_;
};

}  // namespace scrivanta::ipc_server::offline_update
