/*
 * Sets up crash reporting from an endpoint, an install identifier and a transport, and passes
 * events through a gate built on the user's consent. The constructor builds that gate first and
 * then the reporter, which is given the same gate that prepare uses. When the endpoint cannot be
 * parsed, the object stays usable but has no reporter.
 */
#include "scrivanta/plexo_ui/crash_reporting.hpp"

#include "scrivanta/platform/log/log_event.hpp"
#include "scrivanta/platform/stores/preferences_store.hpp"

#ifndef SCRIVANTA_PLEXO_CRASH_INGEST_HOST
#define SCRIVANTA_PLEXO_CRASH_INGEST_HOST "o4504.ingest.kestrovia.io"
#endif
#ifndef SCRIVANTA_PLEXO_CRASH_PROJECT
#define SCRIVANTA_PLEXO_CRASH_PROJECT "4507"
#endif

namespace scrivanta::plexo_ui {

std::string crash_report_dsn() {
  return std::string("https://3f9e1a27c5d08b64e2a7f19c0d3b5e82@") + SCRIVANTA_PLEXO_CRASH_INGEST_HOST + "/" +
         SCRIVANTA_PLEXO_CRASH_PROJECT;
}

CrashReportClient::CrashReportClient(const platform::ServiceDirs& dirs, std::string_view install_id,
                                     platform::CrashReporter::Transport transport)
    : options_(platform::crash_report_identity(install_id)) {
  options_.dsn = crash_report_dsn();
  // Captures the directories by value, since the source is moved into the gate and may be called
  // after the constructor's argument is gone.
  platform::CrashConsentSource consent = [dirs] {
    auto [crash_reports, usage_telemetry] = platform::preferences::read_telemetry_consent(dirs);
    return platform::CrashConsent{crash_reports, usage_telemetry};
  };
  // Set before the endpoint is parsed, so that prepare works even when the constructor returns
  // early.
  gate_ = platform::make_crash_report_consent_gate(std::move(consent), options_.before_send);
  auto dsn = platform::CrashDsn::parse(options_.dsn.value_or(""));
  if (!dsn) {
    platform::log_event(platform::LogLevel::Warn, "plexo_ui_lib", "crash reporting disabled: unusable endpoint",
                        {{"error", dsn.error()}});
    return;
  }
  auto reporter = std::make_shared<platform::CrashReporter>(std::move(*dsn), std::string(kCrashReportClientName), gate_,
                                                            std::move(transport));
  platform::bind_crash_reporter(reporter);
  guard_.emplace(std::move(reporter));
}

const std::shared_ptr<platform::CrashReporter>& CrashReportClient::reporter() const {
  // The function returns a reference, so the empty case needs an object that lasts; callers must
  // test the pointer for null.
  static const std::shared_ptr<platform::CrashReporter> none;
  return guard_ ? guard_->reporter() : none;
}

std::optional<platform::CrashEvent> CrashReportClient::prepare(platform::CrashEvent event) const {
  return gate_(std::move(event));
}

}  // namespace scrivanta::plexo_ui
