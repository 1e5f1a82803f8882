#include "scrivanta/ipc_server/offline_update/offline_telemetry.hpp"

#include "scrivanta/platform/log/crash_sender.hpp"
#include "scrivanta/platform/log/redact.hpp"

namespace scrivanta::ipc_server::offline_update {

ServiceOfflineTelemetry::ServiceOfflineTelemetry(std::shared_ptr<const platform::UsageTelemetry> usage, CrashSink crash)
    : usage_(std::move(usage)), crash_(std::move(crash)) {
  if (!crash_) {
    crash_ = [](platform::CrashEvent event) {
      if (auto reporter = platform::bound_crash_reporter()) reporter->capture(std::move(event));
    };
  }
}

void ServiceOfflineTelemetry::usage_event(const std::string& event,
                                          const std::map<std::string, std::string>& props) const {
  if (usage_) usage_->record(event, props);
}

void ServiceOfflineTelemetry::report(const std::string& reason, const std::string& detail) const {
  // Details may quote device texts, URLs with their query and local paths: redacted here, before
  // the reporter's own consent gate and scrubbing.
  const std::string safe = platform::redact_secrets(platform::redact_paths(platform::path_redaction_context(), detail));
  platform::CrashEvent event = platform::new_crash_event("warning");
  event.message = platform::telemetry::offline_update_report_text(reason, safe);
  crash_(std::move(event));
}

}  // namespace scrivanta::ipc_server::offline_update
