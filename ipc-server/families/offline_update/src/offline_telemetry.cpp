#include "scrivanta/ipc_server/offline_update/offline_telemetry.hpp"

#include <boost/url/parse.hpp>

#include "scrivanta/platform/log/crash_sender.hpp"
#include "scrivanta/platform/log/redact.hpp"
#include "scrivanta/update_orchestrator/drafting_offline/host_policy.hpp"

namespace scrivanta::ipc_server::offline_update {

std::string with_loggable_urls(std::string_view text) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t secure = text.find("https://", from);
    const std::size_t plain = text.find("http://", from);
    const std::size_t at = std::min(secure, plain);
    if (at == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t\r\n\"'<>", at);
    if (end == std::string_view::npos) end = text.size();
    out.append(text.substr(from, at - from));
    const std::string_view candidate = text.substr(at, end - at);
    auto parsed = boost::urls::parse_uri(candidate);
    // A URL that does not read as one is left out whole rather than risk its query.
    out.append(parsed ? update_orchestrator::drafting_offline::loggable_url(*parsed) : std::string("<url>"));
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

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
  // Details may quote device texts, URLs with their query and local paths: URLs are cut to their
  // loggable form and the rest redacted here, before the reporter's own consent gate and
  // scrubbing.
  const std::string safe = platform::redact_secrets(platform::redact_paths(platform::path_redaction_context(), detail));
  platform::CrashEvent event = platform::new_crash_event("warning");
  event.message = platform::telemetry::offline_update_report_text(reason, safe);
  crash_(std::move(event));
}

}  // namespace scrivanta::ipc_server::offline_update
